/*
 * Runs test programs in a child process that has a private temporary home and its own XDG folders.
 * When the tests run as root, the program can run as another user. The constructors choose the uid
 * and gid and call setUp, which builds the home, hands it to that user and prepares the
 * environment; failures go into the error string. When the user differs, programs and sanitizer
 * suppression files are copied into a shared readable folder and launched through setpriv. The
 * free functions wait, up to a deadline, for a process's output, for its end, or for a file to
 * appear.
 */
#include "processrunner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace TestSupport {

namespace {

const char kUnprivilegedUser[] = "twktest";

// One world-readable folder per test process for the programs (and the
// sanitizer suppression file) that a switched user must be able to read.
QTemporaryDir& sharedFolder()
{
    // The folder is static, so every runner in the process shares it; it is removed when the
    // process exits.
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/twk-programs-XXXXXX"));
    static bool opened = false;
    if (!opened && folder.isValid()) {
        ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
        opened = true;
    }
    return folder;
}

QString copyIntoSharedFolder(const QString& source, mode_t mode)
{
    QTemporaryDir& folder = sharedFolder();
    if (!folder.isValid())
        return QString();
    const QString target = folder.filePath(QFileInfo(source).fileName());
    // A file already copied under the same name is reused, so repeated calls for one program copy
    // it only once.
    if (!QFileInfo::exists(target)) {
        if (!QFile::copy(source, target))
            return QString();
        ::chmod(QFile::encodeName(target).constData(), mode);
    }
    return target;
}

bool chownTree(const QString& path, uint uid, uint gid)
{
    // The top folder is changed first, and the walk stops at the first failure, leaving entries
    // already handled changed.
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        return false;
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        // Real folders are descended into. Symlinks, even links to folders, get lchown, so the
        // link itself changes and its target is left alone.
        if (entry.isDir() && !entry.isSymLink()) {
            if (!chownTree(entry.filePath(), uid, gid))
                return false;
        } else if (::lchown(QFile::encodeName(entry.filePath()).constData(), uid, gid) != 0) {
            return false;
        }
    }
    return true;
}

// The sanitizer options point at a suppression file in the build tree,
// which a switched user may not be able to read.
QString portableSanitizerOptions(const QString& options)
{
    // Captures the path after suppressions= up to the next colon, the option separator. For
    // example, in halt_on_error=1:suppressions=/b/lsan.supp only /b/lsan.supp is replaced by the
    // copy's path.
    static const QRegularExpression suppressions(QStringLiteral("suppressions=([^:]+)"));
    const QRegularExpressionMatch match = suppressions.match(options);
    if (!match.hasMatch())
        return options;
    const QString copy = copyIntoSharedFolder(match.captured(1), 0644);
    if (copy.isEmpty())
        return options;
    QString result = options;
    result.replace(match.capturedStart(1), match.capturedLength(1), copy);
    return result;
}

} // namespace

ProcessRunner::ProcessRunner(Identity identity)
    : m_home(QDir::tempPath() + QStringLiteral("/twk-home-XXXXXX"))
{
    // Without root the process cannot switch users, so it falls back to the current user even when
    // another identity was asked for.
    if (identity == Identity::Current || !testsRunAsRoot()) {
        setUp(::getuid(), ::getgid());
        return;
    }
    const passwd* entry = ::getpwnam(kUnprivilegedUser);
    if (!entry) {
        m_errorString = QStringLiteral("The user %1 is missing (scripts/test.sh creates it)")
                            .arg(QLatin1String(kUnprivilegedUser));
        return;
    }
    setUp(entry->pw_uid, entry->pw_gid);
}

ProcessRunner::ProcessRunner(uint uid, uint gid)
    : m_home(QDir::tempPath() + QStringLiteral("/twk-home-XXXXXX"))
{
    // Naming one's own uid is allowed without root.
    if (!testsRunAsRoot() && uid != ::getuid()) {
        m_errorString = QStringLiteral("Only root can run programs as another user");
        return;
    }
    setUp(uid, gid);
}

