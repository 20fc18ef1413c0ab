// What a file worker records in the activity journal for the requests that
// arrive over a real data connection (TLS on loopback).
#include "activityjournal.h"
#include "activityreport.h"
#include "localdb.h"
#include "plainlinkcreator.h"
#include "waituntil.h"
#include "workerfixture.h"

#include <QTemporaryDir>
#include <QTest>

// Registers ActivityOperation with the meta-type system so failedOpen_recordedWithErrorText_data
// can use it as a QTest column and QFETCH can read it back.
Q_DECLARE_METATYPE(ActivityOperation)

namespace {

// Builds the request path for an item below the worker's host through WorkerFixture::path. The
// journal records paths without the host, so p("Music/made") is expected back as /Music/made.
QString p(const QString& below)
{
    return WorkerFixture::path(below);
}

// Fills size bytes with a..z over and over, so a file made from it has known content. For
// big.bin's 10000 bytes, reads of 4096 return 4096, 4096 and 1808 bytes before the end.
QByteArray numbered(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

} // namespace

// Every test function gets a fresh journal and worker from init. The journal is handed to the
// fixture before the worker starts, so each request the worker handles can land in it.
class TestActivityRecording : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void requests_appearInOrderWithBytesAndResults();
    void readInProgress_updatesItsEntryUntilClose();
    void writeThroughHandle_countsBytesWritten();
    void failedOpen_recordedWithErrorText_data();
    void failedOpen_recordedWithErrorText();
    void itemsOutsideShares_notRecorded();
    void connectionLost_closesOpenEntries();
    void entries_neverHoldContentsOrPasswords();

private:
    // Sends one request on the running worker's connection and hands back the reply. Callers check
    // the pointer before using it. Valid only between init and cleanup, while m_worker is set.
    std::unique_ptr<LinkMessage> call(LinkMessage::LinkMessageType type, const QVariantHash& data,
                                      const QByteArray& payload = QByteArray());
    // Fails the current test unless a reply came with result OK, and prints the worker's error
    // text. Because QVERIFY returns only from this helper, the calling test goes on after a
    // failure, already marked failed.
    void expectOk(LinkMessage::LinkMessageType type, const QVariantHash& data,
                  const QByteArray& payload = QByteArray());

    // Lives as long as the test object, so the database created in initTestCase stays on disk for
    // every test function.
    QTemporaryDir m_dbDir;
    std::unique_ptr<ActivityJournal> m_journal;
    std::unique_ptr<WorkerFixture> m_fixture;
    RunningWorker* m_worker = nullptr;
};

void TestActivityRecording::initTestCase()
{
    QVERIFY(m_dbDir.isValid());
    // Runs once for the whole run: the database exists before any worker is started in init.
    LocalDB::instance()->createDb(m_dbDir.path());
    // Stops the run early if the database did not come up, since every later test depends on it.
    QVERIFY(LocalDB::instance()->m_ready);
    // Public links are made, as in the service: a link that can't be made is
    // refused, and these tests record requests that succeed.
    new PlainLinkCreator(QStringLiteral("test-storage"), this);
}

void TestActivityRecording::init()
{
    m_journal = std::make_unique<ActivityJournal>();
    m_fixture = std::make_unique<WorkerFixture>();
    QVERIFY(m_fixture->isValid());
    // Attached before start, so the worker records into this journal from its very first request.
    m_fixture->setActivityJournal(m_journal.get());
    m_fixture->music().addFile("a.txt", "hello music");
    m_fixture->music().addFile("ten.bin", "0123456789");
    // 10000 bytes, larger than one 4096-byte read, so a single open spans several FileRead
    // requests.
    m_fixture->music().addFile("big.bin", numbered(10000));
    m_fixture->music().addDir("folder");
    m_fixture->docRoot().addFile("index.html", "<html></html>");
    // start can come back null; QVERIFY then fails init, and the test function does not run.
    m_worker = m_fixture->start();
    QVERIFY(m_worker);
}

