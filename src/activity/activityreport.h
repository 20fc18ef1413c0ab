#pragma once

#include "activityentry.h"
#include "activityjournal.h"

#include <QByteArray>
#include <QString>
#include <QVector>

/**
 * The journal as text, one entry per line, as the command line prints it:
 *
 *     2026-12-13 06:10:01  read  /Music/song.mp3  4194304 bytes  OK
 *     2026-12-13 06:10:03  move  /Music/a.txt -> /Music/b.txt  0 bytes  Unable to move ...
 *     Totals: read 1 (4194304 bytes), move 1 (1 failed); rate 0 B/s
 */
namespace ActivityReport {

/** Default number of entries the command line asks for. */
constexpr int DefaultCount = 20;

/** One line: local time, operation, path (and destination), bytes, result. */
QString line(const ActivityEntry& entry);
/** "Totals: " and every operation seen so far with its count, bytes and failures, then the current rate. */
QString totalsLine(const ActivityTotals& totals);
/** The last @p count entries of @p journal, oldest first, then the totals line; lines end in "\n". */
QString text(const ActivityJournal& journal, int count);
/** A byte count for people: "512 B", "1.5 KiB", "3.2 MiB", "1.0 GiB". */
QString sizeText(qint64 bytes);
/** A rate for people: sizeText() followed by "/s". */
QString rateText(qint64 bytesPerSecond);

} // namespace ActivityReport
