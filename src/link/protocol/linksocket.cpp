#include "linksocket.h"

#include "linkcommunicator.h"
#include "linkmessage.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QThread>
#include <QTimer>

LinkSocket::LinkSocket(bool readMessages)
    : QSslSocket(nullptr)
    , m_pingTimer(new QTimer(this))
{
    connect(this, &QSslSocket::encrypted, this, &LinkSocket::linkEncrypted);
    connect(m_pingTimer, &QTimer::timeout, this, &LinkSocket::timeToPingSlot);
    connect(this, &QAbstractSocket::disconnected, this, &LinkSocket::linkDisconnected);
    if (readMessages)
        connect(this, &QIODevice::readyRead, this, &LinkSocket::readyReadSlot);
}

LinkSocket::~LinkSocket()
{
    // The base destructor closes an open connection and emits disconnected;
    // by then the members those slots use are gone.
    disconnect(this, &QAbstractSocket::disconnected, this, &LinkSocket::linkDisconnected);
    disconnect(this, &QIODevice::readyRead, this, &LinkSocket::readyReadSlot);
    disconnect(this, &QSslSocket::encrypted, this, &LinkSocket::linkEncrypted);
}

void LinkSocket::startPingTimer(int msec)
{
    m_pingTimer->start(msec);
}

void LinkSocket::stopPingTimer()
{
    m_pingTimer->stop();
}

bool LinkSocket::writeMessage(const LinkMessage& message, int timeout)
{
    // Messages that come in while this write waits are not handed out
    // meanwhile: a receiver writing an answer of its own (a ping's reply)
    // would send what this write waits for along with it, and the wait,
    // which only ends on bytes it sees leave, would run its full 30 s,
    // holding up the thread and failing the connection.
    const bool outer = !m_writing;
    m_writing = true;
    const bool sent = LinkMessageCommunicator(this, timeout).send(message);
    if (!outer)
        return sent;
    m_writing = false;
    if (m_readDeferred) {
        m_readDeferred = false;
        // From the event loop: the caller may be in the middle of something.
        QMetaObject::invokeMethod(this, &LinkSocket::readyReadSlot, Qt::QueuedConnection);
    }
    return sent;
}

QString LinkSocket::getPeerID() const
{
    return m_peerId;
}

qint64 LinkSocket::pendingFrameBytes() const
{
    return m_assembler.bufferedBytes();
}

void LinkSocket::DisconnectFromCloud()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "DisconnectFromCloud", Qt::QueuedConnection);
        return;
    }
    disconnectFromHost();
}

void LinkSocket::linkEncrypted()
{
    const QSslCertificate certificate = peerCertificate();
    if (certificate.isNull())
        return;
    m_peerId = QString::fromLatin1(QCryptographicHash::hash(certificate.toPem(), QCryptographicHash::Md5).toHex());
    setSocketOption(QAbstractSocket::LowDelayOption, 1);
    setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

void LinkSocket::readyReadSlot()
{
    // A newMessage receiver that writes a reply blocks in waitForBytesWritten,
    // during which the TLS layer may read on and emit readyRead again. The
    // outer call picks those bytes up, so messages keep their order.
    if (m_reading)
        return;
    if (m_writing) {
        m_readDeferred = true;
        return;
    }
    m_reading = true;
    QPointer<LinkSocket> self(this);
    for (;;) {
        if (bytesAvailable() > 0 && !m_assembler.readFrom(this)) {
            qWarning("Link protocol error from %s:%u, closing the connection: %s", qPrintable(peerAddress().toString()),
                     unsigned(peerPort()), qPrintable(m_assembler.errorString()));
            m_reading = false;
            abort();
            return;
        }
        LinkMessage* message = m_assembler.takeMessage();
        if (!message)
            break;
        message->setSenderID(m_peerId);
        emit newMessage(this, message);
        if (!self)
            return;
    }
    m_reading = false;
}

void LinkSocket::timeToPingSlot()
{
    emit timeToPing();
}

void LinkSocket::linkDisconnected()
{
    // A half-received frame belongs to the connection that ended; the next
    // connection starts with a clean assembler.
    m_assembler.reset();
}