void TestActivityRecording::cleanup()
{
    // m_worker is null when a test has already stopped the worker itself
    // (connectionLost_closesOpenEntries), so it is not stopped a second time.
    if (m_worker) {
        m_fixture->stop(m_worker);
        QVERIFY(m_fixture->waitEnded(m_worker));
    }
    m_worker = nullptr;
    // The fixture is reset before the journal it was handed in init, so the journal outlives
    // everything that was given a pointer to it.
    m_fixture.reset();
    m_journal.reset();
}

std::unique_ptr<LinkMessage> TestActivityRecording::call(LinkMessage::LinkMessageType type, const QVariantHash& data,
                                                         const QByteArray& payload)
{
    return m_fixture->request(m_worker->connection, type, data, payload);
}

void TestActivityRecording::expectOk(LinkMessage::LinkMessageType type, const QVariantHash& data,
                                     const QByteArray& payload)
{
    auto reply = call(type, data, payload);
    QVERIFY(reply);
    QVERIFY2(reply->getResultCode() == LinkMessage::OK, qPrintable(reply->getErrorMsg()));
}

void TestActivityRecording::requests_appearInOrderWithBytesAndResults()
{
    expectOk(LinkMessage::MkDir, {{"filePath", p("Music/made")}});
    // One open, three reads of up to 4096 bytes (4096 + 4096 + 1808) and a close make up a single
    // Read entry of 10000 bytes, not four entries.
    expectOk(LinkMessage::FileOpen, {{"filePath", p("Music/big.bin")}, {"ID", "r"}, {"read", true}});
    for (int i = 0; i < 3; ++i)
        expectOk(LinkMessage::FileRead, {{"ID", "r"}, {"maxReadSize", 4096}});
    expectOk(LinkMessage::FileClose, {{"ID", "r"}});
    expectOk(LinkMessage::Copy, {{"filePath", p("Music/a.txt")}, {"destPath", p("Photos/a.txt")}});
    expectOk(LinkMessage::Rename, {{"filePath", p("Photos/a.txt")}, {"newName", p("Photos/b.txt")}});
    expectOk(LinkMessage::Move, {{"filePath", p("Photos/b.txt")}, {"destPath", p("Music/c.txt")}});
    // Removing a missing file is refused with CantHandle, yet it still gets an entry, carrying the
    // reply's error text.
    auto refused = call(LinkMessage::Remove, {{"filePath", p("Music/missing.txt")}});
    QVERIFY(refused);
    QCOMPARE(refused->getResultCode(), LinkMessage::CantHandle);
    expectOk(LinkMessage::Remove, {{"filePath", p("Music/made")}});
    expectOk(LinkMessage::GetPublicLink, {{"filePath", p("Music/a.txt")}});
    expectOk(LinkMessage::RemovePublicLink, {{"filePath", p("Music/a.txt")}});
    // Looking does not change anything: not recorded.
    expectOk(LinkMessage::FileInfo, {{"fullpath", p("Music")}, {"children", true}});

    // One expected journal row. An empty error string means the request succeeded.
    struct Expected
    {
        ActivityOperation operation;
        QString path;
        QString destination;
        qint64 bytes;
        QString error;
    };
    // Nine rows in request order. MkDir shows as Create, the open/read/close run folds into one
    // Read, and FileInfo adds nothing. The refused Remove is sixth, at index 5.
    const QVector<Expected> expected{
        {ActivityOperation::Create, "/Music/made", "", 0, ""},
        {ActivityOperation::Read, "/Music/big.bin", "", 10000, ""},
        {ActivityOperation::Copy, "/Music/a.txt", "/Photos/a.txt", 0, ""},
        {ActivityOperation::Rename, "/Photos/a.txt", "/Photos/b.txt", 0, ""},
        {ActivityOperation::Move, "/Photos/b.txt", "/Music/c.txt", 0, ""},
        {ActivityOperation::Remove, "/Music/missing.txt", "", 0, refused->getErrorMsg()},
        {ActivityOperation::Remove, "/Music/made", "", 0, ""},
        {ActivityOperation::Publish, "/Music/a.txt", "", 0, ""},
        {ActivityOperation::Unpublish, "/Music/a.txt", "", 0, ""},
    };
    // Taken once, so every check below sees the same snapshot.
    const QVector<ActivityEntry> entries = m_journal->entries();
    QCOMPARE(entries.size(), expected.size());
    for (int i = 0; i < entries.size(); ++i) {
        const ActivityEntry& e = entries.at(i);
        // Labels QVERIFY2 failures with the entry's index, because the operation enum has no
        // printable form here.
        const QByteArray where = "entry " + QByteArray::number(i);
        QVERIFY2(e.operation == expected.at(i).operation, where);
        QCOMPARE(e.path, expected.at(i).path);
        QCOMPARE(e.destination, expected.at(i).destination);
        QCOMPARE(e.bytes, expected.at(i).bytes);
        QCOMPARE(e.error, expected.at(i).error);
        QVERIFY2(e.finished, where);
        // Every request went over the worker's one connection, which the journal numbers 1.
        QCOMPARE(e.connection, 1);
        // Ids must rise strictly with order, so the journal never reuses or reorders an id.
        if (i > 0)
            QVERIFY(e.id > entries.at(i - 1).id);
    }
    // Index 5 is the refused Remove. ok() is false, and its text starts with the worker's deletion
    // error prefix.
    QVERIFY(!entries.at(5).ok());
    QVERIFY(entries.at(5).error.startsWith("Unable to delete: "));

    // Remove counts both attempts but only the one refusal as failed. underWay 0 shows that every
    // entry, including the Read, was closed.
    const ActivityTotals totals = m_journal->totals();
    QCOMPARE(totals.of(ActivityOperation::Read).count, 1);
    QCOMPARE(totals.of(ActivityOperation::Read).bytes, 10000);
    QCOMPARE(totals.of(ActivityOperation::Remove).count, 2);
    QCOMPARE(totals.of(ActivityOperation::Remove).failed, 1);
    QCOMPARE(totals.underWay, 0);
}

