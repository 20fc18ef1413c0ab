// The IPC server and client over real local sockets in a temporary folder.

#include "activityjournal.h"
#include "connectionstate.h"
#include "ipcclient.h"
#include "ipcframe.h"
#include "ipcserver.h"
#include "ipcsocketname.h"

#include <QDataStream>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Wraps IpcFrame::encode with empty data as the default, so frame(4) is an 8-byte request with
// length zero.
QByteArray frame(qint32 type, const QByteArray& data = QByteArray())
{
    return IpcFrame::encode(type, data);
}

// Writes only a big-endian type and length, letting tests send invalid lengths or a head whose
// data comes later.
QByteArray head(qint32 type, qint32 length)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << type << length;
    return bytes;
}

// Records every request signal of a server as "signal:argument" text, in order.
class SignalLog : public QObject
{
public:
    // Each connection uses the log as its context object, so it ends when the log is destroyed at
    // the end of a test and cannot reach a dead log from a later test's server.
    explicit SignalLog(IPCServer& server)
    {
        connect(&server, &IPCServer::addShare, this, [this](const QString& s) { add("addShare", s); });
        connect(&server, &IPCServer::removeShare, this, [this](const QString& s) { add("removeShare", s); });
        connect(&server, &IPCServer::showShare, this, [this](const QString& s) { add("showShare", s); });
        connect(&server, &IPCServer::showStorage, this, [this] { add("showStorage"); });
        connect(&server, &IPCServer::connectClient, this, [this] { add("connectClient"); });
        connect(&server, &IPCServer::disconnectClient, this, [this] { add("disconnectClient"); });
        connect(&server, &IPCServer::linkStorage, this, [this] { add("linkStorage"); });
        connect(&server, &IPCServer::parseUrl, this, [this](const QString& s) { add("parseUrl", s); });
        connect(&server, &IPCServer::resetLink, this, [this] { add("resetLink"); });
        connect(&server, &IPCServer::authRequest, this,
                [this](const QString& user, const QString& password) { add("authRequest", user + "|" + password); });
        connect(&server, &IPCServer::quit, this, [this] { add("quit"); });
    }

    // Entries appear in the order the server emitted the signals.
    QStringList entries;

private:
    // A null argument gives just the name. An empty but non-null argument still gets its colon, as
    // in "addShare:" for a request with length zero.
    void add(const char* name, const QString& argument = QString())
    {
        entries << (argument.isNull() ? QString::fromLatin1(name) : QString::fromLatin1(name) + ':' + argument);
    }
};

} // namespace

// Runs a real IPCServer on local sockets in a temporary folder. Each test gets a fresh server, and
// the client, on this same thread, drives the event loop that the server needs.
class TestIpcServer : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before any server exists: points the socket directory at the temporary folder and
    // registers the connection-state type.
    void initTestCase();
    // Runs before every test, so no test sees clients, state or settings left by another.
    void init();
    void cleanup();

    void framing_handlesRequestsAsTheyComplete_data();
    void framing_handlesRequestsAsTheyComplete();
    void brokenClient_doesNotDisturbOtherClients();

    void authenticate_splitsAtFirstColon_data();
    void authenticate_splitsAtFirstColon();

    void authenticate_whileSignInUnderWay_answeredAtOnceAndNothingEmitted();
    void status_ofFreshServer_isServiceStartedWithEmptyLabels();
    void status_carriesCertificateData();
    void setState_sameServiceStateKeepsFirstMessage();
    void activity_answersLastEntriesThenTotals_data();
    void activity_answersLastEntriesThenTotals();
    void serviceStateFor_mapsConnectionStates_data();
    void serviceStateFor_mapsConnectionStates();
    void stateChanged_crossesQueuedConnection();
    void broadcastResponse_reachesEveryClient();
    void clientsBeyondLimit_areClosed_othersServed();
    void clientLeavingAnswersUnread_isDropped_othersServed();

    void userSocket_isOwnerOnly_rootSocket_isWorldAccessible();
    void staleSocketFile_isReplaced();
    void listenFailure_logsTwoCriticalLinesAndLeavesFileAlone();
    void destruction_removesSocketFile();

    void client_response_keepsSecondFrameForNextCall();
    void client_response_failsOnSilence();
    void client_response_failsOnClosedConnection();
    void client_response_rejectsInvalidLength();

private:
    std::unique_ptr<QLocalSocket> connectClient();
    ServiceResponse roundTrip(QLocalSocket& socket, const QByteArray& bytes, bool* ok);
    static void writeInChunks(QLocalSocket& socket, const QList<QByteArray>& chunks);

    // Lives for the whole test case. Every server, including the extra ones some tests create,
    // puts its socket here.
    QTemporaryDir m_socketDir;
    std::unique_ptr<IPCServer> m_server;
};

