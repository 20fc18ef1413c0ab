// Start-up of the service as a real process of an unprivileged user: the
// lines it prints before its log file exists, the order of its pieces, a
// missing configuration file, and the start-up options that decide whether
// the window is shown.

#include "ipcsocketname.h"
#include "processrunner.h"
#include "serviceprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using TestSupport::ProcessResult;
using TestSupport::ProcessRunner;
using TestSupport::ServiceProcess;

namespace {

// This is both the general wait for start-up and the limit on each controller run.
const int kTimeoutMs = 60000;
// Nothing may leave the machine: the cloud is a closed loopback port.
const QByteArray kLoopbackCloud = "[Network]\nhost=127.0.0.1\nport=9\nrestUrl=https://127.0.0.1:9/\n";

// The files mapped into process @p pid, one per line.
QByteArray mappedFiles(qint64 pid)
{
    // The result is empty when the maps file cannot be opened, for instance once the process is
    // gone. Each line keeps only the text from its first '/', so "7f00-7f10 r-xp 0 08:01 12
    // /usr/lib/libx.so" gives "/usr/lib/libx.so", while anonymous mappings without a path are
    // dropped and repeated paths stay.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash >= 0)
            files += line.mid(slash) + '\n';
    }
    return files;
}

} // namespace

// Each test builds its own Run, so no state passes from one test's service to the next; only the
// program path is shared.
class TestServiceStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void startup_printsLinesInOrderThenLogsToFile();
    void missingConfiguration_oneWarningAndDefaults();
    void startupOption_decidesWhetherWindowShows_data();
    void startupOption_decidesWhetherWindowShows();
    void tray_freshProfile_windowStaysHiddenUntilUserOpensIt();
    void rootService_keepsDataAndLogBesideMovedConfiguration();
    void noDisplay_runsHeadlessAndAnswersStatus();

private:
    // A test may create runner itself to change its environment before startService; sockets is
    // always made afresh by startService.
    struct Run
    {
        std::unique_ptr<ProcessRunner> runner;
        std::unique_ptr<QTemporaryDir> sockets;
        ServiceProcess service;
    };
    bool startService(Run& run, const QStringList& arguments, const QByteArray& config,
                      ProcessRunner::Identity identity = ProcessRunner::Identity::Unprivileged);
    bool quitService(Run& run);

    QString m_tarnwick;
};

void TestServiceStartup::initTestCase()
{
    ProcessRunner runner;
    QVERIFY2(runner.isValid(), qPrintable(runner.errorString()));
    m_tarnwick = runner.program(QStringLiteral(TWK_TARNWICK_PATH));
    QVERIFY(!m_tarnwick.isEmpty());
}

bool TestServiceStartup::startService(Run& run, const QStringList& arguments, const QByteArray& config,
                                      ProcessRunner::Identity identity)
{
    // A runner the test has already built is kept together with its environment changes, and
    // identity is used only when none exists yet.
    if (!run.runner)
        run.runner = std::make_unique<ProcessRunner>(identity);
    run.sockets = std::make_unique<QTemporaryDir>();
    if (!run.runner->isValid() || !run.sockets->isValid())
        return false;
    ::chmod(QFile::encodeName(run.sockets->path()).constData(), 01777);
    run.runner->setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), run.sockets->path());
    // A null config skips writing a configuration, which lets a test point TARNWICK_CONFIG at a
    // missing file; an empty but non-null one is still written.
    if (!config.isNull() && TestSupport::setUpServiceConfig(*run.runner, config).isEmpty())
        return false;
    // A root service uses its own log path and a socket name with no uid suffix.
    const bool root = run.runner->uid() == 0;
    if (!run.service.start(*run.runner, m_tarnwick, arguments, TestSupport::serviceLogFile(*run.runner, root)))
        return false;
    // The last start-up line goes to the log file, or nowhere when the
    // configuration keeps logging off; the socket is there before either.
    const QString socket = run.sockets->path()
                         + (root ? QStringLiteral("/twkservice")
                                 : QStringLiteral("/twkservice") + ipcSuffixForUid(run.runner->uid()));
    // The socket is awaited first, then the "Logging to" line, which the comment above names as
    // the last start-up line.
    return TestSupport::waitForPath(socket, kTimeoutMs) && run.service.waitFor("Logging to", kTimeoutMs);
}

bool TestServiceStartup::quitService(Run& run)
{
    // This succeeds only if the controller returned, the service ended within kTimeoutMs and its
    // exit code was 0.
    const ProcessResult quit = run.runner->run(m_tarnwick, {"--quit"}, QByteArray(), kTimeoutMs);
    return quit.finished && run.service.waitForEnd(kTimeoutMs) && run.service.process()->exitCode() == 0;
}

