// File handle requests of a file worker (FileOpen, FileClose, FilePos,
// FileSeek, FileRead, FileWrite) over real TLS on loopback.
#include "confineddir.h"
#include "messagecollector.h"
#include "waituntil.h"
#include "workerfixture.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <cstdio>

using TestSupport::MessageCollector;

// Registers the request and result enums with the meta-type system so they can be QTest columns
// and read back with QFETCH.
Q_DECLARE_METATYPE(LinkMessage::LinkMessageType)
Q_DECLARE_METATYPE(LinkMessage::LinkMessageResult)

namespace {

// Builds the request path for an item below the worker's host through WorkerFixture::path, which
// includes the host part (/testhost) that the worker checks.
QString p(const QString& below)
{
    return WorkerFixture::path(below);
}

// Bytes whose every position is recognisable: a block of a prime length
// repeated, so no two nearby offsets hold the same run.
QByteArray pattern(int size)
{
    // Static, so the 4093-byte block is built once per process and shared by every call.
    static const QByteArray block = [] {
        QByteArray b(4093, Qt::Uninitialized);
        for (int i = 0; i < b.size(); ++i)
            b[i] = char((i * 7 + i / 251) & 0xff);
        return b;
    }();
    QByteArray bytes;
    // Reserves one extra block, because the loop can overshoot size by up to a block before
    // truncating.
    bytes.reserve(size + block.size());
    // Appends whole blocks until there are at least size bytes. For size 10000 that is three
    // blocks (12279 bytes), cut back to 10000 below.
    while (bytes.size() < size)
        bytes.append(block);
    bytes.truncate(size);
    return bytes;
}

} // namespace

// Each test function gets a new fixture with one worker and Music/ten.bin holding "0123456789".
// Handle IDs are scoped to the connection they were opened on.
class TestFileHandles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void read_tenBytesInFours_reportsPosAndAtEndOnLastOnly();
    void read_withoutMaxReadSize_returns524288();
    void read_maxReadSize_cappedOrEmpty_data();
    void read_maxReadSize_cappedOrEmpty();
    void read_pos_movesFirstOrIsIgnored_data();
    void read_pos_movesFirstOrIsIgnored();
    void seek_answersPosOrError_data();
    void seek_answersPosOrError();
    void close_twice_okBothTimesAndWarnsSecond();
    void pos_afterClose_unknownHandle();
    void missingOrUnknownId_answersErrors_data();
    void missingOrUnknownId_answersErrors();
    void handleOfOtherConnection_unknownHere();
    void open_missingFile_readRefused_writeCreates();
    void open_badRequests_answerErrors_data();
    void open_badRequests_answerErrors();
    void open_sameIdAgain_releasesEarlierHandle();
    void write_atPos_landsOnDiskAfterClose();
    void write_onReadOnlyHandle_reportsMinusOne();
    void open_nameTakenByAnotherFileAfterLookup_sizeIsTheOpenedFiles();

private:
    /** Opens @p path under @p id with @p flags; the reply's data, or empty on failure. */
    QVariantHash open(const QString& id, const QString& path, const QStringList& flags = {"read"});
    // Sends one request on the first worker's connection; callers check that a reply came.
    std::unique_ptr<LinkMessage> call(LinkMessage::LinkMessageType type, const QVariantHash& data,
                                      const QByteArray& payload = QByteArray());

    // Owns the worker. Resetting it in cleanup is the only teardown each test needs.
    std::unique_ptr<WorkerFixture> m_fixture;
    RunningWorker* m_worker = nullptr;
};

void TestFileHandles::init()
{
    // Cleared before the fixture is built, so no cached lookup from an earlier test function
    // carries into this one.
    LocalFileBackend::clearRecordCache();
    m_fixture.reset(new WorkerFixture);
    QVERIFY(m_fixture->isValid());
    m_fixture->music().addFile("ten.bin", "0123456789");
    m_worker = m_fixture->start();
    QVERIFY(m_worker);
}

void TestFileHandles::cleanup()
{
    m_fixture.reset();
    m_worker = nullptr;
}

std::unique_ptr<LinkMessage> TestFileHandles::call(LinkMessage::LinkMessageType type, const QVariantHash& data,
                                                   const QByteArray& payload)
{
    return m_fixture->request(m_worker->connection, type, data, payload);
}