void TestIpcServer::initTestCase()
{
    QVERIFY(m_socketDir.isValid());
    // Never the real /tmp sockets: a service of the developer may own them.
    qputenv("TARNWICK_SOCKET_DIR", QFile::encodeName(m_socketDir.path()));
    // Needed for the queued stateChanged call in stateChanged_crossesQueuedConnection.
    Tarnwick::registerConnectionStateMetaType();
}

void TestIpcServer::init()
{
    // false picks the per-user socket name, so the path carries this uid's suffix.
    m_server = std::make_unique<IPCServer>(false);
    QVERIFY(m_server->isListening());
    QCOMPARE(m_server->socketName(), m_socketDir.path() + "/twkservice" + getIPCSuffix(false));
}

void TestIpcServer::cleanup()
{
    // Destroying the server removes its socket file, as destruction_removesSocketFile checks, so
    // the next init finds the name free.
    m_server.reset();
}

// Returns null when the client side could not connect within 5 s. A connected client does not yet
// mean the server has taken the connection; that needs the event loop to run.
std::unique_ptr<QLocalSocket> TestIpcServer::connectClient()
{
    // Heap-allocated so that tests can hold several clients and pass them around as pointers.
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(m_server->socketName());
    if (!socket->waitForConnected(5000))
        return nullptr;
    return socket;
}

void TestIpcServer::writeInChunks(QLocalSocket& socket, const QList<QByteArray>& chunks)
{
    for (const QByteArray& chunk : chunks) {
        socket.write(chunk);
        // Each chunk is flushed and then the event loop runs for 30 ms, so the server reads it on
        // its own before the next chunk arrives.
        socket.waitForBytesWritten(5000);
        // Let the server (same thread) read this chunk before the next one
        // arrives, so that each chunk is a read of its own.
        QTest::qWait(30);
    }
}

// Sends @p bytes and reads one answer while the server, on this thread, gets to run.
ServiceResponse TestIpcServer::roundTrip(QLocalSocket& socket, const QByteArray& bytes, bool* ok)
{
    *ok = false;
    // The request is flushed first; the server, on this same thread, only reads it once
    // processEvents runs in the loop below.
    socket.write(bytes);
    socket.waitForBytesWritten(5000);
    QByteArray buffer;
    ServiceResponse response;
    // Gives up after 10 s or once the socket is no longer connected; in both cases ok stays false
    // and a default response comes back.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Bytes gather across passes until take finds a whole frame. Anything after that first
        // frame is dropped along with the local buffer.
        buffer += socket.readAll();
        if (IpcFrame::take(buffer, &response.type, &response.data) == IpcFrame::Status::Complete) {
            *ok = true;
            return response;
        }
    }
    return response;
}

void TestIpcServer::framing_handlesRequestsAsTheyComplete_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("closedByServer");

    // A 14-byte frame: the 8-byte head and "/srv/a". AddShare makes the server emit addShare and
    // then showShare with the same path.
    const QByteArray addA = frame(2, "/srv/a");
    QTest::newRow("two requests in one read")
        << QList<QByteArray>{addA + frame(3, "B")}
        << QStringList{"addShare:/srv/a", "showShare:/srv/a", "removeShare:B"} << false;
    // Reads of 5, 6 and 3 bytes: the first ends inside the head and the second ends inside the
    // data.
    QTest::newRow("request split across reads, also inside its head")
        << QList<QByteArray>{addA.left(5), addA.mid(5, 6), addA.mid(11)}
        << QStringList{"addShare:/srv/a", "showShare:/srv/a"} << false;
    // The first read is the head plus one data byte. The second finishes that frame and carries
    // the first 3 head bytes of the next one.
    QTest::newRow("frame end and next frame start in one read")
        << QList<QByteArray>{addA.left(9), addA.mid(9) + frame(8, "twk://show").left(3), frame(8, "twk://show").mid(3)}
        << QStringList{"addShare:/srv/a", "showShare:/srv/a", "parseUrl:twk://show"} << false;
    // Frames with length zero are still handled and pass an empty, non-null argument.
    QTest::newRow("length zero carries empty data")
        << QList<QByteArray>{frame(2) + frame(8)} << QStringList{"addShare:", "showShare:", "parseUrl:"} << false;
    // Types 6 and 1 both lead to disconnectClient. A status request would not appear in the log at
    // all.
    QTest::newRow("every request type") << QList<QByteArray>{frame(4) + frame(5) + frame(6) + frame(7) + frame(1)
                                                             + frame(10)}
                                        << QStringList{"showStorage", "connectClient",    "disconnectClient",
                                                       "linkStorage", "disconnectClient", "quit"}
                                        << false;
    // Unknown types, 11 and -1, are skipped while the stream stays in step, so the frame after
    // them is still handled.
    QTest::newRow("unknown types are ignored")
        << QList<QByteArray>{frame(11, "x") + frame(-1, "y") + frame(4)} << QStringList{"showStorage"} << false;
    // Reading stops at the invalid head, so even the valid frame sent right after it in the same
    // read is never handled.
    QTest::newRow("negative length closes the client")
        << QList<QByteArray>{head(2, -1) + frame(4)} << QStringList{} << true;
    QTest::newRow("oversized length closes the client")
        << QList<QByteArray>{head(2, IpcFrame::kMaxDataSize + 1) + QByteArray(64, 'x')} << QStringList{} << true;
    // The first read is handled before the broken head arrives in the second read. Frame 5 after
    // that head is lost.
    QTest::newRow("requests before a broken frame are still handled")
        << QList<QByteArray>{frame(4), head(3, -8) + frame(5)} << QStringList{"showStorage"} << true;
}

