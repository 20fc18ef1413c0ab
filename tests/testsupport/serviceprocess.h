#pragma once

#include "processrunner.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace TestSupport {

/**
 * Gives the services that @p runner starts a system configuration of their
 * own (TARNWICK_CONFIG) in the runner's home: logging of every level, one
 * message per line without timestamp, plus @p extraIni appended verbatim.
 * A root service keeps its data and log beside that file, so no test
 * reaches /etc/tarnwick or /var/tarnwick. Returns the file's path.
 */
QString setUpServiceConfig(ProcessRunner& runner, const QByteArray& extraIni = QByteArray());

/** Where a service started by @p runner writes its log file. */
QString serviceLogFile(const ProcessRunner& runner, bool rootService);
/** Where a service started by @p runner keeps its share database. */
QString serviceDataDirectory(const ProcessRunner& runner, bool rootService);

/**
 * A running service: what it printed (the start-up lines before its file
 * logger exists) and what it wrote to its log file since.
 */
class ServiceProcess
{
public:
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    /** Kills a service that a failed test left running. */
    ~ServiceProcess();

    /** Starts @p program through @p runner with @p arguments; its log is read from @p logFile. */
    bool start(const ProcessRunner& runner, const QString& program, const QStringList& arguments,
               const QString& logFile);
    /** Waits until @p needle is in the output or the log; false when the time ran out or the process ended. */
    bool waitFor(const QByteArray& needle, int timeoutMs = 60000);
    /** Waits until @p needle is in the log file. */
    bool waitForLog(const QByteArray& needle, int timeoutMs = 60000);
    /** Waits for the process to end by itself (killing it after @p timeoutMs); true if it did. */
    bool waitForEnd(int timeoutMs = 60000);
    /** Reads what is new in output and log. */
    void refresh();

    QProcess* process() const { return m_process.get(); }
    bool isRunning() const;
    QByteArray output() const { return m_output; }
    QByteArray log() const { return m_log; }
    /** Output and log, for failure messages. */
    QByteArray everything() const { return m_output + "\n--- log ---\n" + m_log; }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_logFile;
    QByteArray m_output;
    QByteArray m_log;
};

} // namespace TestSupport
