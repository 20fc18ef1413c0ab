/*
 * Fans each message and each clear() out to two FileLoggers it creates as its children. It holds
 * the logging lock across both calls, so the two files receive messages in the same order.
 */
#include "dualfilelogger.h"

#include "filelogger.h"

DualFileLogger::DualFileLogger(const QString& settingsFile, const QString& firstFileName, const QString& secondFileName,
                               int refreshInterval, QObject* parent)
    : Logger(parent)
    , m_first(new FileLogger(settingsFile, firstFileName, refreshInterval, this))
    , m_second(new FileLogger(settingsFile, secondFileName, refreshInterval, this))
{
}

DualFileLogger::~DualFileLogger()
{
    // Stops routing the message log here first, so no thread logs into the two children while they
    // are deleted.
    detachFromHandler();
    delete m_first;
    delete m_second;
}

void DualFileLogger::log(QtMsgType type, const QString& message, const QString& file, const QString& function, int line)
{
    // Held across both, so the two files list the messages in one order.
    LogLock lock;
    m_first->log(type, message, file, function, line);
    m_second->log(type, message, file, function, line);
}

void DualFileLogger::clear(bool buffer, bool variables)
{
    LogLock lock;
    m_first->clear(buffer, variables);
    m_second->clear(buffer, variables);
}