void TestIpcServer::framing_handlesRequestsAsTheyComplete()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, expected);
    QFETCH(bool, closedByServer);

    SignalLog log(*m_server);
    auto client = connectClient();
    QVERIFY(client);
    // Every chunk goes out as its own read before the outcome is checked.
    writeInChunks(*client, chunks);

    if (closedByServer) {
        // An invalid head makes the server close this client, which the client sees as
        // unconnected.
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QLocalSocket::UnconnectedState, 10000);
    } else {
        // A status round trip shows that everything sent before it has been
        // handled and that the connection is still served.
        bool ok = false;
        // The status answer arrives only after everything sent before it, so the log is complete
        // by the time it is compared.
        roundTrip(*client, frame(0), &ok);
        QVERIFY(ok);
    }
    QCOMPARE(log.entries, expected);
}

// Shows that each client has its own receive buffer: the good client's partial frame survives
// while the bad client is closed.
void TestIpcServer::brokenClient_doesNotDisturbOtherClients()
{
    SignalLog log(*m_server);
    auto good = connectClient();
    auto bad = connectClient();
    QVERIFY(good && bad);
    // The first 10 bytes are the head plus two data bytes, so the server holds an incomplete
    // request for this client.
    writeInChunks(*good, {frame(2, "/first").left(10)});
    writeInChunks(*bad, {head(2, -100)});
    QTRY_COMPARE_WITH_TIMEOUT(bad->state(), QLocalSocket::UnconnectedState, 10000);
    // The rest of the frame completes the request held since the first part.
    writeInChunks(*good, {frame(2, "/first").mid(10)});
    bool ok = false;
    roundTrip(*good, frame(0), &ok);
    QVERIFY(ok);
    QCOMPARE(log.entries, (QStringList{"addShare:/first", "showShare:/first"}));
}

void TestIpcServer::authenticate_splitsAtFirstColon_data()
{
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<int>("responseType");
    QTest::addColumn<QString>("responseText");

    // The answer to valid credentials is the status block, which for a fresh server is this text
    // with empty labels.
    const QString status = "Service started;User: ;DeviceId: ;Valid to: ";
    // Valid credentials are split at the first colon only. The server emits resetLink before
    // authRequest and answers with status type 0.
    QTest::newRow("empty password") << QByteArray("bob:") << QStringList{"resetLink", "authRequest:bob|"} << 0
                                    << status;
    QTest::newRow("empty user") << QByteArray(":x") << QStringList{"resetLink", "authRequest:|x"} << 0 << status;
    QTest::newRow("colon in password") << QByteArray("a:b:c") << QStringList{"resetLink", "authRequest:a|b:c"} << 0
                                       << status;
    QTest::newRow("utf-8 credentials") << QByteArray("j\xc3\xbcrgen:p\xc3\xa4ss")
                                       << QStringList{"resetLink",
                                                      QString::fromUtf8("authRequest:j\xc3\xbcrgen|p\xc3\xa4ss")}
                                       << 0 << status;
    // Data without a colon, including empty data, gets the answer type 2 with "Invalid
    // authentication", and no signal is emitted.
    QTest::newRow("no colon") << QByteArray("bob") << QStringList{} << 2 << "Invalid authentication";
    QTest::newRow("empty") << QByteArray() << QStringList{} << 2 << "Invalid authentication";
    // The row expects rejection, as happens when the text is cut at the first zero byte and the
    // colon after it is never seen.
    QTest::newRow("colon only after a zero byte")
        << QByteArray("bob\0:x", 6) << QStringList{} << 2 << "Invalid authentication";
}

