/*
 * Tests a node-side LinkSocket against a loopback TLS peer. Each test builds a LoopbackLinkPeer
 * and a Client that owns the socket and records every newMessage emission, connects, and then
 * drives raw bytes or encoded frames from the peer side. It then checks what the socket delivers,
 * writes or closes. Partial frames are observed through pendingFrameBytes, and written bytes are
 * compared against LinkMessage::toFrame. The Client must exist before connectTo because its
 * constructor installs the TLS configuration, and tests poll with waitUntil rather than sleeping,
 * except where a delay is the point.
 */
#include "framebytes.h"
#include "linkcommunicator.h"
#include "linkmessage.h"
#include "linkpeer.h"
#include "linksocket.h"
#include "linkwire.h"
#include "waituntil.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using TestSupport::FrameBytes;
using TestSupport::LoopbackLinkPeer;
using TestSupport::waitUntil;

namespace {

// Sets the "ID" data value so tests can tell messages apart and check their order; the payload
// stays empty unless one is given.
LinkMessage request(LinkMessage::LinkMessageType type, int id, const QByteArray& payload = QByteArray())
{
    LinkMessage message;
    message.setMessageType(type);
    message.insertDataValue(QStringLiteral("ID"), id);
    message.setPayLoad(payload);
    return message;
}

// Fills size bytes with a repeatable pattern, so a shifted, dropped or reordered chunk of a large
// payload fails the compare; for example i = 1 gives 31, and i = 256 gives 0x1F00 ^ 1, whose low
// byte 0x01 is what char keeps.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31) ^ (i >> 8));
    return bytes;
}

// A node-side link socket connected to a loopback peer, collecting what it receives.
struct Client
{
    // The handler uses the socket as its context object, so it stops firing once the socket is
    // destroyed; each delivered message is wrapped in a unique_ptr, so the Client deletes it, and
    // the sender pointer is stored at the same index in sockets.
    explicit Client(LoopbackLinkPeer& peer)
        : socket(std::make_unique<LinkSocket>(true))
    {
        QObject::connect(socket.get(), &LinkSocket::newMessage, socket.get(),
                         [this](LinkSocket* from, LinkMessage* message) {
                             sockets.push_back(from);
                             messages.emplace_back(message);
                         });
        socket->setSslConfiguration(peer.clientConfiguration(peer.authority().issueClient(QStringLiteral("device"))));
    }

    // Succeeds only when this end has finished the TLS handshake and the peer has accepted exactly
    // one connection, which the tests then address as connection 0.
    bool connectTo(LoopbackLinkPeer& peer)
    {
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
        return waitUntil([this] { return socket->isEncrypted(); }) && peer.waitForConnections(1);
    }

    // Compares with >= so a late extra message does not hang the wait; tests that need an exact
    // count check the size afterwards.
    bool waitForMessages(int count)
    {
        return waitUntil([this, count] { return int(messages.size()) >= count; });
    }

    std::unique_ptr<LinkSocket> socket;
    std::vector<LinkSocket*> sockets;
    std::vector<std::unique_ptr<LinkMessage>> messages;
};

} // namespace

// Each private slot is a test case that QTest runs in declaration order; a slot ending in _data
// supplies table rows to the slot of the same name without the suffix.
class TestLinkSocket : public QObject
{
    Q_OBJECT

private slots:
    void frameByteByByte_yieldsExactlyOneMessage();
    void twoFramesInOneWrite_yieldTwoMessagesInOrder();
    void surplusOfOneWrite_completedByTheNext();
    void everyMessage_carriesPeerIdOfPeerCertificate();
    void handshake_setsLowDelayAndKeepAlive();
    void writeMessage_whileConnecting_returnsFalseAndSendsNothing();
    void writeMessage_afterDisconnect_returnsFalse();
    void writeMessage_sendsExactlyTheEncoderFrame();
    void largePayload_crossesBothWaysIntact();
    void repliesWrittenFromHandler_keepRequestOrder();
    void writeOutsideHandler_peerSpeaksMeanwhile_endsOnceItsBytesLeft();
    void frameLengthOutOfRange_abortsConnection_data();
    void frameLengthOutOfRange_abortsConnection();
    void undecodableFrame_droppedAndConnectionGoesOn();
    void disconnectFromCloud_fromOtherThread_closesOnOwnerThread();
    void pingTimer_emitsTimeToPingUntilStopped();
    void destroyingConnectedSocket_closesConnection();
};

