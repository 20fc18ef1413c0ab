// Whole-item requests of a file worker (Ping, FileInfo, MkDir, Remove, Copy,
// Move, Rename, public links) and its dispatch, over real TLS on loopback
// against temporary shares.
#include "localdb.h"
#include "messagecollector.h"
#include "plainlinkcreator.h"
#include "waituntil.h"
#include "workerfixture.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::MessageCollector;
using TestSupport::waitUntil;

// Both enums are used as QTest data columns and read back with QFETCH, and those need the types
// registered as metatypes. Without these two declarations the data functions below would not
// compile.
Q_DECLARE_METATYPE(LinkMessage::LinkMessageType)
Q_DECLARE_METATYPE(LinkMessage::LinkMessageResult)

namespace {

// Shorthand for WorkerFixture::path. The expected error texts in the tables spell its results as
// /testhost/ followed by the argument, so p("Music/a.txt") appears in messages as
// /testhost/Music/a.txt.
QString p(const QString& below)
{
    return WorkerFixture::path(below);
}

} // namespace

class TestFileRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void ping_answersCounterPlusOne_data();
    void ping_answersCounterPlusOne();
    void fileInfo_answersRecordsOrError_data();
    void fileInfo_answersRecordsOrError();
    void mkDir_createsInsideSharesOnly_data();
    void mkDir_createsInsideSharesOnly();
    void remove_honoursForcedAndShares_data();
    void remove_honoursForcedAndShares();
    void copyMoveRename_actInsideSharesOnly_data();
    void copyMoveRename_actInsideSharesOnly();
    void publicLink_createdInShareDatabaseAndRemoved();
    void publicLink_missingFilePath_badData_data();
    void publicLink_missingFilePath_badData();
    void publicLink_notMade_isRefusedAndTheNextIsMade_data();
    void publicLink_notMade_isRefusedAndTheNextIsMade();
    void publicLink_rowNotDeleted_removalIsRefused();
    void updateShare_noReplyNoLogLine();
    void typesForOthers_noReplyAndWarning_data();
    void typesForOthers_noReplyAndWarning();
    void unknownTypeValue_ignoredSilently();
    void requestsQueuedBehindEachOther_answeredInOrder();

private:
    /** Sends @p type with @p data and checks that the next reply on the connection is a PingReply to a ping sent after it. */
    void expectNoReply(LinkMessage::LinkMessageType type);

    // Owns the worker, its connection peer and the temporary trees. It is replaced in init() and
    // reset in cleanup(), so nothing on disk carries over from one test function to the next.
    std::unique_ptr<WorkerFixture> m_fixture;
    // Comes from m_fixture->start() and is used only while that same fixture is alive, which is
    // why cleanup() sets it back to null.
    RunningWorker* m_worker = nullptr;
    // Holds the share database that LocalDB creates. The failure tests open share.db in it
    // directly, through their own SQLite connection.
    QTemporaryDir m_dbDir;
    // Parented to the test object. publicLink_notMade deletes it and sets this to null to make
    // link creation go unanswered, and its mend step makes a new one only when this is null.
    PlainLinkCreator* m_creator = nullptr;
};

void TestFileRequests::initTestCase()
{
    // createDb below uses this path, so the temporary directory must exist first.
    QVERIFY(m_dbDir.isValid());
    // LocalDB is one process-wide instance. The database made here is the one the worker writes
    // links to and the one the tests read back with getPublicLinkForFile.
    LocalDB::instance()->createDb(m_dbDir.path());
    QVERIFY(LocalDB::instance()->m_ready);
    m_creator = new PlainLinkCreator(QStringLiteral("test-storage"), this);
}

void TestFileRequests::init()
{
    // Called on the class before a new fixture starts, so each test function begins with an empty
    // record cache.
    LocalFileBackend::clearRecordCache();
    m_fixture.reset(new WorkerFixture);
    QVERIFY(m_fixture->isValid());
    // Items are seeded before start(), so the worker sees them from its first request on.
    m_fixture->music().addFile("a.txt", "alpha");
    m_fixture->music().addFile("folder/inner.txt", "inner");
    m_fixture->music().addDir("empty");
    m_fixture->docRoot().addFile("index.html", "<html/>");
    m_fixture->outside().addFile("secret.txt", "secret");
    m_worker = m_fixture->start();
    // start() can fail. QVERIFY stops the test function here instead of letting later code use a
    // null worker.
    QVERIFY(m_worker);
}

void TestFileRequests::cleanup()
{
    // Destroying the fixture tears down the worker and removes its temporary trees. m_worker is
    // cleared because it came from that fixture.
    m_fixture.reset();
    m_worker = nullptr;
}

// Relies on the worker answering requests one at a time, in order of arrival. The first reply
// taken after sending the type and then a ping must be the ping's reply. An empty queue after that
// shows that the first message got nothing back. The message carries a type and no data values.
void TestFileRequests::expectNoReply(LinkMessage::LinkMessageType type)
{
    LinkMessage message;
    message.setMessageType(type);
    // Sent with sendMessage rather than request(), because no reply to it should be awaited.
    QVERIFY(m_fixture->peer().sendMessage(m_worker->connection, message));
    // Requests are answered in order: the first reply after both is the ping's.
    auto reply = m_fixture->request(m_worker->connection, LinkMessage::Ping, {{"ping", 1}});
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::PingReply);
    // A late reply to the first message would still sit in the queue here, and this count would
    // fail.
    QCOMPARE(m_fixture->peer().queuedCount(), 0);
}