void TestActivityRecording::readInProgress_updatesItsEntryUntilClose()
{
    // Opening alone makes the entry. It stays unfinished until FileClose, so it counts as under
    // way.
    expectOk(LinkMessage::FileOpen, {{"filePath", p("Music/ten.bin")}, {"ID", "h"}, {"read", true}});
    QCOMPARE(m_journal->entries().size(), 1);
    ActivityEntry entry = m_journal->entries().last();
    QVERIFY(!entry.finished);
    // size is the file's length taken at open (ten.bin holds "0123456789"). It is the base that
    // percent() divides by.
    QCOMPARE(entry.size, 10);
    QCOMPARE(entry.bytes, 0);
    QCOMPARE(m_journal->totals().underWay, 1);

    // The journal's revision changes on each update, so a watcher can notice progress without
    // comparing entries.
    const quint64 before = m_journal->revision();
    expectOk(LinkMessage::FileRead, {{"ID", "h"}, {"maxReadSize", 4}});
    QVERIFY(m_journal->revision() != before);
    entry = m_journal->entries().last();
    QCOMPARE(entry.bytes, 4);
    // 4 of 10 bytes read gives 40. The report line shows both the byte count and the percentage
    // while the entry is open.
    QCOMPARE(entry.percent(), 40);
    QVERIFY(!entry.finished);
    QVERIFY(ActivityReport::line(entry).endsWith("4 bytes  under way (40%)"));

    expectOk(LinkMessage::FileRead, {{"ID", "h"}, {"maxReadSize", 4}});
    QCOMPARE(m_journal->entries().last().bytes, 8);
    // Once bytes have moved, the journal reports a non-zero transfer rate.
    QVERIFY(m_journal->currentRate() > 0);
    expectOk(LinkMessage::FileRead, {{"ID", "h"}, {"maxReadSize", 4}});
    // The third read asks for 4 but only 2 remain, so the count stops at 10.
    QCOMPARE(m_journal->entries().last().bytes, 10);
    // Reaching the end of the file does not finish the entry; only FileClose or loss of the
    // connection does.
    QVERIFY(!m_journal->entries().last().finished);

    // A failed read shows on the entry while it stays open.
    auto failed = call(LinkMessage::FileRead, {{"ID", "h"}, {"pos", -5}});
    QVERIFY(failed);
    QCOMPARE(failed->getResultCode(), LinkMessage::CantHandle);
    // The entry takes the exact error text of the failed read, while its byte count and open state
    // stay as they were.
    QCOMPARE(m_journal->entries().last().error, failed->getErrorMsg());
    QVERIFY(!m_journal->entries().last().finished);

    expectOk(LinkMessage::FileClose, {{"ID", "h"}});
    // The entry is closed before the reply leaves: whoever has the answer sees it.
    QCOMPARE(m_journal->entries().size(), 1);
    entry = m_journal->entries().last();
    QVERIFY(entry.finished);
    QCOMPARE(entry.bytes, 10);
    QCOMPARE(m_journal->totals().underWay, 0);
}

