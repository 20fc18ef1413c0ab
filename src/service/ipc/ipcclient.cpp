/*
 * Gives the controller blocking request and response calls over a local socket. request() writes
 * one frame and waits briefly for it to drain. responseReceived(), run on readyRead, appends
 * incoming bytes to m_buffer. response() repeatedly takes whole frames from that buffer, waiting
 * in bounded steps until a frame is complete, the connection closes or the deadline passes. The
 * mutex guards m_buffer between the slot and the parsing loop.
 */
#include "ipcclient.h"

#include "ipcframe.h"
#include "ipcsocketname.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>

namespace {
// The wait is cut into steps so that a closed connection is noticed early.
const int kWaitStepMs = 1000;
} // namespace

IPCClient::IPCClient(QObject* parent)
    : QLocalSocket(parent)
{
    connect(this, &QLocalSocket::readyRead, this, &IPCClient::responseReceived);
}

bool IPCClient::request(const ServiceRequest& request)
{
    if (state() != QLocalSocket::ConnectedState)
        return false;
    const QByteArray frame = IpcFrame::encode(request.type, request.data);
    // A short write means the frame was not queued whole, so the request counts as failed.
    if (write(frame) != frame.size())
        return false;
    waitForBytesWritten(kWriteTimeoutMs);
    flush();
    // Success only when every byte has left the socket's buffer within kWriteTimeoutMs.
    return bytesToWrite() == 0;
}

ServiceResponse IPCClient::response(int timeoutMs, bool* ok)
{
    if (ok)
        *ok = false;
    // A negative timeout counts as 0: the buffer is checked once and the call returns if no frame
    // is there.
    QDeadlineTimer deadline(std::max(0, timeoutMs));
    for (;;) {
        {
            QMutexLocker lock(&m_mutex);
            ServiceResponse result;
            const IpcFrame::Status status = IpcFrame::take(m_buffer, &result.type, &result.data);
            if (status == IpcFrame::Status::Complete) {
                if (ok)
                    *ok = true;
                return result;
            }
            // The bad head stays in m_buffer, so every later call on this client fails the same
            // way.
            if (status == IpcFrame::Status::Invalid)
                return ServiceResponse();
        }
        if (state() != QLocalSocket::ConnectedState) {
            // Whatever arrived before the close is still readable.
            if (bytesAvailable() > 0) {
                responseReceived();
                continue;
            }
            return ServiceResponse();
        }
        if (deadline.hasExpired())
            return ServiceResponse();
        // Example: with 2500 ms left, the waits are 1000, 1000, then 500.
        const int step = static_cast<int>(std::min<qint64>(kWaitStepMs, deadline.remainingTime()));
        // Arrival runs responseReceived(), which takes the mutex itself.
        waitForReadyRead(step);
    }
}

ServiceResponse IPCClient::service(const ServiceRequest& request, int timeoutMs, bool* ok)
{
    if (!this->request(request)) {
        if (ok)
            *ok = false;
        return ServiceResponse();
    }
    return response(timeoutMs, ok);
}

qint64 IPCClient::peerUid() const
{
    if (state() != QLocalSocket::ConnectedState)
        return -1;
    return ipcPeerUid(socketDescriptor());
}

void IPCClient::responseReceived()
{
    QMutexLocker lock(&m_mutex);
    m_buffer.append(readAll());
}
