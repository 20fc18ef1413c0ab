#pragma once

#include "soakoptions.h"
#include "sharemodel.h"
#include "soakstats.h"
#include "nodestats.h"

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QVector>

#include <functional>
#include <memory>

class ApiClient;
class CloudHost;
class FaultInjector;
class SoakWorker;

namespace TestSupport {
class ProcessRunner;
}

/**
 * One soak run from start to verdict: the cloud and the signed-in node, the
 * generated shares, the workers and the faults for the given time, then the
 * checks and the report. Emits finished() with the number of failed
 * invariants (or -1 when the run could not be set up).
 */
class SoakRun : public QObject
{
    Q_OBJECT

public:
    explicit SoakRun(const SoakOptions& options, QObject* parent = nullptr);
    ~SoakRun() override;

    void start();

signals:
    void finished(int failed);

private:
    bool prepare(QString* error);
    bool generateShare(const QString& root, const QString& name, int files, qint64 maxSize);
    bool mountFullDisk(const QString& path);
    void handOver(const QString& path);
    void login(int attemptsLeft);
    void addShares();
    void running();
    void wrapUp();
    void verify();
    void readBack(QStringList paths);
    void quitNode();
    void report();
    // Copies the node's log out of its temporary home when asked to (--node-log).
    void keepNodeLog();
    void abort(const QString& why);
    void pollUntil(std::function<bool()> condition, int timeoutMs, std::function<void(bool)> then);
    bool nodeReady(const QStringList& shares) const;

    SoakOptions m_options;
    std::unique_ptr<TestSupport::ProcessRunner> m_runner;
    QTemporaryDir m_sockets;
    QString m_tarnwick;
    QThread m_cloudThread;
    CloudHost* m_host = nullptr;
    ApiClient* m_api = nullptr;
    FaultInjector* m_faults = nullptr;
    QList<SoakWorker*> m_workers;
    ShareModel m_model;
    SoakStats m_stats;
    std::unique_ptr<QProcess> m_node;
    qint64 m_nodePid = 0;
    QByteArray m_nodeOutput;
    bool m_sanitizerReport = false;
    bool m_nodeDied = false;
    int m_nodeExit = -1;
    QString m_fullDisk;
    bool m_mounted = false;
    QString m_extraDisk;
    NodeStats m_startStats;
    NodeStats m_warmStats;
    NodeStats m_endStats;
    QVector<qint64> m_rssSamples; ///< every few seconds after warm-up, under load
    qint64 m_rssEarly = -1;       ///< median of the first samples after warm-up
    qint64 m_rssLate = -1;        ///< median of the last samples before the end
    QElapsedTimer m_clock;
    qint64 m_runMs = 0;
    bool m_recovered = false;
    int m_readBackFailed = 0;
    int m_readBackDone = 0;
};
