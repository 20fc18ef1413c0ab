// The program's two roles as real processes: the first run becomes the
// service, later runs are controllers that reach it over its socket. The
// programs run as an unprivileged user (twktest when the tests run as root)
// with a temporary home, and every socket lives in a temporary folder named
// by TARNWICK_SOCKET_DIR, never in /tmp itself.

#include "ipcclient.h"
#include "ipcsocketname.h"
#include "processrunner.h"
#include "serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::ProcessResult;
using TestSupport::ProcessRunner;

namespace {

// Both limits are in milliseconds, so each service start, controller run and log wait gets up to
// one minute before the test counts it as failed.
const int kStartTimeoutMs = 60000;
const int kRunTimeoutMs = 60000;
// startService waits for this line, and several tests check that a controller's stderr lacks it,
// which shows that the run started no service of its own.
const QByteArray kStarted = "Starting Tarnwick Daemon.";

// A folder for service sockets that every user may create sockets in, as in /tmp.
class SocketDir
{
public:
    // Mode 01777 is world-writable with the sticky bit. Processes of any user id, such as the
    // runner, a second test user or root, can bind sockets here, and none can unlink another
    // user's socket.
    SocketDir()
    {
        // If the temporary folder could not be made, chmod is skipped and isValid reports false,
        // which the callers check.
        if (m_dir.isValid())
            ::chmod(QFile::encodeName(m_dir.path()).constData(), 01777);
    }
    // Tests that build a local SocketDir give each run its own folder, so the socket names there
    // cannot meet the shared service's socket.
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    // The name the root service listens on; it has no uid suffix.
    QString rootSocket() const { return m_dir.path() + "/twkservice"; }
    // The name a service of the given uid listens on: the root name followed by whatever
    // ipcSuffixForUid returns for that uid.
    QString userSocket(uint uid) const { return m_dir.path() + "/twkservice" + ipcSuffixForUid(uid); }

private:
    // QTemporaryDir removes the folder and any sockets left in it when the SocketDir is destroyed,
    // so a test-local folder disappears when its test returns.
    QTemporaryDir m_dir;
};

// A running process and everything it has logged so far: for a service,
// its log file (once the file logger is in place, nothing else reaches it);
// for other programs, their output.
struct Service
{
    // Null until a test starts something; kept as an owner here so the destructor can stop the
    // process however the test ended.
    std::unique_ptr<QProcess> process;
    // For a service, the whole log file as last read by refresh. For a program without logFile,
    // the output gathered by the TestSupport wait helpers.
    QByteArray log;
    // Process output of a service, appended by refresh and waitForEnd. Lines printed before the
    // file logger takes over, such as the 'Ignoring' warning, only show up here.
    QByteArray output;
    // Left empty for peers and other non-service programs. Whether it is empty decides how waitFor
    // and waitForEnd gather text.
    QString logFile;

    ~Service()
    {
        // A test that failed half-way must not leave its service behind.
        if (process && process->state() != QProcess::NotRunning) {
            // Kill rather than a quit request, because a service left by a failed test may no
            // longer answer on its socket.
            process->kill();
            // Waits up to 5 s for the process to finish before the QProcess is destroyed with the
            // unique_ptr.
            process->waitForFinished(5000);
        }
    }

    // Appends new output, then rereads the entire log file and replaces log with it. log always
    // mirrors the full file, and offsets taken from it earlier, as in logUntilBarrier, stay valid.
    void refresh()
    {
        // Without a log file, the text lives in log and is collected by the TestSupport helpers,
        // so there is nothing to read here.
        if (logFile.isEmpty())
            return;
        output += process->readAll();
        QFile file(logFile);
        // If the file does not exist yet, log is left as it was, and the wait loop simply tries
        // again on its next round.
        if (file.open(QIODevice::ReadOnly))
            log = file.readAll();
    }

    // Returns true as soon as needle appears in the log file or in the output. Returns false when
    // timeoutMs runs out or the process has ended without writing it.
    bool waitFor(const QByteArray& needle, int timeoutMs = kRunTimeoutMs)
    {
        // A Service whose process was never started can never produce the text.
        if (!process)
            return false;
        // A plain program writes only to its output, which the helper collects into log.
        if (logFile.isEmpty())
            return TestSupport::waitForOutput(*process, log, needle, timeoutMs);
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Reading before the checks lets text written just before the process exited still
            // count.
            refresh();
            if (log.contains(needle) || output.contains(needle))
                return true;
            // Once the process has ended it can write nothing more, so waiting on would only use
            // up the timeout.
            if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
                return false;
            // Waits at most 50 ms per round, because writes to the log file raise no readyRead.
            // For example, with 30 ms left the wait is 30 ms, and the loop then rereads the file
            // and fails on the expired deadline.
            process->waitForReadyRead(static_cast<int>(qMin<qint64>(50, deadline.remainingTime())));
        }
    }

    // Waits for the process to end, then reads a service's log file once more. Lines written just
    // before exit, such as the stopping line, then end up in log.
    bool waitForEnd(int timeoutMs = kRunTimeoutMs)
    {
        if (logFile.isEmpty())
            return TestSupport::waitForEnd(*process, log, timeoutMs);
        // For a service, output is collected into output, because log holds only what refresh
        // loads from the file.
        const bool ended = TestSupport::waitForEnd(*process, output, timeoutMs);
        refresh();
        return ended;
    }
};

// The lines of a service log that tell which IPC requests it handled or
// refused; the node adds its own lines about what a request did.
QByteArray ipcLines(const QByteArray& log)
{
    // Keeps matching lines in their original order, each ending in '\n', so tests compare against
    // exact expected text. An empty result means the service logged no handled or refused request.
    QByteArray lines;
    for (const QByteArray& line : log.split('\n')) {
        if (line.startsWith("IPC request ") || line.startsWith("Refused IPC request "))
            lines += line + '\n';
    }
    return lines;
}