QVariantHash TestFileHandles::open(const QString& id, const QString& path, const QStringList& flags)
{
    // Each flag becomes a true-valued key. {"read","write"} gives read:true and write:true, and an
    // empty list sends no mode at all.
    QVariantHash data{{"ID", id}, {"filePath", path}};
    for (const QString& flag : flags)
        data.insert(flag, true);
    auto reply = call(LinkMessage::FileOpen, data);
    // Any missing reply, wrong reply type or non-OK result gives an empty hash, so callers test
    // isEmpty() to see whether the open worked.
    if (!reply || reply->getMessageType() != LinkMessage::FileOpen || reply->getResultCode() != LinkMessage::OK)
        return {};
    return reply->getData();
}

void TestFileHandles::read_tenBytesInFours_reportsPosAndAtEndOnLastOnly()
{
    const QVariantHash opened = open("h1", p("Music/ten.bin"));
    // The open reply reports the file's size: 10 for ten.bin.
    QCOMPARE(opened.value("size").toLongLong(), 10);
    QVERIFY(opened.value("fh").toLongLong() >= 1);
    // The handle number must be sent as a 64-bit integer, not as text or a smaller int.
    QCOMPARE(opened.value("fh").userType(), int(QMetaType::LongLong));

    // Reads of 4 from a 10-byte file return 0123, 4567, then the 2 remaining bytes. pos after each
    // read is 4, 8 and 10.
    const QList<QByteArray> chunks{"0123", "4567", "89"};
    const QList<qint64> positions{4, 8, 10};
    for (int i = 0; i < 3; ++i) {
        auto reply = call(LinkMessage::FileRead, {{"ID", "h1"}, {"maxReadSize", 4}});
        QVERIFY(reply);
        QCOMPARE(reply->getMessageType(), LinkMessage::FileRead);
        QCOMPARE(reply->getResultCode(), LinkMessage::OK);
        QCOMPARE(reply->getPayLoad(), chunks.at(i));
        QCOMPARE(reply->getData().value("pos").toLongLong(), positions.at(i));
        // atEnd appears only on the reply that reaches the end; the earlier ones leave the key out
        // rather than sending false.
        QCOMPARE(reply->getData().contains("atEnd"), i == 2);
        if (i == 2)
            QCOMPARE(reply->getData().value("atEnd").toBool(), true);
    }
}

void TestFileHandles::read_withoutMaxReadSize_returns524288()
{
    // 1 MiB + 17 bytes needs three default reads: 524288, 524288, then 17 bytes, with atEnd set
    // only on the last.
    const QByteArray content = pattern(1024 * 1024 + 17);
    m_fixture->music().addFile("big.bin", content);
    QVERIFY(!open("big", p("Music/big.bin")).isEmpty());
    auto first = call(LinkMessage::FileRead, {{"ID", "big"}});
    QVERIFY(first);
    QCOMPARE(first->getPayLoad().size(), 524288);
    QCOMPARE(first->getPayLoad(), content.left(524288));
    QCOMPARE(first->getData().value("pos").toLongLong(), 524288);
    QVERIFY(!first->getData().contains("atEnd"));
    // A maxReadSize that isn't a number is treated as absent, so the default 524288 applies again.
    auto second = call(LinkMessage::FileRead, {{"ID", "big"}, {"maxReadSize", "not a number"}});
    QVERIFY(second);
    QCOMPARE(second->getPayLoad(), content.mid(524288, 524288));
    auto third = call(LinkMessage::FileRead, {{"ID", "big"}});
    QVERIFY(third);
    QCOMPARE(third->getPayLoad(), content.mid(2 * 524288));
    QVERIFY(third->getData().value("atEnd").toBool());
}

void TestFileHandles::read_maxReadSize_cappedOrEmpty_data()
{
    QTest::addColumn<QVariant>("maxReadSize");
    QTest::addColumn<int>("expectedBytes");
    QTest::addColumn<bool>("atEnd");
    // Used below as both request and expected size, so the rows follow MaxReadSize if it changes.
    const int cap = int(TarnwickFileWorker::MaxReadSize);
    QTest::newRow("zero reads nothing") << QVariant(0) << 0 << false;
    QTest::newRow("negative reads nothing") << QVariant(-100) << 0 << false;
    QTest::newRow("below the cap") << QVariant(1000) << 1000 << false;
    QTest::newRow("exactly the cap") << QVariant(cap) << cap << false;
    // Four times the cap still returns only the cap. The file holds cap + 4096 bytes, so no row
    // reaches the end and atEnd is always false.
    QTest::newRow("above the cap reads the cap") << QVariant(qlonglong(cap) * 4) << cap << false;
    // 2^40 doesn't fit in an int; it is sent as a 64-bit number and still clamped to the cap.
    QTest::newRow("far above") << QVariant(qlonglong(1) << 40) << cap << false;
}

