/*
 * Appends formatted records to one log file, configured from the "logging" group of an INI
 * settings file. init() starts two timers: one re-reads the settings and retries opening the file,
 * the other flushes every second and rotates the file into numbered backups once it reaches the
 * size limit. File work in write(), flush() and refreshSettings() runs under the process-wide
 * LogLock, so these never interleave. A vanished file is reopened on the next write or flush, and
 * while no file is open, records fall back to Logger::write() on standard error. On destruction
 * the effective settings are written back if the settings file is writable.
 */
#include "filelogger.h"

#include "logmessage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>

#include <unistd.h>

FileLogger::FileLogger(const QString& settingsFile, const QString& fileName, int refreshInterval, QObject* parent)
    : Logger(parent)
{
    init(settingsFile, fileName, refreshInterval);
}

FileLogger::FileLogger(const QString& settingsFile, int refreshInterval, QObject* parent)
    : Logger(parent)
{
    // An empty name makes refreshSettings() take the name from the settings.
    init(settingsFile, QString(), refreshInterval);
}

void FileLogger::init(const QString& settingsFile, const QString& fileName, int refreshInterval)
{
    m_fileName = fileName;
    m_settings = new QSettings(settingsFile, QSettings::IniFormat, this);
    // The node reads and writes the same file as UTF-8; another codec here
    // would mangle non-ASCII paths on the write-back.
    m_settings->setIniCodec("UTF-8");
    connect(&m_refreshTimer, &QTimer::timeout, this, &FileLogger::refreshSettings);
    connect(&m_flushTimer, &QTimer::timeout, this, &FileLogger::flush);
    // With an interval of 0 or less, the settings are read only once, by the call below.
    if (refreshInterval > 0)
        m_refreshTimer.start(refreshInterval);
    m_flushTimer.start(FlushInterval);
    // The first read also opens the file when a name is already known.
    refreshSettings();
    LogLock lock;
    if (m_fileName.isEmpty())
        open(); // says that there is no name, once
}

FileLogger::~FileLogger()
{
    detachFromHandler();
    m_refreshTimer.stop();
    m_flushTimer.stop();
    LogLock lock;
    // Written back before closing, while the members still hold the effective values.
    writeBack();
    close();
}

QString FileLogger::fileName() const
{
    LogLock lock;
    return m_fileName;
}

QString FileLogger::currentFileName() const
{
    LogLock lock;
    return m_currentFileName;
}

bool FileLogger::isOpen() const
{
    LogLock lock;
    return m_file != nullptr;
}

qint64 FileLogger::maxSize() const
{
    LogLock lock;
    return m_maxSize;
}

int FileLogger::maxBackups() const
{
    LogLock lock;
    return m_maxBackups;
}

QString FileLogger::settingsFileName() const
{
    // The pointer is set once in init(), and a QSettings keeps the file name it was built with.
    return m_settings->fileName();
}

void FileLogger::refreshSettings()
{
    LogLock lock;
    // Reloads the file so that edits made outside this process are seen.
    m_settings->sync();
    m_settings->beginGroup(QLatin1String(LogSettings::Group));
    // The name is taken from the settings only while none is held, so later edits to "fileName"
    // never move an open log.
    if (m_fileName.isEmpty()) {
        const QString name = m_settings->value(QLatin1String(LogSettings::FileNameKey)).toString();
        if (!name.isEmpty())
            m_fileName = QFileInfo(m_settings->fileName()).absoluteDir().absoluteFilePath(name);
    }
    // A value that is not a number gives 0, which turns rotation off in flush().
    m_maxSize = m_settings->value(QLatin1String(LogSettings::MaxSizeKey), LogSettings::DefaultMaxSize).toLongLong();
    m_maxBackups = m_settings->value(QLatin1String(LogSettings::MaxBackupsKey), LogSettings::DefaultMaxBackups).toInt();
    // These overwrite the base Logger's fields, so log() and write() use the new values from the
    // next message on.
    m_msgFormat = m_settings->value(QLatin1String(LogSettings::MsgFormatKey), LogSettings::DefaultMsgFormat).toString();
    m_timestampFormat = m_settings
                            ->value(QLatin1String(LogSettings::TimestampFormatKey), LogSettings::DefaultTimestampFormat)
                            .toString();
    m_minLevel = m_settings->value(QLatin1String(LogSettings::MinLevelKey), LogSettings::DefaultMinLevel).toInt();
    m_bufferSize = m_settings->value(QLatin1String(LogSettings::BufferSizeKey), LogSettings::DefaultBufferSize).toInt();
    m_settings->endGroup();

    // A file that could not be opened leaves no current name, so the next
    // refresh tries again.
    if (!m_fileName.isEmpty() && m_fileName != m_currentFileName) {
        std::fprintf(stderr, "Logging to %s\n", m_fileName.toLocal8Bit().constData());
        std::fflush(stderr);
        close();
        open();
    }
}