void TestIpcServer::authenticate_splitsAtFirstColon()
{
    QFETCH(QByteArray, credentials);
    QFETCH(QStringList, expectedSignals);
    QFETCH(int, responseType);
    QFETCH(QString, responseText);

    SignalLog log(*m_server);
    auto client = connectClient();
    QVERIFY(client);
    bool ok = false;
    // Type 9 is the authenticate request.
    const ServiceResponse response = roundTrip(*client, frame(9, credentials), &ok);
    QVERIFY(ok);
    QCOMPARE(log.entries, expectedSignals);
    QCOMPARE(response.type, responseType);
    QCOMPARE(response.text(), responseText);
}

void TestIpcServer::authenticate_whileSignInUnderWay_answeredAtOnceAndNothingEmitted()
{
    // With deferral on, the first sign-in's answer is held back for up to 60 s, leaving that
    // sign-in pending.
    m_server->setLoginAnswerDeferred(true, 60000);
    SignalLog log(*m_server);
    auto first = connectClient();
    auto second = connectClient();
    auto third = connectClient();
    QVERIFY(first && second && third);

    // The first sign-in waits for its outcome; a second one meanwhile is
    // told at once and reaches nobody.
    first->write(frame(9, "alice:pw"));
    first->waitForBytesWritten(5000);
    // Polls while running the event loop until the server has read the first request and counts it
    // as pending.
    QTRY_COMPARE(m_server->pendingLoginCount(), 1);
    bool ok = false;
    // The second client is answered at once, and its credentials reach no signal; the log still
    // holds only the first client's two entries.
    ServiceResponse response = roundTrip(*second, frame(9, "bob:pw"), &ok);
    QVERIFY(ok);
    QCOMPARE(response.text(), QStringLiteral("A sign-in is under way"));
    QCOMPARE(log.entries, QStringList({"resetLink", "authRequest:alice|pw"}));

    // A sign-in the service started itself (from the window) counts as well.
    m_server->signInSettled();
    // Settling clears the pending sign-in.
    QCOMPARE(m_server->pendingLoginCount(), 0);
    // A sign-in the service starts itself also blocks clients, even though no client is pending.
    m_server->signInStarted();
    response = roundTrip(*third, frame(9, "carol:pw"), &ok);
    QVERIFY(ok);
    QCOMPARE(response.text(), QStringLiteral("A sign-in is under way"));
    // Still two entries: the third client's credentials were not emitted.
    QCOMPARE(log.entries.size(), 2);
    m_server->signInSettled();
    // After settling and with deferral off, the same request passes through and emits authRequest.
    m_server->setLoginAnswerDeferred(false);
    response = roundTrip(*third, frame(9, "carol:pw"), &ok);
    QVERIFY(ok);
    QCOMPARE(log.entries.last(), QStringLiteral("authRequest:carol|pw"));
}

void TestIpcServer::status_ofFreshServer_isServiceStartedWithEmptyLabels()
{
    auto client = connectClient();
    QVERIFY(client);
    bool ok = false;
    // The data of a status request is ignored.
    const ServiceResponse response = roundTrip(*client, frame(0, "ignored"), &ok);
    QVERIFY(ok);
    QCOMPARE(response.type, 0);
    // A fresh server's status block, with empty user, device and valid-to labels.
    QCOMPARE(response.data, QByteArray("Service started;User: ;DeviceId: ;Valid to: "));
}

void TestIpcServer::status_carriesCertificateData()
{
    // The status block uses the first, second and fifth arguments; the third and fourth do not
    // appear in it.
    m_server->certLoaded("alice", "dev-42", "link-7", "2026-01-01", "2027-01-01");
    m_server->stateChanged(Tarnwick::Connected, "Connected to cloud.example");
    auto client = connectClient();
    QVERIFY(client);
    bool ok = false;
    const ServiceResponse response = roundTrip(*client, frame(0), &ok);
    QVERIFY(ok);
    // The answer's type is the mapped service state, 3 for Connected, and the status message leads
    // the block.
    QCOMPARE(response.type, 3);
    QCOMPARE(response.text(),
             QStringLiteral("Connected to cloud.example;User: alice;DeviceId: dev-42;Valid to: 2027-01-01"));
}