void TestFileHandles::read_maxReadSize_cappedOrEmpty()
{
    QFETCH(QVariant, maxReadSize);
    QFETCH(int, expectedBytes);
    QFETCH(bool, atEnd);

    // Pins the cap at 16777216 bytes, which the file size and rows below are built around.
    QCOMPARE(TarnwickFileWorker::MaxReadSize, qint64(16 * 1024 * 1024));
    // 4096 bytes more than the cap, so even a capped read leaves data and never sets atEnd.
    const QByteArray content = pattern(int(TarnwickFileWorker::MaxReadSize) + 4096);
    m_fixture->music().addFile("huge.bin", content);
    QVERIFY(!open("h", p("Music/huge.bin")).isEmpty());
    auto reply = call(LinkMessage::FileRead, {{"ID", "h"}, {"maxReadSize", maxReadSize}});
    QVERIFY(reply);
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    QCOMPARE(reply->getPayLoad().size(), expectedBytes);
    QVERIFY(reply->getPayLoad() == content.left(expectedBytes));
    QCOMPARE(reply->getData().value("pos").toLongLong(), qint64(expectedBytes));
    // pos is present even when nothing was read (zero and negative rows), where it is 0.
    QVERIFY(reply->getData().contains("pos"));
    QCOMPARE(reply->getData().contains("atEnd"), atEnd);
}

void TestFileHandles::read_pos_movesFirstOrIsIgnored_data()
{
    QTest::addColumn<QVariant>("pos");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<qint64>("posAfter");
    // The handle has read "01" before.
    QTest::newRow("number") << QVariant(5) << QByteArray("567") << qint64(8);
    QTest::newRow("number as text") << QVariant("7") << QByteArray("789") << qint64(10);
    QTest::newRow("zero") << QVariant(0) << QByteArray("012") << qint64(3);
    // Unusable or absent pos leaves the handle where it was, so it reads "234" from 2 and ends at
    // 5.
    QTest::newRow("not a number reads on") << QVariant("here") << QByteArray("234") << qint64(5);
    QTest::newRow("absent reads on") << QVariant() << QByteArray("234") << qint64(5);
}

void TestFileHandles::read_pos_movesFirstOrIsIgnored()
{
    QFETCH(QVariant, pos);
    QFETCH(QByteArray, expected);
    QFETCH(qint64, posAfter);
    QVERIFY(!open("h", p("Music/ten.bin")).isEmpty());
    auto first = call(LinkMessage::FileRead, {{"ID", "h"}, {"maxReadSize", 2}});
    QVERIFY(first);
    QCOMPARE(first->getPayLoad(), QByteArray("01"));
    QVariantHash data{{"ID", "h"}, {"maxReadSize", 3}};
    // An invalid QVariant marks the absent row, so the key is left out entirely rather than sent
    // empty.
    if (pos.isValid())
        data.insert("pos", pos);
    auto reply = call(LinkMessage::FileRead, data);
    QVERIFY(reply);
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    QCOMPARE(reply->getPayLoad(), expected);
    QCOMPARE(reply->getData().value("pos").toLongLong(), posAfter);
}

void TestFileHandles::seek_answersPosOrError_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("pos");
    QTest::newRow("to 6") << QVariantHash{{"ID", "h"}, {"pos", 6}} << LinkMessage::OK << QString() << qint64(6);
    QTest::newRow("to the end") << QVariantHash{{"ID", "h"}, {"pos", 10}} << LinkMessage::OK << QString() << qint64(10);
    QTest::newRow("number as text") << QVariantHash{{"ID", "h"}, {"pos", "3"}} << LinkMessage::OK << QString()
                                    << qint64(3);
    // Text that isn't a number and a missing pos both fail parsing with BadData. A negative number
    // parses, then the seek itself fails with CantHandle.
    QTest::newRow("not a number") << QVariantHash{{"ID", "h"}, {"pos", "three"}} << LinkMessage::BadData
                                  << "Bad pos value" << qint64(-1);
    QTest::newRow("absent") << QVariantHash{{"ID", "h"}} << LinkMessage::BadData << "Bad pos value" << qint64(-1);
    QTest::newRow("negative") << QVariantHash{{"ID", "h"}, {"pos", -1}} << LinkMessage::CantHandle << "Seek failed"
                              << qint64(-1);
    QTest::newRow("unknown handle") << QVariantHash{{"ID", "other"}, {"pos", 1}} << LinkMessage::CantHandle
                                    << "Unknown fileHandle other" << qint64(-1);
}