// The lines of a service log that tell which shares the controller added
// or removed.
QByteArray shareLines(const QByteArray& log)
{
    // Same filter as ipcLines, but for the share lines the service logs when a request changes its
    // share list.
    QByteArray lines;
    for (const QByteArray& line : log.split('\n')) {
        if (line.startsWith("Adding share ") || line.startsWith("Removing share "))
            lines += line + '\n';
    }
    return lines;
}

// A status block printed one part per line: a status text, then the user,
// device id and validity of a node that never signed in.
bool isStatusBlock(const QByteArray& text)
{
    // The text 'Idle\nUser: \nDeviceId: \nValid to: \n' splits into five parts, the last one
    // empty; hence at least five are required.
    const QList<QByteArray> lines = text.split('\n');
    // The first line may hold any status text as long as it is not empty. The three labels must
    // carry empty values, and parts after the fourth are not checked.
    return lines.size() >= 5 && !lines[0].isEmpty() && lines[1] == "User: " && lines[2] == "DeviceId: "
        && lines[3] == "Valid to: ";
}

} // namespace

// QtTest runs the slots in declaration order against one service that initTestCase starts. Tests
// that need their own service, peer or socket name build a local SocketDir and ProcessRunner,
// which leaves m_service and its socket untouched.
class TestDaemon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void help_listsOptionsInOrder();
    void version_printsNameAndVersion();

    // Each _data slot fills rows that QtTest feeds one at a time to the slot of the same name
    // without the suffix.
    void controller_sendsRequestOfFirstMatchingOption_data();
    void controller_sendsRequestOfFirstMatchingOption();
    void shareOption_resolvedWhereTyped_data();
    void shareOption_resolvedWhereTyped();
    void status_printsStatusBlockOnePartPerLine();
    void login_sendsCredentialsAndLogsAnswerLineByLine();
    void userService_socketIsOwnerOnly();
    void status_serviceHangsUp_reportsNoAnswerAndExitsZero();
    void status_answeredBesideClientThatFloodsAndNeverReads();

    void quit_endsServiceAndRemovesSocket();
    void quitWithoutService_exitsZeroAndStartsNothing();
    void listenFailure_exits255WithTwoCriticalLines();

    void controller_refusesSocketOfAnotherUser();
    void squatterOnRootSocket_isIgnored_userServiceStartsAndAnswers();
    void rootService_refusesChangesFromOtherUsers_answersStatus();
    void rootController_neverProbesPerUserSocket();

private:
    // Returns false if the configuration could not be written, or if the start line is not seen
    // within kStartTimeoutMs.
    bool startService(Service& service, ProcessRunner& runner, const QStringList& arguments = {});
    // Runs the program as m_runner's user, with input on stdin, and waits up to kRunTimeoutMs.
    ProcessResult controller(const QStringList& arguments, const QByteArray& input = QByteArray());
    // Returns the service's log text from the call up to the handling of a freshly tagged status
    // request. If that request fails, returns an explanatory text instead.
    QByteArray logUntilBarrier(Service& service, ProcessRunner& runner, const QString& socket);
    /** A folder in the runner's home that belongs to the runner's user. */
    bool makeFolder(const QString& relative);

    // The user the shared service and most controllers run as; created first in initTestCase,
    // because the paths and environment below come from it.
    std::unique_ptr<ProcessRunner> m_runner;
    // Created once in initTestCase and kept for the whole run, since the shared service listens in
    // this folder until cleanupTestCase.
    std::unique_ptr<SocketDir> m_socketDir;
    // The one service every test without its own setup talks to; its destructor kills it if
    // cleanupTestCase could not end it.
    Service m_service;
    // The program path as seen by m_runner; used for controller runs.
    QString m_tarnwick;
    // The ipcpeer helper's path, used to stand in for services or clients that misbehave.
    QString m_peer;
    // Grows with every barrier, so each tag is new and the service's log can hold only one line
    // for it.
    int m_barriers = 0;
};

// Writes a configuration for runner, starts the program as runner's user with merged output and
// waits for the start line. A run with no service yet becomes the service.
bool TestDaemon::startService(Service& service, ProcessRunner& runner, const QStringList& arguments)
{
    // Each service its own configuration, so that its log lands in a file
    // of its runner's home (for root too) and nothing reaches /etc/tarnwick.
    const bool root = runner.uid() == 0;
    // The cloud is a closed port on loopback: nothing leaves the machine.
    if (TestSupport::setUpServiceConfig(runner, "[Network]\nhost=127.0.0.1\nport=9\nrestUrl=https://127.0.0.1:9/\n")
            .isEmpty())
        return false;
    // Set before the start, so that waitFor reads this file rather than treating the process as a
    // plain program; root's log file lives elsewhere, hence the flag.
    service.logFile = TestSupport::serviceLogFile(runner, root);
    // MergedChannels sends stderr into the output, so warnings printed before the file logger
    // exists can still be matched.
    service.process = runner.start(runner.program(QStringLiteral(TWK_TARNWICK_PATH)), arguments,
                                   QProcess::MergedChannels);
    // The start line may appear in the file or in the output, and waitFor checks both.
    return service.waitFor(kStarted, kStartTimeoutMs);
}

ProcessResult TestDaemon::controller(const QStringList& arguments, const QByteArray& input)
{
    // Every controller aimed at the shared service shares its user, home and TARNWICK_SOCKET_DIR,
    // because it runs through m_runner.
    return m_runner->run(m_tarnwick, arguments, input, kRunTimeoutMs);
}