// The rows trace the counter rule. 7 gives 8 and 0 gives 1. The text "41" is read as 41 and gives
// 42. A missing or non-numeric value gives 0. 1<<40, which is 1099511627776, must give
// 1099511627777, so the count is not cut down to int.
void TestFileRequests::ping_answersCounterPlusOne_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("7") << QVariantHash{{"ping", 7}} << QVariant(8);
    QTest::newRow("0") << QVariantHash{{"ping", 0}} << QVariant(1);
    QTest::newRow("number as text") << QVariantHash{{"ping", "41"}} << QVariant(42);
    QTest::newRow("missing") << QVariantHash{} << QVariant(0);
    QTest::newRow("not a number") << QVariantHash{{"ping", "seven"}} << QVariant(0);
    QTest::newRow("beyond int") << QVariantHash{{"ping", qlonglong(1) << 40}} << QVariant((qlonglong(1) << 40) + 1);
}

void TestFileRequests::ping_answersCounterPlusOne()
{
    QFETCH(QVariantHash, data);
    QFETCH(QVariant, expected);
    auto reply = m_fixture->request(m_worker->connection, LinkMessage::Ping, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::PingReply);
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    // Both sides go through toLongLong, so the 1<<40 row is compared without truncation.
    QCOMPARE(reply->getData().value("ping").toLongLong(), expected.toLongLong());
    // The reply must hold the ping value and nothing else.
    QCOMPARE(reply->getData().size(), 1);
}

// An OK reply lists entries only when "children" is true; an absent or false flag gives an empty
// list. Errors are told apart by their message. "/" or "" gives "Empty path", a host other than
// testhost gives "Invalid node", and a missing item or one reached by climbing out with ".." gives
// "Not found". Naming the path under any key but "fullpath" gives BadData.
void TestFileRequests::fileInfo_answersRecordsOrError_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("children");

    const auto OK = LinkMessage::OK;
    const auto CantHandle = LinkMessage::CantHandle;
    QTest::newRow("folder with children") << QVariantHash{{"fullpath", p("Music")}, {"children", true}} << OK
                                          << QString() << QStringList{"a.txt", "empty", "folder"};
    QTest::newRow("folder without children")
        << QVariantHash{{"fullpath", p("Music")}} << OK << QString() << QStringList();
    QTest::newRow("children false") << QVariantHash{{"fullpath", p("Music")}, {"children", false}} << OK << QString()
                                    << QStringList();
    QTest::newRow("file") << QVariantHash{{"fullpath", p("Music/a.txt")}, {"children", true}} << OK << QString()
                          << QStringList();
    // "//testhost//Music/folder/" must be read the same as /testhost/Music/folder, listing
    // inner.txt.
    QTest::newRow("doubled and trailing separators")
        << QVariantHash{{"fullpath", "//testhost//Music/folder/"}, {"children", true}} << OK << QString()
        << QStringList{"inner.txt"};
    // The host itself lists only the shares Music and Photos. index.html from the document root is
    // not among them.
    QTest::newRow("host lists its shares") << QVariantHash{{"fullpath", "/testhost"}, {"children", true}} << OK
                                           << QString() << QStringList{"Music", "Photos"};
    QTest::newRow("document root item") << QVariantHash{{"fullpath", p("index.html")}} << OK << QString()
                                        << QStringList();
    QTest::newRow("root only") << QVariantHash{{"fullpath", "/"}} << CantHandle << "Empty path" << QStringList();
    QTest::newRow("empty") << QVariantHash{{"fullpath", ""}} << CantHandle << "Empty path" << QStringList();
    QTest::newRow("other host") << QVariantHash{{"fullpath", "/otherhost/Music"}} << CantHandle
                                << "Invalid node: /otherhost/Music" << QStringList();
    QTest::newRow("missing item") << QVariantHash{{"fullpath", p("Music/nothing.txt")}} << CantHandle
                                  << "Not found: /testhost/Music/nothing.txt" << QStringList();
    // Music/../../outside leaves the share and is answered as not found, not listed.
    QTest::newRow("climbing out of the share") << QVariantHash{{"fullpath", p("Music/../../outside")}} << CantHandle
                                               << "Not found: /testhost/Music/../../outside" << QStringList();
    QTest::newRow("missing fullpath") << QVariantHash{{"filePath", p("Music")}} << LinkMessage::BadData
                                      << "Missing 'fullpath' attribute" << QStringList();
}

void TestFileRequests::fileInfo_answersRecordsOrError()
{
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(QStringList, children);

    auto reply = m_fixture->request(m_worker->connection, LinkMessage::FileInfo, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::FileInfo);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    if (result != LinkMessage::OK) {
        // A failed reply carries no data at all, not a record with exists set to false.
        QVERIFY(reply->getData().isEmpty());
        return;
    }
    QVERIFY(reply->getData().value("exists").toBool());
    // Entry keys come back in no fixed order, so they are sorted before being compared with the
    // alphabetical lists in the table.
    QStringList names = reply->getEntryData().keys();
    names.sort();
    QCOMPARE(names, children);
}

