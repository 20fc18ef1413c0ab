/*
 * Checks the logger's buffering and routing rules through RecordingLogger, a subclass that keeps
 * each formatted line in memory instead of writing it out. Messages below the minimum level wait
 * in a per-thread backlog of at most bufferSize entries. They are written oldest first, just
 * before the next message at or above the level, and fatal messages are written whatever the
 * level. Per-thread variables set with Logger::set fill {name} placeholders and are captured when
 * a message is logged. Later tests install the logger as the Qt message handler and drive it from
 * several threads, checking that messages raised inside write() go to standard error and that
 * destroying the logger hands messages back to the previous handler.
 */
#include "logger.h"
#include "logmessage.h"

#include "messagecollector.h"
#include "stderrcapture.h"

#include <QAtomicInt>
#include <QTest>
#include <QThread>

#include <functional>
#include <mutex>
#include <memory>

Q_DECLARE_METATYPE(QtMsgType)

namespace {

// Keeps what it is asked to write, formatted with its own format, and can
// raise a message of its own while writing (as a logger complaining about
// its file does).
class RecordingLogger : public Logger
{
public:
    // The base class gets the same format as m_format, but write() formats with m_format, so
    // setFormat() changes only the lines recorded here.
    explicit RecordingLogger(int minLevel = 0, int bufferSize = 0)
        : Logger(QStringLiteral("{typeNr} {msg}"), QStringLiteral("hh"), QtMsgType(minLevel), bufferSize)
    {
    }
    // Detaches from the message handler before the members below are destroyed, so a message
    // routed from another thread cannot reach write() while m_lines and its mutex are being torn
    // down.
    ~RecordingLogger() override { detachFromHandler(); }

    QStringList lines() const
    {
        std::lock_guard<std::mutex> locker(m_linesMutex);
        // Returns a copy taken under the lock, so a caller can inspect it while other threads
        // still append.
        return m_lines;
    }
    void setFormat(const QString& format) { m_format = format; }
    void raiseWhileWriting(bool raise) { m_raise = raise; }

protected:
    void write(const LogMessage* logMessage) override
    {
        // Raising a message from inside write() lets the tests check that such a message goes to
        // standard error rather than back into this logger.
        if (m_raise)
            qWarning("complaint from inside");
        std::lock_guard<std::mutex> locker(m_linesMutex);
        // toString() ends every line with a newline, and chopped(1) removes it so expected lines
        // are written without one. The timestamp pattern has no effect because none of the formats
        // used here contain {timestamp}.
        m_lines.append(logMessage->toString(m_format, QStringLiteral("hh")).chopped(1));
    }

private:
    // mutable so that the const lines() can lock it; in the threaded tests write() runs on worker
    // threads while lines() runs on the test thread.
    mutable std::mutex m_linesMutex;
    QStringList m_lines;
    QString m_format = QStringLiteral("{typeNr} {msg}");
    bool m_raise = false;
};

// Runs @p work on @p count threads at once and waits for all of them.
bool runThreads(int count, const std::function<void(int)>& work)
{
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(QThread::create(work, i));
    // All threads are created before any is started, and each runs work with its own index from 0
    // to count - 1.
    for (auto& thread : threads)
        thread->start();
    bool finished = true;
    // wait() comes first in the && so that every thread is waited for even after one has timed
    // out; with finished first, a false value would skip the remaining waits.
    for (auto& thread : threads)
        finished = thread->wait(60000) && finished;
    return finished;
}

// Maps the letters of the first test's sequences to message types; 'f' and any other letter give
// QtFatalMsg.
QtMsgType typeOf(char letter)
{
    switch (letter) {
    case 'd':
        return QtDebugMsg;
    case 'w':
        return QtWarningMsg;
    case 'c':
        return QtCriticalMsg;
    case 'i':
        return QtInfoMsg;
    default:
        return QtFatalMsg;
    }
}

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void log_buffersBelowLevelAndWritesAtLevel_data();
    void log_buffersBelowLevelAndWritesAtLevel();
    void log_backlogsArePerThread();
    void log_backlogCapturesVariablesWhenLogged();
    void clear_dropsBacklogAndVariablesOfTheCallingThreadOnly();
    void set_variablesArePerThread();
    void write_goesToStandardError();

    void installMsgHandler_routesTheMessageLog();
    void destruction_restoresThePreviousHandler();
    void messageRaisedInsideLogger_goesToStandardError();
    void manyThreads_withMessagesRaisedInside_neitherCrashNorDeadlock();
    void directCallsAndHandler_raisingInsideFromTwoSides_doNotDeadlock();
    void destroyingTheDefaultLogger_whileThreadsLog_isSafe();
};