// Sends a frame one byte at a time and requires the socket to buffer each byte as pending without
// emitting anything until the last byte completes the frame.
void TestLinkSocket::frameByteByByte_yieldsExactlyOneMessage()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    const QByteArray frame = request(LinkMessage::FileInfo, 5, "pl").toFrame();
    for (int i = 0; i < frame.size(); ++i) {
        QVERIFY(peer.sendRaw(0, frame.mid(i, 1)));
        // The wait is skipped after the final byte, because completing the frame resets
        // pendingFrameBytes to 0 and the wait for i + 1 would never succeed.
        if (i + 1 < frame.size()) {
            // Each byte has been taken by the socket before the next is sent.
            QVERIFY2(waitUntil([&] { return client.socket->pendingFrameBytes() == i + 1; }),
                     qPrintable(QString::number(i)));
            QVERIFY(client.messages.empty());
        }
    }
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messages[0]->getMessageType(), LinkMessage::FileInfo);
    QCOMPARE(client.messages[0]->getPayLoad(), QByteArray("pl"));
    QCOMPARE(client.sockets[0], client.socket.get());
    QCOMPARE(client.socket->pendingFrameBytes(), 0);
    // Nothing more arrives once the frame was delivered.
    QVERIFY(peer.sendMessage(0, request(LinkMessage::Ping, 6)));
    // The exact count of 2 shows the byte-by-byte frame produced a single message and not a
    // duplicate or a stray fragment.
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(int(client.messages.size()), 2);
}

void TestLinkSocket::twoFramesInOneWrite_yieldTwoMessagesInOrder()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    // Both frames arrive in one write, so the socket must keep parsing its buffer after the first
    // complete frame instead of stopping at one per read.
    QVERIFY(peer.sendRaw(0, request(LinkMessage::FileOpen, 1).toFrame() + request(LinkMessage::FileRead, 2).toFrame()));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messages[0]->getMessageType(), LinkMessage::FileOpen);
    QCOMPARE(client.messages[1]->getMessageType(), LinkMessage::FileRead);
    QCOMPARE(client.messages[1]->getData().value(QStringLiteral("ID")).toInt(), 2);
}

void TestLinkSocket::surplusOfOneWrite_completedByTheNext()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    const QByteArray first = request(LinkMessage::FileWrite, 1, "abc").toFrame();
    const QByteArray second = request(LinkMessage::FileWrite, 2, "defg").toFrame();
    // The first frame plus the first 11 bytes of the second are sent together; after the first
    // message, exactly those 11 bytes must stay pending until the rest arrives.
    QVERIFY(peer.sendRaw(0, first + second.left(11)));
    QVERIFY(client.waitForMessages(1));
    QVERIFY(waitUntil([&] { return client.socket->pendingFrameBytes() == 11; }));
    QCOMPARE(int(client.messages.size()), 1);
    QVERIFY(peer.sendRaw(0, second.mid(11)));
    QVERIFY(client.waitForMessages(2));
    QCOMPARE(client.messages[0]->getPayLoad(), QByteArray("abc"));
    QCOMPARE(client.messages[1]->getPayLoad(), QByteArray("defg"));
}

// Before connecting, the peer ID is empty; after the handshake it is 32 lowercase hex characters
// equal to the server's ID, and each received message carries it as its sender ID.
void TestLinkSocket::everyMessage_carriesPeerIdOfPeerCertificate()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QCOMPARE(client.socket->getPeerID(), QString());
    QVERIFY(client.connectTo(peer));
    const QString peerId = client.socket->getPeerID();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(peerId).hasMatch(), qPrintable(peerId));
    QCOMPARE(peerId, peer.serverPeerId());
    for (int i = 0; i < 3; ++i)
        QVERIFY(peer.sendMessage(0, request(LinkMessage::Ping, i)));
    QVERIFY(client.waitForMessages(3));
    for (const auto& message : client.messages)
        QCOMPARE(message->getSenderID(), peerId);
}

