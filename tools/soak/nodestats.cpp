/*
 * Reads one process's resource use from Linux /proc; any figure that cannot be read stays -1, and
 * isValid then reports false.
 */
#include "nodestats.h"

#include <QDir>
#include <QFile>

NodeStats NodeStats::of(qint64 pid)
{
    NodeStats stats;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    const QDir fds(proc + QStringLiteral("/fd"));
    if (fds.exists())
        stats.descriptors = int(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    QFile status(proc + QStringLiteral("/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Threads:"))
                stats.threads = line.mid(8).trimmed().toInt();
            else if (line.startsWith("VmRSS:"))
                stats.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return stats;
}

QString NodeStats::toString() const
{
    return QStringLiteral("descriptors %1, threads %2, RSS %3 KiB").arg(descriptors).arg(threads).arg(rssKiB);
}
