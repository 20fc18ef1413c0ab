#pragma once

class LinkMessage;
class LinkSocket;

/**
 * Writes one link frame to a LinkSocket. A short-lived value object created
 * on the stack for one send.
 */
class LinkMessageCommunicator
{
public:
    /** How long a send waits for its bytes to be written, whatever time-out the caller gave. */
    static constexpr int WriteWaitMs = 30000;

    /** @p timeout is kept for the caller's records; it plays no part in writing. */
    LinkMessageCommunicator(LinkSocket* socket, int timeout);

    /**
     * Writes the frame of @p message and waits up to WriteWaitMs for the bytes
     * to be written. Returns false without writing when the socket is null,
     * invalid or not connected, and false when a write reports an error.
     */
    bool send(const LinkMessage& message);

    int timeout() const { return m_timeout; }

private:
    LinkSocket* m_socket = nullptr;
    int m_timeout = 0;
};