void TestFileHandles::seek_answersPosOrError()
{
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(qint64, pos);
    QVERIFY(!open("h", p("Music/ten.bin")).isEmpty());
    auto reply = call(LinkMessage::FileSeek, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::FileSeek);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    // On every refused seek the reply carries no data, and the fresh handle is still at 0, so
    // nothing moved.
    if (result != LinkMessage::OK) {
        QVERIFY(reply->getData().isEmpty());
        // The handle's position is unchanged.
        auto where = call(LinkMessage::FilePos, {{"ID", "h"}});
        QVERIFY(where);
        QCOMPARE(where->getData().value("pos").toLongLong(), 0);
        return;
    }
    // On success the seek reply's pos and a later FilePos agree, confirming that the handle really
    // moved.
    QCOMPARE(reply->getData().value("pos").toLongLong(), pos);
    auto where = call(LinkMessage::FilePos, {{"ID", "h"}});
    QVERIFY(where);
    QCOMPARE(where->getResultCode(), LinkMessage::OK);
    QCOMPARE(where->getData().value("pos").toLongLong(), pos);
}

void TestFileHandles::close_twice_okBothTimesAndWarnsSecond()
{
    QVERIFY(!open("h", p("Music/ten.bin")).isEmpty());
    // Created after the open, so it captures only what the two closes log.
    MessageCollector log;
    auto first = call(LinkMessage::FileClose, {{"ID", "h"}});
    QVERIFY(first);
    QCOMPARE(first->getMessageType(), LinkMessage::FileClose);
    QCOMPARE(first->getResultCode(), LinkMessage::OK);
    // A normal close logs nothing about a missing handle.
    QVERIFY(!log.texts().join('\n').contains("File not found or already closed"));
    auto second = call(LinkMessage::FileClose, {{"ID", "h"}});
    QVERIFY(second);
    QCOMPARE(second->getResultCode(), LinkMessage::OK);
    QVERIFY(second->getData().isEmpty());
    // The second close still answers OK with empty data, but logs exactly one warning naming the
    // ID.
    QCOMPARE(log.texts(), QStringList{"File not found or already closed h"});
    QCOMPARE(log.messages().first().type, QtWarningMsg);
}

