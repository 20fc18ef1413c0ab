/*
 * Derives a rate and a progress figure from an entry's byte count, size and timestamps, and maps
 * each operation to the lower-case name the text report prints.
 */
#include "activityentry.h"

qint64 ActivityEntry::averageRate() const
{
    const qint64 elapsedMs = updatedMs - startedMs;
    // A span of zero or less gives 0 instead of dividing by it; 3,000,000 bytes over 1500 ms gives
    // 2,000,000 bytes per second.
    if (elapsedMs <= 0)
        return 0;
    return bytes * 1000 / elapsedMs;
}

int ActivityEntry::percent() const
{
    // An unknown size (-1) or an empty item gives -1; bytes beyond the size clamp to 100.
    if (size <= 0)
        return -1;
    return int(qBound<qint64>(0, bytes * 100 / size, 100));
}

QString ActivityEntry::operationName(ActivityOperation operation)
{
    switch (operation) {
    case ActivityOperation::Read:
        return QStringLiteral("read");
    case ActivityOperation::Write:
        return QStringLiteral("write");
    case ActivityOperation::Create:
        return QStringLiteral("create");
    case ActivityOperation::Copy:
        return QStringLiteral("copy");
    case ActivityOperation::Move:
        return QStringLiteral("move");
    case ActivityOperation::Rename:
        return QStringLiteral("rename");
    case ActivityOperation::Remove:
        return QStringLiteral("remove");
    case ActivityOperation::Publish:
        return QStringLiteral("publish");
    case ActivityOperation::Unpublish:
        return QStringLiteral("unpublish");
    }
    return QString();
}