void TestLogger::log_buffersBelowLevelAndWritesAtLevel_data()
{
    QTest::addColumn<int>("bufferSize");
    QTest::addColumn<int>("minLevel");
    // One letter per message: d debug, w warning, c critical, i info, f fatal.
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QStringList>("expected");

    // Type numbers are debug 0, warning 1, critical 2, fatal 3 and info 4, and each text is its
    // letter plus its index. Trace: d0 to d3 go to the backlog, which keeps only the newest three
    // (d1, d2, d3); c4 reaches level 2, so the backlog is written and then c4.
    QTest::newRow("buffer 3, level critical: last three debug then critical")
        << 3 << 2 << "ddddc" << QStringList{"0 d1", "0 d2", "0 d3", "2 c4"};
    // d0 and d1 are flushed by c2, which also empties the backlog; d3 then waits alone until c4
    // flushes it.
    QTest::newRow("backlog starts empty after a write")
        << 3 << 2 << "ddcdc" << QStringList{"0 d0", "0 d1", "2 c2", "0 d3", "2 c4"};
    // Warnings (1) are below level 2, so all five messages stay buffered and none is ever written.
    QTest::newRow("backlog without a message at the level is not written") << 3 << 2 << "dddww" << QStringList{};
    // With no backlog, debug messages below level 1 are discarded outright.
    QTest::newRow("buffer 0, level warning: debug dropped, warnings at once")
        << 0 << 1 << "dwdwd" << QStringList{"1 w1", "1 w3"};
    // The level compares type numbers, so info (4) passes level 3 while critical (2) is buffered
    // with d0 in the two-slot backlog.
    QTest::newRow("info counts as the highest level") << 2 << 3 << "dci" << QStringList{"0 d0", "2 c1", "4 i2"};
    QTest::newRow("level 5 writes nothing of the usual types") << 2 << 5 << "dwci" << QStringList{};
    // Level 5 is above every type, yet fatal is written; the two-slot backlog has kept w1 and c2
    // and dropped d0.
    QTest::newRow("fatal is written with its context even above the level")
        << 2 << 5 << "dwcf" << QStringList{"1 w1", "2 c2", "3 f3"};
    // With buffer -1, d0 is dropped just as with buffer 0.
    QTest::newRow("negative buffer behaves as none") << -1 << 2 << "dc" << QStringList{"2 c1"};
}

void TestLogger::log_buffersBelowLevelAndWritesAtLevel()
{
    QFETCH(int, bufferSize);
    QFETCH(int, minLevel);
    QFETCH(QString, sequence);
    QFETCH(QStringList, expected);
    RecordingLogger logger(minLevel, bufferSize);
    for (int i = 0; i < sequence.size(); ++i) {
        const char letter = sequence.at(i).toLatin1();
        logger.log(typeOf(letter), QString(QLatin1Char(letter)) + QString::number(i));
    }
    QCOMPARE(logger.lines(), expected);
}

void TestLogger::log_backlogsArePerThread()
{
    RecordingLogger logger(2, 10);
    // The debug line logged on the other thread sits in that thread's backlog, so the critical
    // message here flushes only this thread's line.
    QVERIFY(runThreads(1, [&](int) { logger.log(QtDebugMsg, QStringLiteral("other thread")); }));
    logger.log(QtDebugMsg, QStringLiteral("this thread"));
    logger.log(QtCriticalMsg, QStringLiteral("problem"));
    QCOMPARE(logger.lines(), (QStringList{"0 this thread", "2 problem"}));
}

void TestLogger::log_backlogCapturesVariablesWhenLogged()
{
    RecordingLogger logger(2, 10);
    logger.setFormat(QStringLiteral("{user} {msg}"));
    // Each backlog entry keeps the variables that were current when it was logged, so the flushed
    // debug line shows the first value even though the variable changed before the flush.
    Logger::set(QStringLiteral("user"), QStringLiteral("ann"));
    logger.log(QtDebugMsg, QStringLiteral("first"));
    Logger::set(QStringLiteral("user"), QStringLiteral("bob"));
    logger.log(QtCriticalMsg, QStringLiteral("second"));
    // Variables belong to the calling thread rather than to this logger, so they are cleared here
    // so that later tests on the main thread do not inherit them.
    logger.clear(true, true);
    QCOMPARE(logger.lines(), (QStringList{"ann first", "bob second"}));
}

