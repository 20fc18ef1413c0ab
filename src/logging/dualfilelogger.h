#pragma once

#include "logger.h"

class FileLogger;

/**
 * Logs every message into two files: owns two FileLoggers over the same
 * settings file, each with a file name of its own, and hands each message
 * and each clear() to both.
 */
class DualFileLogger : public Logger
{
    Q_OBJECT

public:
    DualFileLogger(const QString& settingsFile, const QString& firstFileName, const QString& secondFileName,
                   int refreshInterval, QObject* parent = nullptr);
    ~DualFileLogger() override;

    FileLogger* first() const { return m_first; }
    FileLogger* second() const { return m_second; }

public slots:
    void log(QtMsgType type, const QString& message, const QString& file = QString(),
             const QString& function = QString(), int line = 0) override;
    void clear(bool buffer = true, bool variables = true) override;

private:
    FileLogger* m_first;
    FileLogger* m_second;
};