void TestLinkSocket::handshake_setsLowDelayAndKeepAlive()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    // Both options are read back from the live socket after the handshake, so they must have been
    // applied by the time the connection is encrypted.
    QCOMPARE(client.socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);
    QCOMPARE(client.socket->socketOption(QAbstractSocket::KeepAliveOption).toInt(), 1);
}

void TestLinkSocket::writeMessage_whileConnecting_returnsFalseAndSendsNothing()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    client.socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), peer.port());
    QVERIFY(client.socket->state() != QAbstractSocket::ConnectedState);
    // The write is attempted while the handshake is still running; it must fail immediately rather
    // than queue the frame for later.
    QVERIFY(!client.socket->writeMessage(request(LinkMessage::UpdateShare, 1), 3000));
    // A communicator built on a null socket also refuses to send, with no crash.
    QVERIFY(!LinkMessageCommunicator(nullptr, 3000).send(request(LinkMessage::UpdateShare, 1)));

    QVERIFY(waitUntil([&] { return client.socket->isEncrypted(); }));
    const LinkMessage later = request(LinkMessage::UpdateShare, 2);
    QVERIFY(client.socket->writeMessage(later, 3000));
    QVERIFY(peer.waitForReceived(1));
    // Only the later frame reached the peer.
    QCOMPARE(peer.receivedBytes(0), later.toFrame());
    std::unique_ptr<LinkMessage> received = peer.takeMessage();
    QVERIFY(received);
    QCOMPARE(received->getData().value(QStringLiteral("ID")).toInt(), 2);
}

void TestLinkSocket::writeMessage_afterDisconnect_returnsFalse()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    peer.closeConnection(0);
    QVERIFY(waitUntil([&] { return client.socket->state() == QAbstractSocket::UnconnectedState; }));
    QVERIFY(!client.socket->writeMessage(request(LinkMessage::Ping, 1), 3000));
}

// The peer's bytes must equal the encoder's frames concatenated in call order, covering a message
// with a result code, error text, entry record and 1000-byte payload, as well as a
// default-constructed one.
void TestLinkSocket::writeMessage_sendsExactlyTheEncoderFrame()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    LinkMessage reply = request(LinkMessage::FileInfo, 3, pattern(1000));
    reply.setResultCode(LinkMessage::CantHandle);
    reply.setErrorMsg(QStringLiteral("Not found"));
    reply.addEntryDataRecord(QStringLiteral("a"), {{QStringLiteral("size"), qint64(12)}});
    LinkMessage empty;
    QVERIFY(client.socket->writeMessage(reply, 3000));
    QVERIFY(client.socket->writeMessage(empty, 3000));
    QVERIFY(peer.waitForReceived(2));
    QCOMPARE(peer.receivedBytes(0), reply.toFrame() + empty.toFrame());
}

void TestLinkSocket::largePayload_crossesBothWaysIntact()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    // 512 KiB is 524288 bytes, far above the 16 KiB TLS record limit, so the frame crosses many
    // records and reads in both directions.
    const QByteArray payload = pattern(512 * 1024);
    LinkMessage read = request(LinkMessage::FileRead, 1, payload);
    read.insertDataValue(QStringLiteral("atEnd"), false);
    QVERIFY(peer.sendMessage(0, read));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messages[0]->getPayLoad(), payload);

    QVERIFY(client.socket->writeMessage(read, 3000));
    std::unique_ptr<LinkMessage> received = peer.takeMessage();
    QVERIFY(received);
    QCOMPARE(received->getPayLoad(), payload);
    QCOMPARE(received->getData(), read.getData());
}