// mustExist and mustNotExist use the form "tree:relative", where "music" names the Music share and
// any other tree names the document root; an empty string skips that check. For example,
// "music:folder/sub" expects a folder at folder/sub inside Music.
void TestFileRequests::mkDir_createsInsideSharesOnly_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("mustExist");
    QTest::addColumn<QString>("mustNotExist");

    QTest::newRow("new folder in share") << QVariantHash{{"filePath", p("Music/new")}} << LinkMessage::OK << QString()
                                         << "music:new" << QString();
    QTest::newRow("nested in existing folder") << QVariantHash{{"filePath", p("Music/folder/sub")}} << LinkMessage::OK
                                               << QString() << "music:folder/sub" << QString();
    QTest::newRow("missing filePath") << QVariantHash{{"fullpath", p("Music/new")}} << LinkMessage::BadData
                                      << "Param 'filePath' needed" << QString() << "music:new";
    // Making a folder where the file a.txt already stands is refused.
    QTest::newRow("name of an existing file") << QVariantHash{{"filePath", p("Music/a.txt")}} << LinkMessage::CantHandle
                                              << "Can't create: a.txt" << QString() << QString();
    // p("newdir") lies directly below the host, which is the document root rather than a share.
    // Creation is refused and docroot:newdir must not appear.
    QTest::newRow("document root is not a share") << QVariantHash{{"filePath", p("newdir")}} << LinkMessage::CantHandle
                                                  << "Can't create: newdir" << QString() << "docroot:newdir";
    QTest::newRow("other host") << QVariantHash{{"filePath", "/otherhost/Music/new"}} << LinkMessage::CantHandle
                                << "Invalid node: /otherhost/Music/new" << QString() << "music:new";
    // Music/../made resolves outside the share. The check after every row, that "made" beside the
    // Music root is absent, covers this case.
    QTest::newRow("climbing out") << QVariantHash{{"filePath", p("Music/../made")}} << LinkMessage::CantHandle
                                  << "Not found: /testhost/Music/../made" << QString() << QString();
}

void TestFileRequests::mkDir_createsInsideSharesOnly()
{
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(QString, mustExist);
    QFETCH(QString, mustNotExist);

    auto local = [this](const QString& spec) {
        // section(':', 1) keeps everything after the first colon as the relative path.
        const QString tree = spec.section(':', 0, 0), relative = spec.section(':', 1);
        return tree == "music" ? m_fixture->music().path(relative) : m_fixture->docRoot().path(relative);
    };
    auto reply = m_fixture->request(m_worker->connection, LinkMessage::MkDir, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::MkDir);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    if (result == LinkMessage::OK) {
        // A successful MkDir returns the new folder's record, marked as a directory, with no
        // entries.
        QVERIFY(reply->getData().value("isDir").toBool());
        QVERIFY(reply->getEntryData().isEmpty());
    }
    if (!mustExist.isEmpty())
        QVERIFY(QFileInfo(local(mustExist)).isDir());
    if (!mustNotExist.isEmpty())
        QVERIFY(!QFileInfo::exists(local(mustNotExist)));
    // Checked after every row, not only "climbing out", so no request in the table may create
    // "made" next to the Music root.
    QVERIFY(!QFileInfo::exists(m_fixture->music().path("../made")));
}

// localPath names the item whose survival is checked, as "tree:relative" with trees music, docroot
// or else the outside tree. In refused rows it is the item that must still be there: the first row
// watches folder/inner.txt, and "missing item" watches the unrelated a.txt.
void TestFileRequests::remove_honoursForcedAndShares_data()
{
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("localPath");
    QTest::addColumn<bool>("goneAfterwards");

    // Without "forced", a folder with content is refused just as with forced set to false. Only
    // forced true removes it along with its content.
    QTest::newRow("non-empty folder without forced")
        << QVariantHash{{"filePath", p("Music/folder")}} << LinkMessage::CantHandle << "Not empty directory"
        << "music:folder/inner.txt" << false;
    QTest::newRow("non-empty folder, forced false") << QVariantHash{{"filePath", p("Music/folder")}, {"forced", false}}
                                                    << LinkMessage::CantHandle << "Not empty directory"
                                                    << "music:folder" << false;
    QTest::newRow("non-empty folder forced") << QVariantHash{{"filePath", p("Music/folder")}, {"forced", true}}
                                             << LinkMessage::OK << QString() << "music:folder" << true;
    QTest::newRow("empty folder") << QVariantHash{{"filePath", p("Music/empty")}} << LinkMessage::OK << QString()
                                  << "music:empty" << true;
    QTest::newRow("file") << QVariantHash{{"filePath", p("Music/a.txt")}} << LinkMessage::OK << QString()
                          << "music:a.txt" << true;
    QTest::newRow("missing filePath") << QVariantHash{{"fullpath", p("Music/a.txt")}} << LinkMessage::BadData
                                      << "Param 'filePath' needed"
                                      << "music:a.txt" << false;
    // An item in the document root cannot be removed, even with forced true.
    QTest::newRow("document root item") << QVariantHash{{"filePath", p("index.html")}, {"forced", true}}
                                        << LinkMessage::CantHandle << "Unable to delete: /testhost/index.html"
                                        << "docroot:index.html" << false;
    QTest::newRow("other host") << QVariantHash{{"filePath", "/otherhost/Music/a.txt"}} << LinkMessage::CantHandle
                                << "Invalid node: /otherhost/Music/a.txt"
                                << "music:a.txt" << false;
    // The target lies in the outside tree. The request is refused as not found, and secret.txt
    // must survive.
    QTest::newRow("outside through ..") << QVariantHash{{"filePath", p("Music/../../secret.txt")}, {"forced", true}}
                                        << LinkMessage::CantHandle << "Not found: /testhost/Music/../../secret.txt"
                                        << "outside:secret.txt" << false;
    QTest::newRow("missing item") << QVariantHash{{"filePath", p("Music/nothing.txt")}} << LinkMessage::CantHandle
                                  << "Unable to delete: /testhost/Music/nothing.txt"
                                  << "music:a.txt" << false;
}