void ProcessRunner::setUp(uint uid, uint gid)
{
    m_uid = uid;
    m_gid = gid;
    // On this failure the uid and gid are already stored, but the environment stays empty.
    if (!m_home.isValid()) {
        m_errorString = QStringLiteral("Cannot create a temporary home");
        return;
    }
    const QDir home(m_home.path());
    for (const char* sub : {"config", "data", "cache", "runtime"})
        home.mkpath(QLatin1String(sub));
    // The runtime folder must be private to its user, or Qt complains.
    ::chmod(QFile::encodeName(home.filePath(QStringLiteral("runtime"))).constData(), 0700);
    ::chmod(QFile::encodeName(m_home.path()).constData(), 0700);
    // The test process creates the home, so a switched user could not write to it without the
    // chown.
    if (switchesUser() && !chownTree(m_home.path(), uid, gid)) {
        m_errorString = QStringLiteral("Cannot hand the temporary home to uid %1").arg(uid);
        return;
    }

    // Starts from the test's own environment, then points HOME and the XDG folders into the
    // temporary home, so the program reads and writes no real user's settings.
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(QStringLiteral("HOME"), m_home.path());
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    // A platform already chosen is kept; otherwise offscreen lets GUI code run without a display.
    if (!m_environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (switchesUser()) {
        for (const QString& name :
             {QStringLiteral("LSAN_OPTIONS"), QStringLiteral("ASAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")}) {
            // Only variables that are already set are rewritten; each gets its suppression path
            // swapped for the shared copy.
            if (m_environment.contains(name))
                m_environment.insert(name, portableSanitizerOptions(m_environment.value(name)));
        }
        m_environment.remove(QStringLiteral("XAUTHORITY"));
    }
}

bool ProcessRunner::testsRunAsRoot()
{
    return ::getuid() == 0;
}

bool ProcessRunner::switchesUser() const
{
    // Compares against the real ids of the test process, so a runner set up for the current user
    // never switches.
    return m_uid != ::getuid() || m_gid != ::getgid();
}

QString ProcessRunner::home() const
{
    return m_home.path();
}

void ProcessRunner::setEnvironment(const QString& name, const QString& value)
{
    m_environment.insert(name, value);
}

QString ProcessRunner::program(const QString& buildPath) const
{
    // The current user runs the build path as it is. Another user gets a copy in the shared
    // folder, or an empty string when copying fails, which start() rejects.
    if (!switchesUser())
        return buildPath;
    return copyIntoSharedFolder(buildPath, 0755);
}

std::unique_ptr<QProcess> ProcessRunner::start(const QString& program, const QStringList& arguments,
                                               QProcess::ProcessChannelMode mode) const
{
    if (!isValid() || program.isEmpty())
        return nullptr;
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setWorkingDirectory(m_home.path());
    process->setProcessChannelMode(mode);
    if (switchesUser()) {
        // setpriv sets the real and effective uid and gid, drops supplementary groups and runs the
        // program with its arguments after the --. For example, uid 1001 gives setpriv
        // --reuid=1001 --regid=... --clear-groups -- program args.
        QStringList wrapped{QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                            QStringLiteral("--clear-groups"), QStringLiteral("--"), program};
        wrapped += arguments;
        process->start(QStringLiteral("setpriv"), wrapped);
    } else {
        process->start(program, arguments);
    }
    // A program that has not started within ten seconds gives null, as does an invalid runner or
    // an empty program path.
    if (!process->waitForStarted(10000))
        return nullptr;
    return process;
}

ProcessResult ProcessRunner::run(const QString& program, const QStringList& arguments, const QByteArray& input,
                                 int timeoutMs) const
{
    ProcessResult result;
    std::unique_ptr<QProcess> process = start(program, arguments);
    // When the process could not start, the result keeps its default fields.
    if (!process)
        return result;
    if (!input.isEmpty())
        process->write(input);
    // Closing stdin lets programs that read until end of input finish.
    process->closeWriteChannel();
    // On time-out the process is killed and given five more seconds; finished stays false, and the
    // fields below describe the killed process.
    result.finished = process->waitForFinished(timeoutMs);
    if (!result.finished) {
        process->kill();
        process->waitForFinished(5000);
    }
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    result.exitCode = process->exitCode();
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    return result;
}

bool waitForOutput(QProcess& process, QByteArray& seen, const QByteArray& needle, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Both channels are appended to seen, so the caller keeps all output across calls and a
        // needle split across reads is still found.
        seen += process.readAllStandardOutput();
        seen += process.readAllStandardError();
        if (seen.contains(needle))
            return true;
        // Output is read and searched before the state check, so text written just before the
        // process exited is still found.
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        // Waits in slices of at most 100 ms, so the deadline and the process state are checked
        // again often.
        process.waitForReadyRead(static_cast<int>(qMin<qint64>(100, deadline.remainingTime())));
    }
}

bool waitForEnd(QProcess& process, QByteArray& seen, int timeoutMs)
{
    // A process that has already ended is not waited for. One that outlives timeoutMs is killed
    // and returns false, but its output is still collected.
    const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    seen += process.readAllStandardOutput();
    seen += process.readAllStandardError();
    return ended;
}

bool waitForPath(const QString& path, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!QFileInfo::exists(path)) {
        if (deadline.hasExpired())
            return false;
        // Polls every 20 ms, blocking the calling thread without running its event loop.
        QThread::msleep(20);
    }
    return true;
}

} // namespace TestSupport
