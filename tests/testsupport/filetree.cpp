/*
 * Wraps a QTemporaryDir with helpers that resolve relative paths inside it, write and read files,
 * and create folders. entriesBelow lists any folder recursively for before-and-after comparisons.
 */
#include "filetree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace TestSupport {

FileTree::FileTree()
    : m_dir(QDir::tempPath() + QStringLiteral("/twk-test-XXXXXX"))
{
}

QString FileTree::path(const QString& relative) const
{
    return m_dir.filePath(relative);
}

QString FileTree::addFile(const QString& relative, const QByteArray& content)
{
    const QString absolute = path(relative);
    // Missing parent folders are created first, so nested relative paths work; if the open fails,
    // a null string is returned.
    QDir().mkpath(QFileInfo(absolute).absolutePath());
    QFile file(absolute);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(content);
    return absolute;
}

QString FileTree::addDir(const QString& relative)
{
    const QString absolute = path(relative);
    return QDir().mkpath(absolute) ? absolute : QString();
}

QByteArray FileTree::read(const QString& relative) const
{
    QFile file(path(relative));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QStringList entriesBelow(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next().mid(folder.size() + 1);
    // Sorting makes the list independent of the order in which the directory is iterated.
    found.sort();
    return found;
}

} // namespace TestSupport