void TestFileRequests::remove_honoursForcedAndShares()
{
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(QString, localPath);
    QFETCH(bool, goneAfterwards);

    const QString tree = localPath.section(':', 0, 0), relative = localPath.section(':', 1);
    const QString local = tree == "music"   ? m_fixture->music().path(relative)
                        : tree == "docroot" ? m_fixture->docRoot().path(relative)
                                            : m_fixture->outside().path(relative);
    // The item must exist before the request. Otherwise a goneAfterwards of true would pass
    // without anything having been removed.
    QVERIFY(QFileInfo::exists(local));
    auto reply = m_fixture->request(m_worker->connection, LinkMessage::Remove, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::Remove);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    // Remove replies carry no data, whether they succeed or fail.
    QVERIFY(reply->getData().isEmpty());
    // Compares the item's absence with goneAfterwards. A refused row fails if the item vanished,
    // and an OK row fails if it stayed.
    QCOMPARE(!QFileInfo::exists(local), goneAfterwards);
}

// Each row lists, as "tree:relative", the files that must read "alpha" afterwards (the content of
// Music/a.txt) and the paths that must not exist. Copy and Move take the target from "destPath"
// and Rename takes it from "newName". Their missing-key messages differ too: "needed" for Copy and
// Move, "is missing" for Rename.
void TestFileRequests::copyMoveRename_actInsideSharesOnly_data()
{
    QTest::addColumn<LinkMessage::LinkMessageType>("type");
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    // "tree:relative" paths that must hold "alpha" afterwards, and paths that must not exist.
    QTest::addColumn<QStringList>("holdAlpha");
    QTest::addColumn<QStringList>("absent");

    const auto Copy = LinkMessage::Copy, Move = LinkMessage::Move, Rename = LinkMessage::Rename;
    const auto OK = LinkMessage::OK, CantHandle = LinkMessage::CantHandle, BadData = LinkMessage::BadData;

    QTest::newRow("copy within share") << Copy
                                       << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("Music/b.txt")}}
                                       << OK << QString() << QStringList{"music:a.txt", "music:b.txt"} << QStringList();
    QTest::newRow("copy into folder") << Copy
                                      << QVariantHash{{"filePath", p("Music/a.txt")},
                                                      {"destPath", p("Music/folder/a.txt")}}
                                      << OK << QString() << QStringList{"music:a.txt", "music:folder/a.txt"}
                                      << QStringList();
    QTest::newRow("copy to other share") << Copy
                                         << QVariantHash{{"filePath", p("Music/a.txt")},
                                                         {"destPath", p("Photos/a.txt")}}
                                         << OK << QString() << QStringList{"music:a.txt", "photos:a.txt"}
                                         << QStringList();
    QTest::newRow("copy to other host") << Copy
                                        << QVariantHash{{"filePath", p("Music/a.txt")},
                                                        {"destPath", "/otherhost/Music/b.txt"}}
                                        << CantHandle << "Invalid node: /otherhost/Music/b.txt"
                                        << QStringList{"music:a.txt"} << QStringList{"music:b.txt"};
    QTest::newRow("copy from other host")
        << Copy << QVariantHash{{"filePath", "/otherhost/Music/a.txt"}, {"destPath", p("Music/b.txt")}} << CantHandle
        << "Invalid node: /otherhost/Music/a.txt" << QStringList() << QStringList{"music:b.txt"};
    // A destination that climbs out is refused with "Unable to copy", while a source that climbs
    // out is refused with "Not found". Both levels above the Music root are checked for a stray
    // escaped.txt.
    QTest::newRow("copy out of the share through ..")
        << Copy << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("Music/../../escaped.txt")}}
        << CantHandle << "Unable to copy '/testhost/Music/a.txt' to '/testhost/Music/../../escaped.txt'"
        << QStringList{"music:a.txt"} << QStringList{"music:../escaped.txt", "music:../../escaped.txt"};
    QTest::newRow("copy into the document root")
        << Copy << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("a.txt")}} << CantHandle
        << "Unable to copy '/testhost/Music/a.txt' to '/testhost/a.txt'" << QStringList{"music:a.txt"}
        << QStringList{"docroot:a.txt"};
    // Copying onto the bare host path fails as a copy, while "/" as the destination counts as an
    // empty path.
    QTest::newRow("copy onto the host root")
        << Copy << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", "/testhost"}} << CantHandle
        << "Unable to copy '/testhost/Music/a.txt' to '/testhost'" << QStringList{"music:a.txt"} << QStringList();
    QTest::newRow("copy with empty destination")
        << Copy << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", "/"}} << CantHandle << "Empty path"
        << QStringList{"music:a.txt"} << QStringList();
    QTest::newRow("copy with empty source")
        << Copy << QVariantHash{{"filePath", ""}, {"destPath", p("Music/b.txt")}} << CantHandle << "Empty path"
        << QStringList() << QStringList{"music:b.txt"};
    QTest::newRow("copy of a name that climbs out")
        << Copy << QVariantHash{{"filePath", p("Music/../../outside/secret.txt")}, {"destPath", p("Music/s.txt")}}
        << CantHandle << "Not found: /testhost/Music/../../outside/secret.txt" << QStringList{"music:a.txt"}
        << QStringList{"music:s.txt"};
    QTest::newRow("copy without filePath") << Copy << QVariantHash{{"destPath", p("Music/b.txt")}} << BadData
                                           << "Param 'filePath' needed" << QStringList() << QStringList{"music:b.txt"};
    QTest::newRow("copy without destPath") << Copy << QVariantHash{{"filePath", p("Music/a.txt")}} << BadData
                                           << "Param 'destPath' needed" << QStringList{"music:a.txt"} << QStringList();
    // "newName" is not accepted in place of "destPath" for Copy.
    QTest::newRow("copy with newName only")
        << Copy << QVariantHash{{"filePath", p("Music/a.txt")}, {"newName", p("Music/b.txt")}} << BadData
        << "Param 'destPath' needed" << QStringList{"music:a.txt"} << QStringList{"music:b.txt"};

    QTest::newRow("move within share") << Move
                                       << QVariantHash{{"filePath", p("Music/a.txt")},
                                                       {"destPath", p("Music/folder/m.txt")}}
                                       << OK << QString() << QStringList{"music:folder/m.txt"}
                                       << QStringList{"music:a.txt"};
    QTest::newRow("move to other share") << Move
                                         << QVariantHash{{"filePath", p("Music/a.txt")},
                                                         {"destPath", p("Photos/m.txt")}}
                                         << OK << QString() << QStringList{"photos:m.txt"}
                                         << QStringList{"music:a.txt"};
    QTest::newRow("move to other host") << Move
                                        << QVariantHash{{"filePath", p("Music/a.txt")},
                                                        {"destPath", "/elsewhere/Music/m.txt"}}
                                        << CantHandle << "Invalid node: /elsewhere/Music/m.txt"
                                        << QStringList{"music:a.txt"} << QStringList();
    QTest::newRow("move out of the share")
        << Move << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("Music/../../gone.txt")}} << CantHandle
        << "Unable to move '/testhost/Music/a.txt' to '/testhost/Music/../../gone.txt'" << QStringList{"music:a.txt"}
        << QStringList{"music:../gone.txt"};
    // Moving index.html out of the document root into Music is refused. holdAlpha is empty because
    // index.html does not hold "alpha"; its content is checked after every row.
    QTest::newRow("move out of the document root")
        << Move << QVariantHash{{"filePath", p("index.html")}, {"destPath", p("Music/index.html")}} << CantHandle
        << "Unable to move '/testhost/index.html' to '/testhost/Music/index.html'" << QStringList()
        << QStringList{"music:index.html"};
    QTest::newRow("move without destPath") << Move << QVariantHash{{"filePath", p("Music/a.txt")}} << BadData
                                           << "Param 'destPath' needed" << QStringList{"music:a.txt"} << QStringList();

    QTest::newRow("rename") << Rename
                            << QVariantHash{{"filePath", p("Music/a.txt")}, {"newName", p("Music/renamed.txt")}} << OK
                            << QString() << QStringList{"music:renamed.txt"} << QStringList{"music:a.txt"};
    // Music/../renamed.txt lies outside the share, so the rename is refused and a.txt stays.
    QTest::newRow("rename out of the share")
        << Rename << QVariantHash{{"filePath", p("Music/a.txt")}, {"newName", p("Music/../renamed.txt")}} << CantHandle
        << "Unable to rename '/testhost/Music/a.txt' to '/testhost/Music/../renamed.txt'" << QStringList{"music:a.txt"}
        << QStringList{"music:../renamed.txt"};
    QTest::newRow("rename to other host")
        << Rename << QVariantHash{{"filePath", p("Music/a.txt")}, {"newName", "/other/Music/r.txt"}} << CantHandle
        << "Invalid node: /other/Music/r.txt" << QStringList{"music:a.txt"} << QStringList();
    QTest::newRow("rename without filePath")
        << Rename << QVariantHash{{"newName", p("Music/r.txt")}} << BadData << "Param 'filePath' is missing"
        << QStringList() << QStringList{"music:r.txt"};
    // "destPath" is not accepted in place of "newName" for Rename.
    QTest::newRow("rename without newName")
        << Rename << QVariantHash{{"filePath", p("Music/a.txt")}, {"destPath", p("Music/r.txt")}} << BadData
        << "Param 'newName' is missing" << QStringList{"music:a.txt"} << QStringList{"music:r.txt"};
}