// A closed handle is forgotten: FilePos works before the close and is refused afterwards with the
// ID in the error text.
void TestFileHandles::pos_afterClose_unknownHandle()
{
    QVERIFY(!open("h7", p("Music/ten.bin")).isEmpty());
    auto before = call(LinkMessage::FilePos, {{"ID", "h7"}});
    QVERIFY(before);
    QCOMPARE(before->getResultCode(), LinkMessage::OK);
    QCOMPARE(before->getData().value("pos").toLongLong(), 0);
    QVERIFY(call(LinkMessage::FileClose, {{"ID", "h7"}}));
    auto after = call(LinkMessage::FilePos, {{"ID", "h7"}});
    QVERIFY(after);
    QCOMPARE(after->getMessageType(), LinkMessage::FilePos);
    QCOMPARE(after->getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(after->getErrorMsg(), QStringLiteral("Unknown fileHandle h7"));
}

void TestFileHandles::missingOrUnknownId_answersErrors_data()
{
    QTest::addColumn<LinkMessage::LinkMessageType>("type");
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    const auto BadData = LinkMessage::BadData, CantHandle = LinkMessage::CantHandle;
    QTest::newRow("pos without ID") << LinkMessage::FilePos << QVariantHash{{"fh", 1}} << BadData
                                    << "Missing 'ID' attribute";
    QTest::newRow("seek without ID") << LinkMessage::FileSeek << QVariantHash{{"pos", 1}} << BadData
                                     << "Missing 'ID' attribute";
    QTest::newRow("read without ID") << LinkMessage::FileRead << QVariantHash{} << BadData << "Missing 'ID' attribute";
    QTest::newRow("write without ID") << LinkMessage::FileWrite << QVariantHash{} << BadData
                                      << "Missing 'ID' attribute";
    // FileClose accepts 'fh' as well as 'ID', so its error text names both. A bare fh with no ID
    // is still refused here.
    QTest::newRow("close without ID") << LinkMessage::FileClose << QVariantHash{{"fh", 1}} << BadData
                                      << "Missing 'ID' or 'fh' attribute";
    QTest::newRow("pos unknown") << LinkMessage::FilePos << QVariantHash{{"ID", "x1"}} << CantHandle
                                 << "Unknown fileHandle x1";
    QTest::newRow("seek unknown") << LinkMessage::FileSeek << QVariantHash{{"ID", "x2"}, {"pos", 0}} << CantHandle
                                  << "Unknown fileHandle x2";
    QTest::newRow("read unknown") << LinkMessage::FileRead << QVariantHash{{"ID", "x3"}} << CantHandle
                                  << "Unknown fileHandle x3";
    QTest::newRow("write unknown") << LinkMessage::FileWrite << QVariantHash{{"ID", "x4"}} << CantHandle
                                   << "Unknown fileHandle x4";
    // A numeric ID is looked up like text; 17 appears in the error as "17".
    QTest::newRow("numeric ID unknown") << LinkMessage::FileRead << QVariantHash{{"ID", 17}} << CantHandle
                                        << "Unknown fileHandle 17";
}

void TestFileHandles::missingOrUnknownId_answersErrors()
{
    QFETCH(LinkMessage::LinkMessageType, type);
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    // A handle under another ID exists, so "unknown" is not "none at all".
    QVERIFY(!open("open", p("Music/ten.bin")).isEmpty());
    // Every row sends a payload, so the last check also proves that the refused FileWrite rows did
    // not touch ten.bin.
    auto reply = call(type, data, "payload");
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), type);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    QVERIFY(reply->getData().isEmpty());
    // Refused requests send back neither data nor payload.
    QVERIFY(reply->getPayLoad().isEmpty());
    QCOMPARE(m_fixture->music().read("ten.bin"), QByteArray("0123456789"));
}

