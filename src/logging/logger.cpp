#include "logger.h"

#include "logmessage.h"

#include <QList>
#include <QSet>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The locks and the registry are created once and never destroyed: threads
// and static destructors may still log while the process winds down.
// Standard mutexes rather than Qt's: thread checkers see through them.
std::recursive_mutex& loggingMutex()
{
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}

std::recursive_mutex& handlerMutex()
{
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}

// Taken without waiting by the handler around the call into the default
// logger; failing to take it means the message was raised from inside that
// call on this very thread.
std::mutex& busyMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// How deeply the calling thread holds the logging lock. A message raised
// while it does must not wait for the handler's lock: another thread may
// hold that one and be waiting for the logging lock.
thread_local int t_lockDepth = 0;

// Written under the handler lock; read without it by defaultLogger(), which
// may be called by code that holds the logging lock.
std::atomic<Logger*> s_defaultLogger{nullptr};
bool s_handlerInstalled = false;
QtMessageHandler s_previousHandler = nullptr;

struct ThreadState;

QSet<ThreadState*>& threadStates()
{
    static QSet<ThreadState*>* states = new QSet<ThreadState*>;
    return *states;
}

thread_local bool t_stateDestroyed = false;

// What one thread keeps for logging: its backlog per logger and its
// variables. Lives as long as the thread; only touched under the logging
// lock, which is also how a logger that goes away finds and drops its
// backlogs in every thread.
struct ThreadState
{
    QHash<const Logger*, QList<LogMessage>> backlogs;
    QHash<QString, QString> variables;

    ThreadState()
    {
        std::lock_guard<std::recursive_mutex> locker(loggingMutex());
        threadStates().insert(this);
    }
    ~ThreadState()
    {
        std::lock_guard<std::recursive_mutex> locker(loggingMutex());
        threadStates().remove(this);
        t_stateDestroyed = true;
    }
};

// Null once the thread's state has been destroyed at thread exit: a message
// logged later in the thread's tear-down is then written without backlog.
ThreadState* threadState()
{
    if (t_stateDestroyed)
        return nullptr;
    static thread_local ThreadState state;
    return &state;
}

void writeToStandardError(const QString& text)
{
    QByteArray bytes = text.toLocal8Bit();
    // Each message on a line of its own, and one write per message, so
    // complaints and lines of different threads don't run into each other.
    if (!bytes.endsWith('\n'))
        bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void handleMessage(QtMsgType type, const QString& message, const QString& file, const QString& function, int line)
{
    if (t_lockDepth > 0) {
        writeToStandardError(message);
        if (type == QtFatalMsg)
            std::abort();
        return;
    }
    std::lock_guard<std::recursive_mutex> locker(handlerMutex());
    Logger* logger = s_defaultLogger.load();
    if (logger && busyMutex().try_lock()) {
        logger->log(type, message, file, function, line);
        busyMutex().unlock();
    } else {
        writeToStandardError(message);
    }
    if (type == QtFatalMsg)
        std::abort();
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    handleMessage(type, message, QString::fromUtf8(context.file), QString::fromUtf8(context.function), context.line);
}

} // namespace

Logger::LogLock::LogLock()
{
    loggingMutex().lock();
    ++t_lockDepth;
}

Logger::LogLock::~LogLock()
{
    --t_lockDepth;
    loggingMutex().unlock();
}

Logger::Logger(QObject* parent)
    : Logger(QStringLiteral("{timestamp} {type} {msg}"), QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"), QtDebugMsg, 0,
             parent)
{
}

Logger::Logger(const QString& msgFormat, const QString& timestampFormat, QtMsgType minLevel, int bufferSize,
               QObject* parent)
    : QObject(parent)
    , m_msgFormat(msgFormat)
    , m_timestampFormat(timestampFormat)
    , m_minLevel(int(minLevel))
    , m_bufferSize(bufferSize)
{
}

Logger::~Logger()
{
    detachFromHandler();
    LogLock lock;
    for (ThreadState* state : qAsConst(threadStates()))
        state->backlogs.remove(this);
}

void Logger::installMsgHandler()
{
    std::lock_guard<std::recursive_mutex> locker(handlerMutex());
    s_defaultLogger = this;
    if (!s_handlerInstalled) {
        s_previousHandler = qInstallMessageHandler(messageHandler);
        s_handlerInstalled = true;
    }
}

void Logger::detachFromHandler()
{
    // Waits for a message that is being handled right now to finish.
    std::lock_guard<std::recursive_mutex> locker(handlerMutex());
    if (s_defaultLogger != this)
        return;
    s_defaultLogger = nullptr;
    // Hand the message log back to whoever had it before, which is the
    // framework's own output unless someone (a test harness, say) had
    // installed a handler of their own.
    qInstallMessageHandler(s_previousHandler);
    s_previousHandler = nullptr;
    s_handlerInstalled = false;
}

Logger* Logger::defaultLogger()
{
    return s_defaultLogger.load();
}

void Logger::set(const QString& name, const QString& value)
{
    LogLock lock;
    if (ThreadState* state = threadState())
        state->variables.insert(name, value);
}

QString Logger::msgFormat() const
{
    LogLock lock;
    return m_msgFormat;
}

void Logger::setMsgFormat(const QString& format)
{
    LogLock lock;
    m_msgFormat = format;
}

QString Logger::timestampFormat() const
{
    LogLock lock;
    return m_timestampFormat;
}

void Logger::setTimestampFormat(const QString& format)
{
    LogLock lock;
    m_timestampFormat = format;
}

int Logger::minLevel() const
{
    LogLock lock;
    return m_minLevel;
}

void Logger::setMinLevel(int level)
{
    LogLock lock;
    m_minLevel = level;
}

int Logger::bufferSize() const
{
    LogLock lock;
    return m_bufferSize;
}

void Logger::setBufferSize(int size)
{
    LogLock lock;
    m_bufferSize = size;
}

void Logger::log(QtMsgType type, const QString& message, const QString& file, const QString& function, int line)
{
    LogLock lock;
    ThreadState* state = threadState();
    const QHash<QString, QString>* variables = state ? &state->variables : nullptr;
    // A fatal message ends the process right after this call: it and the
    // context waiting in front of it are the last chance to say why.
    const bool reachesLevel = int(type) >= m_minLevel || type == QtFatalMsg;

    if (m_bufferSize > 0 && state) {
        QList<LogMessage>& backlog = state->backlogs[this];
        backlog.append(LogMessage(type, message, variables, file, function, line));
        // The backlog keeps bufferSize messages of context; the message
        // that reaches the level comes on top of them.
        if (!reachesLevel) {
            while (backlog.size() > m_bufferSize)
                backlog.removeFirst();
            return;
        }
        // Taken out before writing: whatever write() does, the backlog
        // starts empty again and each record is written once.
        const QList<LogMessage> records = std::move(backlog);
        backlog = QList<LogMessage>();
        for (const LogMessage& record : records)
            write(&record);
    } else if (reachesLevel) {
        const LogMessage record(type, message, variables, file, function, line);
        write(&record);
    }
}

void Logger::clear(bool buffer, bool variables)
{
    LogLock lock;
    ThreadState* state = threadState();
    if (!state)
        return;
    if (buffer)
        state->backlogs.remove(this);
    if (variables)
        state->variables.clear();
}

void Logger::write(const LogMessage* logMessage)
{
    LogLock lock;
    const QByteArray bytes = logMessage->toString(m_msgFormat, m_timestampFormat).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}
