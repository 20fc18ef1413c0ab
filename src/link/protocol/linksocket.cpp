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
    return LinkMessageCommunicator(this, timeout).send(message);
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
