/*
 * Runs the reference cloud as a ServiceProcess with every port set to 0, waits for its "ready"
 * line and takes the actual ports from the lines it printed before that. Those ports and the data
 * folder then feed networkConfig(), which writes the configuration a service needs to reach this
 * cloud. stop(), also run by the destructor, terminates it.
 */
#include "referencecloudprocess.h"

namespace TestSupport {

ReferenceCloudProcess::~ReferenceCloudProcess()
{
    stop();
}

bool ReferenceCloudProcess::start(const ProcessRunner& runner, const QString& program, int maxConnections,
                                  const QStringList& extraArguments, int timeoutMs)
{
    m_dataDirectory = runner.home() + QStringLiteral("/cloud");
    QStringList arguments{QStringLiteral("--data-dir"),
                          m_dataDirectory,
                          QStringLiteral("--link-port"),
                          QStringLiteral("0"),
                          QStringLiteral("--rest-port"),
                          QStringLiteral("0"),
                          QStringLiteral("--api-port"),
                          QStringLiteral("0"),
                          QStringLiteral("--max-connections"),
                          QString::number(maxConnections),
                          QStringLiteral("--user"),
                          QStringLiteral("alice:wonderland")};
    arguments += extraArguments;
    // An empty log file name makes every log read fail, so only printed output can match
    // "ready\n".
    if (!m_process.start(runner, program, arguments, QString()) || !m_process.waitFor("ready\n", timeoutMs))
        return false;
    for (const QByteArray& line : m_process.output().split('\n')) {
        // The prefixes are 10, 10 and 9 characters long: "api port 41234" gives 41234, and text
        // that is not a number gives 0, which makes start() return false.
        if (line.startsWith("link port "))
            m_linkPort = line.mid(10);
        else if (line.startsWith("rest port "))
            m_restPort = line.mid(10);
        else if (line.startsWith("api port "))
            m_apiPort = quint16(line.mid(9).toUInt());
    }
    return !m_linkPort.isEmpty() && !m_restPort.isEmpty() && m_apiPort != 0;
}

void ReferenceCloudProcess::stop()
{
    if (!m_process.isRunning())
        return;
    m_process.process()->terminate();
    m_process.waitForEnd(10000);
}

QByteArray ReferenceCloudProcess::networkConfig(const ProcessRunner& runner, const QByteArray& host) const
{
    return "[Network]\nhost=" + host + "\nport=" + m_linkPort + "\nrestUrl=https://" + host
         + "/rest\nrestPort=" + m_restPort + "\nrestCA=" + m_dataDirectory.toUtf8()
         + "/ca.crt\n[FileNode]\nProfilePath=" + runner.home().toUtf8() + "/profile\n";
}

} // namespace TestSupport