void TestIpcServer::activity_answersLastEntriesThenTotals_data()
{
    QTest::addColumn<QByteArray>("count");
    QTest::addColumn<QStringList>("paths");
    // The journal holds /S/0 to /S/24. Empty data means the last 20 entries, /S/5 to /S/24. "3"
    // gives /S/22 to /S/24, a negative count falls back to 20, and 5000 returns all 25.
    QTest::newRow("default is twenty") << QByteArray() << QStringList{"/S/5", "/S/24"};
    QTest::newRow("three") << QByteArray("3") << QStringList{"/S/22", "/S/24"};
    QTest::newRow("zero") << QByteArray("0") << QStringList{};
    QTest::newRow("negative means default") << QByteArray("-4") << QStringList{"/S/5", "/S/24"};
    QTest::newRow("more than kept") << QByteArray("5000") << QStringList{"/S/0", "/S/24"};
}

void TestIpcServer::activity_answersLastEntriesThenTotals()
{
    QFETCH(QByteArray, count);
    QFETCH(QStringList, paths);
    ActivityJournal journal;
    // 25 create entries, each of 0 bytes, in path order.
    for (int i = 0; i < 25; ++i)
        journal.record(1, ActivityOperation::Create, QStringLiteral("/S/%1").arg(i), QString(), QString());
    m_server->setActivityJournal(&journal);
    auto client = connectClient();
    QVERIFY(client);
    bool ok = false;
    const ServiceResponse response = roundTrip(*client, frame(ServiceRequest::GetActivity, count), &ok);
    QVERIFY(ok);
    QCOMPARE(response.type, qint32(ServiceResponse::Activity));
    // The answer ends with a newline, so splitting yields an empty last piece, and the totals line
    // comes before it.
    QStringList lines = response.text().split('\n');
    QCOMPARE(lines.takeLast(), QString());
    QCOMPARE(lines.takeLast(), QString("Totals: create 25; rate 0 B/s"));
    if (paths.isEmpty()) {
        QCOMPARE(lines.size(), 0);
        return;
    }
    // Only the line endings are compared, so the oldest and newest entries are checked without
    // depending on the start of each line.
    QVERIFY2(lines.first().endsWith("  create  " + paths.first() + "  0 bytes  OK"), qPrintable(lines.first()));
    QVERIFY2(lines.last().endsWith("  create  " + paths.last() + "  0 bytes  OK"), qPrintable(lines.last()));
    // A user's own service answers its user: the only peer its socket lets in.
    QCOMPARE(response.toString().left(10), QString("Activity: "));
}

void TestIpcServer::setState_sameServiceStateKeepsFirstMessage()
{
    // The second call keeps the service state, so the message stays "first".
    m_server->stateChanged(Tarnwick::Connected, "first");
    m_server->stateChanged(Tarnwick::Connected, "second");
    QCOMPARE(m_server->state(), ServiceState::Connected);
    QCOMPARE(m_server->statusMessage(), QStringLiteral("first"));

    // Different connection states that share a service state count as the same.
    m_server->stateChanged(Tarnwick::Authorization, "authorising");
    m_server->stateChanged(Tarnwick::Connecting, "connecting");
    QCOMPARE(m_server->state(), ServiceState::Connecting);
    QCOMPARE(m_server->statusMessage(), QStringLiteral("authorising"));

    // setState with a different state replaces the message.
    m_server->setState(ServiceState::Disconnected, "gone");
    QCOMPARE(m_server->statusMessage(), QStringLiteral("gone"));
}

void TestIpcServer::serviceStateFor_mapsConnectionStates_data()
{
    QTest::addColumn<int>("connectionState");
    QTest::addColumn<int>("serviceState");
    // Both Authorization and Connecting map to 0, and so does any value outside the enum's range,
    // such as -1 or 6.
    QTest::newRow("Disconnected") << int(Tarnwick::Disconnected) << 4;
    QTest::newRow("Authorization") << int(Tarnwick::Authorization) << 0;
    QTest::newRow("Connecting") << int(Tarnwick::Connecting) << 0;
    QTest::newRow("ConnectionError") << int(Tarnwick::ConnectionError) << 2;
    QTest::newRow("AuthorizationError") << int(Tarnwick::AuthorizationError) << 1;
    QTest::newRow("Connected") << int(Tarnwick::Connected) << 3;
    QTest::newRow("below range") << -1 << 0;
    QTest::newRow("above range") << 6 << 0;
}

void TestIpcServer::serviceStateFor_mapsConnectionStates()
{
    QFETCH(int, connectionState);
    QFETCH(int, serviceState);
    QCOMPARE(int(IPCServer::serviceStateFor(connectionState)), serviceState);
}

