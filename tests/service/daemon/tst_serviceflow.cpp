// The whole service as a user meets it: the real program as an unprivileged
// user with a temporary home, signed in from the command line against the
// reference cloud on loopback, a share added with the controller, the cloud
// working on the share through its API, and a tidy quit.

#include "ipcsocketname.h"
#include "processrunner.h"
#include "referencecloudprocess.h"
#include "serviceprocess.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::ProcessResult;
using TestSupport::ProcessRunner;
using TestSupport::ReferenceCloudProcess;
using TestSupport::ServiceProcess;

namespace {

// Sixty seconds is the one limit for waiting on the service's log, its end and each cloud API
// reply; the controller gets this plus 30 seconds, which is 90000 ms.
const int kTimeoutMs = 60000;

// Holds one cloud API answer: status is the HTTP code, or 0 when no code arrived (for example
// after the wait in api() ran out), and json() gives an empty object when the body is not a JSON
// object.
struct Reply
{
    int status = 0;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Gives a file or folder made by the test to the user the programs run as.
bool handOver(const QString& path, const ProcessRunner& runner)
{
    // Changing a file's owner with chown needs the right to do so; on failure this returns false
    // and the setup check that calls it fails.
    return ::chown(QFile::encodeName(path).constData(), runner.uid(), runner.gid()) == 0;
}

} // namespace

// QtTest runs the private slots in the order they are declared, and each builds on the one before:
// the failed sign-in, then the real sign-in, then the share, then the cloud's work on it, and the
// quit last, since it ends the service.
class TestServiceFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void wrongPassword_answerShowsAuthorizationError();
    void login_connectsWithDataConnectionsAndAnswersConnectedStatus();
    void addShare_reachesCloudsShareRecord();
    void cloud_listsReadsWritesCopiesMovesRenamesRemoves();
    void publicLink_storedInShareDbAndListedUnderShared();
    void thumbnail_producedForPhoto();
    void activity_listsWhatTheCloudDidWithoutContentsOrPassword();
    void status_showsConnectedUserDeviceAndValidity();
    void quit_afterLinkDown_savesSettingsAndSharesAndLeavesNothingBehind();

private:
    // Sends one request to the reference cloud's API on loopback and waits for it in a local event
    // loop.
    Reply api(const QByteArray& method, const QString& call, const QList<QPair<QString, QString>>& items,
              const QByteArray& body = QByteArray());
    // Runs the same program as the service, as a controller, with input written to its standard
    // input, so typed lines such as user name and password can be fed in.
    ProcessResult controller(const QStringList& arguments, const QByteArray& input = QByteArray());
    // Gives a path inside the shared folder on disk; an empty relative path gives the folder
    // itself.
    QString sharePath(const QString& relative = QString()) const;

    // Created in initTestCase, before anything else that starts a process or asks for the user's
    // home.
    std::unique_ptr<ProcessRunner> m_runner;
    // Directory for the service's command socket, handed to the programs through
    // TARNWICK_SOCKET_DIR.
    QTemporaryDir m_sockets;
    QString m_tarnwick;
    ReferenceCloudProcess m_cloud;
    ServiceProcess m_service;
    QNetworkAccessManager m_network;
    // The folder being shared, under the runner's home; the cloud sees it as "Pictures".
    QString m_share;
};

