/*
 * Tallies each API answer per request kind and records faults found: count() sorts a result by
 * outcome, answered ones into ok or refused, and passes each hang on to problem(), which prints at
 * once to stderr.
 */
#include "soakstats.h"

#include <QDateTime>
#include <QTextStream>

void SoakStats::count(const QString& kind, const ApiResult& result)
{
    KindStats& stats = kinds[kind];
    ++stats.requests;
    switch (result.outcome) {
    case ApiResult::Answered:
        if (result.ok())
            ++stats.ok;
        else
            ++stats.refused;
        break;
    case ApiResult::Closed:
        ++stats.closed;
        break;
    case ApiResult::Hung:
        ++stats.hung;
        ++hangs;
        problem(QStringLiteral("%1: no answer and no close for longer than the reply time-out").arg(kind));
        break;
    }
}

void SoakStats::problem(const QString& text)
{
    // Past 200 texts a fault is only printed, so the list stays bounded.
    if (problems.size() < 200)
        problems << text;
    QTextStream err(stderr);
    // The time of day matches the node's own log lines.
    err << "soak: FAULT at " << QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")) << ": " << text;
    if (context)
        err << "\n      faults in the last 10 s: " << context();
    err << Qt::endl;
}