void TestFileRequests::copyMoveRename_actInsideSharesOnly()
{
    QFETCH(LinkMessage::LinkMessageType, type);
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    QFETCH(QStringList, holdAlpha);
    QFETCH(QStringList, absent);

    // Maps "music" and "photos" to those shares and any other tree to the document root.
    auto local = [this](const QString& spec) {
        const QString tree = spec.section(':', 0, 0), relative = spec.section(':', 1);
        if (tree == "music")
            return m_fixture->music().path(relative);
        if (tree == "photos")
            return m_fixture->photos().path(relative);
        return m_fixture->docRoot().path(relative);
    };
    auto reply = m_fixture->request(m_worker->connection, type, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), type);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    // Copy, Move and Rename replies carry no data, whether or not they succeed.
    QVERIFY(reply->getData().isEmpty());
    for (const QString& spec : holdAlpha) {
        QFile file(local(spec));
        // The spec is printed on failure, so the path from the failing row is visible.
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(spec));
        QCOMPARE(file.readAll(), QByteArray("alpha"));
    }
    for (const QString& spec : absent)
        QVERIFY2(!QFileInfo::exists(local(spec)), qPrintable(spec));
    // Whatever happened, nothing arrived outside the shares.
    QCOMPARE(m_fixture->outside().read("secret.txt"), QByteArray("secret"));
    // The outside tree must still hold only secret.txt, so no row left a file there under any
    // name.
    QCOMPARE(QDir(m_fixture->outside().root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"secret.txt"});
    QCOMPARE(m_fixture->docRoot().read("index.html"), QByteArray("<html/>"));
}