void TestServiceFlow::initTestCase()
{
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY2(m_runner->isValid(), qPrintable(m_runner->errorString()));
    QVERIFY(m_sockets.isValid());
    ::chmod(QFile::encodeName(m_sockets.path()).constData(), 01777);
    m_runner->setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), m_sockets.path());
    // program() gives an empty string when a program cannot be used, which the check two lines
    // down catches.
    m_tarnwick = m_runner->program(QStringLiteral(TWK_TARNWICK_PATH));
    const QString devcloud = m_runner->program(QStringLiteral(TWK_DEVCLOUD_PATH));
    QVERIFY(!m_tarnwick.isEmpty() && !devcloud.isEmpty());

    // The reference cloud, as the same user, on free loopback ports.
    QVERIFY2(m_cloud.start(*m_runner, devcloud, 2), m_cloud.process().everything().constData());
    // The cloud's network settings are read only after it has started, and they go into the
    // service's configuration before the service itself is started below.
    const QByteArray network = m_cloud.networkConfig(*m_runner);
    QVERIFY(!TestSupport::setUpServiceConfig(*m_runner, network).isEmpty());

    // The folder to share: a text, a photo and a sub-folder, all the user's.
    m_share = m_runner->home() + QStringLiteral("/Pictures");
    QVERIFY(QDir().mkpath(m_share + QStringLiteral("/sub")));
    QFile text(m_share + QStringLiteral("/hello.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    // Thirteen bytes counting the newline, the size later checked in the listing and in the
    // activity log.
    text.write("hello, cloud\n");
    text.close();
    QImage photo(640, 480, QImage::Format_RGB32);
    // This colour is what the thumbnail test looks for at the picture's centre: red 30 and blue
    // 200, within a tolerance.
    photo.fill(QColor(30, 120, 200));
    QVERIFY(photo.save(m_share + QStringLiteral("/photo.jpg"), "JPEG"));
    for (const QString& path : {m_share, m_share + QStringLiteral("/sub"), m_share + QStringLiteral("/hello.txt"),
                                m_share + QStringLiteral("/photo.jpg")})
        QVERIFY(handOver(path, *m_runner));

    // The log file name comes from the same helper the other checks use, so waitForLog and log()
    // read what this service writes.
    QVERIFY(m_service.start(*m_runner, m_tarnwick, {"--tray"}, TestSupport::serviceLogFile(*m_runner, false)));
    // Waiting for the start line keeps the first controller call from arriving before the service
    // listens.
    QVERIFY2(m_service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs), m_service.everything().constData());
}

// When every test passed, the last one has already quit the service; this quits it only when a
// test stopped before that.
void TestServiceFlow::cleanupTestCase()
{
    if (m_service.isRunning()) {
        controller({"--quit"});
        m_service.waitForEnd(kTimeoutMs);
    }
    m_cloud.stop();
}

ProcessResult TestServiceFlow::controller(const QStringList& arguments, const QByteArray& input)
{
    // The limit here is 30 s past kTimeoutMs, so the service's own waits run out before the runner
    // would kill the controller.
    return m_runner->run(m_tarnwick, arguments, input, kTimeoutMs + 30000);
}

QString TestServiceFlow::sharePath(const QString& relative) const
{
    // For example sharePath("sub/moved.bin") gives the share path followed by "/sub/moved.bin".
    return relative.isEmpty() ? m_share : m_share + QLatin1Char('/') + relative;
}

Reply TestServiceFlow::api(const QByteArray& method, const QString& call, const QList<QPair<QString, QString>>& items,
                           const QByteArray& body)
{
    QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(m_cloud.apiPort()).arg(call));
    QUrlQuery query;
    for (const auto& item : items)
        query.addQueryItem(item.first, QString::fromUtf8(QUrl::toPercentEncoding(item.second)));
    url.setQuery(query);
    QNetworkRequest request(url);
    // A redirect is returned as it is and is not followed, so its status code is what the test
    // sees.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_network.sendCustomRequest(request, method, body);
    QEventLoop loop;
    // If the reply never finishes, the loop still ends after kTimeoutMs; the status is then read
    // as 0 and the body is whatever arrived.
    QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Deleted later because the reply may still be in use by the network manager at this point.
    reply->deleteLater();
    return result;
}

// A wrong password still lets the controller exit with 0; the failure shows only in the status it
// prints.
void TestServiceFlow::wrongPassword_answerShowsAuthorizationError()
{
    const ProcessResult login = controller({"--login"}, "alice\nnot-her-password\n");
    QVERIFY(login.finished);
    QCOMPARE(login.exitCode, 0);
    // The answer is the outcome of the sign-in, not the state before it.
    const int answer = login.err.indexOf("Authenticating user\n");
    QVERIFY2(answer >= 0, login.err.constData());
    // "Authenticating user\n" is 20 characters long, so this takes exactly the status printed
    // after the sign-in.
    const QByteArray status = login.err.mid(answer + 20);
    QVERIFY2(!status.startsWith("Online") && status.contains("\nUser: \nDeviceId: \nValid to: \n"),
             login.err.constData());
    QVERIFY2(m_service.waitForLog("Checking auth for \"alice\""), m_service.log().constData());
    // The password typed on standard input must never reach the service's log.
    QVERIFY(!m_service.log().contains("not-her-password"));
    QVERIFY(m_service.isRunning());
}