void TestActivityRecording::writeThroughHandle_countsBytesWritten()
{
    expectOk(LinkMessage::FileOpen, {{"filePath", p("Music/new.bin")}, {"ID", "w"}, {"write", true}});
    // No pos is given, so the write starts at offset 0. The second write continues at 300, for 500
    // bytes in all.
    expectOk(LinkMessage::FileWrite, {{"ID", "w"}}, QByteArray(300, 'x'));
    expectOk(LinkMessage::FileWrite, {{"ID", "w"}, {"pos", 300}}, QByteArray(200, 'y'));
    expectOk(LinkMessage::FileClose, {{"ID", "w"}});
    // Checks the bytes on disk as well, so the journal count matches what was really written.
    QCOMPARE(m_fixture->music().read("new.bin").size(), 500);

    const QVector<ActivityEntry> entries = m_journal->entries();
    QCOMPARE(entries.size(), 1);
    QVERIFY(entries.first().operation == ActivityOperation::Write);
    QCOMPARE(entries.first().path, QString("/Music/new.bin"));
    QCOMPARE(entries.first().bytes, 500);
    QVERIFY(entries.first().ok());
    QVERIFY(entries.first().finished);
    QCOMPARE(m_journal->totals().of(ActivityOperation::Write).bytes, 500);
}

// Both rows fail at open: a read of a missing file, and a write below folders that don't exist.
// Each must still leave one finished entry.
void TestActivityRecording::failedOpen_recordedWithErrorText_data()
{
    QTest::addColumn<QVariantHash>("request");
    QTest::addColumn<ActivityOperation>("operation");
    QTest::addColumn<QString>("path");
    QTest::newRow("read of a missing file")
        << QVariantHash{{"filePath", p("Music/none.bin")}, {"ID", "x"}, {"read", true}} << ActivityOperation::Read
        << "/Music/none.bin";
    QTest::newRow("write below a missing folder")
        << QVariantHash{{"filePath", p("Music/no/such/dir.bin")}, {"ID", "x"}, {"write", true}}
        << ActivityOperation::Write << "/Music/no/such/dir.bin";
}

void TestActivityRecording::failedOpen_recordedWithErrorText()
{
    QFETCH(QVariantHash, request);
    QFETCH(ActivityOperation, operation);
    QFETCH(QString, path);
    auto reply = call(LinkMessage::FileOpen, request);
    QVERIFY(reply);
    QCOMPARE(reply->getResultCode(), LinkMessage::CantHandle);
    const QVector<ActivityEntry> entries = m_journal->entries();
    QCOMPARE(entries.size(), 1);
    QVERIFY(entries.first().operation == operation);
    QCOMPARE(entries.first().path, path);
    QCOMPARE(entries.first().error, reply->getErrorMsg());
    // A failed open is recorded as finished at once, so it never counts as under way.
    QVERIFY(entries.first().finished);
    QCOMPARE(m_journal->totals().underWay, 0);
}

