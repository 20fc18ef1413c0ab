#pragma once

#include "logger.h"
#include "logsettings.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

class QFile;
class QSettings;

/**
 * A logger that appends to a log file, configured by the group "logging" of
 * an INI settings file (see LogSettings).
 *
 * Debug and warning lines are flushed once a second, others at once. On
 * that one-second tick a file of at least maxSize() bytes is rotated into
 * numbered backups ("name.1" the newest), keeping at most maxBackups() of
 * them (none deleted when it is 0 or less). A log file or folder that
 * vanished is created again on the next write. While no file can be
 * written, lines go to standard error.
 *
 * The settings are re-read every refreshInterval milliseconds. When the
 * logger is destroyed it writes its effective values back into the
 * settings file, unless that file is read-only.
 */
class FileLogger : public Logger
{
    Q_OBJECT

public:
    /** Interval of the flush and size check, in milliseconds. */
    static constexpr int FlushInterval = 1000;

    /**
     * Logs to @p fileName; the settings' "fileName" is used only when
     * @p fileName is empty. Settings are refreshed every @p refreshInterval
     * ms (never when it is 0 or less).
     */
    FileLogger(const QString& settingsFile, const QString& fileName, int refreshInterval, QObject* parent = nullptr);
    /** Logs to the file named by the settings. */
    FileLogger(const QString& settingsFile, int refreshInterval, QObject* parent = nullptr);
    ~FileLogger() override;

    /** The log file; a relative name from the settings is resolved beside the settings file. */
    QString fileName() const;
    /** The name of the file currently open; empty while none is. */
    QString currentFileName() const;
    bool isOpen() const;
    qint64 maxSize() const;
    int maxBackups() const;
    QString settingsFileName() const;

public slots:
    /** Re-reads the settings and opens the log file if it changed. */
    void refreshSettings();
    /** Flushes the file and rotates it when it has grown to maxSize(); runs every second. */
    void flush();

protected:
    void write(const LogMessage* logMessage) override;

private:
    void init(const QString& settingsFile, const QString& fileName, int refreshInterval);
    void open();
    void close();
    void rotate();
    bool fileVanished() const;
    bool settingsWritable() const;
    void writeBack();

    QString m_fileName;
    QString m_currentFileName;
    QByteArray m_currentPath;
    qint64 m_maxSize = LogSettings::DefaultMaxSize;
    int m_maxBackups = LogSettings::DefaultMaxBackups;
    QSettings* m_settings = nullptr;
    QFile* m_file = nullptr;
    QTimer m_refreshTimer;
    QTimer m_flushTimer;
};