// Sends a status request marked with a fresh tag and returns what the
// service logged up to it: everything sent before has been handled then.
QByteArray TestDaemon::logUntilBarrier(Service& service, ProcessRunner& runner, const QString& socket)
{
    // The offset into log as last read. Text written since the last refresh falls after it and is
    // part of the result.
    const int start = service.log.size();
    // For example, the third barrier of a run sends the tag 'barrier-3'.
    const QString tag = QStringLiteral("barrier-%1").arg(++m_barriers);
    // The peer sends the request so the tag can travel as the request's data. With --wait it exits
    // only once the service has answered.
    const ProcessResult sent = runner.run(runner.program(QStringLiteral(TWK_IPCPEER_PATH)),
                                          {"send", socket, "0", tag, "--wait"}, QByteArray(), kRunTimeoutMs);
    // The error text cannot match any expected log portion, so the caller's comparison fails and
    // shows the reason.
    if (!sent.finished || sent.exitCode != 0)
        return "barrier not answered: " + sent.err;
    // The line the service logs for a status request that carries data, for example 'IPC request 0
    // (GetStatus: barrier-3)'.
    const QByteArray line = "IPC request 0 (GetStatus: " + tag.toUtf8() + ")";
    if (!service.waitFor(line))
        return "barrier not logged";
    // Only text after start counts, so requests logged before the call, including earlier
    // barriers, are left out.
    const QByteArray portion = service.log.mid(start);
    // The cut falls right before the barrier line, so the barrier request itself never shows in
    // the returned text.
    return portion.left(portion.indexOf(line));
}

// Order matters: the socket folder must be set in the runner's environment before the service
// starts, and the share folders are made afterwards in the runner's home.
void TestDaemon::initTestCase()
{
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY2(m_runner->isValid(), qPrintable(m_runner->errorString()));
    m_tarnwick = m_runner->program(QStringLiteral(TWK_TARNWICK_PATH));
    m_peer = m_runner->program(QStringLiteral(TWK_IPCPEER_PATH));
    QVERIFY(!m_tarnwick.isEmpty() && !m_peer.isEmpty());
    m_socketDir = std::make_unique<SocketDir>();
    QVERIFY(m_socketDir->isValid());
    // Controllers and the service both read this variable, so they meet in the temporary folder
    // and never touch /tmp itself.
    m_runner->setEnvironment("TARNWICK_SOCKET_DIR", m_socketDir->path());

    // If the start fails, the message shows whatever log text was read.
    QVERIFY2(startService(m_service, *m_runner), m_service.log.constData());
    // An ordinary user's service listens on the name with that user's uid suffix.
    QVERIFY(QFileInfo::exists(m_socketDir->userSocket(m_runner->uid())));
    // The folders the add-share rows of controller_sendsRequestOfFirstMatchingOption refer to; the
    // middle name is given as UTF-8 bytes.
    for (const QString& folder : {QStringLiteral("photos"),
                                  QString::fromUtf8("B\xc3\xbc"
                                                    "cher"),
                                  QStringLiteral("x")})
        QVERIFY(makeFolder(folder));
}

// QDir().mkpath runs as the test process, which may be root. chown then gives the folder to the
// runner's uid and gid so the runner's service may share it. The result is true only if both steps
// succeed, and mkpath also succeeds for a folder that already exists.
bool TestDaemon::makeFolder(const QString& relative)
{
    const QString path = m_runner->home() + QLatin1Char('/') + relative;
    return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), m_runner->uid(), m_runner->gid()) == 0;
}

void TestDaemon::cleanupTestCase()
{
    // Ends the shared service through the quit path instead of killing it. If that fails,
    // Service's destructor kills it later.
    if (m_service.process && m_service.process->state() != QProcess::NotRunning) {
        controller({"--quit"});
        m_service.waitForEnd();
    }
}

// Checks the help text against the fixed list of options and their order, and that the service
// received nothing.
void TestDaemon::help_listsOptionsInOrder()
{
    const ProcessResult result = controller({"--help"});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QList<QByteArray> expected{
        "Tarnwick client filesystem access service",
        "  -h, --help                 Displays help on commandline options.",
        "  --help-all                 Displays help including Qt specific options.",
        "  -v, --version              Displays version information.",
        "  -a, --add-share <path>     Add share.",
        "  -r, --remove-share <path>  Remove share.",
        "  -c, --connect              Connect.",
        "  -d, --disconnect           Disconnect.",
        "  -i, --status               Get status info.",
        "  -l, --login                User authentication.",
        "  -s, --show                 Show.",
        "  -t, --tray                 Show as tray icon.",
        "  -u, --url <url>            Parse command from url scheme.",
        "  -q, --quit                 Quit.",
    };
    // Each expected line must be found at or after the line after the previous match. Other lines
    // may sit in between, but the order is fixed: a match at index 5 makes the next search start
    // at 6.
    const QList<QByteArray> lines = result.out.split('\n');
    int position = 0;
    for (const QByteArray& line : expected) {
        const int found = lines.indexOf(line, position);
        // indexOf returns -1 when the line is missing, which fails the check and names that line.
        QVERIFY2(found >= position, line.constData());
        position = found + 1;
    }
    // Help is answered by the parser alone: nothing reached the service.
    QCOMPARE(ipcLines(logUntilBarrier(m_service, *m_runner, m_socketDir->userSocket(m_runner->uid()))), QByteArray());
}

void TestDaemon::version_printsNameAndVersion()
{
    const ProcessResult result = controller({"--version"});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // The whole stdout is compared, so any extra line fails the test.
    QCOMPARE(result.out, QByteArray("Tarnwick 2.1.5.1298\n"));
}