void TestFileHandles::handleOfOtherConnection_unknownHere()
{
    // A second worker gives a second connection on the same fixture; handles opened on one are not
    // visible on the other.
    RunningWorker* second = m_fixture->start();
    QVERIFY(second);
    QVERIFY(!open("shared-id", p("Music/ten.bin")).isEmpty());
    auto elsewhere = m_fixture->request(second->connection, LinkMessage::FileRead, {{"ID", "shared-id"}});
    QVERIFY(elsewhere);
    QCOMPARE(elsewhere->getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(elsewhere->getErrorMsg(), QStringLiteral("Unknown fileHandle shared-id"));
    // The same ID opened there is a handle of its own, with its own position.
    m_fixture->music().addFile("other.bin", "abcdefghij");
    auto opened = m_fixture->request(second->connection, LinkMessage::FileOpen,
                                     {{"ID", "shared-id"}, {"filePath", p("Music/other.bin")}, {"read", true}});
    QVERIFY(opened);
    QCOMPARE(opened->getResultCode(), LinkMessage::OK);
    auto there = m_fixture->request(second->connection, LinkMessage::FileRead,
                                    {{"ID", "shared-id"}, {"maxReadSize", 3}});
    auto here = call(LinkMessage::FileRead, {{"ID", "shared-id"}, {"maxReadSize", 3}});
    QVERIFY(there && here);
    QCOMPARE(there->getPayLoad(), QByteArray("abc"));
    // The first connection's handle is still at 0 and reads "012", untouched by the read of the
    // same ID on the second connection.
    QCOMPARE(here->getPayLoad(), QByteArray("012"));
}

void TestFileHandles::open_missingFile_readRefused_writeCreates()
{
    MessageCollector log;
    auto refused = call(LinkMessage::FileOpen, {{"ID", "n"}, {"filePath", p("Music/new.txt")}, {"read", true}});
    QVERIFY(refused);
    QCOMPARE(refused->getMessageType(), LinkMessage::FileOpen);
    QCOMPARE(refused->getResultCode(), LinkMessage::CantHandle);
    // The error names only the file. The log below shows the full path, including the /testhost
    // part.
    QCOMPARE(refused->getErrorMsg(), QStringLiteral("File doesn't exist new.txt"));
    // A refused read open must not create the file as a side effect.
    QVERIFY(!QFileInfo::exists(m_fixture->music().path("new.txt")));
    QVERIFY(log.texts().contains("File not exists: /testhost/Music/new.txt"));

    // An open with no mode flags is treated like a read of a missing file and refused the same
    // way.
    auto noFlags = call(LinkMessage::FileOpen, {{"ID", "n"}, {"filePath", p("Music/new.txt")}});
    QVERIFY(noFlags);
    QCOMPARE(noFlags->getErrorMsg(), QStringLiteral("File doesn't exist new.txt"));

    // A write open creates the missing file at size 0.
    const QVariantHash created = open("n", p("Music/new.txt"), {"write"});
    QVERIFY(!created.isEmpty());
    QCOMPARE(created.value("size").toLongLong(), 0);
    QVERIFY(QFileInfo::exists(m_fixture->music().path("new.txt")));
    auto written = call(LinkMessage::FileWrite, {{"ID", "n"}}, "hello");
    QVERIFY(written);
    QCOMPARE(written->getResultCode(), LinkMessage::OK);
    QCOMPARE(written->getData().value("bytesWritten").toLongLong(), 5);
    // Both bytesWritten and the new position are reported: 5 bytes from 0 leaves pos at 5.
    QCOMPARE(written->getData().value("pos").toLongLong(), 5);
    QVERIFY(call(LinkMessage::FileClose, {{"ID", "n"}}));
    QCOMPARE(m_fixture->music().read("new.txt"), QByteArray("hello"));
}

void TestFileHandles::open_badRequests_answerErrors_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("mustNotExist");
    // mustNotExist is "area:relative". For example, "music:../x.txt" checks ../x.txt under the
    // Music folder, i.e. one level above it. Empty means nothing to check.
    const auto BadData = LinkMessage::BadData, CantHandle = LinkMessage::CantHandle;
    QTest::newRow("missing filePath") << QVariantHash{{"ID", "a"}, {"read", true}} << BadData
                                      << "Missing 'filePath' attribute" << QString();
    QTest::newRow("missing ID") << QVariantHash{{"filePath", p("Music/ten.bin")}, {"read", true}} << BadData
                                << "Missing 'ID' attribute" << QString();
    QTest::newRow("empty path") << QVariantHash{{"ID", "a"}, {"filePath", "/"}, {"read", true}} << CantHandle
                                << "Empty path" << QString();
    QTest::newRow("other host") << QVariantHash{{"ID", "a"}, {"filePath", "/far/Music/ten.bin"}, {"read", true}}
                                << CantHandle << "Invalid node: /far/Music/ten.bin" << QString();
    // Two ".." steps climb above Music and the host. The open is refused, and no file may appear
    // even one level up.
    QTest::newRow("climbing out") << QVariantHash{{"ID", "a"}, {"filePath", p("Music/../../x.txt")}, {"write", true}}
                                  << CantHandle << "Not found: /testhost/Music/../../x.txt"
                                  << "music:../x.txt";
    QTest::newRow("write in the document root")
        << QVariantHash{{"ID", "a"}, {"filePath", p("made.txt")}, {"write", true}} << CantHandle
        << "Can't open: made.txt"
        << "docroot:made.txt";
    QTest::newRow("truncate in the document root")
        << QVariantHash{{"ID", "a"}, {"filePath", p("index.html")}, {"truncate", true}} << CantHandle
        << "Can't open: index.html" << QString();
    QTest::newRow("write on the host root") << QVariantHash{{"ID", "a"}, {"filePath", "/testhost"}, {"append", true}}
                                            << CantHandle << "Can't open: /" << QString();
    QTest::newRow("a folder") << QVariantHash{{"ID", "a"}, {"filePath", p("Music/dir")}, {"read", true}} << CantHandle
                              << "Can't open: dir" << QString();
}