// Eight requests of 20000-byte payloads arrive in one burst, and each is answered with a 64 KiB
// reply written inside newMessage; the replies and the recorded requests must both come out with
// IDs 0 to 7 in order.
void TestLinkSocket::repliesWrittenFromHandler_keepRequestOrder()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    // Answer each request from inside the signal, as the file worker does:
    // the blocking write lets the TLS layer read on meanwhile.
    QObject::connect(client.socket.get(), &LinkSocket::newMessage, client.socket.get(),
                     [](LinkSocket* socket, LinkMessage* message) {
                         LinkMessage reply;
                         reply.setMessageType(message->getMessageType());
                         reply.setResultCode(LinkMessage::OK);
                         reply.setData(message->getData());
                         reply.setPayLoad(QByteArray(64 * 1024, 'r'));
                         socket->writeMessage(reply, 3000);
                     });
    QVERIFY(client.connectTo(peer));
    QByteArray burst;
    const int count = 8;
    for (int i = 0; i < count; ++i)
        burst += request(LinkMessage::FilePos, i, QByteArray(20000, 'q')).toFrame();
    QVERIFY(peer.sendRaw(0, burst));
    QVERIFY(peer.waitForReceived(count));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<LinkMessage> reply = peer.takeMessage(0);
        QVERIFY(reply);
        QCOMPARE(reply->getData().value(QStringLiteral("ID")).toInt(), i);
        QCOMPARE(client.messages[size_t(i)]->getData().value(QStringLiteral("ID")).toInt(), i);
    }
}

void TestLinkSocket::writeOutsideHandler_peerSpeaksMeanwhile_endsOnceItsBytesLeft()
{
    // The command connection's own ping goes out from a timer just as the
    // cloud's ping comes in; the node answers the cloud's from the signal.
    LoopbackLinkPeer peer;
    // Switched off before connecting; the test then expects the peer to hold exactly two messages:
    // the node's own Ping and its PingReply.
    peer.setAutoPingReply(false);
    Client client(peer);
    QObject::connect(client.socket.get(), &LinkSocket::newMessage, client.socket.get(),
                     [](LinkSocket* socket, LinkMessage* message) {
                         if (message->getMessageType() != LinkMessage::Ping)
                             return;
                         LinkMessage reply;
                         reply.setMessageType(LinkMessage::PingReply);
                         reply.setResultCode(LinkMessage::OK);
                         socket->writeMessage(reply, 3000);
                     });
    QVERIFY(client.connectTo(peer));
    QSignalSpy errors(client.socket.get(), &QAbstractSocket::errorOccurred);

    QVERIFY(peer.sendMessage(0, request(LinkMessage::Ping, 1)));
    // The peer's ping waits unread at this end while this thread is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The write starts while the peer's Ping is already waiting to be read, so it has to complete
    // even though incoming bytes are pending on the same connection.
    QVERIFY(client.socket->writeMessage(request(LinkMessage::Ping, 2), 3000));
    // The write ended on its own bytes, not on the 30 s bound.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client.socket->state(), QAbstractSocket::ConnectedState);

    // The ping that came meanwhile is answered right after.
    QVERIFY(peer.waitForReceived(2));
    std::unique_ptr<LinkMessage> first = peer.takeMessage(0);
    std::unique_ptr<LinkMessage> second = peer.takeMessage(0);
    QVERIFY(first && second);
    // The node's Ping comes first, so the incoming Ping was handled only after the pending write
    // had gone out, not spliced into it.
    QCOMPARE(first->getMessageType(), LinkMessage::Ping);
    QCOMPARE(second->getMessageType(), LinkMessage::PingReply);
    QCOMPARE(errors.count(), 0);
}

// One row is just below the lowest accepted length and one is just above LinkWire::MaxFrameSize.
void TestLinkSocket::frameLengthOutOfRange_abortsConnection_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("below 32") << qint64(31);
    QTest::newRow("above maximum") << LinkWire::MaxFrameSize + 1;
}

void TestLinkSocket::frameLengthOutOfRange_abortsConnection()
{
    QFETCH(qint64, length);
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    QSignalSpy disconnected(client.socket.get(), &QAbstractSocket::disconnected);
    // QTest fails the test if this warning is never logged, so the regex also checks that the
    // reported length matches the row.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Link protocol error .* frame length %1 ").arg(length)));
    // A valid-looking header and 40 bytes of body are wrapped with a length prefix forced to the
    // row's value.
    QVERIFY(peer.sendRaw(
        0, FrameBytes().i32(LinkMessage::FileWrite).i32(0).u32(0).raw(QByteArray(40, 'x')).frameWithLength(length)));
    QVERIFY(waitUntil([&] { return client.socket->state() == QAbstractSocket::UnconnectedState; }));
    // After the bad length, exactly one disconnect, a close seen by the peer, no message and an
    // emptied pending buffer are all required.
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(peer.waitForClosed(0));
    QVERIFY(client.messages.empty());
    QCOMPARE(client.socket->pendingFrameBytes(), 0);
}

