/*
 * Renders journal entries and totals as plain text for the command line. text() takes the last
 * entries, oldest first, and joins one line() each with a closing totalsLine(). sizeText() scales
 * byte counts by 1024 and also formats the rate shown in the totals.
 */
#include "activityreport.h"

#include <QDateTime>
#include <QStringList>

namespace ActivityReport {

QString line(const ActivityEntry& entry)
{
    QString where = entry.path;
    if (!entry.destination.isEmpty())
        where += QStringLiteral(" -> ") + entry.destination;
    QString result;
    // An error takes precedence over progress; an open entry shows its percent only when its size
    // was known.
    if (!entry.ok())
        result = entry.error;
    else if (!entry.finished)
        result = entry.percent() >= 0 ? QStringLiteral("under way (%1%)").arg(entry.percent())
                                      : QStringLiteral("under way");
    else
        result = QStringLiteral("OK");
    return QStringLiteral("%1  %2  %3  %4 bytes  %5")
        .arg(QDateTime::fromMSecsSinceEpoch(entry.startedMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
             ActivityEntry::operationName(entry.operation), where, QString::number(entry.bytes), result);
}

QString totalsLine(const ActivityTotals& totals)
{
    QStringList parts;
    for (int i = 0; i < ActivityOperationCount; ++i) {
        const ActivityOperationTotals& t = totals.operations[size_t(i)];
        // Operations with no requests are left out; when every one is, the totals read nothing
        // yet.
        if (t.count == 0)
            continue;
        QStringList details;
        if (t.bytes > 0)
            details << QStringLiteral("%1 bytes").arg(t.bytes);
        if (t.failed > 0)
            details << QStringLiteral("%1 failed").arg(t.failed);
        QString part
            = QStringLiteral("%1 %2").arg(ActivityEntry::operationName(static_cast<ActivityOperation>(i))).arg(t.count);
        if (!details.isEmpty())
            part += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');
        parts << part;
    }
    const QString operations = parts.isEmpty() ? QStringLiteral("nothing yet") : parts.join(QStringLiteral(", "));
    QString text = QStringLiteral("Totals: %1; rate %2").arg(operations, rateText(totals.rate));
    if (totals.underWay > 0)
        text += QStringLiteral("; %1 under way").arg(totals.underWay);
    return text;
}

QString text(const ActivityJournal& journal, int count)
{
    QString result;
    // A negative count becomes 0, which prints only the totals line rather than the whole journal.
    const QVector<ActivityEntry> entries = journal.entries(qMax(0, count));
    for (const ActivityEntry& entry : entries)
        result += line(entry) + QLatin1Char('\n');
    result += totalsLine(journal.totals()) + QLatin1Char('\n');
    return result;
}

QString sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = -1;
    // Divides until below 1024 or at TiB. Example: 1,572,864 bytes becomes 1536, then 1.5, printed
    // as 1.5 MiB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString rateText(qint64 bytesPerSecond)
{
    return sizeText(bytesPerSecond) + QStringLiteral("/s");
}

} // namespace ActivityReport
