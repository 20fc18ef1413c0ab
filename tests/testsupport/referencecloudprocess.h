#pragma once

#include "serviceprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TestSupport {

/**
 * The reference cloud as a process of the test's user: free loopback ports,
 * its data in "<home>/cloud", one user alice:wonderland. Stopped with the
 * object, so a failed test leaves no cloud running.
 */
class ReferenceCloudProcess
{
public:
    ReferenceCloudProcess() = default;
    ReferenceCloudProcess(const ReferenceCloudProcess&) = delete;
    ReferenceCloudProcess& operator=(const ReferenceCloudProcess&) = delete;
    ~ReferenceCloudProcess();

    /**
     * Starts @p program (tarnwick-devcloud) through @p runner, asking for
     * @p maxConnections data connections, with @p extraArguments appended,
     * and waits until it is ready and has said its ports.
     */
    bool start(const ProcessRunner& runner, const QString& program, int maxConnections,
               const QStringList& extraArguments = QStringList(), int timeoutMs = 60000);
    /** Terminates it and waits for the end. */
    void stop();

    /**
     * The system configuration lines that point a service started by
     * @p runner at this cloud under @p host, with its profile in the
     * runner's home.
     */
    QByteArray networkConfig(const ProcessRunner& runner, const QByteArray& host = "localhost") const;

    QByteArray linkPort() const { return m_linkPort; }
    QByteArray restPort() const { return m_restPort; }
    quint16 apiPort() const { return m_apiPort; }
    ServiceProcess& process() { return m_process; }

private:
    ServiceProcess m_process;
    QString m_dataDirectory;
    QByteArray m_linkPort;
    QByteArray m_restPort;
    quint16 m_apiPort = 0;
};

} // namespace TestSupport