void TestLogger::clear_dropsBacklogAndVariablesOfTheCallingThreadOnly()
{
    RecordingLogger logger(2, 10);
    logger.setFormat(QStringLiteral("{user} {msg}"));
    RecordingLogger otherLogger(2, 10);
    Logger::set(QStringLiteral("user"), QStringLiteral("ann"));
    logger.log(QtDebugMsg, QStringLiteral("dropped"));
    otherLogger.log(QtDebugMsg, QStringLiteral("kept"));
    // Drops only this logger's backlog: "dropped" is never written, while otherLogger's "kept"
    // survives and is flushed later by "end".
    logger.clear(true, false);
    logger.log(QtCriticalMsg, QStringLiteral("after buffer clear"));
    logger.log(QtDebugMsg, QStringLiteral("still has variables"));
    // Clearing the variables leaves the buffered "still has variables" alone, and it carries the
    // value captured when it was logged; "after variable clear" finds nothing to fill and keeps
    // {user} as literal text.
    logger.clear(false, true);
    logger.log(QtCriticalMsg, QStringLiteral("after variable clear"));
    otherLogger.log(QtCriticalMsg, QStringLiteral("end"));
    QCOMPARE(logger.lines(),
             (QStringList{"ann after buffer clear", "ann still has variables", "{user} after variable clear"}));
    QCOMPARE(otherLogger.lines(), (QStringList{"0 kept", "2 end"}));
}

void TestLogger::set_variablesArePerThread()
{
    RecordingLogger logger;
    logger.setFormat(QStringLiteral("{user}"));
    // Only thread 0 sets the variable; thread 1 logs with it unset. At the default level 0, each
    // warning is written at once.
    QVERIFY(runThreads(2, [&](int index) {
        if (index == 0)
            Logger::set(QStringLiteral("user"), QStringLiteral("worker"));
        logger.log(QtWarningMsg, QString());
    }));
    QStringList lines = logger.lines();
    lines.sort();
    // The two threads can finish in either order, so the lines are sorted first; 'w' sorts before
    // '{' by code point.
    QCOMPARE(lines, (QStringList{"worker", "{user}"}));
}

void TestLogger::write_goesToStandardError()
{
    // Uses the base Logger, whose write() goes to standard error. At warning level with no buffer,
    // the debug line is dropped, and {type} is padded to eight characters.
    Logger logger(QStringLiteral("{type}|{typeNr}|{msg}"), QStringLiteral("hh"), QtWarningMsg, 0);
    TestSupport::StderrCapture capture;
    QVERIFY(capture.isValid());
    logger.log(QtDebugMsg, QStringLiteral("hidden"));
    logger.log(QtWarningMsg, QStringLiteral("x"));
    QCOMPARE(capture.text(), QByteArray("WARNING |1|x\n"));
}

void TestLogger::installMsgHandler_routesTheMessageLog()
{
    RecordingLogger logger;
    TestSupport::StderrCapture capture;
    // Installing makes this logger the default and routes qDebug, qInfo and qWarning into it. The
    // empty capture shows that nothing also reached standard error.
    logger.installMsgHandler();
    QCOMPARE(Logger::defaultLogger(), &logger);
    qWarning("routed %d", 1);
    qInfo("info line");
    qDebug("debug line");
    capture.stop();
    QCOMPARE(logger.lines(), (QStringList{"1 routed 1", "4 info line", "0 debug line"}));
    QCOMPARE(capture.text(), QByteArray());
}

void TestLogger::destruction_restoresThePreviousHandler()
{
    TestSupport::MessageCollector collector;
    {
        RecordingLogger logger;
        logger.installMsgHandler();
        RecordingLogger second;
        // The second installation replaces the first as the target. Leaving the scope destroys
        // second and then logger, after which there is no default and messages reach the
        // collector's handler, installed before both.
        second.installMsgHandler();
        qWarning("to second");
        QCOMPARE(second.lines(), QStringList{"1 to second"});
        QVERIFY(logger.lines().isEmpty());
    }
    QCOMPARE(Logger::defaultLogger(), nullptr);
    qWarning("after");
    QCOMPARE(collector.texts(), QStringList{"after"});
}

void TestLogger::messageRaisedInsideLogger_goesToStandardError()
{
    RecordingLogger logger;
    logger.raiseWhileWriting(true);
    logger.installMsgHandler();
    // The capture starts after installation; the warning raised inside write() appears on standard
    // error and not as a second recorded line.
    TestSupport::StderrCapture capture;
    qCritical("outer");
    capture.stop();
    QCOMPARE(logger.lines(), QStringList{"2 outer"});
    QCOMPARE(capture.text(), QByteArray("complaint from inside\n"));
}

