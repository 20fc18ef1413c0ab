/*
 * Tests FileLogger: reading the [logging] group of an INI file, choosing and opening the log file,
 * holding lower-level lines until a flush, rotating into numbered backups, falling back to
 * standard error, writing effective settings back on destruction, logging from threads, and fatal
 * messages in a child process. Most tests pass 0 as the last constructor argument and call flush
 * or refreshSettings themselves, while the timer test passes 20 and relies on the logger doing
 * both unaided. LogTree gives each test a fresh settings file and log folder, and StderrCapture
 * collects what reaches standard error.
 */
#include "filelogger.h"

#include "filetree.h"
#include "messagecollector.h"
#include "stderrcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

using Backups = QHash<int, QByteArray>;

namespace {

// A configuration folder with "tarnwick.conf" and a log folder beside it.
class LogTree
{
public:
    // Every settings file starts with a [logging] group, so callers pass only key lines, and
    // writeConfig rewrites the file when a test changes the settings.
    explicit LogTree(const QByteArray& logging = QByteArray()) { writeConfig(logging); }

    void writeConfig(const QByteArray& logging)
    {
        m_tree.addFile(QStringLiteral("etc/tarnwick.conf"), "[logging]\n" + logging);
    }

    QString config() const { return m_tree.path(QStringLiteral("etc/tarnwick.conf")); }
    QString logDir() const { return m_tree.path(QStringLiteral("log")); }
    QString log() const { return m_tree.path(QStringLiteral("log/node.log")); }
    QString backup(int number) const { return log() + QLatin1Char('.') + QString::number(number); }
    QString path(const QString& relative) const { return m_tree.path(relative); }

    // Returns an empty array when the file is missing, so a missing log and an empty one compare
    // the same.
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Creates the parent folders first and returns false on a short write, so tests can seed logs
    // and backups anywhere in the tree.
    static bool write(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }

private:
    TestSupport::FileTree m_tree;
};

// With no timestamp in the format, lines compare exactly; the expected texts show the type padded
// to eight characters, as in "INFO     beside".
const QByteArray everything = "minLevel=0\nbufferSize=0\nmsgFormat={type} {msg}\n";

} // namespace

class TestFileLogger : public QObject
{
    Q_OBJECT

private slots:
    void construction_opensTheFileAndSaysWhereItLogs();
    void settings_areReadFromTheLoggingGroup();
    void settings_missingKeysTakeTheDefaults();
    void defaultLevel_writesNothingUntilTheConfigurationLowersIt();
    void relativeFileName_resolvesBesideTheSettingsFile();
    void explicitFileName_winsOverTheSettings();
    void emptyFileName_warnsAndWritesToStandardError();
    void fileNameAppearingLater_isOpenedWithLoggingTo();
    void nonAsciiFileName_isReadAsUtf8();
    void debugAndWarning_waitForTheFlush_othersAreFlushedAtOnce();
    void timers_flushAndRefreshOnTheirOwn();

    void rotation_data();
    void rotation();
    void maxSizeZero_neverRotates();

    void logDirectoryVanishing_isCreatedAgainOnTheNextWrite();
    void logFileThatCannotBeOpened_linesGoToStandardErrorUntilARefresh();

    void writeBack_storesTheEffectiveValues();
    void writeBack_leavesAReadOnlyConfigurationUntouchedQuietly();

    void stress_fourThreadsWithRotation_everyLineExactlyOnce();

    void fatalMessage_endsTheProcessAfterReachingTheLog_data();
    void fatalMessage_endsTheProcessAfterReachingTheLog();
};

// The log folder does not exist yet; construction must create it, create the file and announce the
// path exactly once on standard error.
void TestFileLogger::construction_opensTheFileAndSaysWhereItLogs()
{
    LogTree tree(everything);
    QVERIFY(!QFileInfo::exists(tree.logDir()));
    TestSupport::StderrCapture capture;
    FileLogger logger(tree.config(), tree.log(), 0);
    capture.stop();
    QVERIFY(logger.isOpen());
    QCOMPARE(logger.currentFileName(), tree.log());
    QVERIFY(QFileInfo::exists(tree.log()));
    QCOMPARE(capture.text(), QStringLiteral("Logging to %1\n").arg(tree.log()).toLocal8Bit());
    logger.log(QtCriticalMsg, QStringLiteral("first line"));
    // A critical line is in the file right away with no flush call.
    QCOMPARE(LogTree::read(tree.log()), QByteArray("CRITICAL first line\n"));
}