// Columns: the controller's arguments, text its stderr must contain, and the exact IPC lines the
// service logs. '@home@' is replaced by the runner's home before use.
void TestDaemon::controller_sendsRequestOfFirstMatchingOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("controllerSays");
    QTest::addColumn<QByteArray>("serviceGets");

    QTest::newRow("add share") << QStringList{"--add-share", "@home@/photos"} << QByteArray("Adding @home@/photos")
                               << QByteArray("IPC request 2 (AddShare: @home@/photos)\n");
    QTest::newRow("add share, short, utf-8") << QStringList{"-a", QString::fromUtf8("@home@/B\xc3\xbc"
                                                                                    "cher")}
                                             << QByteArray("Adding @home@/B\xc3\xbc"
                                                           "cher")
                                             << QByteArray("IPC request 2 (AddShare: @home@/B\xc3\xbc"
                                                           "cher)\n");
    QTest::newRow("remove share") << QStringList{"--remove-share", "Photos"} << QByteArray("Removing Photos")
                                  << QByteArray("IPC request 3 (RemoveShare: Photos)\n");
    QTest::newRow("connect") << QStringList{"--connect"} << QByteArray("Connecting")
                             << QByteArray("IPC request 5 (Unknown)\n");
    QTest::newRow("disconnect") << QStringList{"-d"} << QByteArray("Disconnecting")
                                << QByteArray("IPC request 6 (Unknown)\n");
    QTest::newRow("url") << QStringList{"--url", "twk://show/Photos"}
                         << QByteArray("URL scheme request sent: twk://show/Photos")
                         << QByteArray("IPC request 8 (Unknown)\n");
    QTest::newRow("show") << QStringList{"--show"} << QByteArray("Show GUI request sent.")
                          << QByteArray("IPC request 4 (Show)\n");
    // With no option at all, the controller prints a banner and sends the same Show request as
    // --show.
    QTest::newRow("no option shows the window")
        << QStringList{}
        << QByteArray("Tarnwick v.2.1.5.1298\nService is up and running.\nPlease run with -h for help.")
        << QByteArray("IPC request 4 (Show)\n");
    // --tray prints only the banner and sends no request, so no IPC line is expected.
    QTest::newRow("tray sends nothing") << QStringList{"--tray"} << QByteArray("Tarnwick v.2.1.5.1298") << QByteArray();
    // Rows with two options check precedence: only the winning option's request is logged. Here
    // add-share wins over quit, so the shared service keeps running for the later tests.
    QTest::newRow("quit and add share: add share wins")
        << QStringList{"--quit", "--add-share", "x"} << QByteArray("Adding @home@/x")
        << QByteArray("IPC request 2 (AddShare: @home@/x)\n");
    QTest::newRow("url and connect: connect wins")
        << QStringList{"--url", "twk://a", "--connect"} << QByteArray("Connecting")
        << QByteArray("IPC request 5 (Unknown)\n");
    QTest::newRow("show and disconnect: disconnect wins")
        << QStringList{"-s", "-d"} << QByteArray("Disconnecting") << QByteArray("IPC request 6 (Unknown)\n");
    QTest::newRow("status and show: show wins")
        << QStringList{"--status", "--show"} << QByteArray("Show GUI request sent.")
        << QByteArray("IPC request 4 (Show)\n");
    QTest::newRow("tray and remove share: remove wins")
        << QStringList{"-t", "-r", "Docs"} << QByteArray("Removing Docs")
        << QByteArray("IPC request 3 (RemoveShare: Docs)\n");
}

void TestDaemon::controller_sendsRequestOfFirstMatchingOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, controllerSays);
    QFETCH(QByteArray, serviceGets);
    // Folders to share must exist; they live in the home, the controller's working folder.
    const QByteArray home = m_runner->home().toUtf8();
    // The placeholder is replaced in the arguments, the printed text and the log text alike,
    // because the controller echoes absolute paths and the service logs them.
    arguments.replaceInStrings(QStringLiteral("@home@"), m_runner->home());
    controllerSays.replace("@home@", home);
    serviceGets.replace("@home@", home);

    const ProcessResult result = controller(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains(controllerSays), result.err.constData());
    QCOMPARE(ipcLines(logUntilBarrier(m_service, *m_runner, m_socketDir->userSocket(m_runner->uid()))), serviceGets);
    // No row may end the shared service, including the one that passes --quit.
    QCOMPARE(m_service.process->state(), QProcess::Running);
}

// Rows for turning a typed path into a share name and an absolute path, including values the
// controller must refuse.
void TestDaemon::shareOption_resolvedWhereTyped_data()
{
    // Paths are typed in the home, the controller's working folder, which
    // is not the service's; "@home@" stands for the home's absolute path.
    QTest::addColumn<QString>("sharedFirst");
    // When true, the folder shared first is deleted before the tested command runs.
    QTest::addColumn<bool>("folderRemoved");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("controllerSays");
    QTest::addColumn<QByteArray>("serviceDoes");

    QTest::newRow("add, trailing slash") << QString() << false << QStringList{"--add-share", "a1/"} << QByteArray()
                                         << QByteArray("Adding share a1 path: @home@/a1\n");
    QTest::newRow("add, relative with dots") << QString() << false << QStringList{"--add-share", "./a2/../a2"}
                                             << QByteArray() << QByteArray("Adding share a2 path: @home@/a2\n");
    QTest::newRow("add, absolute with trailing slash")
        << QString() << false << QStringList{"-a", "@home@/a3/"} << QByteArray()
        << QByteArray("Adding share a3 path: @home@/a3\n");
    QTest::newRow("add, name and relative path") << QString() << false << QStringList{"--add-share", "Named:a4/"}
                                                 << QByteArray() << QByteArray("Adding share Named path: @home@/a4\n");
    // A refused value is reported only by the controller, so serviceDoes stays empty for these
    // rows.
    QTest::newRow("add, missing folder: refused")
        << QString() << false << QStringList{"--add-share", "nothere"}
        << QByteArray("Not sharing nothere: there is no folder of that name.\n") << QByteArray();
    QTest::newRow("add, a file: refused")
        << QString() << false << QStringList{"--add-share", "@file@"}
        << QByteArray("Not sharing @home@/file.txt: there is no folder of that name.\n") << QByteArray();
    QTest::newRow("remove by name") << QStringLiteral("r1") << false << QStringList{"--remove-share", "r1"}
                                    << QByteArray() << QByteArray("Removing share r1\n");
    QTest::newRow("remove by absolute path")
        << QStringLiteral("r2") << false << QStringList{"--remove-share", "@home@/r2"} << QByteArray()
        << QByteArray("Removing share r2\n");
    QTest::newRow("remove, trailing slash") << QStringLiteral("r3") << false << QStringList{"-r", "r3/"} << QByteArray()
                                            << QByteArray("Removing share r3\n");
    QTest::newRow("remove, relative path") << QStringLiteral("r4") << false << QStringList{"--remove-share", "./r4"}
                                           << QByteArray() << QByteArray("Removing share r4\n");
    // The expected line shows that removal by path still works after the shared folder has been
    // deleted.
    QTest::newRow("remove, folder gone") << QStringLiteral("r5") << true << QStringList{"--remove-share", "@home@/r5"}
                                         << QByteArray() << QByteArray("Removing share r5\n");
    // r6 exists as a folder but was never shared, so neither a removal line nor a message is
    // expected.
    QTest::newRow("remove, path never shared")
        << QString() << false << QStringList{"--remove-share", "@home@/r6"} << QByteArray() << QByteArray();
}

