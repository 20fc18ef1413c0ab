#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QtGlobal>

/** Generated file contents: the same seed always gives the same bytes. */
namespace Content {

QByteArray bytes(quint64 seed, qint64 size);
/** A JPEG photo of a few hundred KiB at most. */
QByteArray photo(quint64 seed);
/** Mostly small files, some large ones, a few empty, up to @p maxSize. */
qint64 randomSize(QRandomGenerator& random, qint64 maxSize);

} // namespace Content