void TestFileHandles::open_badRequests_answerErrors()
{
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(QString, mustNotExist);
    m_fixture->docRoot().addFile("index.html", "<html/>");
    m_fixture->music().addDir("dir");
    // Snapshot of the shared handle counter, so a refused open can be shown to leave no handle
    // behind.
    const int handlesBefore = CloudResource::m_Handle;
    auto reply = call(LinkMessage::FileOpen, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::FileOpen);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    QVERIFY(reply->getData().isEmpty());
    QCOMPARE(int(CloudResource::m_Handle), handlesBefore);
    // Guards the truncate row: a refused open must not have emptied index.html.
    QCOMPARE(m_fixture->docRoot().read("index.html"), QByteArray("<html/>"));
    if (!mustNotExist.isEmpty()) {
        // section(':', 1) keeps the text after the first colon: "../x.txt" from "music:../x.txt".
        const QString relative = mustNotExist.section(':', 1);
        const QString local = mustNotExist.startsWith("music:") ? m_fixture->music().path(relative)
                                                                : m_fixture->docRoot().path(relative);
        QVERIFY(!QFileInfo::exists(local));
    }
    // Whatever the row, no handle may be registered under "a" afterwards.
    auto unknown = call(LinkMessage::FileRead, {{"ID", "a"}});
    QVERIFY(unknown);
    QCOMPARE(unknown->getErrorMsg(), QStringLiteral("Unknown fileHandle a"));
}

void TestFileHandles::open_sameIdAgain_releasesEarlierHandle()
{
    m_fixture->music().addFile("second.bin", "ABCDEFGHIJ");
    const int before = CloudResource::m_Handle;
    QVERIFY(!open("same", p("Music/ten.bin")).isEmpty());
    // The first open adds one handle. Reopening under "same" keeps the count at before + 1, so the
    // earlier handle was released.
    QCOMPARE(int(CloudResource::m_Handle), before + 1);
    QVERIFY(!open("same", p("Music/second.bin")).isEmpty());
    QCOMPARE(int(CloudResource::m_Handle), before + 1);
    auto reply = call(LinkMessage::FileRead, {{"ID", "same"}, {"maxReadSize", 3}});
    QVERIFY(reply);
    // "ABC" shows that the ID now names second.bin, not ten.bin.
    QCOMPARE(reply->getPayLoad(), QByteArray("ABC"));
    // A read-only open of something missing drops the ID, and releases what it named.
    auto missing = call(LinkMessage::FileOpen, {{"ID", "same"}, {"filePath", p("Music/none.bin")}, {"read", true}});
    QVERIFY(missing);
    QCOMPARE(missing->getResultCode(), LinkMessage::CantHandle);
    // The failed read-only open drops the ID and its handle, bringing the counter back to its
    // starting value.
    QCOMPARE(int(CloudResource::m_Handle), before);
    auto gone = call(LinkMessage::FilePos, {{"ID", "same"}});
    QVERIFY(gone);
    QCOMPARE(gone->getErrorMsg(), QStringLiteral("Unknown fileHandle same"));
}