void TestServiceFlow::login_connectsWithDataConnectionsAndAnswersConnectedStatus()
{
    // The user name and password go in as two lines on the controller's standard input.
    const ProcessResult login = controller({"--login"}, "alice\nwonderland\n");
    QVERIFY(login.finished);
    QCOMPARE(login.exitCode, 0);
    QVERIFY2(login.err.contains("Authenticating user\nOnline\nUser: alice\nDeviceId: "), login.err.constData());
    QVERIFY(!m_service.log().contains("wonderland"));

    // The cloud asked for two data connections; both come up.
    int connections = 0;
    // Up to 200 polls with 50 ms between them, about ten seconds plus request time, read from the
    // first node the cloud lists.
    for (int attempt = 0; attempt < 200 && connections < 2; ++attempt) {
        const QJsonArray nodes = api("GET", "/nodes", {}).json().value("nodes").toArray();
        connections = nodes.isEmpty() ? 0 : nodes.first().toObject().value("dataConnections").toInt();
        if (connections < 2)
            QTest::qWait(50);
    }
    QCOMPARE(connections, 2);
}

void TestServiceFlow::addShare_reachesCloudsShareRecord()
{
    // The cloud names the share by the folder's last path part, so "Pictures" is what the poll
    // below waits for.
    const ProcessResult add = controller({"--add-share", m_share});
    QVERIFY(add.finished);
    QCOMPARE(add.exitCode, 0);
    QStringList shares;
    // The list is rebuilt on every poll, so a name seen once but later gone does not count.
    for (int attempt = 0; attempt < 200 && !shares.contains("Pictures"); ++attempt) {
        const QJsonArray nodes = api("GET", "/nodes", {}).json().value("nodes").toArray();
        shares.clear();
        if (!nodes.isEmpty()) {
            for (const QJsonValue& share : nodes.first().toObject().value("shares").toArray())
                shares << share.toString();
        }
        if (!shares.contains("Pictures"))
            QTest::qWait(50);
    }
    QVERIFY2(shares.contains("Pictures"), qPrintable(shares.join(',')));
}

void TestServiceFlow::cloud_listsReadsWritesCopiesMovesRenamesRemoves()
{
    // Cloud paths begin with the share name, for example "Pictures/hello.txt" for the file
    // hello.txt in the share.
    const Reply list = api("GET", "/list", {{"path", "Pictures"}});
    QCOMPARE(list.status, 200);
    const QJsonObject entries = list.json().value("entries").toObject();
    QVERIFY2(entries.contains("hello.txt") && entries.contains("photo.jpg") && entries.contains("sub"),
             list.body.constData());
    QCOMPARE(entries.value("hello.txt").toObject().value("size").toInt(), 13);

    const Reply read = api("GET", "/download", {{"path", "Pictures/hello.txt"}});
    QCOMPARE(read.status, 200);
    QCOMPARE(read.body, QByteArray("hello, cloud\n"));

    const QByteArray written(100000, 'w');
    // A new upload answers 201, and the bytes must show up in the shared folder on disk.
    QCOMPARE(api("PUT", "/upload", {{"path", "Pictures/new.bin"}}, written).status, 201);
    QFile upload(sharePath("new.bin"));
    QVERIFY(upload.open(QIODevice::ReadOnly));
    QCOMPARE(upload.readAll(), written);
    upload.close();

    // A copy leaves its source in place, which the check after the next one confirms.
    QCOMPARE(api("POST", "/copy", {{"path", "Pictures/new.bin"}, {"dest", "Pictures/copy.bin"}}).status, 200);
    QCOMPARE(QFileInfo(sharePath("copy.bin")).size(), qint64(written.size()));
    QVERIFY(QFileInfo::exists(sharePath("new.bin")));

    QCOMPARE(api("POST", "/move", {{"path", "Pictures/copy.bin"}, {"dest", "Pictures/sub/moved.bin"}}).status, 200);
    QVERIFY(!QFileInfo::exists(sharePath("copy.bin")));
    QCOMPARE(QFileInfo(sharePath("sub/moved.bin")).size(), qint64(written.size()));

    // The new name is given as a full cloud path.
    QCOMPARE(api("POST", "/rename", {{"path", "Pictures/new.bin"}, {"newName", "Pictures/renamed.bin"}}).status, 200);
    QVERIFY(!QFileInfo::exists(sharePath("new.bin")));
    QVERIFY(QFileInfo::exists(sharePath("renamed.bin")));

    QCOMPARE(api("POST", "/remove", {{"path", "Pictures/renamed.bin"}}).status, 200);
    QVERIFY(!QFileInfo::exists(sharePath("renamed.bin")));
    // Outside the share nothing is reachable.
    QVERIFY(api("GET", "/download", {{"path", "Pictures/../../tarnwick.conf"}}).status != 200);
}

