// File workers on their threads: independent connections, stopping from the
// main thread, the end of a connection, and replies the peer never takes.
#include "cloudendpoint.h"
#include "messagecollector.h"
#include "testcertificates.h"
#include "waituntil.h"
#include "workerfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::MessageCollector;
using TestSupport::waitUntil;

namespace {

// Unlike the helper in the tree-state test, the share name is part of the argument, e.g.
// p("Music/a.txt") is "/" + HostName + "/Music/a.txt".
QString p(const QString& below)
{
    return WorkerFixture::path(below);
}

// Byte i is i/3 + salt truncated to a char, so every value runs for three bytes and the sequence
// repeats every 768 bytes. For example, pattern(6, 'a') is "aaabbb"; a chunk returned at a shifted
// offset compares unequal unless the shift is a multiple of 768.
QByteArray pattern(int size, char salt)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i / 3 + salt);
    return bytes;
}

// Descriptors of this process open on @p path.
QList<int> descriptorsOn(const QString& path)
{
    // Each entry under /proc/self/fd (Linux) is a symlink to whatever the descriptor has open;
    // matching it against the canonical path counts this process's handles on the file.
    QList<int> found;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QStringList fds
        = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& fd : fds) {
        if (QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd) == canonical)
            found.append(fd.toInt());
    }
    return found;
}

// A TLS server that completes the handshake and then never reads: a cloud
// that stopped taking replies.
class DeafServer : public QTcpServer
{
public:
    explicit DeafServer(const QSslConfiguration& configuration)
        : m_configuration(configuration)
    {
    }

    QSslSocket* socket() const { return m_socket; }

protected:
    // Only the most recent connection is kept, parented to the server. The read buffer is capped
    // at 4096 bytes and nothing ever reads it, so once that much arrives the socket stops taking
    // data and the worker's writes back up.
    void incomingConnection(qintptr descriptor) override
    {
        m_socket = new QSslSocket(this);
        m_socket->setReadBufferSize(4096);
        m_socket->setSocketDescriptor(descriptor);
        m_socket->setSslConfiguration(m_configuration);
        m_socket->startServerEncryption();
    }

private:
    QSslConfiguration m_configuration;
    // Null until a client connects; tests poll socket() before using it.
    QSslSocket* m_socket = nullptr;
};

} // namespace

class TestWorkerThreads : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void twoConnections_oneAskingForFifo_otherServesMeanwhile();
    void twoConnections_sameFile_independentPositions();
    void stop_fromMainThread_closesOnWorkerThreadAndDisposes();
    void stop_whileHandshaking_dropsAttemptOnce();
    void stop_beforeThreadStarts_noConnectionLater();
    void peerEndsConnection_handlesReleased_data();
    void peerEndsConnection_handlesReleased();
    void connectionRefused_errorThenDisconnectedOnce();
    void replyNeverTaken_givesUpAndReleases();

private:
    std::unique_ptr<WorkerFixture> m_fixture;
};

void TestWorkerThreads::init()
{
    // Every test starts with LocalFileBackend's record cache cleared.
    LocalFileBackend::clearRecordCache();
    // A new fixture per test gives fresh share folders, a fresh peer and no workers left over from
    // an earlier test.
    m_fixture.reset(new WorkerFixture);
    QVERIFY(m_fixture->isValid());
}

void TestWorkerThreads::cleanup()
{
    m_fixture.reset();
}