void TestLogger::manyThreads_withMessagesRaisedInside_neitherCrashNorDeadlock()
{
    // Level 1 with a five-slot backlog: each debug waits and is flushed by the same thread's next
    // warning, so every message is written. That gives 4 threads × 500 pairs × 2 = 4000 lines, and
    // each write raises one complaint.
    RecordingLogger logger(1, 5);
    logger.raiseWhileWriting(true);
    logger.installMsgHandler();
    const int perThread = 500;
    TestSupport::StderrCapture capture;
    QVERIFY(runThreads(4, [&](int index) {
        for (int i = 0; i < perThread; ++i) {
            qDebug("t%d d%d", index, i);
            qWarning("t%d w%d", index, i);
        }
    }));
    capture.stop();
    // Every warning, each preceded by the debug line of its own thread.
    const QStringList lines = logger.lines();
    QCOMPARE(lines.size(), 4 * perThread * 2);
    for (int index = 0; index < 4; ++index) {
        const QString prefix = QStringLiteral("t%1 ").arg(index);
        QStringList own;
        for (const QString& line : lines) {
            // mid(2) skips the single-digit type number and its space, so "0 t2 d7" becomes "t2
            // d7" before it is matched against the thread prefix.
            if (line.mid(2).startsWith(prefix))
                own.append(line);
        }
        QCOMPARE(own.size(), perThread * 2);
        // Each thread's lines stay in order: the first is its debug d0 and the last is its warning
        // w499.
        QCOMPARE(own.first(), QStringLiteral("0 t%1 d0").arg(index));
        QCOMPARE(own.last(), QStringLiteral("1 t%1 w%2").arg(index).arg(perThread - 1));
    }
    QCOMPARE(capture.text().count("complaint from inside\n"), 4 * perThread * 2);
}

void TestLogger::directCallsAndHandler_raisingInsideFromTwoSides_doNotDeadlock()
{
    // One thread goes through the message handler, the other calls the
    // logger directly (as the file logger's own timers do) and raises a
    // message while it holds the logging lock.
    RecordingLogger logger;
    logger.raiseWhileWriting(true);
    logger.installMsgHandler();
    const int count = 2000;
    TestSupport::StderrCapture capture;
    QVERIFY(runThreads(2, [&](int index) {
        for (int i = 0; i < count; ++i) {
            if (index == 0)
                qWarning("handler %d", i);
            else
                logger.log(QtWarningMsg, QStringLiteral("direct %1").arg(i));
        }
    }));
    capture.stop();
    // Both paths record every message and raise one complaint per write, so each count is 2 × 2000
    // = 4000.
    QCOMPARE(logger.lines().size(), 2 * count);
    QCOMPARE(capture.text().count("complaint from inside\n"), 2 * count);
}

void TestLogger::destroyingTheDefaultLogger_whileThreadsLog_isSafe()
{
    TestSupport::MessageCollector collector;
    auto logger = std::make_unique<RecordingLogger>();
    logger->installMsgHandler();
    QAtomicInt started;
    QAtomicInt stop;
    // The worker sets started only after its first message has returned from the handler, so the
    // logger already holds a line when it is destroyed.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        for (int i = 0; i < 1000000 && !stop.loadAcquire(); ++i) {
            qDebug("busy %d", i);
            started.storeRelease(1);
        }
    }));
    worker->start();
    // Polls for up to ten seconds (100000 × 100 µs) for the worker to start.
    for (int i = 0; i < 100000 && !started.loadAcquire(); ++i)
        QThread::usleep(100);
    QVERIFY(started.loadAcquire());
    // Read before the reset. The release store after a routed message, paired with the acquire
    // load above, makes that line visible here.
    const int routed = logger->lines().size();
    // Destroys the default logger while the worker is still logging through the handler.
    logger.reset();
    const int collectedAfterReset = collector.count();
    // Waits up to ten seconds for a worker message to reach the collector, which shows that the
    // previous handler is back in place.
    for (int i = 0; i < 100000 && collector.count() == collectedAfterReset; ++i)
        QThread::usleep(100);
    // The stop flag is set only after that wait, so the worker is still logging while the handler
    // changes.
    stop.storeRelease(1);
    QVERIFY(worker->wait(30000));
    QVERIFY(routed > 0);
    // Once the logger is gone, the worker's messages reach the handler that was there before.
    QVERIFY(collector.count() > collectedAfterReset);
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