void TestServiceFlow::publicLink_storedInShareDbAndListedUnderShared()
{
    // The link request carries an empty JSON object as its body.
    const Reply link = api("POST", "/link", {{"path", "Pictures/hello.txt"}}, "{}");
    QCOMPARE(link.status, 200);

    const QString dbPath = TestSupport::serviceDataDirectory(*m_runner, false) + QStringLiteral("/share.db");
    QVERIFY(QFileInfo::exists(dbPath));
    int rows = 0;
    {
        // A named connection keeps the default connection free, and this block scope ends the
        // database and query objects before removeDatabase, which needs every handle to that
        // connection gone.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(dbPath);
        // Opened read-only so the check cannot change the service's own file.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("SELECT COUNT(*) FROM links")));
        QVERIFY(query.next());
        rows = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    QCOMPARE(rows, 1);

    // The one link just made should be the only entry the cloud lists under "shared".
    const Reply shared = api("GET", "/list", {{"path", "shared"}});
    QCOMPARE(shared.status, 200);
    QCOMPARE(shared.json().value("entries").toObject().size(), 1);
}

void TestServiceFlow::thumbnail_producedForPhoto()
{
    // The value "getIcon=64" asks for an icon at 64; it reaches the cloud whole because api()
    // percent-encodes it.
    const Reply icon = api("GET", "/preview", {{"path", "Pictures/photo.jpg"}, {"query", "getIcon=64"}});
    QCOMPARE(icon.status, 200);
    QFile original(sharePath("photo.jpg"));
    QVERIFY(original.open(QIODevice::ReadOnly));
    // A thumbnail that is the original file, byte for byte, counts as a failure.
    QVERIFY2(icon.body != original.readAll(), "the photo came back unchanged");
    QImage image;
    QVERIFY(image.loadFromData(icon.body));
    // Scaled down from the 640 × 480 photo.
    QVERIFY2(image.width() > 0 && image.width() < 640 && qMin(image.width(), image.height()) <= 64,
             qPrintable(QStringLiteral("%1x%2").arg(image.width()).arg(image.height())));
    // The picture is the photo's colour, not a type icon.
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    // A centre pixel within 30 of red 30 and blue 200 shows the picture came from the photo.
    QVERIFY2(qAbs(centre.blue() - 200) < 30 && qAbs(centre.red() - 30) < 30, qPrintable(centre.name()));
}

void TestServiceFlow::activity_listsWhatTheCloudDidWithoutContentsOrPassword()
{
    // Asks for up to 100 entries; the output ends with one totals line, which is split off below.
    const ProcessResult activity = controller({"--activity", "100"});
    QVERIFY(activity.finished);
    QCOMPARE(activity.exitCode, 0);
    const QString out = QString::fromUtf8(activity.out);
    // Skipping empty parts drops the empty piece after the final newline.
    QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 2, activity.out.constData());
    const QString totals = lines.takeLast();
    QVERIFY2(totals.startsWith("Totals: ") && totals.contains("rate "), qPrintable(totals));

    // Each line: date, time, operation, what, bytes, result. Two data
    // connections carry the requests and each records its request once it
    // has answered, so the order across them is not fixed; the order on one
    // connection is the recording test's.
    const QStringList expected{
        "  read  /Pictures/hello.txt  13 bytes  OK",
        "  write  /Pictures/new.bin  100000 bytes  OK",
        "  copy  /Pictures/new.bin -> /Pictures/copy.bin  0 bytes  OK",
        "  move  /Pictures/copy.bin -> /Pictures/sub/moved.bin  0 bytes  OK",
        "  rename  /Pictures/new.bin -> /Pictures/renamed.bin  0 bytes  OK",
        "  remove  /Pictures/renamed.bin  0 bytes  OK",
        "  publish  /Pictures/hello.txt  0 bytes  OK",
    };
    // Each expected entry may appear anywhere among the lines, since the order is not fixed.
    for (const QString& want : expected) {
        int found = -1;
        for (int i = 0; i < lines.size() && found < 0; ++i) {
            if (lines.at(i).endsWith(want))
                found = i;
        }
        QVERIFY2(found >= 0, qPrintable(want + "\n--- in ---\n" + out));
        // The first 19 characters hold the date and time in "yyyy-MM-dd HH:mm:ss", which is
        // exactly 19 characters long.
        QVERIFY(QDateTime::fromString(lines.at(found).left(19), "yyyy-MM-dd HH:mm:ss").isValid());
    }
    QVERIFY2(totals.contains("write 1 (100000 bytes)"), qPrintable(totals));
    // Names and numbers only: no file contents, no password.
    QVERIFY(!out.contains("hello, cloud"));
    // Any run of three 'w' characters would point to the 100000-byte upload leaking into the log.
    QVERIFY(!out.contains("www"));
    QVERIFY(!out.contains("wonderland"));

    const ProcessResult two = controller({"--activity", "2"});
    QCOMPARE(two.exitCode, 0);
    const QList<QByteArray> twoLines = two.out.split('\n');
    // For example "a\nb\nTotals: ...\n" splits into "a", "b", the totals line and one empty part.
    QCOMPARE(twoLines.size(), 4); // two entries, the totals, the empty rest after the last newline
    QVERIFY(twoLines.at(2).startsWith("Totals: "));
}