void FileLogger::open()
{
    if (m_fileName.isEmpty()) {
        // Callers hold the logging lock here, so this warning is written to standard error.
        qWarning("Name of logFile is empty");
        return;
    }
    // The log folder may have been removed under a running service.
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    auto* file = new QFile(m_fileName);
    // Append keeps the lines already in the file.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning("Cannot open log file %s: %s", qPrintable(m_fileName), qPrintable(file->errorString()));
        // Leaves m_file null and the current name empty. write() then falls back to standard
        // error, and the next refresh tries again.
        delete file;
        return;
    }
    m_file = file;
    m_currentFileName = m_fileName;
    m_currentPath = QFile::encodeName(m_fileName);
}

void FileLogger::close()
{
    if (!m_file)
        return;
    m_file->close();
    delete m_file;
    m_file = nullptr;
    // An empty current name makes refreshSettings() treat the file as not open.
    m_currentFileName.clear();
    m_currentPath.clear();
}

bool FileLogger::fileVanished() const
{
    // Writes to a file whose name was removed would succeed and be lost.
    return m_file && ::access(m_currentPath.constData(), F_OK) != 0;
}

void FileLogger::write(const LogMessage* logMessage)
{
    LogLock lock;
    if (fileVanished()) {
        close();
        open();
    }
    if (m_file) {
        m_file->write(logMessage->toString(m_msgFormat, m_timestampFormat).toLocal8Bit());
        if (logMessage->type() != QtDebugMsg && logMessage->type() != QtWarningMsg)
            m_file->flush();
        if (m_file->error() != QFileDevice::NoError) {
            const QString name = m_currentFileName;
            const QString error = m_file->errorString();
            close();
            qWarning("Cannot write to log file %s: %s", qPrintable(name), qPrintable(error));
        }
    }
    // Also catches the record whose write just failed, so it still reaches standard error.
    if (!m_file)
        Logger::write(logMessage);
}

void FileLogger::flush()
{
    LogLock lock;
    if (!m_file)
        return;
    if (fileVanished()) {
        close();
        open();
        // The file was just created under the same path and is empty, so the size check has
        // nothing to do.
        return;
    }
    if (!m_file->flush()) {
        const QString name = m_currentFileName;
        const QString error = m_file->errorString();
        close();
        qWarning("Cannot write to log file %s: %s", qPrintable(name), qPrintable(error));
        return;
    }
    // The check follows the flush so that buffered bytes count: with maxSize 1000000, a file at
    // 1000200 bytes is rotated.
    if (m_maxSize > 0 && m_file->size() >= m_maxSize) {
        // Closing first lets open() start a new, empty file under the original name.
        close();
        rotate();
        open();
    }
}

void FileLogger::rotate()
{
    const auto backup = [this](int number) { return QStringLiteral("%1.%2").arg(m_fileName).arg(number); };
    int count = 0;
    // Counts only unbroken backups from ".1" upward; files after a gap are left alone.
    while (QFile::exists(backup(count + 1)))
        ++count;
    if (m_maxBackups > 0) {
        // With maxBackups 3 and ".1" to ".3" present, ".3" is removed and count becomes 2. The
        // shift then ends with exactly three backups.
        while (count >= m_maxBackups) {
            QFile::remove(backup(count));
            --count;
        }
    }
    // Goes from the highest number down, because QFile::rename does not overwrite an existing
    // file.
    for (int i = count; i >= 1; --i)
        QFile::rename(backup(i), backup(i + 1));
    QFile::rename(m_fileName, backup(1));
}

bool FileLogger::settingsWritable() const
{
    const QFileInfo info(m_settings->fileName());
    if (!info.exists())
        return QFileInfo(info.absolutePath()).isWritable();
    // A file without any write permission stays as it is even for root,
    // who may write it anyway.
    const QFile::Permissions writeBits = QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther;
    return info.isWritable() && (info.permissions() & writeBits);
}

void FileLogger::writeBack()
{
    if (!settingsWritable())
        return;
    m_settings->beginGroup(QLatin1String(LogSettings::Group));
    // Stores the resolved name, so a relative name from the settings comes back absolute.
    m_settings->setValue(QLatin1String(LogSettings::FileNameKey), m_fileName);
    m_settings->setValue(QLatin1String(LogSettings::MaxSizeKey), m_maxSize);
    m_settings->setValue(QLatin1String(LogSettings::MaxBackupsKey), m_maxBackups);
    m_settings->setValue(QLatin1String(LogSettings::MsgFormatKey), m_msgFormat);
    m_settings->setValue(QLatin1String(LogSettings::TimestampFormatKey), m_timestampFormat);
    m_settings->setValue(QLatin1String(LogSettings::MinLevelKey), m_minLevel);
    m_settings->setValue(QLatin1String(LogSettings::BufferSizeKey), m_bufferSize);
    m_settings->endGroup();
    m_settings->sync();
}
