#pragma once

#include "ipcsocketname.h"

#include <QObject>
#include <QString>

class FileLogger;
class IPCClient;
class IPCServer;
class QCommandLineParser;
class TarnwickDesktopNode;

/**
 * Reads one line from standard input with terminal echo switched off, for
 * passwords. Without a terminal on standard input the line is read as it is.
 * Returns the line decoded as UTF-8, without the line end.
 */
QString secureInput();

/**
 * Decides which of the program's two roles this run plays and carries it
 * out. The constructor parses the command line and probes the socket of a
 * running service (the root service first, then, for an ordinary user, that
 * user's own service):
 *
 * - a service answers: this run is a controller. It sends the request of the
 *   first matching option and is finished; the event loop is never entered.
 * - nobody answers: with --quit the run is finished at once; otherwise it
 *   becomes the service and the caller runs the event loop, which a Quit
 *   request ends.
 *
 * The service owns the IPC server; its request signals are where the node
 * attaches.
 */
class Daemon : public QObject
{
    Q_OBJECT

public:
    /** Waits this long for each connection probe. */
    static constexpr int kProbeTimeoutMs = 250;
    /** Waits this long for the service's answer to a sign-in, which may reach the cloud first. */
    static constexpr int kLoginTimeoutMs = 90000;
    /** How long stop() lets the file workers take to end. */
    static constexpr int kWorkerStopTimeoutMs = 3000;
    /** How often the file logger re-reads its settings. */
    static constexpr int kLogRefreshIntervalMs = 10000;

    /** Records whether this is the root service, then runs start(). */
    explicit Daemon(QObject* parent = nullptr);
    /** Runs stop(). */
    ~Daemon() override;

    /** Parses the command line, probes for a running service and plays the role that follows. */
    void start();
    /**
     * Schedules the service's pieces for deletion, the IPC server (and with
     * it the socket) last; does nothing for a run that never became the
     * service. File workers get kWorkerStopTimeoutMs to end.
     */
    void stop();
    /**
     * True when stop() found file workers that would not end: the node was
     * kept from deletion, and the process should end at once after the
     * remaining deletions (see main()).
     */
    bool workersLeftBehind() const { return m_workersLeftBehind; }

    /** True when this run ended inside start() (controller, --quit without a service, listen failure). */
    bool isFinished() const;
    /** Exit status of a finished run: 0, or -1 when the service socket could not be listened on. */
    int exitCode() const;
    /** The service's IPC server; null in controller mode. */
    IPCServer* ipcServer() const;

    /** The service's node; null in controller mode. */
    TarnwickDesktopNode* node() const;
    /** The service's data folder (share database) and log folder; empty in controller mode. */
    QString dataDirectory() const { return m_dataDirectory; }
    QString logDirectory() const { return m_logDirectory; }

    /** Adds the program's options to @p parser, in the order the help text lists them. */
    static void addOptions(QCommandLineParser& parser);

    /** Environment variable that names another system configuration file. */
    static constexpr char ConfigVariable[] = "TARNWICK_CONFIG";
    /** The system configuration file: $TARNWICK_CONFIG when set, else "/etc/tarnwick/tarnwick.conf". */
    static QString systemConfigPath();
    /**
     * The data folder of a service: for the root service "/etc/tarnwick",
     * or the folder of $TARNWICK_CONFIG when that is set; for a user's
     * service the user's application-data folder.
     */
    static QString serviceDataDirectory(bool rootService);
    /**
     * The log folder of a service: for the root service "/var/tarnwick/log",
     * or "log" in the folder of $TARNWICK_CONFIG when that is set; for a
     * user's service "log" in the data folder.
     */
    static QString serviceLogDirectory(bool rootService);

private:
    void runController(IPCClient& client, const QCommandLineParser& parser);
    void runService(const QCommandLineParser& parser);
    void wireNode();
    void applyStartupOption(const QCommandLineParser& parser);
    void finish(int exitCode);

    bool m_isService = false;
    IPCServer* m_server = nullptr;
    TarnwickDesktopNode* m_node = nullptr;
    FileLogger* m_logger = nullptr;
    QString m_dataDirectory;
    QString m_logDirectory;
    bool m_running = false;
    bool m_finished = false;
    bool m_workersLeftBehind = false;
    int m_exitCode = 0;
};