void TestServiceFlow::status_showsConnectedUserDeviceAndValidity()
{
    const ProcessResult status = controller({"--status"});
    QVERIFY(status.finished);
    QCOMPARE(status.exitCode, 0);
    const QList<QByteArray> lines = status.out.split('\n');
    QVERIFY2(lines.size() >= 4, status.out.constData());
    QCOMPARE(lines[0], QByteArray("Online"));
    QCOMPARE(lines[1], QByteArray("User: alice"));
    // "DeviceId: " is 10 characters, so a longer line carries an actual id, which is compared with
    // the profile's device.id file.
    QVERIFY2(lines[2].startsWith("DeviceId: ") && lines[2].size() > 10, status.out.constData());
    QFile deviceId(m_runner->home() + QStringLiteral("/profile/device.id"));
    QVERIFY(deviceId.open(QIODevice::ReadOnly));
    QCOMPARE(lines[2].mid(10), deviceId.readAll().trimmed());
    // "Valid to: " is also 10 characters, so any longer line holds a date.
    QVERIFY2(lines[3].startsWith("Valid to: ") && lines[3].size() > 10, status.out.constData());
}

void TestServiceFlow::quit_afterLinkDown_savesSettingsAndSharesAndLeavesNothingBehind()
{
    // The socket's name ends in a suffix derived from the user's id, inside the test's socket
    // directory.
    const QString socket = m_sockets.path() + QStringLiteral("/twkservice") + ipcSuffixForUid(m_runner->uid());
    QVERIFY(QFileInfo::exists(socket));
    const ProcessResult quit = controller({"--quit"});
    QVERIFY(quit.finished);
    QVERIFY(m_service.waitForEnd(kTimeoutMs));
    QCOMPARE(m_service.process()->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.process()->exitCode(), 0);

    const QByteArray log = m_service.log();
    // The command socket must be seen going down before the service logs that it is exiting.
    const int down = log.indexOf("Command socket disconnected");
    QVERIFY2(down >= 0, log.constData());
    QVERIFY2(log.indexOf("Exiting") > down, log.constData());
    QVERIFY2(log.endsWith("Stopping Tarnwick Daemon.\n"), log.constData());
    // A tidy quit removes the socket file.
    QVERIFY(!QFileInfo::exists(socket));

    // Settings are saved as an INI file under the user's XDG_CONFIG_HOME.
    QSettings saved(m_runner->environment().value("XDG_CONFIG_HOME") + QStringLiteral("/Quenza/Tarnwick.conf"),
                    QSettings::IniFormat);
    QCOMPARE(saved.value(QStringLiteral("Shares/Pictures")).toString(), m_share);
    QCOMPARE(saved.value(QStringLiteral("Settings/user")).toString(), QStringLiteral("alice"));
    // The user name is stored, but the password never is.
    QVERIFY(!saved.contains(QStringLiteral("Settings/password")));
}

QTEST_GUILESS_MAIN(TestServiceFlow)
#include "tst_serviceflow.moc"
