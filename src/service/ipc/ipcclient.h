#pragma once

#include "servicerequest.h"
#include "serviceresponse.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QMutex>

/**
 * The controller end of the local IPC: a local socket that sends requests
 * to the service and can block until one response has arrived.
 *
 * Every wait is bounded, so a service that hangs or closes the connection
 * never hangs the controller.
 */
class IPCClient : public QLocalSocket
{
    Q_OBJECT

public:
    /** How long response() waits by default. */
    static constexpr int kResponseTimeoutMs = 10000;
    /** How long request() waits for the frame to be written. */
    static constexpr int kWriteTimeoutMs = 1000;

    explicit IPCClient(QObject* parent = nullptr);

    /** Sends @p request without reading an answer. False if it could not be written. */
    bool request(const ServiceRequest& request);

    /**
     * Waits up to @p timeoutMs for one complete response and returns it;
     * bytes after it stay buffered for the next call. On silence, a closed
     * connection or a malformed frame sets @p ok to false and returns a
     * default response.
     */
    ServiceResponse response(int timeoutMs = kResponseTimeoutMs, bool* ok = nullptr);

    /** request() followed by response(). */
    ServiceResponse service(const ServiceRequest& request, int timeoutMs = kResponseTimeoutMs, bool* ok = nullptr);

    /** User id of the process serving the other end of the connection; -1 when unknown or not connected. */
    qint64 peerUid() const;

public slots:
    void responseReceived();

private:
    QMutex m_mutex;
    QByteArray m_buffer;
};