// Follows one link through its life. Creating it echoes the linkData hash and logs the request.
// The share database stores it under /Music/a.txt, the path below the host, and the "shared"
// folder then lists a.txt. Removing it logs, replies with no data and clears the stored row. A
// last request without linkData checks that the reply still holds an empty linkData.
void TestFileRequests::publicLink_createdInShareDatabaseAndRemoved()
{
    MessageCollector log;
    const QVariantHash linkData{{"writable", true}, {"discuss", false}};
    auto reply = m_fixture->request(m_worker->connection, LinkMessage::GetPublicLink,
                                    {{"filePath", p("Music/a.txt")}, {"linkData", linkData}});
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), LinkMessage::GetPublicLink);
    QCOMPARE(reply->getResultCode(), LinkMessage::OK);
    const QString link = reply->getData().value("link").toString();
    // "/shared/" is 8 characters long, so size > 8 requires something after the prefix. The link
    // is printed on failure.
    QVERIFY2(link.startsWith("/shared/") && link.size() > 8, qPrintable(link));
    QCOMPARE(reply->getData().value("linkData").toHash(), linkData);
    QVERIFY(log.texts().contains("[GetPublicLink] Request for /testhost/Music/a.txt"));

    // The share database holds it, under the item's path below the host.
    QVariantHash stored;
    // The stored linkData comes back through the out parameter. The returned string must be the
    // same link the reply gave.
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile("/Music/a.txt", stored), link);
    QVERIFY(stored.value("writable").toBool());

    // The "shared" folder now lists the item.
    auto listing = m_fixture->request(m_worker->connection, LinkMessage::FileInfo,
                                      {{"fullpath", p("shared")}, {"children", true}});
    QVERIFY(listing);
    QCOMPARE(listing->getResultCode(), LinkMessage::OK);
    // The shared folder lists the item under its own name, a.txt.
    QVERIFY(listing->getEntryData().contains("a.txt"));

    auto removed = m_fixture->request(m_worker->connection, LinkMessage::RemovePublicLink,
                                      {{"filePath", p("Music/a.txt")}});
    QVERIFY(removed);
    QCOMPARE(removed->getMessageType(), LinkMessage::RemovePublicLink);
    QCOMPARE(removed->getResultCode(), LinkMessage::OK);
    QVERIFY(removed->getData().isEmpty());
    QVERIFY(log.texts().contains("[RemovePublicLink] Request for /testhost/Music/a.txt"));
    stored.clear();
    // An empty string means no link is stored for the path.
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile("/Music/a.txt", stored), QString());

    // Without linkData the reply still carries an (empty) one.
    auto plain = m_fixture->request(m_worker->connection, LinkMessage::GetPublicLink,
                                    {{"filePath", p("Music/folder")}});
    QVERIFY(plain);
    QCOMPARE(plain->getResultCode(), LinkMessage::OK);
    QVERIFY(plain->getData().value("link").toString().startsWith("/shared/"));
    QVERIFY(plain->getData().contains("linkData"));
    QVERIFY(plain->getData().value("linkData").toHash().isEmpty());
}

// A missing "filePath" gives BadData with "Missing 'filePath' attribute", worded unlike MkDir's
// "Param 'filePath' needed". An unknown host gives "Invalid node", and "///" reduces to an empty
// path.
void TestFileRequests::publicLink_missingFilePath_badData_data()
{
    QTest::addColumn<LinkMessage::LinkMessageType>("type");
    QTest::addColumn<QVariantHash>("data");
    QTest::addColumn<LinkMessage::LinkMessageResult>("result");
    QTest::addColumn<QString>("error");
    QTest::newRow("get without filePath") << LinkMessage::GetPublicLink << QVariantHash{{"fullpath", p("Music/a.txt")}}
                                          << LinkMessage::BadData << "Missing 'filePath' attribute";
    QTest::newRow("remove without filePath")
        << LinkMessage::RemovePublicLink << QVariantHash{} << LinkMessage::BadData << "Missing 'filePath' attribute";
    QTest::newRow("get on other host") << LinkMessage::GetPublicLink << QVariantHash{{"filePath", "/x/Music/a.txt"}}
                                       << LinkMessage::CantHandle << "Invalid node: /x/Music/a.txt";
    QTest::newRow("remove with empty path") << LinkMessage::RemovePublicLink << QVariantHash{{"filePath", "///"}}
                                            << LinkMessage::CantHandle << "Empty path";
}

void TestFileRequests::publicLink_missingFilePath_badData()
{
    QFETCH(LinkMessage::LinkMessageType, type);
    QFETCH(QVariantHash, data);
    QFETCH(LinkMessage::LinkMessageResult, result);
    QFETCH(QString, error);
    auto reply = m_fixture->request(m_worker->connection, type, data);
    QVERIFY(reply);
    QCOMPARE(reply->getMessageType(), type);
    QCOMPARE(reply->getResultCode(), result);
    QCOMPARE(reply->getErrorMsg(), error);
    // No row's reply may carry data.
    QVERIFY(reply->getData().isEmpty());
}

// Two ways a link can fail to be made. With creatorSilent true the link creator is deleted. With
// false, SQLite triggers make every insert into or update of the links table fail.
void TestFileRequests::publicLink_notMade_isRefusedAndTheNextIsMade_data()
{
    QTest::addColumn<bool>("creatorSilent");
    QTest::newRow("link creator does not answer") << true;
    QTest::newRow("share database refuses the row (disk full)") << false;
}