void TestServiceStartup::startup_printsLinesInOrderThenLogsToFile()
{
    Run run;
    QVERIFY2(startService(run, {"--tray"}, kLoopbackCloud), run.service.everything().constData());
    QVERIFY(run.service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs));
    const QString config = run.runner->home() + QStringLiteral("/tarnwick.conf");

    // The expected output stops at "Runtime: ", so the runtime version that follows is never
    // compared.
    const QByteArray expected = "Starting Tarnwick\nVersion: 2.1.5.1298\nSystem config: " + config.toUtf8()
                              + "\nSSL Support: " + (QSslSocket::supportsSsl() ? "true" : "false")
                              + "\nQt compiled with: " + QSslSocket::sslLibraryBuildVersionString().toUtf8()
                              + "\nRuntime: ";
    QVERIFY2(run.service.output().contains(expected), run.service.everything().constData());
    // startService wrote a configuration here, so no missing-file warning may appear.
    QVERIFY(!run.service.output().contains("not found, default settings will be used"));
    // Share database, IPC server and node come before the log file; its
    // first line is the last start-up line.
    QVERIFY(QFileInfo::exists(TestSupport::serviceDataDirectory(*run.runner, false) + QStringLiteral("/share.db")));
    QVERIFY2(run.service.log().startsWith("Starting Tarnwick Daemon.\n"), run.service.log().constData());
    // After "Logging to" the start line goes only to the file and never to the printed output.
    QVERIFY(!run.service.output().contains("Starting Tarnwick Daemon."));

    QVERIFY(quitService(run));
    QVERIFY2(run.service.log().endsWith("Stopping Tarnwick Daemon.\n"), run.service.log().constData());
}

void TestServiceStartup::missingConfiguration_oneWarningAndDefaults()
{
    Run run;
    // The runner is made first so TARNWICK_CONFIG can name a file that does not exist; passing
    // QByteArray() below keeps startService from writing one.
    run.runner = std::make_unique<ProcessRunner>();
    const QString absent = run.runner->home() + QStringLiteral("/nowhere/tarnwick.conf");
    run.runner->setEnvironment(QStringLiteral("TARNWICK_CONFIG"), absent);
    QVERIFY2(startService(run, {"--tray"}, QByteArray()), run.service.everything().constData());

    const QByteArray warning = absent.toUtf8() + " not found, default settings will be used\n";
    QCOMPARE(run.service.output().count(warning), 1);
    // Beyond the one expected warning, no other "not found" line may appear.
    QCOMPARE(run.service.output().count("not found"), 1);
    QVERIFY(run.service.output().contains("System config: " + absent.toUtf8() + "\n"));
    // Defaults: a user service logs into its data folder.
    QVERIFY2(run.service.output().contains("Logging to " + TestSupport::serviceLogFile(*run.runner, false).toUtf8()),
             run.service.output().constData());
    QVERIFY(run.service.isRunning());
    QVERIFY(quitService(run));
}

void TestServiceStartup::startupOption_decidesWhetherWindowShows_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("windowShown");
    QTest::addColumn<bool>("shareAdded");
    // Each row gives the start-up arguments, whether the window should show, and whether the share
    // should be added. "@share@" is replaced with a real folder inside the test, and even a
    // successful add-share row expects no window.
    QTest::newRow("no option shows the window") << QStringList() << true << false;
    QTest::newRow("show") << QStringList{"--show"} << true << false;
    QTest::newRow("tray keeps it hidden") << QStringList{"--tray"} << false << false;
    QTest::newRow("empty add-share: no share, no window") << QStringList{"--add-share", ""} << false << false;
    QTest::newRow("empty remove-share: no window") << QStringList{"--remove-share", ""} << false << false;
    QTest::newRow("add-share adds and shows the share") << QStringList{"--add-share", "@share@"} << false << true;
}

void TestServiceStartup::startupOption_decidesWhetherWindowShows()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, windowShown);
    QFETCH(bool, shareAdded);

    Run run;
    run.runner = std::make_unique<ProcessRunner>();
    const QString share = run.runner->home() + QStringLiteral("/Music");
    QVERIFY(QDir().mkpath(share));
    // The service user must own the folder for the add-share row to succeed.
    QVERIFY(::chown(QFile::encodeName(share).constData(), run.runner->uid(), run.runner->gid()) == 0);
    // Only the add-share row holds the placeholder; the other rows pass through unchanged.
    arguments.replaceInStrings(QStringLiteral("@share@"), share);

    QVERIFY2(startService(run, arguments, kLoopbackCloud), run.service.everything().constData());
    QVERIFY(run.service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs));
    QCOMPARE(run.service.output().contains("Showing the window"), windowShown);
    // The offscreen platform says so whenever a window is brought forward.
    QCOMPARE(run.service.output().contains("does not support raise()"), windowShown);
    QCOMPARE(run.service.output().contains("Adding " + share.toUtf8()), shareAdded);
    QVERIFY(quitService(run));

    QSettings saved(run.runner->environment().value("XDG_CONFIG_HOME") + QStringLiteral("/Quenza/Tarnwick.conf"),
                    QSettings::IniFormat);
    // An absent key reads as an empty string, so rows that add nothing expect no Shares/Music
    // entry at all.
    QCOMPARE(saved.value(QStringLiteral("Shares/Music")).toString(), shareAdded ? share : QString());
}