// The [other] group's minLevel=2 must not leak in; only keys under [logging] count.
void TestFileLogger::settings_areReadFromTheLoggingGroup()
{
    LogTree tree("maxSize=500\nmaxBackups=3\nmsgFormat={type}|{msg}\ntimestampFormat=ss\nminLevel=1\n"
                 "bufferSize=4\n[other]\nminLevel=2\n");
    FileLogger logger(tree.config(), tree.log(), 0);
    QCOMPARE(logger.maxSize(), qint64(500));
    QCOMPARE(logger.maxBackups(), 3);
    QCOMPARE(logger.msgFormat(), QStringLiteral("{type}|{msg}"));
    QCOMPARE(logger.timestampFormat(), QStringLiteral("ss"));
    QCOMPARE(logger.minLevel(), 1);
    QCOMPARE(logger.bufferSize(), 4);
}

// The settings file does not exist, so every value comes from the defaults, and the explicit log
// name still opens.
void TestFileLogger::settings_missingKeysTakeTheDefaults()
{
    LogTree tree;
    FileLogger logger(tree.path(QStringLiteral("etc/missing.conf")), tree.log(), 0);
    QCOMPARE(logger.maxSize(), qint64(1000000));
    QCOMPARE(logger.maxBackups(), 2);
    QCOMPARE(logger.msgFormat(), QStringLiteral("{timestamp} {type} {msg}"));
    QCOMPARE(logger.timestampFormat(), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QCOMPARE(logger.minLevel(), 5);
    QCOMPARE(logger.bufferSize(), 100);
    QVERIFY(logger.isOpen());
}

// With the default minLevel of 5, even a critical line is not written, but all three lines stay in
// the backlog.
void TestFileLogger::defaultLevel_writesNothingUntilTheConfigurationLowersIt()
{
    LogTree tree("msgFormat={msg}\n");
    FileLogger logger(tree.config(), tree.log(), 0);
    logger.log(QtDebugMsg, QStringLiteral("early debug"));
    logger.log(QtCriticalMsg, QStringLiteral("early critical"));
    logger.log(QtInfoMsg, QStringLiteral("early info"));
    logger.flush();
    QCOMPARE(LogTree::read(tree.log()), QByteArray());

    tree.writeConfig("msgFormat={msg}\nminLevel=2\n");
    logger.refreshSettings();
    QCOMPARE(logger.minLevel(), 2);
    logger.log(QtCriticalMsg, QStringLiteral("now"));
    // What waited in the backlog comes first, as context.
    QCOMPARE(LogTree::read(tree.log()), QByteArray("early debug\nearly critical\nearly info\nnow\n"));
}

// Without an explicit name, fileName comes from the settings, and a relative name resolves in the
// settings file's own folder, here etc/node.log.
void TestFileLogger::relativeFileName_resolvesBesideTheSettingsFile()
{
    LogTree tree(everything + "fileName=node.log\n");
    FileLogger logger(tree.config(), 0);
    const QString expected = tree.path(QStringLiteral("etc/node.log"));
    QCOMPARE(logger.fileName(), expected);
    QVERIFY(logger.isOpen());
    logger.log(QtInfoMsg, QStringLiteral("beside"));
    QCOMPARE(LogTree::read(expected), QByteArray("INFO     beside\n"));
}

void TestFileLogger::explicitFileName_winsOverTheSettings()
{
    LogTree tree(everything + "fileName=other.log\n");
    FileLogger logger(tree.config(), tree.log(), 0);
    QCOMPARE(logger.fileName(), tree.log());
    QVERIFY(!QFileInfo::exists(tree.path(QStringLiteral("etc/other.log"))));
}

void TestFileLogger::emptyFileName_warnsAndWritesToStandardError()
{
    LogTree tree(everything);
    // The warning goes through Qt's message system; QTest fails the test if it is not emitted.
    QTest::ignoreMessage(QtWarningMsg, "Name of logFile is empty");
    FileLogger logger(tree.config(), 0);
    QVERIFY(!logger.isOpen());
    TestSupport::StderrCapture capture;
    logger.log(QtWarningMsg, QStringLiteral("nowhere else"));
    capture.stop();
    // With no file open, the line still goes out in the configured format, just to standard error.
    QCOMPARE(capture.text(), QByteArray("WARNING  nowhere else\n"));
}

void TestFileLogger::fileNameAppearingLater_isOpenedWithLoggingTo()
{
    LogTree tree(everything);
    QTest::ignoreMessage(QtWarningMsg, "Name of logFile is empty");
    FileLogger logger(tree.config(), 0);
    tree.writeConfig(everything + "fileName=later.log\n");
    const QString later = tree.path(QStringLiteral("etc/later.log"));
    TestSupport::StderrCapture capture;
    // Announcing "Logging to" on the first refresh and nothing on the second shows the message is
    // printed only when the file changes.
    logger.refreshSettings();
    const QByteArray afterChange = capture.text();
    logger.refreshSettings();
    capture.stop();
    QCOMPARE(afterChange, QStringLiteral("Logging to %1\n").arg(later).toLocal8Bit());
    // Nothing more while the file stays the same.
    QCOMPARE(capture.text(), afterChange);
    QCOMPARE(logger.currentFileName(), later);
    logger.log(QtCriticalMsg, QStringLiteral("arrived"));
    QCOMPARE(LogTree::read(later), QByteArray("CRITICAL arrived\n"));
}

void TestFileLogger::nonAsciiFileName_isReadAsUtf8()
{
    // The non-ASCII name is written to the INI file as UTF-8 and must come back as the same name.
    LogTree tree(everything + QStringLiteral("fileName=prüfung.log\n").toUtf8());
    FileLogger logger(tree.config(), 0);
    QCOMPARE(logger.fileName(), tree.path(QStringLiteral("etc/prüfung.log")));
    QVERIFY(QFileInfo::exists(logger.fileName()));
}

void TestFileLogger::debugAndWarning_waitForTheFlush_othersAreFlushedAtOnce()
{
    LogTree tree(everything);
    FileLogger logger(tree.config(), tree.log(), 0);
    logger.log(QtDebugMsg, QStringLiteral("d"));
    logger.log(QtWarningMsg, QStringLiteral("w"));
    // Even with bufferSize=0, debug and warning lines are held until flush.
    QCOMPARE(LogTree::read(tree.log()), QByteArray());
    logger.flush();
    QCOMPARE(LogTree::read(tree.log()), QByteArray("DEBUG    d\nWARNING  w\n"));
    logger.log(QtInfoMsg, QStringLiteral("i"));
    // The info line is written at once, after the two lines already flushed.
    QCOMPARE(LogTree::read(tree.log()), QByteArray("DEBUG    d\nWARNING  w\nINFO     i\n"));
}

void TestFileLogger::timers_flushAndRefreshOnTheirOwn()
{
    LogTree tree(everything);
    FileLogger logger(tree.config(), tree.log(), 20);
    logger.log(QtWarningMsg, QStringLiteral("flushed by the timer"));
    // QTRY_COMPARE polls until the 20 interval's timer has flushed the warning and, after the
    // rewrite, picked up minLevel=4 without any explicit call.
    QTRY_COMPARE(LogTree::read(tree.log()), QByteArray("WARNING  flushed by the timer\n"));
    tree.writeConfig("minLevel=4\n");
    QTRY_COMPARE(logger.minLevel(), 4);
}

// Each row lists the backup numbers present beforehand, maxBackups, and the expected content of
// every numbered backup after one rotation; in the gap row, backups 1 and 3 with no limit shift
// only 1 to 2, leaving 3 in place because the missing 2 stops the shift.
void TestFileLogger::rotation_data()
{
    QTest::addColumn<QList<int>>("existing");
    QTest::addColumn<int>("maxBackups");
    QTest::addColumn<Backups>("expected");

    QTest::newRow("no backups yet") << QList<int>{} << 2 << Backups{{1, "current"}};
    QTest::newRow("backups 1 and 2, keep 2: 2 deleted, 1 to 2, log to 1")
        << QList<int>{1, 2} << 2 << Backups{{1, "current"}, {2, "backup 1"}};
    QTest::newRow("keep 0 never deletes")
        << QList<int>{1, 2} << 0 << Backups{{1, "current"}, {2, "backup 1"}, {3, "backup 2"}};
    QTest::newRow("keep -1 never deletes") << QList<int>{1} << -1 << Backups{{1, "current"}, {2, "backup 1"}};
    QTest::newRow("keep 1 of three") << QList<int>{1, 2, 3} << 1 << Backups{{1, "current"}};
    QTest::newRow("a gap ends the count")
        << QList<int>{1, 3} << 0 << Backups{{1, "current"}, {2, "backup 1"}, {3, "backup 3"}};
}

void TestFileLogger::rotation()
{
    QFETCH(QList<int>, existing);
    QFETCH(int, maxBackups);
    QFETCH(Backups, expected);
    // The seeded log holds the 7 bytes of "current", over maxSize=5, so opening and flushing the
    // logger must rotate once.
    LogTree tree(everything + "maxSize=5\nmaxBackups=" + QByteArray::number(maxBackups) + "\n");
    QVERIFY(LogTree::write(tree.log(), "current"));
    for (int number : existing)
        QVERIFY(LogTree::write(tree.backup(number), "backup " + QByteArray::number(number)));

    FileLogger logger(tree.config(), tree.log(), 0);
    logger.flush();

    Backups actual;
    // Numbers up to 10 are scanned so that any unexpected extra backup also makes the compare
    // fail.
    for (int number = 1; number <= 10; ++number) {
        if (QFileInfo::exists(tree.backup(number)))
            actual.insert(number, LogTree::read(tree.backup(number)));
    }
    QCOMPARE(actual, expected);
    // Logging goes on in a fresh file.
    QVERIFY(logger.isOpen());
    logger.log(QtCriticalMsg, QStringLiteral("fresh"));
    QCOMPARE(LogTree::read(tree.log()), QByteArray("CRITICAL fresh\n"));
}

void TestFileLogger::maxSizeZero_neverRotates()
{
    LogTree tree(everything + "maxSize=0\n");
    // With maxSize=0 the log is appended to whatever its size, and no backup 1 appears.
    QVERIFY(LogTree::write(tree.log(), "current\n"));
    FileLogger logger(tree.config(), tree.log(), 0);
    logger.log(QtCriticalMsg, QStringLiteral("more"));
    logger.flush();
    QVERIFY(!QFileInfo::exists(tree.backup(1)));
    QCOMPARE(LogTree::read(tree.log()), QByteArray("current\nCRITICAL more\n"));
}

void TestFileLogger::logDirectoryVanishing_isCreatedAgainOnTheNextWrite()
{
    LogTree tree(everything);
    FileLogger logger(tree.config(), tree.log(), 0);
    logger.log(QtCriticalMsg, QStringLiteral("one"));
    // The whole folder is removed while the file is open; the next immediately written critical
    // line must recreate folder and file.
    QVERIFY(QDir(tree.logDir()).removeRecursively());

    logger.log(QtCriticalMsg, QStringLiteral("two"));
    QCOMPARE(LogTree::read(tree.log()), QByteArray("CRITICAL two\n"));

    // A line still waiting for the flush when the folder goes is written
    // to the open file; the flush then notices and starts a new one.
    logger.log(QtWarningMsg, QStringLiteral("three"));
    QVERIFY(QDir(tree.logDir()).removeRecursively());
    logger.flush();
    QVERIFY(logger.isOpen());
    QVERIFY(QFileInfo::exists(tree.log()));
    logger.log(QtWarningMsg, QStringLiteral("four"));
    logger.flush();
    // Only "four" is in the new file, because "three" went to the file that was removed with its
    // folder.
    QCOMPARE(LogTree::read(tree.log()), QByteArray("WARNING  four\n"));
}

void TestFileLogger::logFileThatCannotBeOpened_linesGoToStandardErrorUntilARefresh()
{
    LogTree tree(everything);
    FileLogger logger(tree.config(), tree.log(), 0);
    logger.installMsgHandler();
    QVERIFY(QDir(tree.logDir()).removeRecursively());
    // A file where the folder should be: the folder can't be created, even by root.
    QVERIFY(LogTree::write(tree.logDir(), "in the way"));

    TestSupport::StderrCapture capture;
    qCritical("while blocked");
    qWarning("still blocked");
    capture.stop();
    // Both lines were sent through the installed handler while the folder could not be created.
    QVERIFY(!logger.isOpen());
    const QString text = QString::fromLocal8Bit(capture.text());
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Three lines mean the open failure is reported once, followed by each message in normal
    // format, not one failure report per message.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("Cannot open log file %1: ").arg(tree.log())), qPrintable(text));
    QCOMPARE(lines.at(1), QStringLiteral("CRITICAL while blocked"));
    QCOMPARE(lines.at(2), QStringLiteral("WARNING  still blocked"));

    QVERIFY(QFile::remove(tree.logDir()));
    TestSupport::StderrCapture refreshCapture;
    // Once the blocking file is gone, a settings refresh alone must reopen the log and announce it
    // again.
    logger.refreshSettings();
    refreshCapture.stop();
    QCOMPARE(refreshCapture.text(), QStringLiteral("Logging to %1\n").arg(tree.log()).toLocal8Bit());
    QVERIFY(logger.isOpen());
    qCritical("back in the file");
    QCOMPARE(LogTree::read(tree.log()), QByteArray("CRITICAL back in the file\n"));
}

void TestFileLogger::writeBack_storesTheEffectiveValues()
{
    LogTree tree("maxSize=777\nminLevel=1\n[Network]\nhost=cloud.lan\n");
    {
        // The block ends the logger, and its destruction writes the values in effect back to the
        // settings file.
        FileLogger logger(tree.config(), tree.log(), 0);
        logger.setBufferSize(7);
    }
    QSettings config(tree.config(), QSettings::IniFormat);
    // The written values are the explicit log name, 777 and minLevel 1 from the file, defaults for
    // the missing keys, 7 from the setter, and the untouched Network group.
    QCOMPARE(config.value(QStringLiteral("logging/fileName")).toString(), tree.log());
    QCOMPARE(config.value(QStringLiteral("logging/maxSize")).toLongLong(), qint64(777));
    QCOMPARE(config.value(QStringLiteral("logging/maxBackups")).toInt(), 2);
    QCOMPARE(config.value(QStringLiteral("logging/msgFormat")).toString(), QStringLiteral("{timestamp} {type} {msg}"));
    QCOMPARE(config.value(QStringLiteral("logging/timestampFormat")).toString(),
             QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QCOMPARE(config.value(QStringLiteral("logging/minLevel")).toInt(), 1);
    QCOMPARE(config.value(QStringLiteral("logging/bufferSize")).toInt(), 7);
    QCOMPARE(config.value(QStringLiteral("Network/host")).toString(), QStringLiteral("cloud.lan"));
}

void TestFileLogger::writeBack_leavesAReadOnlyConfigurationUntouchedQuietly()
{
    LogTree tree("maxSize=777\n");
    const QByteArray before = LogTree::read(tree.config());
    QVERIFY(QFile::setPermissions(tree.config(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QDateTime modified = QFileInfo(tree.config()).lastModified();
    // Held in a unique_ptr so that destruction happens inside the capture scope below and nothing
    // else is observed there.
    auto logger = std::make_unique<FileLogger>(tree.config(), tree.log(), 0);
    logger->setMinLevel(0);
    {
        TestSupport::MessageCollector collector;
        TestSupport::StderrCapture capture;
        logger.reset();
        capture.stop();
        // Failing to write the read-only file must stay silent: no Qt message and no standard
        // error text.
        QCOMPARE(collector.texts(), QStringList());
        QCOMPARE(capture.text(), QByteArray());
    }
    QCOMPARE(LogTree::read(tree.config()), before);
    QCOMPARE(QFileInfo(tree.config()).lastModified(), modified);
    // Besides unchanged content and modification time, no lock file may be left beside the
    // settings file.
    QVERIFY(!QFileInfo::exists(tree.config() + QStringLiteral(".lock")));
}

void TestFileLogger::stress_fourThreadsWithRotation_everyLineExactlyOnce()
{
    const int threadCount = 4;
    const int perThread = 10000;
    // With maxSize 65536 and maxBackups 0, rotation happens repeatedly and no backup is deleted;
    // about 40000 lines of about 9 bytes each make roughly 355 KB, several files' worth.
    LogTree tree("minLevel=0\nbufferSize=3\nmsgFormat={msg}\nmaxSize=65536\nmaxBackups=0\n");
    FileLogger logger(tree.config(), tree.log(), 0);
    logger.installMsgHandler();

    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < perThread; ++i) {
                // Mixed levels, so backlogs fill and empty while files rotate.
                if (i % 3 == 0)
                    qWarning("t%d n%d", t, i);
                else
                    qDebug("t%d n%d", t, i);
            }
        }));
    }
    for (auto& thread : threads)
        thread->start();
    // Rotation under load: the flush tick runs again and again meanwhile.
    bool running = true;
    // The main thread keeps flushing while the workers log; each wait(1) polls a worker for 1 ms,
    // and the loop ends once every worker has finished.
    for (int round = 0; running && round < 1000000; ++round) {
        logger.flush();
        running = false;
        for (auto& thread : threads)
            running = running || !thread->wait(1);
    }
    for (auto& thread : threads)
        QVERIFY(thread->wait(60000));
    logger.flush();

    // Oldest first: the highest backup number down to 1, then the log.
    QStringList files;
    // Backups are counted from 1 up to the first missing number, and each is prepended because a
    // higher number is older.
    for (int number = 1; QFileInfo::exists(tree.backup(number)); ++number)
        files.prepend(tree.backup(number));
    files.append(tree.log());
    QVERIFY2(files.size() >= 3, "the log should have been rotated several times");

    const QRegularExpression shape(QStringLiteral("^t(\\d) n(\\d+)$"));
    QVector<int> next(threadCount, 0);
    int total = 0;
    for (const QString& file : qAsConst(files)) {
        const QList<QByteArray> lines = LogTree::read(file).split('\n');
        // A split that ends in an empty element means the file ends with a newline, so no line was
        // cut across a rotation.
        QVERIFY2(lines.last().isEmpty(), qPrintable(file + QStringLiteral(" ends mid-line")));
        for (int i = 0; i + 1 < lines.size(); ++i) {
            const QRegularExpressionMatch match = shape.match(QString::fromLatin1(lines.at(i)));
            QVERIFY2(match.hasMatch(), lines.at(i).constData());
            const int t = match.captured(1).toInt();
            const int n = match.captured(2).toInt();
            QVERIFY(t < threadCount);
            // Each thread's lines once each and in order, across the files.
            QCOMPARE(n, next[t]);
            ++next[t];
            ++total;
        }
    }
    // The total of 4 × 10000 shows no line was lost, given that each line was seen once and in
    // order.
    QCOMPARE(total, threadCount * perThread);
}