void TestActivityRecording::itemsOutsideShares_notRecorded()
{
    // The document root is served but is not the user's: reading it leaves no trace.
    expectOk(LinkMessage::FileOpen, {{"filePath", p("index.html")}, {"ID", "d"}, {"read", true}});
    // No maxReadSize is given, so the worker's default read size applies; the thirteen-byte
    // index.html ends in one read.
    expectOk(LinkMessage::FileRead, {{"ID", "d"}});
    expectOk(LinkMessage::FileClose, {{"ID", "d"}});
    // Another host, a bad request, an empty path.
    QVERIFY(call(LinkMessage::Remove, {{"filePath", "/otherhost/Music/a.txt"}}));
    // A request with no data at all; only the reply's arrival is checked, not its result.
    QVERIFY(call(LinkMessage::MkDir, {}));
    QVERIFY(call(LinkMessage::Remove, {{"filePath", "/"}}));
    // None of the five requests above may leave an entry, whether it succeeded or was refused.
    QCOMPARE(m_journal->entries().size(), 0);
    QCOMPARE(m_journal->totals().of(ActivityOperation::Read).count, 0);
}

void TestActivityRecording::connectionLost_closesOpenEntries()
{
    expectOk(LinkMessage::FileOpen, {{"filePath", p("Music/ten.bin")}, {"ID", "h"}, {"read", true}});
    expectOk(LinkMessage::FileRead, {{"ID", "h"}, {"maxReadSize", 3}});
    // Stopping the worker drops the connection while handle "h" is still open after 3 bytes.
    m_fixture->stop(m_worker);
    QVERIFY(m_fixture->waitEnded(m_worker));
    // Cleared so cleanup does not stop the worker a second time.
    m_worker = nullptr;
    const ActivityEntry entry = m_journal->entries().last();
    QVERIFY(entry.finished);
    QCOMPARE(entry.bytes, 3);
    // The open entry is closed by the connection loss with this error text, and keeps the 3 bytes
    // already read.
    QCOMPARE(entry.error, QString("Connection closed before FileClose"));
    QCOMPARE(m_journal->totals().underWay, 0);
}

void TestActivityRecording::entries_neverHoldContentsOrPasswords()
{
    const QByteArray readSecret = "READ-CONTENT-0815";
    const QByteArray writeSecret = "WRITTEN-CONTENT-4711";
    const QString password = "hunter2-link-password";
    m_fixture->music().addFile("secret.txt", readSecret);

    expectOk(LinkMessage::FileOpen, {{"filePath", p("Music/secret.txt")}, {"ID", "s"}, {"read", true}});
    expectOk(LinkMessage::FileRead, {{"ID", "s"}});
    expectOk(LinkMessage::FileClose, {{"ID", "s"}});
    expectOk(LinkMessage::FileOpen, {{"filePath", p("Music/out.txt")}, {"ID", "o"}, {"write", true}});
    expectOk(LinkMessage::FileWrite, {{"ID", "o"}}, writeSecret);
    expectOk(LinkMessage::FileClose, {{"ID", "o"}});
    // The link's password travels inside linkData. It must not reach any entry or the report.
    expectOk(LinkMessage::GetPublicLink,
             {{"filePath", p("Music/secret.txt")}, {"linkData", QVariantHash{{"password", password}}}});
    // A read with a query is a preview: recorded by path, the query left out.
    call(LinkMessage::FileOpen,
         {{"filePath", p("Music/secret.txt")}, {"ID", "q"}, {"read", true}, {"query", "password=" + password}});

    const QVector<ActivityEntry> entries = m_journal->entries();
    // At least the read, the write and the publish are recorded. Whether the query open adds an
    // entry is not checked.
    QVERIFY(entries.size() >= 3);
    // Gathers the report text plus every entry's path, destination and error into one string, so a
    // single search covers all of them.
    QString everything = ActivityReport::text(*m_journal, 1000);
    for (const ActivityEntry& e : entries)
        everything += e.path + e.destination + e.error;
    QVERIFY2(!everything.contains(QString::fromUtf8(readSecret)), qPrintable(everything));
    QVERIFY2(!everything.contains(QString::fromUtf8(writeSecret)), qPrintable(everything));
    QVERIFY2(!everything.contains(password), qPrintable(everything));
    // The path must still appear, so the checks above cannot pass merely because nothing was
    // recorded.
    QVERIFY(everything.contains("/Music/secret.txt"));
}

QTEST_GUILESS_MAIN(TestActivityRecording)
#include "tst_activityrecording.moc"
