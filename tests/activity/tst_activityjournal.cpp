// The activity journal on its own: capacity, totals, rate, threads and text.
#include "activityjournal.h"
#include "activityreport.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

// Qt Test fixture for the journal alone. Each test function gets a new journal whose clock reads
// m_now, so entry times are fixed and the two-second rate window only moves when a test adds to
// m_now.
class TestActivityJournal : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before every test function, so no entries, totals or open handles carry
    // over from one test to the next.
    void init();

    void record_keepsOnlyTheLastThousand();
    void entries_lastCountOldestFirst_data();
    void entries_lastCountOldestFirst();
    void handlePushedOut_stillCountsTotalsAndClosesCleanly();
    void rate_coversTheLastTwoSecondsOnly();
    void failures_countOncePerEntry();
    void concurrentWriters_loseNothing();
    void reportLines_showTimeOperationPathBytesResult();
    void sizeText_picksUnit_data();
    void sizeText_picksUnit();

private:
    // Milliseconds since the epoch, returned by the journal's clock. Tests step it forward to age
    // bytes out of the rate window.
    qint64 m_now = 0;
    // Replaced in each init. It lives as long as the fixture, which outlives the lambda in the
    // clock that captures this.
    std::unique_ptr<ActivityJournal> m_journal;
};

void TestActivityJournal::init()
{
    // A fixed local time, so the report lines can be compared as literal text with the time they
    // show.
    m_now = QDateTime(QDate(2026, 12, 13), QTime(6, 10, 1)).toMSecsSinceEpoch();
    m_journal = std::make_unique<ActivityJournal>();
    m_journal->setClock([this] { return m_now; });
}

// The buffer holds 1000 entries. Of 1005 records the first five (/S/0 to /S/4) are pushed out. Ids
// count from 1, so /S/5 is id 6 and /S/1004 is id 1005.
void TestActivityJournal::record_keepsOnlyTheLastThousand()
{
    QCOMPARE(m_journal->capacity(), 1000);
    for (int i = 0; i < 1005; ++i)
        m_journal->record(1, ActivityOperation::Remove, QStringLiteral("/S/%1").arg(i), QString(), QString());
    const QVector<ActivityEntry> entries = m_journal->entries();
    QCOMPARE(entries.size(), 1000);
    QCOMPARE(entries.first().path, QString("/S/5"));
    QCOMPARE(entries.last().path, QString("/S/1004"));
    QCOMPARE(entries.first().id, quint64(6));
    QCOMPARE(entries.last().id, quint64(1005));
    // Totals run on beyond what is kept.
    QCOMPARE(m_journal->totals().of(ActivityOperation::Remove).count, 1005);
}

void TestActivityJournal::entries_lastCountOldestFirst_data()
{
    QTest::addColumn<int>("recorded");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("firstIndex");
    QTest::addColumn<int>("size");
    // Columns are entries recorded, count asked, index of the first path expected and size
    // expected. For example, "more than asked" keeps /S/10 to /S/29. "all, wrapped" asks with -1
    // and gets only the 1000 still kept, /S/500 to /S/1499.
    QTest::newRow("empty journal") << 0 << 20 << 0 << 0;
    QTest::newRow("fewer than asked") << 3 << 20 << 0 << 3;
    QTest::newRow("more than asked") << 30 << 20 << 10 << 20;
    QTest::newRow("none asked") << 5 << 0 << 0 << 0;
    QTest::newRow("all, wrapped") << 1500 << -1 << 500 << 1000;
}

void TestActivityJournal::entries_lastCountOldestFirst()
{
    QFETCH(int, recorded);
    QFETCH(int, asked);
    QFETCH(int, firstIndex);
    QFETCH(int, size);
    for (int i = 0; i < recorded; ++i)
        m_journal->record(1, ActivityOperation::Create, QStringLiteral("/S/%1").arg(i), QString(), QString());
    const QVector<ActivityEntry> entries = m_journal->entries(asked);
    QCOMPARE(entries.size(), size);
    // The paths are checked as consecutive indices from firstIndex, which also checks the
    // oldest-first order.
    for (int i = 0; i < entries.size(); ++i)
        QCOMPARE(entries.at(i).path, QStringLiteral("/S/%1").arg(firstIndex + i));
}