void TestFileRequests::publicLink_notMade_isRefusedAndTheNextIsMade()
{
    QFETCH(bool, creatorSilent);
    const QString connection = QStringLiteral("refuser");
    // Undoes whichever failure this row set up and reports whether that worked. In the silent case
    // it restores the handshake timeouts and makes a new creator only if none exists, so a second
    // call adds nothing. In the database case it drops both triggers through the extra connection.
    const auto mend = [&] {
        if (creatorSilent) {
            LocalDB::instance()->setHandshakeTimeouts(15000, 10000);
            if (!m_creator)
                m_creator = new PlainLinkCreator(QStringLiteral("test-storage"), this);
            return true;
        }
        bool dropped = false;
        {
            // The handle and query live in their own block so that none of them remains when
            // removeDatabase runs for that connection name.
            QSqlDatabase db = QSqlDatabase::database(connection);
            QSqlQuery query(db);
            dropped = query.exec(QStringLiteral("DROP TRIGGER IF EXISTS refuseInsert"))
                   && query.exec(QStringLiteral("DROP TRIGGER IF EXISTS refuseUpdate"));
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return dropped;
    };
    // Runs even when a QVERIFY returns early. Later tests then get back a working creator or an
    // unblocked links table, and no link row for Music/a.txt.
    auto guard = qScopeGuard([&] {
        mend();
        LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/Music/a.txt"));
    });
    if (creatorSilent) {
        // Set to null so that mend knows to create a new creator.
        delete m_creator;
        m_creator = nullptr;
        // Lowered from the values that mend restores.
        LocalDB::instance()->setHandshakeTimeouts(300, 300);
    } else {
        // What a full disk does to a write of the share database, on demand.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        // This is the share.db that LocalDB created in initTestCase, opened here on a second
        // connection named "refuser".
        db.setDatabaseName(QDir(m_dbDir.path()).filePath(QStringLiteral("share.db")));
        QVERIFY(db.open());
        QSqlQuery query(db);
        // Both INSERT and UPDATE are blocked, so storing the row fails whichever statement it
        // uses.
        for (const char* change : {"INSERT", "UPDATE"}) {
            // For "INSERT" the trigger is named refuseInsert and for "UPDATE" refuseUpdate, the
            // two names mend drops. RAISE(FAIL, ...) aborts the statement with the given message.
            const QString trigger = QStringLiteral("CREATE TRIGGER refuse%1 BEFORE %2 ON links "
                                                   "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END")
                                        .arg(QLatin1String(change) == QLatin1String("INSERT") ? "Insert" : "Update",
                                             QLatin1String(change));
            QVERIFY2(query.exec(trigger), qPrintable(query.lastError().text()));
        }
    }

    auto refused = m_fixture->request(m_worker->connection, LinkMessage::GetPublicLink,
                                      {{"filePath", p("Music/a.txt")}, {"linkData", QVariantHash{{"writable", true}}}});
    QVERIFY(refused);
    QCOMPARE(refused->getMessageType(), LinkMessage::GetPublicLink);
    QCOMPARE(refused->getResultCode(), LinkMessage::CantHandle);
    // The message carries the full request path, p("Music/a.txt").
    QCOMPARE(refused->getErrorMsg(), QStringLiteral("Unable to create public link: ") + p("Music/a.txt"));
    QVERIFY(refused->getData().isEmpty());
    QVariantHash stored;
    // The refused request must not leave a row behind.
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile("/Music/a.txt", stored), QString());

    // Once links can be made again, the next request gets one right away:
    // nothing of the failed one stands in its way.
    QVERIFY(mend());
    auto made = m_fixture->request(m_worker->connection, LinkMessage::GetPublicLink, {{"filePath", p("Music/a.txt")}});
    QVERIFY(made);
    QCOMPARE(made->getResultCode(), LinkMessage::OK);
    const QString link = made->getData().value("link").toString();
    QVERIFY2(link.startsWith("/shared/") && link.size() > 8, qPrintable(link));
    // stored is reused as the out parameter; only the returned link string is compared.
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile("/Music/a.txt", stored), link);
}

