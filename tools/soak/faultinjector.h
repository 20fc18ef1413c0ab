#pragma once

#include "apiclient.h"
#include "sharemodel.h"
#include "soakstats.h"

#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QStringList>

#include <functional>

class CloudHost;

namespace TestSupport {
class ProcessRunner;
}

/**
 * Makes things go wrong, one fault after another in a seeded order that
 * cycles through every kind: connections dropped, the cloud restarted,
 * stalled or deaf to pings, the node told to disconnect, shares coming and
 * going, a full disk and files changed behind the node's back.
 */
class FaultInjector : public QObject
{
    Q_OBJECT

public:
    struct Setup
    {
        quint64 seed = 0;
        int gapMs = 3000;
        QString tarnwick;
        QString extraShareDisk; ///< a folder to share and unshare
        QString fullShareDisk;  ///< the small tmpfs; empty when there is none
    };

    FaultInjector(const Setup& setup, CloudHost* host, const TestSupport::ProcessRunner* runner, ApiClient* api,
                  ShareModel* model, SoakStats* stats, QObject* parent = nullptr);

    void start();
    /** The faults that went on during the last @p ms milliseconds, with how long ago they began; for reports. */
    QString recent(qint64 ms) const;
    /** Ends the fault under way at once (the cloud back, pings answered, the node told to connect, the disk freed) and stops. */
    void stop(std::function<void()> then);

    /** Runs the controller with @p arguments; @p done gets its exit code (-1: did not finish in time). */
    void controller(const QStringList& arguments, std::function<void(int)> done);

private:
    void next();
    void finish(int afterMs);
    void fillDisk();
    void freeDisk();
    void tamper();
    void onHost(std::function<void()> call);
    bool askHost(std::function<bool()> call);

    Setup m_setup;
    CloudHost* m_host;
    const TestSupport::ProcessRunner* m_runner;
    ApiClient* m_api;
    ShareModel* m_model;
    SoakStats* m_stats;
    QRandomGenerator m_random;
    QStringList m_cycle;
    bool m_running = false;
    bool m_busy = false;
    quint64 m_serial = 0; ///< which fault a delayed step belongs to
    QString m_filler;
    struct Episode
    {
        QString kind;
        qint64 begin = 0;
        qint64 end = 0; ///< 0 while it goes on
    };
    QList<Episode> m_history;
};
