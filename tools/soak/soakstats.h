#pragma once

#include "apiclient.h"

#include <QElapsedTimer>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

/** Counts of one kind of request. */
struct KindStats
{
    qint64 requests = 0;
    qint64 ok = 0;
    qint64 refused = 0; ///< answered with an error status
    qint64 closed = 0;  ///< connection refused or cut
    qint64 hung = 0;
};

/** Everything a soak run counts, shared by the workers and the fault injector. */
struct SoakStats
{
    QMap<QString, KindStats> kinds;
    QMap<QString, int> faults;
    qint64 bytesVerified = 0;
    qint64 corruptedBytes = 0;
    qint64 lostBytes = 0;
    int wrongAnswers = 0;      ///< answers that contradict a file nobody changed
    int changedUnderneath = 0; ///< reads not judged because the file changed during them
    int acknowledgedWrites = 0;
    int refusedWrites = 0;
    int hangs = 0;
    QStringList problems;
    /** What went on lately, added to each fault found when printed. */
    std::function<QString()> context;

    void count(const QString& kind, const ApiResult& result);
    /** Records a fault found, printed at once so that a long run shows it early. */
    void problem(const QString& text);
};