void TestWorkerThreads::twoConnections_oneAskingForFifo_otherServesMeanwhile()
{
    const QString fifo = m_fixture->music().path("stream.mp3");
    // mkfifo returns 0 on success; the pipe lives inside the Music share, next to ordinary files.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // However the test ends, the pipe gets a writer and a reader, so nothing
    // stays blocked on it (before the pipe was typed from its mode, the
    // worker asking for it waited forever).
    auto releasePipe = qScopeGuard([&fifo] {
        // On Linux, opening a FIFO O_RDWR | O_NONBLOCK returns at once and counts as both a reader
        // and a writer. That unblocks an opener waiting on the other end; the descriptor is closed
        // right away.
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    // 2 MiB of patterned bytes; B's four reads below must return exactly this content.
    const QByteArray content = pattern(2 * 1024 * 1024, 'a');
    m_fixture->music().addFile("big.bin", content);
    RunningWorker* a = m_fixture->start();
    RunningWorker* b = m_fixture->start();
    QVERIFY(a && b);

    // Worker A asks about the pipe, for its record, a preview and its bytes,
    // and the test never writes to it.
    auto send = [&](LinkMessage::LinkMessageType type, const QVariantHash& data) {
        LinkMessage message;
        message.setMessageType(type);
        message.setData(data);
        return m_fixture->peer().sendMessage(a->connection, message);
    };
    QVERIFY(send(LinkMessage::FileInfo, {{"fullpath", p("Music/stream.mp3")}}));
    QVERIFY(send(LinkMessage::FileInfo, {{"fullpath", p("Music/stream.mp3")}, {"query", "getIcon=64"}}));
    QVERIFY(send(LinkMessage::FileOpen, {{"ID", "pipe"}, {"filePath", p("Music/stream.mp3")}, {"read", true}}));

    // Meanwhile worker B lists the share and serves a whole file.
    auto listing = m_fixture->request(b->connection, LinkMessage::FileInfo,
                                      {{"fullpath", p("Music")}, {"children", true}});
    QVERIFY(listing);
    QCOMPARE(listing->getResultCode(), LinkMessage::OK);
    QVERIFY(listing->getEntryData().contains("big.bin"));
    // The pipe is left out of the listing, while the regular file in the same folder is listed.
    QVERIFY(!listing->getEntryData().contains("stream.mp3"));
    auto bOpen = m_fixture->request(b->connection, LinkMessage::FileOpen,
                                    {{"ID", "f"}, {"filePath", p("Music/big.bin")}, {"read", true}});
    QVERIFY(bOpen);
    QCOMPARE(bOpen->getResultCode(), LinkMessage::OK);
    QByteArray received;
    for (int i = 0; i < 4; ++i) {
        auto chunk = m_fixture->request(b->connection, LinkMessage::FileRead, {{"ID", "f"}});
        QVERIFY(chunk);
        received += chunk->getPayLoad();
    }
    QVERIFY(received == content);
    QVERIFY(m_fixture->request(b->connection, LinkMessage::FileClose, {{"ID", "f"}}));

    // A was answered too: the pipe is typed from its mode and never opened.
    auto info = m_fixture->peer().takeMessage(a->connection);
    QVERIFY(info);
    QCOMPARE(info->getResultCode(), LinkMessage::OK);
    // The record's content type comes from the file's mode ("inode/fifo") rather than from its
    // content.
    QCOMPARE(info->getData().value("contentType").toString(), QStringLiteral("inode/fifo"));
    auto preview = m_fixture->peer().takeMessage(a->connection);
    QVERIFY(preview);
    QCOMPARE(preview->getMessageType(), LinkMessage::FileInfo);
    auto opened = m_fixture->peer().takeMessage(a->connection);
    QVERIFY(opened);
    QCOMPARE(opened->getMessageType(), LinkMessage::FileOpen);
    // Opening the pipe is refused with CantHandle and a message naming only the file name.
    QCOMPARE(opened->getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(opened->getErrorMsg(), QStringLiteral("Can't open: stream.mp3"));

    // Quit still works: both workers end when asked.
    m_fixture->stop(a);
    m_fixture->stop(b);
    QVERIFY(m_fixture->waitEnded(a));
    QVERIFY(m_fixture->waitEnded(b));
}

void TestWorkerThreads::twoConnections_sameFile_independentPositions()
{
    const QByteArray content = pattern(3 * 1024 * 1024, 'k');
    m_fixture->music().addFile("same.bin", content);
    RunningWorker* a = m_fixture->start();
    RunningWorker* b = m_fixture->start();
    QVERIFY(a && b);
    // Both connections open the same file under the same ID "x"; each must answer OK, so handle
    // IDs are kept per connection.
    for (RunningWorker* r : {a, b}) {
        auto opened = m_fixture->request(r->connection, LinkMessage::FileOpen,
                                         {{"ID", "x"}, {"filePath", p("Music/same.bin")}, {"read", true}});
        QVERIFY(opened);
        QCOMPARE(opened->getResultCode(), LinkMessage::OK);
    }
    // B starts at 1 MiB; then both read in turns.
    auto seek = m_fixture->request(b->connection, LinkMessage::FileSeek, {{"ID", "x"}, {"pos", 1024 * 1024}});
    QVERIFY(seek);
    QByteArray fromA, fromB;
    // Four alternating 256 KiB reads per connection cover 1 MiB each. A must get bytes 0 to 1 MiB
    // and B bytes 1 MiB to 2 MiB, so one connection's reads never move the other's position.
    for (int i = 0; i < 4; ++i) {
        auto ra = m_fixture->request(a->connection, LinkMessage::FileRead, {{"ID", "x"}, {"maxReadSize", 256 * 1024}});
        auto rb = m_fixture->request(b->connection, LinkMessage::FileRead, {{"ID", "x"}, {"maxReadSize", 256 * 1024}});
        QVERIFY(ra && rb);
        fromA += ra->getPayLoad();
        fromB += rb->getPayLoad();
    }
    QVERIFY(fromA == content.left(1024 * 1024));
    QVERIFY(fromB == content.mid(1024 * 1024, 1024 * 1024));
}

void TestWorkerThreads::stop_fromMainThread_closesOnWorkerThreadAndDisposes()
{
    m_fixture->music().addFile("a.txt", "alpha");
    RunningWorker* r = m_fixture->start();
    QVERIFY(r);
    QVERIFY(m_fixture->request(r->connection, LinkMessage::FileOpen,
                               {{"ID", "h"}, {"filePath", p("Music/a.txt")}, {"read", true}}));
    // The open handle keeps a descriptor on a.txt; after the stop there must be none.
    QVERIFY(!descriptorsOn(m_fixture->music().path("a.txt")).isEmpty());

    m_fixture->stop(r);
    // The peer sees the connection closed before the thread ends. Exactly one connected and one
    // disconnected signal arrive, the disconnect on the worker's own thread.
    QVERIFY(m_fixture->peer().waitForClosed(r->connection));
    QVERIFY(m_fixture->waitEnded(r));
    QVERIFY(r->destroyed);
    QCOMPARE(r->disconnectedSignals.load(), 1);
    QVERIFY(r->disconnectedOnWorkerThread);
    QCOMPARE(r->connectedSignals.load(), 1);
    QVERIFY(descriptorsOn(m_fixture->music().path("a.txt")).isEmpty());
}

void TestWorkerThreads::stop_whileHandshaking_dropsAttemptOnce()
{
    // The peer accepts TCP but never finishes TLS, so the worker is stuck handshaking when it is
    // stopped.
    m_fixture->peer().setAcceptMode(TestSupport::LoopbackLinkPeer::AcceptMode::NoHandshake);
    // No encrypted connection will come, so start() must not wait for one; r has no connection
    // number.
    RunningWorker* r = m_fixture->start(TarnwickFileWorker::DefaultReplyTimeoutMs, false);
    // Wait until the peer has at least counted the TCP connection, so the stop hits a handshake in
    // progress.
    QVERIFY(waitUntil([this] { return m_fixture->peer().connectionCount() == 1; }));
    m_fixture->stop(r);
    QVERIFY(m_fixture->waitEnded(r));
    QVERIFY(r->destroyed);
    QCOMPARE(r->disconnectedSignals.load(), 1);
    QCOMPARE(r->connectedSignals.load(), 0);
    // Connection 0 is the only one the peer accepted; it must be closed, and none may have
    // completed encryption.
    QVERIFY(m_fixture->peer().waitForClosed(0));
    QCOMPARE(m_fixture->peer().encryptedCount(), 0);
}

void TestWorkerThreads::stop_beforeThreadStarts_noConnectionLater()
{
    // The worker is built on the test thread and never given a thread, so stop() and
    // threadStarted() run here directly.
    TarnwickFileWorker worker(&m_fixture->host());
    int disconnected = 0;
    connect(&worker, &TarnwickFileWorker::linkDisconnected, this, [&] { ++disconnected; });
    // Stopping before the thread starts emits linkDisconnected at once, exactly once.
    worker.stop();
    QCOMPARE(disconnected, 1);
    // A threadStarted() arriving after the stop must not create a socket.
    worker.threadStarted();
    QVERIFY(!worker.findChild<QSslSocket*>());
    // A second stop must not report a second disconnect, and the peer must never see a connection.
    worker.stop();
    QCOMPARE(disconnected, 1);
    QCOMPARE(m_fixture->peer().connectionCount(), 0);
}

void TestWorkerThreads::peerEndsConnection_handlesReleased_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("peer closes") << false;
    QTest::newRow("peer resets") << true;
}

void TestWorkerThreads::peerEndsConnection_handlesReleased()
{
    QFETCH(bool, abort);
    m_fixture->music().addFile("one.bin", "1111");
    m_fixture->music().addFile("two.bin", "2222");
    // m_Handle counts open handles across the process, so the checks compare against the value
    // before this test.
    const int handlesBefore = CloudResource::m_Handle;
    RunningWorker* r = m_fixture->start();
    QVERIFY(r);
    // one.bin is opened twice (h1, h3), so two descriptors point to it and one to two.bin.
    const QList<QPair<QString, QString>> opens{{"h1", "one.bin"}, {"h2", "two.bin"}, {"h3", "one.bin"}};
    for (const auto& o : opens) {
        auto reply = m_fixture->request(r->connection, LinkMessage::FileOpen,
                                        {{"ID", o.first}, {"filePath", p("Music/" + o.second)}, {"read", true}});
        QVERIFY(reply);
        QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    }
    QCOMPARE(int(CloudResource::m_Handle), handlesBefore + 3);
    QCOMPARE(descriptorsOn(m_fixture->music().path("one.bin")).size(), 2);
    QCOMPARE(descriptorsOn(m_fixture->music().path("two.bin")).size(), 1);

    // The abort row resets the connection; the other row closes it in order. Either way every
    // handle must be released.
    if (abort)
        m_fixture->peer().abortConnection(r->connection);
    else
        m_fixture->peer().closeConnection(r->connection);
    QVERIFY(m_fixture->waitEnded(r));
    QVERIFY(r->destroyed);
    QCOMPARE(r->disconnectedSignals.load(), 1);
    QVERIFY(r->disconnectedOnWorkerThread);
    QCOMPARE(int(CloudResource::m_Handle), handlesBefore);
    QVERIFY(descriptorsOn(m_fixture->music().path("one.bin")).isEmpty());
    QVERIFY(descriptorsOn(m_fixture->music().path("two.bin")).isEmpty());
}

void TestWorkerThreads::connectionRefused_errorThenDisconnectedOnce()
{
    // The probe binds a free local port and is destroyed at the end of the block, so nothing
    // listens there and the worker's connect is refused.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    CloudEndpoint::setCloudPort(closedPort);
    RunningWorker* r = m_fixture->start(TarnwickFileWorker::DefaultReplyTimeoutMs, false);
    QVERIFY(m_fixture->waitEnded(r));
    QVERIFY(r->destroyed);
    // At least one error signal, then exactly one disconnect and no connect.
    QVERIFY(r->errorSignals >= 1);
    QCOMPARE(r->disconnectedSignals.load(), 1);
    QCOMPARE(r->connectedSignals.load(), 0);
}

void TestWorkerThreads::replyNeverTaken_givesUpAndReleases()
{
    // A server of its own, with its own certificate authority; the endpoint's port and client
    // configuration are switched to it.
    TestSupport::TestCertificateAuthority ca;
    DeafServer server(TestSupport::serverConfiguration(ca.issueServer()));
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CloudEndpoint::setCloudPort(server.serverPort());
    CloudEndpoint::setSslConfiguration(TestSupport::clientConfiguration({ca.certificate()}, ca.issueClient("device")));
    // A file of MaxReadSize bytes, so the reply to one full read is large enough to back up
    // against the capped, unread server socket.
    const QByteArray content(int(TarnwickFileWorker::MaxReadSize), 'z');
    m_fixture->music().addFile("huge.bin", content);
    const int handlesBefore = CloudResource::m_Handle;

    MessageCollector log;
    // A 300 ms reply timeout; the log line checked at the end quotes this number.
    RunningWorker* r = m_fixture->start(300, false);
    // Wait until both ends agree the TLS link is up before writing requests to the worker.
    QVERIFY(waitUntil([&] { return r->connectedSignals > 0 && server.socket() && server.socket()->isEncrypted(); }));

    LinkMessage open, read, ping;
    open.setMessageType(LinkMessage::FileOpen);
    open.setData({{"ID", "h"}, {"filePath", p("Music/huge.bin")}, {"read", true}});
    read.setMessageType(LinkMessage::FileRead);
    read.setData({{"ID", "h"}, {"maxReadSize", TarnwickFileWorker::MaxReadSize}});
    // Queued behind the read that can't be answered: never carried out.
    ping.setMessageType(LinkMessage::Ping);
    // All three frames go out in one write, so the ping is already queued when the read's reply
    // stalls.
    server.socket()->write(open.toFrame() + read.toFrame() + ping.toFrame());

    QVERIFY(m_fixture->waitEnded(r));
    QVERIFY(r->destroyed);
    QCOMPARE(r->disconnectedSignals.load(), 1);
    // The timeout closes the connection, and the handle on huge.bin is released with it: the
    // handle count and descriptors return to their values before the test.
    QCOMPARE(int(CloudResource::m_Handle), handlesBefore);
    QVERIFY(descriptorsOn(m_fixture->music().path("huge.bin")).isEmpty());
    QVERIFY(
        log.texts().contains("FileWorker: reply of type FileRead not written within 300 ms, closing the connection"));
}

QTEST_GUILESS_MAIN(TestWorkerThreads)
#include "tst_workerthreads.moc"
