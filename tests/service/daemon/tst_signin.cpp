// Signing in as a user meets it: the real program as an unprivileged user
// with a temporary home, `--login` from the command line against the
// reference cloud on loopback, which holds every REST answer back a little
// so that a sign-in takes a while. A mistyped password must not cost the
// identity that works, a second sign-in must not run inside the first, and
// the server the user chose is the cloud the node talks to.

#include "processrunner.h"
#include "referencecloudprocess.h"
#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QSettings>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::ProcessResult;
using TestSupport::ProcessRunner;
using TestSupport::ReferenceCloudProcess;
using TestSupport::ServiceProcess;

namespace {

const int kTimeoutMs = 60000;
const char kRestDelayMs[] = "400";

bool handOver(const QString& path, const ProcessRunner& runner)
{
    return ::chown(QFile::encodeName(path).constData(), runner.uid(), runner.gid()) == 0;
}

// Every file below @p root with its bytes.
QMap<QString, QByteArray> snapshot(const QString& root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files.insert(QDir(root).relativeFilePath(path),
                     file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
    }
    return files;
}

// What the service answered a `--login`: the lines after "Authenticating user".
QByteArray loginAnswer(const ProcessResult& login)
{
    const int at = login.err.indexOf("Authenticating user\n");
    return at < 0 ? QByteArray() : login.err.mid(at + 20);
}

} // namespace

class TestSignIn : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void wrongPasswordAfterSignIn_identityFilesUnchangedAndOnlineAgain();
    void overlappingLogins_secondToldSignInUnderWay_firstSucceeds();
    void userStoreNamesOtherServer_nodeSignsInAndLinksThere();

private:
    /** A service configuration whose cloud host is @p host. */
    bool configure(ProcessRunner& runner, const QByteArray& host);
    ProcessResult controller(const ProcessRunner& runner, const QStringList& arguments,
                             const QByteArray& input = QByteArray());
    bool waitUntilOnline(const ProcessRunner& runner);
    void stopService(const ProcessRunner& runner, ServiceProcess& service);

    std::unique_ptr<ProcessRunner> m_runner;
    QTemporaryDir m_sockets;
    QString m_tarnwick;
    QString m_devcloud;
    ReferenceCloudProcess m_cloud;
    ServiceProcess m_service;
};

bool TestSignIn::configure(ProcessRunner& runner, const QByteArray& host)
{
    return !TestSupport::setUpServiceConfig(runner, m_cloud.networkConfig(runner, host)).isEmpty();
}

void TestSignIn::initTestCase()
{
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY2(m_runner->isValid(), qPrintable(m_runner->errorString()));
    QVERIFY(m_sockets.isValid());
    ::chmod(QFile::encodeName(m_sockets.path()).constData(), 01777);
    m_runner->setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), m_sockets.path());
    m_tarnwick = m_runner->program(QStringLiteral(TWK_TARNWICK_PATH));
    m_devcloud = m_runner->program(QStringLiteral(TWK_DEVCLOUD_PATH));
    QVERIFY(!m_tarnwick.isEmpty() && !m_devcloud.isEmpty());
    QVERIFY2(m_cloud.start(*m_runner, m_devcloud, 1, {"--rest-delay", kRestDelayMs}),
             m_cloud.process().everything().constData());
    QVERIFY(configure(*m_runner, "localhost"));
    QVERIFY(m_service.start(*m_runner, m_tarnwick, {"--tray"}, TestSupport::serviceLogFile(*m_runner, false)));
    QVERIFY2(m_service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs), m_service.everything().constData());
}

void TestSignIn::cleanupTestCase()
{
    if (m_runner)
        stopService(*m_runner, m_service);
    m_cloud.stop();
}

void TestSignIn::stopService(const ProcessRunner& runner, ServiceProcess& service)
{
    if (!service.isRunning())
        return;
    controller(runner, {"--quit"});
    service.waitForEnd(kTimeoutMs);
}

ProcessResult TestSignIn::controller(const ProcessRunner& runner, const QStringList& arguments, const QByteArray& input)
{
    return runner.run(m_tarnwick, arguments, input, kTimeoutMs + 30000);
}

bool TestSignIn::waitUntilOnline(const ProcessRunner& runner)
{
    for (int attempt = 0; attempt < 150; ++attempt) {
        const ProcessResult status = controller(runner, {"--status"});
        if ((status.out + status.err).contains("Online\n"))
            return true;
        QTest::qWait(200);
    }
    return false;
}