void TestLinkSocket::undecodableFrame_droppedAndConnectionGoesOn()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    // Checks that the broken frame is reported with its size instead of closing the connection.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Dropped a link frame of 36 bytes")));
    const QByteArray broken = FrameBytes()
                                  .i32(LinkMessage::FileInfo)
                                  .i32(0)
                                  .u32(0)
                                  .u32(0)
                                  .u32(0)
                                  .string(QString())
                                  .raw("left") // bytes left over inside the frame
                                  .frame();
    // Pins the built frame at 36 bytes so it matches the size in the expected warning.
    QCOMPARE(broken.size(), 36);
    QVERIFY(peer.sendRaw(0, broken));
    // The next message must be the first one delivered, so the broken frame produced nothing, and
    // the connection stays usable in both directions afterwards.
    QVERIFY(peer.sendMessage(0, request(LinkMessage::FileInfo, 2)));
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messages[0]->getData().value(QStringLiteral("ID")).toInt(), 2);
    QCOMPARE(client.socket->state(), QAbstractSocket::ConnectedState);
    QVERIFY(client.socket->writeMessage(request(LinkMessage::FileInfo, 3), 3000));
    QVERIFY(peer.waitForReceived(1));
}

void TestLinkSocket::disconnectFromCloud_fromOtherThread_closesOnOwnerThread()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    QThread* closedOn = nullptr;
    QObject::connect(
        client.socket.get(), &QAbstractSocket::disconnected, client.socket.get(),
        [&] { closedOn = QThread::currentThread(); }, Qt::DirectConnection);

    std::thread other([&] { client.socket->DisconnectFromCloud(); });
    other.join();
    // The call only queued the close; the socket is still up until this thread runs its loop.
    QCOMPARE(client.socket->state(), QAbstractSocket::ConnectedState);
    QVERIFY(waitUntil([&] { return client.socket->state() == QAbstractSocket::UnconnectedState; }));
    // The close ran on the test thread, which owns the socket, and not on the thread that asked
    // for it.
    QCOMPARE(closedOn, QThread::currentThread());
    QVERIFY(peer.waitForClosed(0));
}

void TestLinkSocket::pingTimer_emitsTimeToPingUntilStopped()
{
    // No connection is needed; the socket is only a timer source here.
    LinkSocket socket(true);
    QSignalSpy pings(&socket, &LinkSocket::timeToPing);
    socket.startPingTimer(2);
    QVERIFY(waitUntil([&] { return pings.count() >= 3; }));
    socket.stopPingTimer();
    const int count = pings.count();
    // Dispatches any timer event already posted, so a tick that fired after stopPingTimer would
    // show up in the count.
    QCoreApplication::processEvents();
    QCOMPARE(pings.count(), count);
}

void TestLinkSocket::destroyingConnectedSocket_closesConnection()
{
    LoopbackLinkPeer peer;
    Client client(peer);
    QVERIFY(client.connectTo(peer));
    // Half a frame in progress: the socket's own state is live when it goes.
    QVERIFY(peer.sendRaw(0, request(LinkMessage::FileRead, 1, QByteArray(5000, 'h')).toFrame().left(3000)));
    QVERIFY(waitUntil([&] { return client.socket->pendingFrameBytes() == 3000; }));
    bool disconnectedSeen = false;
    // Connected without a context object, because the socket is destroyed on the next line while
    // this flag must still be set.
    QObject::connect(client.socket.get(), &QAbstractSocket::disconnected, [&] { disconnectedSeen = true; });
    client.socket.reset();
    // Checked right after reset with no wait, so disconnected must be emitted during destruction
    // itself.
    QVERIFY(disconnectedSeen);
    QVERIFY(peer.waitForClosed(0));
    QVERIFY(client.messages.empty());
}

QTEST_GUILESS_MAIN(TestLinkSocket)
#include "tst_linksocket.moc"
