#include "linkcommunicator.h"

#include "linkmessage.h"
#include "linksocket.h"
#include "linkwire.h"

#include <exception>

LinkMessageCommunicator::LinkMessageCommunicator(LinkSocket* socket, int timeout)
    : m_socket(socket)
    , m_timeout(timeout)
{
}

bool LinkMessageCommunicator::send(const LinkMessage& message)
{
    if (!m_socket || !m_socket->isValid() || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    try {
        // Header, payload and tail go to the socket as three writes so that a
        // large payload is copied once, into the socket's own write buffer,
        // instead of first into a frame buffer.
        if (!LinkWire::writeFrame(m_socket, message))
            return false;
        m_socket->waitForBytesWritten(WriteWaitMs);
        return true;
    } catch (...) {
        qCritical("Error writing to socket");
        return false;
    }
}