void TestServiceStartup::tray_freshProfile_windowStaysHiddenUntilUserOpensIt()
{
    // A fresh profile has no device identity: the first connection attempt
    // ends in "Login is required", which the tray shows.
    Run run;
    QVERIFY2(startService(run, {"--tray"}, kLoopbackCloud), run.service.everything().constData());
    QVERIFY2(run.service.waitForLog("Login is required", kTimeoutMs), run.service.everything().constData());
    const ProcessResult status = run.runner->run(m_tarnwick, {"--status"}, QByteArray(), kTimeoutMs);
    QVERIFY(status.finished);
    QVERIFY2(status.out.startsWith("Login is required\n"), status.out.constData());
    // Without an identity there is nothing to connect with: the TLS library
    // is neither loaded nor initialised, start-up lines included.
    const QByteArray maps = mappedFiles(run.service.process()->processId());
    // libQt5Network being present shows the maps were actually read, so the missing libssl below
    // means something rather than reflecting an empty read.
    QVERIFY(maps.contains("libQt5Network"));
    QVERIFY2(!maps.contains("libssl"), maps.constData());
    // The offscreen platform says so whenever a window is brought forward.
    run.service.refresh();
    QVERIFY2(!run.service.everything().contains("does not support raise()"), run.service.everything().constData());

    // Once the user opens it, the window is there.
    const ProcessResult show = run.runner->run(m_tarnwick, {"--show"}, QByteArray(), kTimeoutMs);
    QCOMPARE(show.exitCode, 0);
    QVERIFY2(run.service.waitFor("does not support raise()", kTimeoutMs), run.service.everything().constData());
    QVERIFY(quitService(run));
}

void TestServiceStartup::rootService_keepsDataAndLogBesideMovedConfiguration()
{
    if (!ProcessRunner::testsRunAsRoot())
        QSKIP("A root service needs root");
    Run run;
    // Identity::Current runs the service as the test's own user, which is root here, so data, log
    // and socket land under that runner's home and socket directory.
    QVERIFY2(startService(run, {"--tray"}, kLoopbackCloud, ProcessRunner::Identity::Current),
             run.service.everything().constData());
    QVERIFY(run.service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs));
    QVERIFY(QFileInfo::exists(run.runner->home() + QStringLiteral("/share.db")));
    QVERIFY(QFileInfo::exists(run.runner->home() + QStringLiteral("/log/tarnwick.log")));
    QVERIFY(QFileInfo::exists(run.sockets->path() + QStringLiteral("/twkservice")));
    QVERIFY(quitService(run));
    QVERIFY2(run.service.log().endsWith("Stopping Tarnwick Daemon.\n"), run.service.log().constData());
    // The root socket, which has no uid suffix, must be removed on a clean quit.
    QVERIFY(!QFileInfo::exists(run.sockets->path() + QStringLiteral("/twkservice")));
}

void TestServiceStartup::noDisplay_runsHeadlessAndAnswersStatus()
{
    // No display and no platform chosen: a desktop platform would abort
    // the program at once; the service picks the offscreen one itself.
    Run run;
    run.runner = std::make_unique<ProcessRunner>();
    // Each variable is set to an empty value so no display or platform reaches the service.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        run.runner->setEnvironment(QString::fromLatin1(name), QString());
    QVERIFY2(startService(run, {}, kLoopbackCloud), run.service.everything().constData());
    QVERIFY(run.service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs));
    const ProcessResult status = run.runner->run(m_tarnwick, {"--status"}, QByteArray(), kTimeoutMs);
    QVERIFY(status.finished);
    QCOMPARE(status.exitCode, 0);
    // Without a sign-in, the user, device and validity fields are present but empty.
    QVERIFY2(status.out.contains("\nUser: \nDeviceId: \nValid to: \n"), status.out.constData());
    QVERIFY(!run.service.output().contains("could not connect to display"));
    QVERIFY(run.service.isRunning());
    QVERIFY(quitService(run));
}

QTEST_GUILESS_MAIN(TestServiceStartup)
#include "tst_servicestartup.moc"
