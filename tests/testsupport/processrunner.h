#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

/** What a finished run left behind. */
struct ProcessResult
{
    bool finished = false; ///< ended by itself within the time limit
    bool crashed = false;  ///< ended by a signal
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/**
 * Runs programs as a real, separate process of an unprivileged user with a
 * temporary home of its own.
 *
 * Tests that run as root (as CI does) get the system user "twktest"
 * (created by scripts/test.sh) through setpriv, or any numeric uid they ask
 * for; tests that run as an ordinary user run the program as themselves.
 * HOME and the XDG folders point into the temporary home, which belongs to
 * the user the program runs as and goes away with the runner. Programs from
 * the build tree are copied into a world-readable folder first (see
 * program()), because the build tree may sit in root's home.
 */
class ProcessRunner
{
public:
    enum class Identity {
        Unprivileged, ///< "twktest" when the tests run as root, otherwise the current user
        Current       ///< the current user, root included
    };

    explicit ProcessRunner(Identity identity = Identity::Unprivileged);
    /** Runs programs as @p uid / @p gid; only root can do that (isValid() is false otherwise). */
    ProcessRunner(uint uid, uint gid);

    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    bool isValid() const { return m_errorString.isEmpty(); }
    QString errorString() const { return m_errorString; }

    /** True when the tests run as root: only then can a runner switch users. */
    static bool testsRunAsRoot();
    /** True when programs run under another uid than the test's. */
    bool switchesUser() const;
    uint uid() const { return m_uid; }
    uint gid() const { return m_gid; }
    /** The temporary home (also the working folder of the programs). */
    QString home() const;

    /** Sets a variable for every program this runner starts from now on. */
    void setEnvironment(const QString& name, const QString& value);
    QProcessEnvironment environment() const { return m_environment; }

    /**
     * A path of @p buildPath that the runner's user may execute: the same
     * path when no user switch happens, otherwise a copy in a
     * world-readable folder shared by all runners of this test process.
     * Empty when the copy failed.
     */
    QString program(const QString& buildPath) const;

    /**
     * Starts @p program (a path from program()) with @p arguments and returns
     * the running process, or null if it could not be started.
     */
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments,
                                    QProcess::ProcessChannelMode mode = QProcess::SeparateChannels) const;

    /**
     * Runs @p program to its end, feeding @p input to its standard input,
     * and waits at most @p timeoutMs; a program still running then is killed
     * and the result says it did not finish.
     */
    ProcessResult run(const QString& program, const QStringList& arguments, const QByteArray& input = QByteArray(),
                      int timeoutMs = 30000) const;

private:
    void setUp(uint uid, uint gid);

    uint m_uid = 0;
    uint m_gid = 0;
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    QString m_errorString;
};

/**
 * Reads the output of @p process (both channels, appended to @p seen) until
 * @p needle appears in @p seen or @p timeoutMs has passed. True if it appeared.
 */
bool waitForOutput(QProcess& process, QByteArray& seen, const QByteArray& needle, int timeoutMs = 10000);

/**
 * Waits up to @p timeoutMs for @p process to end by itself, collecting its
 * remaining output into @p seen; kills it if it does not. True if it ended by itself.
 */
bool waitForEnd(QProcess& process, QByteArray& seen, int timeoutMs = 10000);

/** Waits up to @p timeoutMs until a file (or socket) exists at @p path. */
bool waitForPath(const QString& path, int timeoutMs = 10000);

} // namespace TestSupport