void TestSignIn::wrongPasswordAfterSignIn_identityFilesUnchangedAndOnlineAgain()
{
    const ProcessResult login = controller(*m_runner, {"--login"}, "alice\nwonderland\n");
    QVERIFY(login.finished);
    QVERIFY2(loginAnswer(login).startsWith("Online\nUser: alice\nDeviceId: "), login.err.constData());
    const QString profile = m_runner->home() + QStringLiteral("/profile");
    const QMap<QString, QByteArray> identity = snapshot(profile);
    for (const char* file : {"device.id", "device.key", "ssl/user.key", "ssl/user.crt", "ssl/rootCA.crt"})
        QVERIFY2(identity.contains(QLatin1String(file)), file);

    const ProcessResult mistyped = controller(*m_runner, {"--login"}, "alice\nwonderlnad\n");
    QVERIFY(mistyped.finished);
    QVERIFY2(loginAnswer(mistyped).startsWith("Authorization error\n"), mistyped.err.constData());
    QCOMPARE(snapshot(profile), identity);
    // The node goes back online with the identity it kept.
    QVERIFY2(waitUntilOnline(*m_runner), m_service.log().constData());
    QCOMPARE(snapshot(profile), identity);
    m_service.refresh();
    QVERIFY(!m_service.log().contains("wonderlnad"));
}

void TestSignIn::overlappingLogins_secondToldSignInUnderWay_firstSucceeds()
{
    // The service writes its log once a second: the lines of what came
    // before must be in the file before they are counted.
    int settledSize = -1;
    QElapsedTimer quiet;
    QDeadlineTimer settle(15000);
    while (!settle.hasExpired()) {
        m_service.refresh();
        if (m_service.log().size() != settledSize) {
            settledSize = m_service.log().size();
            quiet.start();
        } else if (quiet.elapsed() > 2500) {
            break;
        }
        QTest::qWait(100);
    }
    const int checksBefore = m_service.log().count("Checking auth for");
    const int errorsBefore = m_service.log().count("Authorization error");
    std::unique_ptr<QProcess> first = m_runner->start(m_tarnwick, {"--login"});
    QVERIFY(first);
    first->write("alice\nwonderland\n");
    first->closeWriteChannel();
    // Once the first sign-in is asking the cloud (which takes its time to answer)…
    QDeadlineTimer deadline(kTimeoutMs);
    while (m_service.log().count("Checking auth for") == checksBefore && !deadline.hasExpired()) {
        QTest::qWait(20);
        m_service.refresh();
    }
    QCOMPARE(m_service.log().count("Checking auth for"), checksBefore + 1);

    const ProcessResult second = controller(*m_runner, {"--login"}, "alice\nwonderland\n");
    QVERIFY(second.finished);
    QVERIFY2(loginAnswer(second).startsWith("A sign-in is under way\n"), second.err.constData());

    QByteArray seen;
    QVERIFY(TestSupport::waitForEnd(*first, seen, kTimeoutMs + 30000));
    QVERIFY2(seen.contains("Authenticating user\nOnline\nUser: alice\nDeviceId: "), seen.constData());
    m_service.refresh();
    // One sign-in ran, start to end; the second never reached the cloud.
    QCOMPARE(m_service.log().count("Checking auth for"), checksBefore + 1);
    QCOMPARE(m_service.log().count("Authorization error"), errorsBefore);
}

void TestSignIn::userStoreNamesOtherServer_nodeSignsInAndLinksThere()
{
    stopService(*m_runner, m_service);
    QVERIFY(!m_service.isRunning());

    // A user of their own: the system configuration names a host where no
    // cloud answers; the user's store names the reference cloud.
    ProcessRunner runner;
    QVERIFY2(runner.isValid(), qPrintable(runner.errorString()));
    runner.setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), m_sockets.path());
    QVERIFY(configure(runner, "127.0.0.2"));
    const QString configHome = runner.environment().value(QStringLiteral("XDG_CONFIG_HOME"));
    QVERIFY(!configHome.isEmpty());
    const QString storePath = configHome + QStringLiteral("/Quenza/Tarnwick.conf");
    QVERIFY(QDir().mkpath(QFileInfo(storePath).absolutePath()));
    {
        QSettings store(storePath, QSettings::IniFormat);
        store.setValue(QStringLiteral("Settings/server"), QStringLiteral("localhost"));
        store.setValue(QStringLiteral("Network/host"), QStringLiteral("localhost"));
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }
    for (const QString& path : {configHome + QStringLiteral("/Quenza"), storePath})
        QVERIFY(handOver(path, runner));

    ServiceProcess service;
    QVERIFY(service.start(runner, m_tarnwick, {"--tray"}, TestSupport::serviceLogFile(runner, false)));
    QVERIFY2(service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs), service.everything().constData());
    const ProcessResult login = controller(runner, {"--login"}, "alice\nwonderland\n");
    QVERIFY(login.finished);
    service.refresh();
    QVERIFY2(loginAnswer(login).startsWith("Online\nUser: alice\n"),
             (login.err + "\n--- service ---\n" + service.everything()).constData());
    stopService(runner, service);

    // The choice stays the user's.
    QSettings store(storePath, QSettings::IniFormat);
    QCOMPARE(store.value(QStringLiteral("Settings/server")).toString(), QStringLiteral("localhost"));
    QCOMPARE(store.value(QStringLiteral("Network/host")).toString(), QStringLiteral("localhost"));
}

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