// The Read entry is opened first, so the 1000 later records push it out of the buffer. addBytes
// and close on its handle must still reach the Read totals and bring underWay back to zero,
// without writing into whichever entry now sits in its slot.
void TestActivityJournal::handlePushedOut_stillCountsTotalsAndClosesCleanly()
{
    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Read, "/S/long", 1 << 20);
    for (int i = 0; i < 1000; ++i)
        m_journal->record(2, ActivityOperation::Create, QStringLiteral("/S/%1").arg(i), QString(), QString());
    // Confirms the Read entry is gone before its handle is used.
    QCOMPARE(m_journal->entries().first().path, QString("/S/0"));
    m_journal->addBytes(handle, 4096);
    m_journal->close(handle);
    QCOMPARE(m_journal->totals().of(ActivityOperation::Read).bytes, 4096);
    QCOMPARE(m_journal->totals().underWay, 0);
    // No kept entry took the bytes of the one pushed out.
    for (const ActivityEntry& e : m_journal->entries())
        QCOMPARE(e.bytes, 0);
}

// Trace: 2000 bytes at t and 2000 at t+1000 make 4000 in the two-second window, which is 2000/s.
// At t+2500 only the second 2000 remain, which is 1000/s. At t+7500 nothing is left. The average
// of 4000 matches 4000 bytes over the one second from open to the last addBytes. Percent is 4000
// of the size 10000, that is 40.
void TestActivityJournal::rate_coversTheLastTwoSecondsOnly()
{
    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Read, "/S/f", 10000);
    // An open handle with no bytes yet gives a zero rate.
    QCOMPARE(m_journal->currentRate(), 0);
    m_journal->addBytes(handle, 2000);
    m_now += 1000;
    m_journal->addBytes(handle, 2000);
    // 4000 bytes within the last two seconds.
    QCOMPARE(m_journal->currentRate(), 2000);
    m_now += 1500;
    // The first 2000 are older than two seconds now.
    QCOMPARE(m_journal->currentRate(), 1000);
    m_now += 5000;
    QCOMPARE(m_journal->currentRate(), 0);
    QCOMPARE(m_journal->totals().rate, 0);
    const ActivityEntry entry = m_journal->entries().last();
    QCOMPARE(entry.bytes, 4000);
    QCOMPARE(entry.averageRate(), 4000);
    QCOMPARE(entry.percent(), 40);
}

void TestActivityJournal::failures_countOncePerEntry()
{
    // Size -1 means unknown, so percent() is -1. Two fail calls and an erroring close still count
    // as one failed Write. The record with an error is the second. The entry keeps the message
    // given to close.
    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Write, "/S/f", -1);
    m_journal->fail(handle, "Can't seek before write.");
    m_journal->fail(handle, "File is not writable");
    m_journal->close(handle, "Connection closed before FileClose");
    m_journal->record(1, ActivityOperation::Write, "/S/g", QString(), "Can't open: g");
    QCOMPARE(m_journal->totals().of(ActivityOperation::Write).count, 2);
    QCOMPARE(m_journal->totals().of(ActivityOperation::Write).failed, 2);
    // The opened entry is first because it was opened before the record.
    QCOMPARE(m_journal->entries().first().error, QString("Connection closed before FileClose"));
    QCOMPARE(m_journal->entries().first().percent(), -1);
}