void TestFileLogger::fatalMessage_endsTheProcessAfterReachingTheLog_data()
{
    QTest::addColumn<QByteArray>("logging");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("fatalLine");

    // The default-level row expects the early debug line at the top even though its level is below
    // the default, because the backlog is written as context before the fatal line.
    QTest::newRow("level 0") << QByteArray("minLevel=0\nbufferSize=0\nmsgFormat={type} {msg}\n") << "main"
                             << QByteArray("FATAL    fatal reason 42\n");
    QTest::newRow("default level, backlog as context")
        << QByteArray("msgFormat={type} {msg}\n") << "main" << QByteArray("FATAL    fatal reason 42\n");
    QTest::newRow("from a thread while others log")
        << QByteArray("minLevel=0\nmsgFormat={type} {msg}\n") << "thread" << QByteArray("FATAL    fatal from worker\n");
}

// The child program returns 2 on bad arguments and 3 if qFatal ever returns, both normal exits, so
// only an abort gives the required CrashExit.
void TestFileLogger::fatalMessage_endsTheProcessAfterReachingTheLog()
{
    QFETCH(QByteArray, logging);
    QFETCH(QString, mode);
    QFETCH(QByteArray, fatalLine);
    LogTree tree(logging);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // TWK_FATAL_CHILD is the child executable's path given at build time; its standard error is
    // forwarded to this test's output.
    child.start(QStringLiteral(TWK_FATAL_CHILD), {tree.config(), tree.log(), mode});
    QVERIFY(child.waitForStarted(10000));
    QVERIFY2(child.waitForFinished(60000), "the process neither ended nor logged");
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    const QByteArray log = LogTree::read(tree.log());
    // The log must start with the child's debug context and end with the complete fatal line,
    // including the row where other threads are still logging.
    QVERIFY2(log.startsWith("DEBUG    context before fatal\n"), log.left(200).constData());
    QVERIFY2(log.endsWith(fatalLine), log.right(200).constData());
}

QTEST_GUILESS_MAIN(TestFileLogger)
#include "tst_filelogger.moc"
