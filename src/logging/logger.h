#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QtGlobal>

class LogMessage;

/**
 * Receives the messages of the framework's message log (qDebug(), qInfo(),
 * qWarning(), qCritical(), qFatal()) once installed, and writes them
 * formatted to standard error. Subclasses write elsewhere by overriding
 * write().
 *
 * Messages below minLevel() wait in a backlog of at most bufferSize()
 * records per thread and are written, oldest first, as context in front of
 * the next message of that thread that reaches the level (so with a
 * bufferSize of 3 that message comes with up to three lines before it). The numeric
 * QtMsgType decides (0 debug, 1 warning, 2 critical, 3 fatal, 4 info), so
 * info counts as the highest level. A fatal message is always written.
 *
 * All logging work in the process is serialised by one lock; any thread may
 * log. A message raised while a thread is inside the logger (for example
 * the logger's own complaint about a file it cannot write) goes to standard
 * error instead of back into the logger, so logging never dead-locks.
 */
class Logger : public QObject
{
    Q_OBJECT

public:
    /** A logger with the format "{timestamp} {type} {msg}", level 0 and no backlog. */
    explicit Logger(QObject* parent = nullptr);
    Logger(const QString& msgFormat, const QString& timestampFormat, QtMsgType minLevel, int bufferSize,
           QObject* parent = nullptr);
    /** Restores the message handler that was active before installMsgHandler() if this is the default logger. */
    ~Logger() override;

    /**
     * Makes this logger the process-wide default logger and routes the
     * framework's message log to it.
     */
    void installMsgHandler();
    /** The installed default logger, or null. */
    static Logger* defaultLogger();

    /**
     * Sets the variable @p name of the calling thread; "{name}" in the
     * message format is replaced by @p value in that thread's messages.
     */
    static void set(const QString& name, const QString& value);

    QString msgFormat() const;
    void setMsgFormat(const QString& format);
    QString timestampFormat() const;
    void setTimestampFormat(const QString& format);
    int minLevel() const;
    void setMinLevel(int level);
    int bufferSize() const;
    void setBufferSize(int size);

public slots:
    /** Logs one message; see the class description. Thread-safe. */
    virtual void log(QtMsgType type, const QString& message, const QString& file = QString(),
                     const QString& function = QString(), int line = 0);
    /**
     * Deletes the calling thread's backlog of this logger (@p buffer) and
     * the calling thread's variables (@p variables).
     */
    virtual void clear(bool buffer = true, bool variables = true);

protected slots:
    /** Writes one formatted record, in the local 8-bit encoding, to standard error and flushes it. */
    virtual void write(const LogMessage* logMessage);

protected:
    /**
     * Holds the process-wide logging lock for its lifetime. The lock is
     * recursive; while a thread holds it, messages that thread raises are
     * written straight to standard error.
     */
    class LogLock
    {
    public:
        LogLock();
        ~LogLock();
        LogLock(const LogLock&) = delete;
        LogLock& operator=(const LogLock&) = delete;
    };

    /**
     * Stops this logger from receiving the message log. Subclasses call it
     * first thing in their destructors, so no thread enters a logger that is
     * half destroyed.
     */
    void detachFromHandler();

    QString m_msgFormat;
    QString m_timestampFormat;
    int m_minLevel = 0;
    int m_bufferSize = 0;
};