// Makes a link first, then blocks deletion in the links table with a BEFORE DELETE trigger.
// Removal must be refused with the full path in the message, and the link must still be stored.
// Once the trigger is dropped, the same request succeeds and the row is gone.
void TestFileRequests::publicLink_rowNotDeleted_removalIsRefused()
{
    auto made = m_fixture->request(m_worker->connection, LinkMessage::GetPublicLink, {{"filePath", p("Music/a.txt")}});
    QVERIFY(made);
    QCOMPARE(made->getResultCode(), LinkMessage::OK);
    const QString link = made->getData().value("link").toString();
    QVERIFY(!link.isEmpty());

    const QString connection = QStringLiteral("refuser");
    // Runs on early return too. It drops the trigger if it is still there, releases the "refuser"
    // connection once its handles are out of scope, and removes any link left for Music/a.txt.
    auto guard = qScopeGuard([&] {
        {
            QSqlDatabase db = QSqlDatabase::database(connection);
            QSqlQuery(db).exec(QStringLiteral("DROP TRIGGER IF EXISTS refuseDelete"));
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);
        LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/Music/a.txt"));
    });
    {
        // What a full disk does to a deletion in the share database.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(QDir(m_dbDir.path()).filePath(QStringLiteral("share.db")));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY2(query.exec(QStringLiteral("CREATE TRIGGER refuseDelete BEFORE DELETE ON links "
                                           "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END")),
                 qPrintable(query.lastError().text()));
    }
    auto refused = m_fixture->request(m_worker->connection, LinkMessage::RemovePublicLink,
                                      {{"filePath", p("Music/a.txt")}});
    QVERIFY(refused);
    QCOMPARE(refused->getMessageType(), LinkMessage::RemovePublicLink);
    QCOMPARE(refused->getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(refused->getErrorMsg(), QStringLiteral("Unable to remove public link: ") + p("Music/a.txt"));
    QVariantHash stored;
    // The link made at the start is still returned unchanged.
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile("/Music/a.txt", stored), link);

    {
        QSqlDatabase db = QSqlDatabase::database(connection);
        // Dropped without IF EXISTS, so the test fails if the trigger was already gone. The
        // guard's later IF EXISTS drop then does nothing.
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("DROP TRIGGER refuseDelete")));
    }
    auto removed = m_fixture->request(m_worker->connection, LinkMessage::RemovePublicLink,
                                      {{"filePath", p("Music/a.txt")}});
    QVERIFY(removed);
    QCOMPARE(removed->getResultCode(), LinkMessage::OK);
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile("/Music/a.txt", stored), QString());
}

// UpdateShare gets no reply and, unlike the types in typesForOthers, no warning either.
void TestFileRequests::updateShare_noReplyNoLogLine()
{
    MessageCollector log;
    expectNoReply(LinkMessage::UpdateShare);
    QCOMPARE(log.texts(), QStringList());
}

// Types that the worker does not serve. Each must get no reply and exactly one warning.
void TestFileRequests::typesForOthers_noReplyAndWarning_data()
{
    QTest::addColumn<LinkMessage::LinkMessageType>("type");
    QTest::newRow("SwitchPort") << LinkMessage::SwitchPort;
    QTest::newRow("Null") << LinkMessage::Null;
    QTest::newRow("BadCertificate") << LinkMessage::BadCertificate;
    QTest::newRow("PingReply") << LinkMessage::PingReply;
    QTest::newRow("ConnectDataSockets") << LinkMessage::ConnectDataSockets;
    QTest::newRow("AddShare") << LinkMessage::AddShare;
    QTest::newRow("ManageStorage") << LinkMessage::ManageStorage;
}

void TestFileRequests::typesForOthers_noReplyAndWarning()
{
    QFETCH(LinkMessage::LinkMessageType, type);
    MessageCollector log;
    expectNoReply(type);
    LinkMessage named;
    named.setMessageType(type);
    // The expected warning names the type through messageTypeString and the peer through
    // serverPeerId.
    const QString expected = "FileWorker: you sent it to wrong guy: " + named.messageTypeString() + " from "
                           + m_fixture->peer().serverPeerId();
    // Exactly one log message during expectNoReply, so the ping round trip itself logs nothing.
    QCOMPARE(log.count(), 1);
    QCOMPARE(log.messages().first().type, QtWarningMsg);
    QCOMPARE(log.texts().first(), expected);
}

void TestFileRequests::unknownTypeValue_ignoredSilently()
{
    MessageCollector log;
    // Raw values cast into the enum type. The worker must neither reply to nor log any of them,
    // and each call also checks that the connection still answers a ping afterwards.
    expectNoReply(static_cast<LinkMessage::LinkMessageType>(25));
    expectNoReply(static_cast<LinkMessage::LinkMessageType>(-2));
    expectNoReply(static_cast<LinkMessage::LinkMessageType>(1000));
    QCOMPARE(log.texts(), QStringList());
}

void TestFileRequests::requestsQueuedBehindEachOther_answeredInOrder()
{
    // Three requests in one burst: each is answered, in the order sent.
    LinkMessage mkdir, info, ping;
    mkdir.setMessageType(LinkMessage::MkDir);
    mkdir.insertDataValue("filePath", p("Music/burst"));
    info.setMessageType(LinkMessage::FileInfo);
    info.insertDataValue("fullpath", p("Music/burst"));
    ping.setMessageType(LinkMessage::Ping);
    ping.insertDataValue("ping", 99);
    // The three frames go out in a single raw write, so the worker has to split them itself. MkDir
    // has to run before FileInfo, because Music/burst exists only once the folder is made.
    QVERIFY(m_fixture->peer().sendRaw(m_worker->connection, mkdir.toFrame() + info.toFrame() + ping.toFrame()));
    // Replies are taken one by one, in the order they arrive on the connection.
    auto first = m_fixture->peer().takeMessage(m_worker->connection);
    auto second = m_fixture->peer().takeMessage(m_worker->connection);
    auto third = m_fixture->peer().takeMessage(m_worker->connection);
    QVERIFY(first && second && third);
    QCOMPARE(first->getMessageType(), LinkMessage::MkDir);
    QCOMPARE(first->getResultCode(), LinkMessage::OK);
    QCOMPARE(second->getMessageType(), LinkMessage::FileInfo);
    QCOMPARE(second->getResultCode(), LinkMessage::OK);
    QVERIFY(second->getData().value("isDir").toBool());
    QCOMPARE(third->getMessageType(), LinkMessage::PingReply);
    // 99 plus one.
    QCOMPARE(third->getData().value("ping").toInt(), 100);
}

// Runs the tests without a GUI application object. The moc include below is needed because the
// Q_OBJECT test class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestFileRequests)
#include "tst_filerequests.moc"
