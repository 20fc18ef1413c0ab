/*
 * Prepares a configuration file for each runner and the matching data and log paths, and wraps a
 * started service so tests can wait for text. ServiceProcess keeps everything the process printed,
 * with both channels merged, and the whole current log file. refresh() updates both, and the wait
 * methods poll it until the text appears, the deadline passes or the process ends.
 */
#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace TestSupport {

QString setUpServiceConfig(ProcessRunner& runner, const QByteArray& extraIni)
{
    const QString path = runner.home() + QStringLiteral("/tarnwick.conf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write("[logging]\nminLevel=0\nmsgFormat={msg}\nbufferSize=0\n");
    // Lines of extraIni that do not open a section of their own belong to [logging].
    file.write(extraIni);
    file.close();
    // Only programs the runner starts after this call see the variable.
    runner.setEnvironment(QStringLiteral("TARNWICK_CONFIG"), path);
    return path;
}

QString serviceDataDirectory(const ProcessRunner& runner, bool rootService)
{
    if (rootService)
        return runner.home();
    return runner.environment().value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/Quenza/Tarnwick");
}

QString serviceLogFile(const ProcessRunner& runner, bool rootService)
{
    return serviceDataDirectory(runner, rootService) + QStringLiteral("/log/tarnwick.log");
}

ServiceProcess::~ServiceProcess()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

bool ServiceProcess::start(const ProcessRunner& runner, const QString& program, const QStringList& arguments,
                           const QString& logFile)
{
    m_logFile = logFile;
    m_output.clear();
    m_log.clear();
    // Merged channels put standard error into m_output too; the buffers cleared above keep text
    // from an earlier run from matching.
    m_process = runner.start(program, arguments, QProcess::MergedChannels);
    return m_process != nullptr;
}

bool ServiceProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

void ServiceProcess::refresh()
{
    if (m_process)
        m_output += m_process->readAll();
    QFile file(m_logFile);
    // The file only grows while a test watches it (rotation starts at 1 MB).
    if (file.open(QIODevice::ReadOnly))
        m_log = file.readAll();
}

bool ServiceProcess::waitFor(const QByteArray& needle, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        refresh();
        // The text is checked before the end of the process, so a line printed just before exiting
        // still counts.
        if (m_output.contains(needle) || m_log.contains(needle))
            return true;
        if (deadline.hasExpired() || !isRunning())
            return false;
        // Each wait lasts at most 50 ms, because writes to the log file do not wake
        // waitForReadyRead.
        m_process->waitForReadyRead(static_cast<int>(qMin<qint64>(50, deadline.remainingTime())));
    }
}

bool ServiceProcess::waitForLog(const QByteArray& needle, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        refresh();
        if (m_log.contains(needle))
            return true;
        if (deadline.hasExpired() || !isRunning())
            return false;
        m_process->waitForReadyRead(static_cast<int>(qMin<qint64>(50, deadline.remainingTime())));
    }
}

bool ServiceProcess::waitForEnd(int timeoutMs)
{
    if (!m_process)
        return false;
    const bool ended = m_process->state() == QProcess::NotRunning || m_process->waitForFinished(timeoutMs);
    if (!ended) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    // Picks up the last output and log lines after the end.
    refresh();
    return ended;
}

} // namespace TestSupport