void TestFileHandles::write_atPos_landsOnDiskAfterClose()
{
    // Opened for read and write without truncate, so the existing ten bytes stay and writes
    // overwrite them in place.
    QVERIFY(!open("w", p("Music/ten.bin"), {"read", "write"}).isEmpty());
    // Writing "xyz" at 3 reports 3 bytes written and leaves pos at 6.
    auto written = call(LinkMessage::FileWrite, {{"ID", "w"}, {"pos", 3}}, "xyz");
    QVERIFY(written);
    QCOMPARE(written->getMessageType(), LinkMessage::FileWrite);
    QCOMPARE(written->getResultCode(), LinkMessage::OK);
    QCOMPARE(written->getData().value("bytesWritten").toLongLong(), 3);
    QCOMPARE(written->getData().value("pos").toLongLong(), 6);
    // A pos that isn't a number is ignored, so "!!" goes at the current position 6, ending at 8.
    auto appended = call(LinkMessage::FileWrite, {{"ID", "w"}, {"pos", "not a number"}}, "!!");
    QVERIFY(appended);
    QCOMPARE(appended->getData().value("pos").toLongLong(), 8);
    // A negative pos fails the seek. Nothing is written, and the handle stays usable.
    auto badSeek = call(LinkMessage::FileWrite, {{"ID", "w"}, {"pos", -4}}, "never");
    QVERIFY(badSeek);
    QCOMPARE(badSeek->getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(badSeek->getErrorMsg(), QStringLiteral("Can't seek before write."));
    auto badRead = call(LinkMessage::FileRead, {{"ID", "w"}, {"pos", -4}});
    QVERIFY(badRead);
    QCOMPARE(badRead->getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(badRead->getErrorMsg(), QStringLiteral("Can't seek before read."));
    auto closed = call(LinkMessage::FileClose, {{"ID", "w"}});
    QVERIFY(closed);
    QCOMPARE(closed->getResultCode(), LinkMessage::OK);
    // Bytes 0–2 are kept, 3–5 are "xyz", 6–7 are "!!", and 8–9 keep the old "89".
    QCOMPARE(m_fixture->music().read("ten.bin"), QByteArray("012xyz!!89"));

    // Truncating open: the old content is gone.
    QVERIFY(!open("t", p("Music/ten.bin"), {"truncate"}).isEmpty());
    QVERIFY(call(LinkMessage::FileWrite, {{"ID", "t"}}, "new"));
    QVERIFY(call(LinkMessage::FileClose, {{"ID", "t"}}));
    QCOMPARE(m_fixture->music().read("ten.bin"), QByteArray("new"));
}

void TestFileHandles::write_onReadOnlyHandle_reportsMinusOne()
{
    QVERIFY(!open("r", p("Music/ten.bin")).isEmpty());
    MessageCollector log;
    auto reply = call(LinkMessage::FileWrite, {{"ID", "r"}}, "zzz");
    QVERIFY(reply);
    // The result is still OK; the failure shows only as bytesWritten -1 and a logged error.
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    QCOMPARE(reply->getData().value("bytesWritten").toLongLong(), -1);
    QVERIFY(log.texts().join('\n').contains("Error writing ten.bin"));
    QVERIFY(call(LinkMessage::FileClose, {{"ID", "r"}}));
    // The read-only file is unchanged after the close.
    QCOMPARE(m_fixture->music().read("ten.bin"), QByteArray("0123456789"));
}

QTEST_GUILESS_MAIN(TestFileHandles)
void TestFileHandles::open_nameTakenByAnotherFileAfterLookup_sizeIsTheOpenedFiles()
{
    // Looked up while empty; before it is opened, a copy puts another file
    // in its place, written under a temporary name and renamed over it.
    m_fixture->music().addFile("photo.jpg", QByteArray());
    // Local path of the empty file looked up by the open below; the hook replaces what this name
    // refers to.
    const QString path = m_fixture->music().path("photo.jpg");
    // 63779 bytes differs from the 0 seen at lookup and fits in one default read.
    const QByteArray content = pattern(63779);
    // Atomic because the hook may run on the worker's thread while the test thread reads the flag.
    std::atomic<bool> replaced{false};
    // Called by ConfinedDir at named steps. Only "open-file" acts, so the swap lands between
    // lookup and open.
    ConfinedDir::setRaceHook([&](const char* step) {
        // exchange returns the earlier value, so only the first "open-file" call does the swap and
        // any later one returns at once.
        if (qstrcmp(step, "open-file") != 0 || replaced.exchange(true))
            return;
        QFile part(path + QStringLiteral(".part"));
        // The new content is written in full under a temporary name first, so the real name never
        // points at a half-written file.
        if (part.open(QIODevice::WriteOnly) && part.write(content) == content.size()) {
            part.close();
            // Renamed over the looked-up name, so the open that follows finds the new 63779-byte
            // file there.
            std::rename(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(path).constData());
        }
    });
    // Clears the process-wide hook on every way out of the test, including a failing QVERIFY, so
    // later tests run without it.
    auto unhook = qScopeGuard([] { ConfinedDir::setRaceHook(nullptr); });

    const QVariantHash opened = open("photo", p("Music/photo.jpg"));
    // Confirms the swap really happened, so the checks below test the race and not a plain open.
    QVERIFY(replaced);
    // The reported size must be the opened file's 63779, not the 0 seen at lookup.
    QCOMPARE(opened.value("size").toLongLong(), qint64(content.size()));
    QByteArray read;
    // Up to four default reads. The first returns all 63779 bytes with atEnd, ending the loop; the
    // limit only stops a runaway.
    for (int i = 0; i < 4; ++i) {
        auto reply = call(LinkMessage::FileRead, {{"ID", "photo"}});
        QVERIFY(reply);
        QCOMPARE(reply->getResultCode(), LinkMessage::OK);
        read += reply->getPayLoad();
        if (reply->getData().value("atEnd").toBool())
            break;
    }
    QCOMPARE(read, content);
}

#include "tst_filehandles.moc"