void TestActivityJournal::concurrentWriters_loseNothing()
{
    // A journal of its own on the real clock, not the fixture's, since several threads use it.
    ActivityJournal journal;
    const int threads = 4;
    const int perThread = 500;
    std::vector<std::thread> writers;
    std::atomic<int> readerRounds{0};
    std::atomic<bool> done{false};
    // Reads in a loop while the writers run. readerRounds shows that it ran at least once.
    std::thread reader([&] {
        while (!done) {
            journal.entries(20);
            journal.totals();
            ++readerRounds;
        }
    });
    // The writers start once the reader runs, so that reads overlap the writes
    // even when the scheduler is slow to start a thread.
    QDeadlineTimer readerStart(10000);
    // Waits at most ten seconds for the reader's first round.
    while (readerRounds == 0 && !readerStart.hasExpired())
        std::this_thread::yield();
    // The reader must be joined before QFAIL returns, because destroying a joinable std::thread
    // calls std::terminate.
    if (readerRounds == 0) {
        done = true;
        reader.join();
        QFAIL("The reader thread never ran");
    }
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, so each thread writes its own paths. The journal is captured by
        // reference and outlives the threads because they are all joined below.
        writers.emplace_back([&journal, t] {
            // Each writer opens under its own connection number.
            const int connection = journal.newConnection();
            for (int i = 0; i < perThread; ++i) {
                const ActivityJournal::Handle h = journal.open(connection, ActivityOperation::Read,
                                                               QStringLiteral("/S/%1/%2").arg(t).arg(i), 10);
                journal.addBytes(h, 10);
                journal.close(h);
            }
        });
    }
    for (std::thread& w : writers)
        w.join();
    done = true;
    reader.join();
    const ActivityTotals totals = journal.totals();
    // 4 threads of 500 give 2000 reads and 20000 bytes. Only the last 1000 entries are kept, and
    // each must show exactly its own 10 bytes and be finished.
    QCOMPARE(totals.of(ActivityOperation::Read).count, threads * perThread);
    QCOMPARE(totals.of(ActivityOperation::Read).bytes, threads * perThread * 10);
    QCOMPARE(totals.underWay, 0);
    QCOMPARE(journal.entries().size(), 1000);
    for (const ActivityEntry& e : journal.entries()) {
        QCOMPARE(e.bytes, 10);
        QVERIFY(e.finished);
    }
}

void TestActivityJournal::reportLines_showTimeOperationPathBytesResult()
{
    // The size is 4194304 bytes (4 MiB). All the bytes arrive at the same clock value, so they
    // stay in the rate window: (4194304 + 250) / 2 is about 2.0 MiB/s in the totals line.
    const ActivityJournal::Handle read = m_journal->open(1, ActivityOperation::Read, "/Music/song.mp3", 4194304);
    m_journal->addBytes(read, 4194304);
    m_journal->close(read);
    m_journal->record(2, ActivityOperation::Move, "/Music/a.txt", "/Photos/a.txt", "Unable to move");
    const ActivityJournal::Handle open = m_journal->open(2, ActivityOperation::Write, "/Photos/new.jpg", 1000);
    // The write stays open with 250 of 1000 bytes, which is shown as 25% under way.
    m_journal->addBytes(open, 250);

    const QString text = ActivityReport::text(*m_journal, 20);
    // SkipEmptyParts drops the empty piece after the final newline, leaving three entry lines and
    // the totals line.
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QString("2026-12-13 06:10:01  read  /Music/song.mp3  4194304 bytes  OK"));
    QCOMPARE(lines.at(1), QString("2026-12-13 06:10:01  move  /Music/a.txt -> /Photos/a.txt  0 bytes  Unable to move"));
    QCOMPARE(lines.at(2), QString("2026-12-13 06:10:01  write  /Photos/new.jpg  250 bytes  under way (25%)"));
    QCOMPARE(lines.at(3), QString("Totals: read 1 (4194304 bytes), write 1 (250 bytes), move 1 (1 failed); "
                                  "rate 2.0 MiB/s; 1 under way"));
    QVERIFY(text.endsWith('\n'));

    ActivityJournal empty;
    // A journal with no entries prints only the totals line, with the rate in its smallest unit.
    QCOMPARE(ActivityReport::text(empty, 20), QString("Totals: nothing yet; rate 0 B/s\n"));
}

void TestActivityJournal::sizeText_picksUnit_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // Rows step across the 1024 thresholds: 1023 stays in bytes, and 1536 / 1024 gives 1.5 KiB
    // with one decimal.
    QTest::newRow("bytes") << qint64(512) << "512 B";
    QTest::newRow("just below a KiB") << qint64(1023) << "1023 B";
    QTest::newRow("KiB") << qint64(1536) << "1.5 KiB";
    QTest::newRow("MiB") << qint64(3 * 1024 * 1024) << "3.0 MiB";
    QTest::newRow("GiB") << qint64(1024) * 1024 * 1024 << "1.0 GiB";
}

void TestActivityJournal::sizeText_picksUnit()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(ActivityReport::sizeText(bytes), text);
}

// Builds a QCoreApplication without GUI and runs every private slot in order.
QTEST_GUILESS_MAIN(TestActivityJournal)
#include "tst_activityjournal.moc"