void TestIpcServer::stateChanged_crossesQueuedConnection()
{
    // The node delivers state changes through the event loop; the enum must
    // be known to the meta-type system for that, under both spellings.
    QVERIFY(QMetaType::type("Tarnwick::ConnectionState") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("ConnectionState") != QMetaType::UnknownType);
    // A working valueToKey shows the enum is also known to the meta-object system.
    QCOMPARE(QMetaEnum::fromType<Tarnwick::ConnectionState>().valueToKey(Tarnwick::AuthorizationError),
             "AuthorizationError");
    // Queued, the call only runs once the event loop turns; QTRY below runs that loop until the
    // state changes.
    QVERIFY(QMetaObject::invokeMethod(m_server.get(), "stateChanged", Qt::QueuedConnection,
                                      Q_ARG(Tarnwick::ConnectionState, Tarnwick::ConnectionError),
                                      Q_ARG(QString, "queued")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->state(), ServiceState::ConnectionError, 5000);
    QCOMPARE(m_server->statusMessage(), QStringLiteral("queued"));
}

void TestIpcServer::broadcastResponse_reachesEveryClient()
{
    auto first = connectClient();
    auto second = connectClient();
    QVERIFY(first && second);
    // Both connections must have been taken by the server first.
    bool ok = false;
    // A round trip on each client makes sure the server has taken both connections, so the
    // broadcast has two sockets to reach.
    roundTrip(*first, frame(0), &ok);
    QVERIFY(ok);
    roundTrip(*second, frame(0), &ok);
    QVERIFY(ok);

    m_server->broadcastResponse(ServiceResponse(ServiceResponse::ShareAdded, "Docs"));
    for (QLocalSocket* socket : {first.get(), second.get()}) {
        QByteArray buffer;
        ServiceResponse response;
        // Appends whatever is readable and tries to take one whole frame. It runs once before any
        // wait in case the frame has already arrived.
        const auto arrived = [&] {
            buffer += socket->readAll();
            return IpcFrame::take(buffer, &response.type, &response.data) == IpcFrame::Status::Complete;
        };
        // Then waits in steps of 100 ms, up to 5 s per client.
        QDeadlineTimer deadline(5000);
        bool complete = arrived();
        while (!complete && !deadline.hasExpired()) {
            socket->waitForReadyRead(100);
            complete = arrived();
        }
        QVERIFY(complete);
        QCOMPARE(response.type, qint32(ServiceResponse::ShareAdded));
        QCOMPARE(response.data, QByteArray("Docs"));
    }
}

void TestIpcServer::clientsBeyondLimit_areClosed_othersServed()
{
    m_server->setMaxClients(2);
    auto first = connectClient();
    auto second = connectClient();
    QVERIFY(first && second);
    // The limit applies to connections the server has taken, so the test waits until it counts
    // both.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 2, 10000);
    // The refusal must log exactly this warning once.
    QTest::ignoreMessage(QtWarningMsg, "IPC server has 2 clients already; refusing new ones");
    auto third = connectClient();
    QVERIFY(third);
    // The third client connects at the socket level and is then closed by the server.
    QTRY_COMPARE_WITH_TIMEOUT(third->state(), QLocalSocket::UnconnectedState, 10000);
    bool ok = false;
    roundTrip(*first, frame(0), &ok);
    QVERIFY(ok);
    roundTrip(*second, frame(0), &ok);
    QVERIFY(ok);

    // A place that comes free is taken again.
    first->disconnectFromServer();
    // Disconnecting frees a place only once the server notices, which is why the count is polled.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 1, 10000);
    auto fourth = connectClient();
    QVERIFY(fourth);
    roundTrip(*fourth, frame(0), &ok);
    QVERIFY(ok);
    // The fourth client took the freed place.
    QCOMPARE(m_server->clientCount(), 2);
}

void TestIpcServer::clientLeavingAnswersUnread_isDropped_othersServed()
{
    // A plain socket: a Qt one would read the answers into its buffer
    // whenever the event loop runs.
    const QByteArray path = QFile::encodeName(m_server->socketName());
    // The address is zero-filled, and a path shorter than sun_path leaves at least one zero byte
    // after it to end the name.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(path.size() < int(sizeof(address.sun_path)));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Non-blocking, so that send never stalls the only thread that runs the server.
    const int flooder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(flooder >= 0);
    // The connect succeeds before the server accepts, which it does later in processEvents.
    QCOMPARE(::connect(flooder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    auto good = connectClient();
    QVERIFY(good);

    // With queued output capped at 4096 bytes, a client that never reads its answers is soon over
    // the limit.
    m_server->setMaxQueuedOutput(4096);
    QByteArray requests;
    // 20000 status requests of 8 bytes each, 160000 bytes, each of which draws a full status
    // answer that is never read.
    for (int i = 0; i < 20000; ++i)
        requests += frame(0);
    qsizetype written = 0;
    bool dropped = false;
    QDeadlineTimer deadline(30000);
    while (!dropped && !deadline.hasExpired()) {
        if (written < requests.size()) {
            // MSG_NOSIGNAL turns a send on a socket the server has closed into an error return
            // instead of SIGPIPE.
            const ssize_t n = ::send(flooder, requests.constData() + written, size_t(requests.size() - written),
                                     MSG_NOSIGNAL);
            // Partial sends advance the offset. A send that fails, for instance because the socket
            // buffer is full, is simply retried on the next pass.
            if (n > 0)
                written += n;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        pollfd watch{flooder, 0, 0};
        // POLLHUP and POLLERR are reported even though no events were asked for, and a zero
        // timeout makes this a plain check.
        dropped = ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLHUP | POLLERR));
    }
    ::close(flooder);
    QVERIFY(dropped);
    // Only the well-behaved client remains.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 1, 10000);
    bool ok = false;
    const ServiceResponse status = roundTrip(*good, frame(0), &ok);
    QVERIFY(ok);
    // Its answer is the server's current status block, so the flood did not disturb it.
    QCOMPARE(status.data, m_server->statusBlock());
}

void TestIpcServer::userSocket_isOwnerOnly_rootSocket_isWorldAccessible()
{
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(m_server->socketName()).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    // A per-user socket admits only its owner.
    QCOMPARE(info.st_mode & 0777, mode_t(0700));

    // The root-named socket has no suffix, so it can share the folder with the per-user one.
    IPCServer rootNamed(true);
    QVERIFY(rootNamed.isListening());
    QCOMPARE(rootNamed.socketName(), m_socketDir.path() + "/twkservice");
    QCOMPARE(::stat(QFile::encodeName(rootNamed.socketName()).constData(), &info), 0);
    // The root-named socket is open to every user.
    QCOMPARE(info.st_mode & 0777, mode_t(0777));
}

void TestIpcServer::staleSocketFile_isReplaced()
{
    // The root-wide socket name, without a uid suffix.
    const QString name = m_socketDir.path() + "/twkservice";
    QFile stale(name);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // A regular file stands where the socket belongs.
    stale.write("left behind by a crash");
    stale.close();

    IPCServer server(true);
    QVERIFY(server.isListening());
    QLocalSocket client;
    client.connectToServer(name);
    // Connecting works, so the server replaced the file with its own socket.
    QVERIFY(client.waitForConnected(5000));
}

void TestIpcServer::listenFailure_logsTwoCriticalLinesAndLeavesFileAlone()
{
    // Root may write anywhere, so as root the socket path is made longer
    // than a local socket address can be; as an ordinary user the folder is
    // read-only and holds a file of the socket's name.
    QTemporaryDir locked;
    QVERIFY(locked.isValid());
    const bool root = ::getuid() == 0;
    // As root the path gets a directory name of 120 characters. As another user the socket sits
    // directly in the read-only folder.
    const QString dir = root ? locked.path() + '/' + QString(120, 'd') : locked.path();
    const QString name = dir + "/twkservice" + getIPCSuffix(false);
    // A plain file takes the socket's name, and the folder is then made read-only, so it can be
    // neither removed nor replaced.
    if (!root) {
        QFile blocker(name);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::ExeOwner));
    }

    // The failing server reads this directory; it is set back right after.
    qputenv("TARNWICK_SOCKET_DIR", QFile::encodeName(dir));
    // Both critical lines are expected exactly as written, including the full socket path.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable("Can not start IPC server on local socket/named pipe: " + name));
    QTest::ignoreMessage(QtCriticalMsg, "Service is already running, exit");
    {
        // The inner scope destroys the failed server before the file is checked.
        IPCServer server(false);
        QVERIFY(!server.isListening());
    }
    // Later tests need the temporary socket folder again.
    qputenv("TARNWICK_SOCKET_DIR", QFile::encodeName(m_socketDir.path()));
    if (!root) {
        // Not this server's file: destruction must leave it in place.
        QVERIFY(QFileInfo::exists(name));
        // Restores write permission so the temporary folder can be removed.
        QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

void TestIpcServer::destruction_removesSocketFile()
{
    const QString name = m_server->socketName();
    QVERIFY(QFileInfo::exists(name));
    // Destroying the server must remove its socket file.
    m_server.reset();
    QVERIFY(!QFileInfo::exists(name));
}

namespace {

// A bare local server that plays the service for the client tests.
struct FakeService
{
    // Any leftover socket of this name is removed first, and the outcome of listen is kept for
    // connect to check.
    explicit FakeService(const QString& name)
    {
        QLocalServer::removeServer(name);
        listening = server.listen(name);
    }

    // Waits up to 5 s for the client and returns the service's end of the connection, or null.
    QLocalSocket* accept()
    {
        if (!server.waitForNewConnection(5000))
            return nullptr;
        return server.nextPendingConnection();
    }

    // Connects the client and returns the service's end, or null when either
    // side failed.
    QLocalSocket* connect(IPCClient& client)
    {
        if (!listening)
            return nullptr;
        // fullServerName is the path the server actually listens on.
        client.connectToServer(server.fullServerName());
        if (!client.waitForConnected(5000))
            return nullptr;
        return accept();
    }

    // Owns every accepted socket, so tests do not delete the pointers they get.
    QLocalServer server;
    bool listening = false;
};

} // namespace

void TestIpcServer::client_response_keepsSecondFrameForNextCall()
{
    FakeService fake(m_socketDir.path() + "/fake");
    IPCClient client;
    QLocalSocket* peer = fake.connect(client);
    QVERIFY(peer);

    QVERIFY(client.request(ServiceRequest(ServiceRequest::GetStatus)));
    QVERIFY(peer->waitForReadyRead(5000));
    // GetStatus goes out as type 0 with empty data, exactly like frame(0).
    QCOMPARE(peer->readAll(), frame(0));

    // A whole frame followed by 6 bytes that end inside the next frame's head.
    peer->write(frame(3, "one") + frame(5, "two").left(6));
    QVERIFY(peer->waitForBytesWritten(5000));
    bool ok = false;
    // Returns the first frame and keeps the 6 leftover bytes for the next call.
    ServiceResponse response = client.response(10000, &ok);
    QVERIFY(ok);
    QCOMPARE(response.type, 3);
    QCOMPARE(response.data, QByteArray("one"));

    // The rest of the frame joins the kept bytes, and the next call returns it whole.
    peer->write(frame(5, "two").mid(6));
    QVERIFY(peer->waitForBytesWritten(5000));
    response = client.response(10000, &ok);
    QVERIFY(ok);
    QCOMPARE(response.type, 5);
    QCOMPARE(response.data, QByteArray("two"));
}

void TestIpcServer::client_response_failsOnSilence()
{
    FakeService fake(m_socketDir.path() + "/fake");
    IPCClient client;
    QLocalSocket* peer = fake.connect(client);
    QVERIFY(peer);
    // The head and two data bytes of an 11-byte frame, so no whole answer can arrive.
    peer->write(frame(0, "only a part").left(10));
    QVERIFY(peer->waitForBytesWritten(5000));

    bool ok = true;
    // Sends the request and waits only 300 ms. On failure, ok is false and the response keeps its
    // defaults, type 0 and empty data.
    const ServiceResponse response = client.service(ServiceRequest(ServiceRequest::GetStatus), 300, &ok);
    QVERIFY(!ok);
    QCOMPARE(response.type, 0);
    QVERIFY(response.data.isEmpty());
    // Still connected: the wait ended on its bound, not on a close.
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
}

void TestIpcServer::client_response_failsOnClosedConnection()
{
    FakeService fake(m_socketDir.path() + "/fake");
    IPCClient client;
    QLocalSocket* peer = fake.connect(client);
    QVERIFY(peer);
    // One byte of data arrives before the service closes its end.
    peer->write(frame(0, "cut").left(9));
    QVERIFY(peer->waitForBytesWritten(5000));
    peer->close();

    bool ok = true;
    // The closed connection ends the wait with ok false, and the client is left unconnected.
    client.response(60000, &ok);
    QVERIFY(!ok);
    QCOMPARE(client.state(), QLocalSocket::UnconnectedState);
}

void TestIpcServer::client_response_rejectsInvalidLength()
{
    FakeService fake(m_socketDir.path() + "/fake");
    IPCClient client;
    QLocalSocket* peer = fake.connect(client);
    QVERIFY(peer);
    // A negative length fails the response, and the valid frame after it is not returned instead.
    peer->write(head(0, -1) + frame(0, "after"));
    QVERIFY(peer->waitForBytesWritten(5000));

    bool ok = true;
    client.response(10000, &ok);
    QVERIFY(!ok);
}

// Runs the slots under a QCoreApplication, whose event loop the server and the sockets need.
QTEST_GUILESS_MAIN(TestIpcServer)
#include "tst_ipcserver.moc"