void TestDaemon::shareOption_resolvedWhereTyped()
{
    QFETCH(QString, sharedFirst);
    QFETCH(bool, folderRemoved);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, controllerSays);
    QFETCH(QByteArray, serviceDoes);
    const QString home = m_runner->home();
    const QString socket = m_socketDir->userSocket(m_runner->uid());
    // Made in every row, since makeFolder also succeeds when the folder already exists.
    for (const char* folder : {"a1", "a2", "a3", "a4", "r6"})
        QVERIFY(makeFolder(QLatin1String(folder)));
    // An empty plain file for the row that must refuse a path that is not a folder.
    QFile file(home + "/file.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // @file@ is replaced before @home@, so the file row gets the file's absolute path.
    arguments.replaceInStrings("@file@", home + "/file.txt");
    arguments.replaceInStrings("@home@", home);
    controllerSays.replace("@home@", home.toUtf8());
    serviceDoes.replace("@home@", home.toUtf8());

    // Rows that remove a share add it first and confirm through a barrier that the add was logged,
    // so the removal starts from a known share.
    if (!sharedFirst.isEmpty()) {
        QVERIFY(makeFolder(sharedFirst));
        const ProcessResult add = controller({"--add-share", home + '/' + sharedFirst});
        QCOMPARE(add.exitCode, 0);
        // For the row 'remove by name', the expected text is 'Adding share r1 path: <home>/r1\n'.
        QCOMPARE(shareLines(logUntilBarrier(m_service, *m_runner, socket)), "Adding share " + sharedFirst.toUtf8()
                                                                                + " path: " + home.toUtf8() + '/'
                                                                                + sharedFirst.toUtf8() + '\n');
        if (folderRemoved)
            QVERIFY(QDir(home + '/' + sharedFirst).removeRecursively());
    }

    const ProcessResult result = controller(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    if (!controllerSays.isEmpty())
        QVERIFY2(result.err.contains(controllerSays), result.err.constData());
    // One barrier serves both the share-line check and the check that a refused value sent
    // nothing.
    const QByteArray log = logUntilBarrier(m_service, *m_runner, socket);
    QCOMPARE(shareLines(log), serviceDoes);
    // A refused value sends nothing at all.
    if (serviceDoes.isEmpty() && !controllerSays.isEmpty())
        QCOMPARE(ipcLines(log), QByteArray());
}

void TestDaemon::status_printsStatusBlockOnePartPerLine()
{
    const ProcessResult result = controller({"--status"});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(isStatusBlock(result.out), result.out.constData());
    // A status request without data is logged as 'GetStatus.' with a period, unlike the tagged
    // barrier form.
    QCOMPARE(ipcLines(logUntilBarrier(m_service, *m_runner, m_socketDir->userSocket(m_runner->uid()))),
             QByteArray("IPC request 0 (GetStatus.)\n"));
}

void TestDaemon::login_sendsCredentialsAndLogsAnswerLineByLine()
{
    // The configuration sends the sign-in to a closed loopback port, so it
    // fails at once and the answer shows that.
    const ProcessResult result = controller({"--login"}, "bob\nsecret:with;marks\n");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    // Both prompts print without a newline, so they share one line of stdout.
    QCOMPARE(result.out, QByteArray("User: Password: "));
    const int answer = result.err.indexOf("Authenticating user\n");
    QVERIFY2(answer >= 0, result.err.constData());
    // 20 is the length of 'Authenticating user\n', so the status block check starts at the line
    // right after it.
    QVERIFY2(isStatusBlock(result.err.mid(answer + 20)), result.err.constData());
    // The password travels only to the service; no log shows it.
    QCOMPARE(ipcLines(logUntilBarrier(m_service, *m_runner, m_socketDir->userSocket(m_runner->uid()))),
             QByteArray("IPC request 9 (Unknown)\n"));
    // Checked over the whole log, not just the barrier portion, so no line since the service
    // started may contain the password.
    QVERIFY(!m_service.log.contains("secret"));
    QVERIFY(!result.err.contains("secret"));
}

void TestDaemon::userService_socketIsOwnerOnly()
{
    struct stat info
    {
    };
    const QString socket = m_socketDir->userSocket(m_runner->uid());
    QCOMPARE(::stat(QFile::encodeName(socket).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_uid, m_runner->uid());
    // Only the permission bits are compared: the owner has read, write and search, and group and
    // others have none.
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
}

void TestDaemon::status_serviceHangsUp_reportsNoAnswerAndExitsZero()
{
    // A separate folder, so the peer can take the user's service name without disturbing the
    // shared service.
    SocketDir dir;
    ProcessRunner runner;
    runner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    const QString socket = dir.userSocket(runner.uid());
    Service broken;
    // As the runner's user, the peer answers no request and closes the connection on any request
    // other than Quit.
    broken.process = runner.start(m_peer, {"listen", socket, "120", "--hang-up"});
    QVERIFY(broken.waitFor("listening"));

    for (const char* option : {"--status", "--login"}) {
        // The same stdin serves --login with a user and a password; --status ignores it.
        const ProcessResult result = runner.run(m_tarnwick, {option}, "bob\npw\n", kRunTimeoutMs);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 0);
        // Even without an answer, the controller exits with 0 and names the socket it tried.
        QVERIFY2(result.err.contains("No answer from the Tarnwick service at " + socket.toUtf8()),
                 result.err.constData());
    }

    // The test's own client ends the peer with Quit, which --hang-up still honours.
    IPCClient client;
    client.connectToServer(socket);
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(client.request(ServiceRequest(ServiceRequest::Quit)));
    QVERIFY(TestSupport::waitForEnd(*broken.process, broken.log, kRunTimeoutMs));
    // The peer's log shows both requests did arrive: an empty status request, and the login data
    // joined as 'bob:pw'.
    QVERIFY2(broken.log.contains("request 0 \n") && broken.log.contains("request 9 bob:pw\n"), broken.log.constData());
}

void TestDaemon::status_answeredBesideClientThatFloodsAndNeverReads()
{
    const QString socket = m_socketDir->userSocket(m_runner->uid());
    Service flooder;
    // Asks the peer to write 50000 status requests without reading, and to give up after 120 s.
    flooder.process = m_runner->start(m_peer, {"flood", socket, "50000", "120"});
    QVERIFY(flooder.waitFor("connected"));
    // The flood is in (or the service has stopped taking it for now)
    // before the status request comes.
    QDeadlineTimer deadline(kRunTimeoutMs);
    // Reads the peer's output directly, because the loop must stop at either of two texts, while
    // waitFor watches for only one.
    while (!flooder.log.contains("sent") && !flooder.log.contains("blocked") && !deadline.hasExpired()) {
        flooder.process->waitForReadyRead(100);
        flooder.log += flooder.process->readAll();
    }
    QVERIFY2(flooder.log.contains("sent") || flooder.log.contains("blocked"), flooder.log.constData());

    // The status request goes through while the flooder still holds its connection with the
    // answers unread.
    const ProcessResult status = controller({"--status"});
    QVERIFY(status.finished);
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(isStatusBlock(status.out), status.err.constData());

    // The flooder is dropped, and says so, once its unread answers pile up.
    QVERIFY2(flooder.waitFor("closed"), flooder.log.constData());
    // The service logs this text when it drops a client whose answers pile up.
    QVERIFY(m_service.waitFor("leaves its answers unread"));
    // Dropping the flooder must leave the shared service running for the later tests.
    QCOMPARE(m_service.process->state(), QProcess::Running);
    // Lets the peer's exit be collected here instead of being killed by the Service destructor.
    flooder.waitForEnd();
}

void TestDaemon::quit_endsServiceAndRemovesSocket()
{
    // A service of its own in its own folder, so quitting it leaves the shared service running.
    SocketDir dir;
    ProcessRunner runner;
    runner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    Service service;
    QVERIFY2(startService(service, runner), service.log.constData());
    const QString socket = dir.userSocket(runner.uid());
    QVERIFY(QFileInfo::exists(socket));

    // Runs while this service is listening, so the run acts as a controller and sends Quit.
    const ProcessResult result = runner.run(m_tarnwick, {"--quit"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.err.contains("Quit application"));
    QVERIFY(service.waitForEnd());
    // A normal exit with code 0, not a crash or a kill.
    QCOMPARE(service.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process->exitCode(), 0);
    // The log is complete and closed although the loop had ended.
    QVERIFY2(service.log.contains("IPC request 10 (Unknown)\n"), service.log.constData());
    QVERIFY2(service.log.endsWith("Stopping Tarnwick Daemon.\n"), service.log.constData());
    // The socket file is removed when the service ends.
    QVERIFY(!QFileInfo::exists(socket));
}

void TestDaemon::quitWithoutService_exitsZeroAndStartsNothing()
{
    SocketDir dir;
    ProcessRunner runner;
    runner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    // No service listens in the new, empty folder when --quit runs.
    const ProcessResult result = runner.run(m_tarnwick, {"--quit"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("Quit requested"), result.err.constData());
    QVERIFY(!result.err.contains(kStarted));
    // QDir::System also lists socket files, so the empty list shows the run created no socket and
    // no other entry.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), QStringList());
}

void TestDaemon::listenFailure_exits255WithTwoCriticalLines()
{
    // A live socket of the service's name that the service may neither
    // connect to nor replace: in a folder it cannot write to, with no
    // access for it on the socket itself.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProcessRunner runner;
    // The same name SocketDir::userSocket would give, but in a plain temporary folder that the
    // next lines make read-only.
    const QString socket = dir.path() + "/twkservice" + ipcSuffixForUid(runner.uid());
    QLocalServer blocker;
    // The blocker listens as the test process, not as the runner's user.
    QVERIFY(blocker.listen(socket));
    // With no permissions on the socket, the runner cannot connect to it.
    QVERIFY(QFile::setPermissions(socket, QFileDevice::Permissions()));
    // Mode 0555 on the folder: no user but root may create or remove entries there. The service
    // can then neither unlink the old name nor bind a new one.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                                  | QFile::ReadOther | QFile::ExeOther));

    runner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    // With no option, the run tries to become the service.
    const ProcessResult result = runner.run(m_tarnwick, {}, QByteArray(), kRunTimeoutMs);
    // Owner write access comes back right after the run, before any failing QVERIFY can return, so
    // QTemporaryDir can still delete the folder.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(result.finished);
    // 255 is the exit code expected when listening fails, together with the two lines checked
    // next.
    QCOMPARE(result.exitCode, 255);
    QVERIFY2(result.err.contains("Can not start IPC server on local socket/named pipe: " + socket.toUtf8()
                                 + "\nService is already running, exit\n"),
             result.err.constData());
    QVERIFY(!result.err.contains(kStarted));
    // The failed run must leave the blocker listening and its socket in place.
    QVERIFY(blocker.isListening());
    QVERIFY(QFileInfo::exists(socket));
}

void TestDaemon::controller_refusesSocketOfAnotherUser()
{
    if (!ProcessRunner::testsRunAsRoot())
        QSKIP("A third user id needs root");
    // Another local user plants a socket under this user's service name.
    SocketDir dir;
    // A runner with a user and group id other than the test's runner.
    ProcessRunner intruder(65533, 65533);
    QVERIFY2(intruder.isValid(), qPrintable(intruder.errorString()));
    ProcessRunner runner;
    runner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    const QString socket = dir.userSocket(runner.uid());
    Service planted;
    // The intruder's peer binds the runner's service name in a folder the runner also uses.
    planted.process = intruder.start(intruder.program(QStringLiteral(TWK_IPCPEER_PATH)), {"listen", socket, "120"});
    QVERIFY(planted.waitFor("listening"));

    const ProcessResult add = runner.run(m_tarnwick, {"--add-share", "/srv/private"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(add.finished);
    // The controller reports the refusal and still exits with 0.
    QCOMPARE(add.exitCode, 0);
    QVERIFY2(add.err.contains("Refusing to talk to " + socket.toUtf8() + ": it is served by user id 65533"),
             add.err.constData());
    const ProcessResult login = runner.run(m_tarnwick, {"--login"}, "bob\nsecret\n", kRunTimeoutMs);
    QVERIFY(login.finished);
    QCOMPARE(login.exitCode, 0);
    QVERIFY(login.err.contains("Refusing to talk to"));
    // No password prompt appears, because the refusal comes before the credentials are read.
    QVERIFY(!login.out.contains("Password"));

    // Only what the test itself sends now may have reached the planted socket.
    IPCClient client;
    client.connectToServer(socket);
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(client.request(ServiceRequest(ServiceRequest::Quit)));
    QVERIFY(TestSupport::waitForEnd(*planted.process, planted.log, kRunTimeoutMs));
    QCOMPARE(planted.process->exitCode(), 0);
    // The peer saw exactly one chunk and one frame, the Quit the test sent. Any bytes from either
    // controller run would add lines here.
    QCOMPARE(planted.log, QByteArray("listening\nbytes 8\nrequest 10 \n"));
}

void TestDaemon::squatterOnRootSocket_isIgnored_userServiceStartsAndAnswers()
{
    if (!ProcessRunner::testsRunAsRoot())
        QSKIP("A third user id needs root");
    // Another ordinary user listens where the root service would.
    SocketDir dir;
    // A runner with yet another user and group id, distinct from both the test's runner and the
    // intruder of the previous test.
    ProcessRunner squatter(65532, 65532);
    QVERIFY2(squatter.isValid(), qPrintable(squatter.errorString()));
    Service planted;
    // The peer takes the root service's name; this folder's user socket stays free.
    planted.process = squatter.start(squatter.program(QStringLiteral(TWK_IPCPEER_PATH)),
                                     {"listen", dir.rootSocket(), "120"});
    QVERIFY(planted.waitFor("listening"));

    ProcessRunner runner;
    runner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    // The warning both the starting service and the later controller must print exactly once.
    const QByteArray ignored = "Ignoring " + dir.rootSocket().toUtf8() + ": it is served by user id 65532";
    Service own;
    // The failure message shows output, because the warning is printed there rather than into the
    // log file.
    QVERIFY2(startService(own, runner, {"--tray"}), own.output.constData());
    QCOMPARE(own.output.count(ignored), 1);
    // Despite the squatter, the runner's own service listens on its per-user name.
    QVERIFY(QFileInfo::exists(dir.userSocket(runner.uid())));

    const ProcessResult status = runner.run(m_tarnwick, {"--status"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(status.finished);
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(isStatusBlock(status.out), status.err.constData());
    // The controller also names the squatter once and goes on to its own user's service instead of
    // refusing.
    QCOMPARE(status.err.count(ignored), 1);
    QVERIFY(!status.err.contains("Refusing"));

    const ProcessResult quit = runner.run(m_tarnwick, {"--quit"}, QByteArray(), kRunTimeoutMs);
    QCOMPARE(quit.exitCode, 0);
    QVERIFY(own.waitForEnd());
    QCOMPARE(own.process->exitCode(), 0);
    // Nothing was sent to the squatter.
    planted.process->kill();
    TestSupport::waitForEnd(*planted.process, planted.log, kRunTimeoutMs);
    QCOMPARE(planted.log, QByteArray("listening\n"));
}

void TestDaemon::rootService_refusesChangesFromOtherUsers_answersStatus()
{
    if (!ProcessRunner::testsRunAsRoot())
        QSKIP("A root service needs root");
    SocketDir dir;
    // Runs as the test's own identity, root in this test, so the service started with it is the
    // root service.
    ProcessRunner rootRunner(ProcessRunner::Identity::Current);
    rootRunner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    ProcessRunner userRunner;
    userRunner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    Service service;
    QVERIFY2(startService(service, rootRunner), service.log.constData());
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(dir.rootSocket()).constData(), &info), 0);
    // The root service's socket allows every local user, unlike the 0700 socket of a user service.
    QCOMPARE(info.st_mode & 0777, mode_t(0777));

    // The controller of an ordinary user says whose service it is and sends nothing.
    const ProcessResult quit = userRunner.run(m_tarnwick, {"--quit"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(quit.finished);
    QCOMPARE(quit.exitCode, 0);
    QVERIFY2(quit.err.contains("The running Tarnwick service belongs to root"), quit.err.constData());
    // The barrier goes through rootRunner, and the empty result shows the user's controller sent
    // nothing.
    QCOMPARE(ipcLines(logUntilBarrier(service, rootRunner, dir.rootSocket())), QByteArray());

    // Status and show stay open to every local user. The user's own socket
    // is not even tried while the root service answers.
    Service ownSocket;
    // A peer on the user's own socket name reveals whether the controller tries it while root's
    // service answers.
    ownSocket.process = userRunner.start(userRunner.program(QStringLiteral(TWK_IPCPEER_PATH)),
                                         {"listen", dir.userSocket(userRunner.uid()), "120"});
    QVERIFY(ownSocket.waitFor("listening"));
    const ProcessResult status = userRunner.run(m_tarnwick, {"--status"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(status.finished);
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(isStatusBlock(status.out), status.out.constData());
    const ProcessResult show = userRunner.run(m_tarnwick, {"--show"}, QByteArray(), kRunTimeoutMs);
    QCOMPARE(show.exitCode, 0);
    // Both requests came from the ordinary user and were handled, in the order they were sent.
    QCOMPARE(ipcLines(logUntilBarrier(service, rootRunner, dir.rootSocket())),
             QByteArray("IPC request 0 (GetStatus.)\nIPC request 4 (Show)\n"));

    // A peer that sends anyway is refused by the service itself.
    const QString peer = userRunner.program(QStringLiteral(TWK_IPCPEER_PATH));
    const QByteArray uid = QByteArray::number(userRunner.uid());
    // Without --wait, exit code 0 only means the request was written, not that it was accepted.
    const ProcessResult sentQuit = userRunner.run(peer, {"send", dir.rootSocket(), "10"}, QByteArray(), kRunTimeoutMs);
    QCOMPARE(sentQuit.exitCode, 0);
    const ProcessResult sentAdd = userRunner.run(peer, {"send", dir.rootSocket(), "2", "/srv/x"}, QByteArray(),
                                                 kRunTimeoutMs);
    QCOMPARE(sentAdd.exitCode, 0);
    const ProcessResult sentLogin = userRunner.run(peer, {"send", dir.rootSocket(), "9", "bob:pw", "--wait"},
                                                   QByteArray(), kRunTimeoutMs);
    QCOMPARE(sentLogin.exitCode, 0);
    // Only the --wait call sees the refusal, as a response of type 2 with text.
    QCOMPARE(sentLogin.out, QByteArray("response 2 Permission denied\n"));
    // The barrier is also a status request from root, so the refusals before it must already be
    // logged.
    const QByteArray refused = logUntilBarrier(service, rootRunner, dir.rootSocket());
    QVERIFY2(refused.contains("Refused IPC request 10 from uid " + uid), refused.constData());
    QVERIFY2(refused.contains("Refused IPC request 2 from uid " + uid), refused.constData());
    QVERIFY2(refused.contains("Refused IPC request 9 from uid " + uid), refused.constData());
    // Refused requests, Quit among them, leave the root service running.
    QCOMPARE(service.process->state(), QProcess::Running);

    const ProcessResult statusAgain = userRunner.run(peer, {"send", dir.rootSocket(), "0", "", "--wait"}, QByteArray(),
                                                     kRunTimeoutMs);
    // A status request with empty data is still answered for the ordinary user, with the status
    // parts joined by ';'.
    QVERIFY2(statusAgain.out.startsWith("response ") && statusAgain.out.endsWith(";User: ;DeviceId: ;Valid to: \n"),
             statusAgain.out.constData());

    // The user's own listener received nothing during all of the user's controller runs.
    ownSocket.process->kill();
    TestSupport::waitForEnd(*ownSocket.process, ownSocket.log, kRunTimeoutMs);
    QCOMPARE(ownSocket.log, QByteArray("listening\n"));

    // Root itself may stop it.
    const ProcessResult rootQuit = rootRunner.run(m_tarnwick, {"--quit"}, QByteArray(), kRunTimeoutMs);
    QCOMPARE(rootQuit.exitCode, 0);
    QVERIFY(service.waitForEnd());
    QCOMPARE(service.process->exitCode(), 0);
}

void TestDaemon::rootController_neverProbesPerUserSocket()
{
    if (!ProcessRunner::testsRunAsRoot())
        QSKIP("Needs root");
    SocketDir dir;
    ProcessRunner rootRunner(ProcessRunner::Identity::Current);
    rootRunner.setEnvironment("TARNWICK_SOCKET_DIR", dir.path());
    Service perUser;
    // The name a per-user service of uid 0 would take; the peer listens there as root.
    perUser.process = rootRunner.start(rootRunner.program(QStringLiteral(TWK_IPCPEER_PATH)),
                                       {"listen", dir.userSocket(0), "120"});
    QVERIFY(perUser.waitFor("listening"));

    // No root service is running, so this controller must find nothing to quit.
    const ProcessResult result = rootRunner.run(m_tarnwick, {"--quit"}, QByteArray(), kRunTimeoutMs);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("Quit requested"), result.err.constData());
    // The quit run created no root socket, so it did not start a service either.
    QVERIFY(!QFileInfo::exists(dir.rootSocket()));

    perUser.process->kill();
    TestSupport::waitForEnd(*perUser.process, perUser.log, kRunTimeoutMs);
    // The peer on the per-user name received nothing, so a root controller never tried it.
    QCOMPARE(perUser.log, QByteArray("listening\n"));
}

// GUILESS runs the tests under a QCoreApplication; neither the peers nor the checks need a GUI.
QTEST_GUILESS_MAIN(TestDaemon)
#include "tst_daemon.moc"
