// The tree's locks cover only its memory: one data connection stuck in disk
// work of a lookup (reading a share's folder for the host's listing, an
// item of the "shared" folder, the share database's items) or in a question
// to the share database holds up no request of another connection.
#include "localdb.h"
#include "localfilebackend.h"
#include "plainlinkcreator.h"
#include "regularfile.h"
#include "sharelinks.h"
#include "waituntil.h"
#include "workerfixture.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using TestSupport::waitUntil;

namespace {

QString p(const QString& below)
{
    return WorkerFixture::path(below);
}

/**
 * Holds the first thread that reaches the point @p stalled until release()
 * (or a bound passes, so that a fault ends the test instead of hanging it);
 * every later one passes. The subclasses put it at a hook of the code.
 */
class Stall
{
public:
    explicit Stall(const QString& stalled)
        : m_stalled(stalled)
    {
    }
    ~Stall() { release(); }
    bool entered() const { return m_entered; }
    void release()
    {
        if (!m_released.exchange(true))
            m_gate.release();
    }

protected:
    void reached(const QString& point)
    {
        if (point != m_stalled || !m_armed.exchange(false))
            return;
        m_entered = true;
        m_gate.tryAcquire(1, 4 * TestSupport::DefaultWaitMs);
    }

private:
    const QString m_stalled;
    std::atomic<bool> m_armed{true};
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_released{false};
    QSemaphore m_gate;
};

/** Stalls the first opener of the file at the path given. */
class DiskStall : public Stall
{
public:
    explicit DiskStall(const QString& path)
        : Stall(path)
    {
        RegularFile::setRaceHook([this](const QString& opened) { reached(opened); });
    }
    ~DiskStall()
    {
        release();
        RegularFile::setRaceHook(nullptr);
    }
};

/** Stalls the first thread that asks the share database the question given. */
class QueryStall : public Stall
{
public:
    explicit QueryStall(const QString& question)
        : Stall(question)
    {
        ShareLinks::setQueryHook([this](const char* asked) { reached(QLatin1String(asked)); });
    }
    ~QueryStall()
    {
        release();
        ShareLinks::setQueryHook(nullptr);
    }
};

} // namespace

class TestTreeLocks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void oneConnectionStuckInDiskWork_otherAnswered_data();
    void oneConnectionStuckInDiskWork_otherAnswered();
    void oneConnectionStuckInShareDatabase_otherAnswered_data();
    void oneConnectionStuckInShareDatabase_otherAnswered();

private:
    /** Starts two workers on a share holding a.txt and an album with a public link. */
    void startTwoWithLinkedAlbum(RunningWorker** a, RunningWorker** b);
    /**
     * Sends a FileInfo of @p request on @p stuck and waits until @p stall
     * holds it; checks that @p other answers meanwhile, then releases the
     * stall. The stuck request's answer (checked OK), or null once a
     * failure is recorded.
     */
    std::unique_ptr<LinkMessage> answerOnceReleased(Stall& stall, int stuck, int other, const QVariantHash& request,
                                                    const char* neverHeld);
    /** The requests @p connection has answered while the other connection is stuck. */
    void verifyAnsweredMeanwhile(int connection);

    std::unique_ptr<WorkerFixture> m_fixture;
    QTemporaryDir m_dbDir;
    PlainLinkCreator* m_creator = nullptr;
};

void TestTreeLocks::initTestCase()
{
    QVERIFY(m_dbDir.isValid());
    LocalDB::instance()->createDb(m_dbDir.path());
    QVERIFY(LocalDB::instance()->m_ready);
    m_creator = new PlainLinkCreator(QStringLiteral("test-storage"), this);
}

void TestTreeLocks::init()
{
    LocalFileBackend::clearRecordCache();
    m_fixture.reset(new WorkerFixture);
    QVERIFY(m_fixture->isValid());
}

void TestTreeLocks::cleanup()
{
    m_fixture.reset();
    // Each row's shares are new folders: the links of the last one go.
    const QMap<QString, QString> links = LocalDB::instance()->publicLinkItems();
    for (const QString& itemPath : links)
        LocalDB::instance()->removePublicLinkForFile(itemPath);
}

void TestTreeLocks::startTwoWithLinkedAlbum(RunningWorker** a, RunningWorker** b)
{
    m_fixture->music().addFile("a.txt", "alpha");
    m_fixture->music().addDir("album");
    *a = m_fixture->start();
    *b = m_fixture->start();
    QVERIFY(*a && *b);
    // The album has a public link, so that the "shared" folder holds it; the
    // new link makes every remembered link answer stale, so a lookup asks.
    auto link = m_fixture->request((*b)->connection, LinkMessage::GetPublicLink, {{"filePath", p("Music/album")}});
    QVERIFY(link);
    QCOMPARE(link->getResultCode(), LinkMessage::OK);
}

std::unique_ptr<LinkMessage> TestTreeLocks::answerOnceReleased(Stall& stall, int stuck, int other,
                                                               const QVariantHash& request, const char* neverHeld)
{
    auto releaseStall = qScopeGuard([&stall] { stall.release(); });
    LinkMessage message;
    message.setMessageType(LinkMessage::FileInfo);
    message.setData(request);
    if (!m_fixture->peer().sendMessage(stuck, message)) {
        QTest::qFail("the stuck request could not be sent", __FILE__, __LINE__);
        return nullptr;
    }
    if (!waitUntil([&stall] { return stall.entered(); })) {
        QTest::qFail(neverHeld, __FILE__, __LINE__);
        return nullptr;
    }
    verifyAnsweredMeanwhile(other);
    if (QTest::currentTestFailed())
        return nullptr;
    // The stuck connection is answered once its stall ends.
    stall.release();
    auto answer = m_fixture->peer().takeMessage(stuck);
    if (!answer || answer->getMessageType() != LinkMessage::FileInfo || answer->getResultCode() != LinkMessage::OK) {
        QTest::qFail("the stuck request was not answered OK once released", __FILE__, __LINE__);
        return nullptr;
    }
    return answer;
}

void TestTreeLocks::verifyAnsweredMeanwhile(int connection)
{
    auto listing = m_fixture->request(connection, LinkMessage::FileInfo,
                                      {{"fullpath", p("Music")}, {"children", true}});
    QVERIFY2(listing, "the listing waited for the other connection");
    QCOMPARE(listing->getResultCode(), LinkMessage::OK);
    QVERIFY(listing->getEntryData().contains("a.txt"));
    auto host = m_fixture->request(connection, LinkMessage::FileInfo, {{"fullpath", p("")}});
    QVERIFY2(host, "the host's record waited for the other connection");
    QCOMPARE(host->getResultCode(), LinkMessage::OK);
    auto file = m_fixture->request(connection, LinkMessage::FileInfo, {{"fullpath", p("Music/a.txt")}});
    QVERIFY2(file, "a file's record waited for the other connection");
    QCOMPARE(file->getResultCode(), LinkMessage::OK);
    QCOMPARE(file->getData().value("size").toLongLong(), qint64(5));
}

void TestTreeLocks::oneConnectionStuckInDiskWork_otherAnswered_data()
{
    QTest::addColumn<QString>("stuckPath");
    // The description file whose reading stalls (made after the share was
    // added, so that no cached record spares the read).
    QTest::addColumn<QString>("stallFile");

    QTest::newRow("host's listing of its shares reads a share's folder") << ""
                                                                         << "Music/Readme.md";
    QTest::newRow("\"shared\" folder reads its items") << "shared"
                                                       << "Music/album/Readme.md";
    QTest::newRow("lookup through a folder reads the item") << "Music/album"
                                                            << "Music/album/Readme.md";
}

void TestTreeLocks::oneConnectionStuckInDiskWork_otherAnswered()
{
    QFETCH(QString, stuckPath);
    QFETCH(QString, stallFile);
    RunningWorker* a = nullptr;
    RunningWorker* b = nullptr;
    startTwoWithLinkedAlbum(&a, &b);
    if (QTest::currentTestFailed())
        return;
    const QString stallPath = m_fixture->music().addFile(stallFile.mid(QStringLiteral("Music/").size()),
                                                         "Title\n=====\nText\n");

    DiskStall stall(stallPath);
    auto answer = answerOnceReleased(stall, a->connection, b->connection,
                                     {{"fullpath", p(stuckPath)}, {"children", true}},
                                     "connection A never reached the disk");
    if (!answer)
        return; // answerOnceReleased() recorded why
    if (stuckPath.isEmpty())
        QVERIFY(answer->getEntryData().contains("Music"));
    else if (stuckPath == "shared")
        QVERIFY(answer->getEntryData().contains("album"));
    else
        QCOMPARE(answer->getData().value("customAttributes").toHash().value("title").toString(),
                 QStringLiteral("Title"));
}

void TestTreeLocks::oneConnectionStuckInShareDatabase_otherAnswered_data()
{
    QTest::addColumn<QString>("stuckPath");
    QTest::addColumn<bool>("children");
    // The question to the share database that stalls.
    QTest::addColumn<QString>("question");

    QTest::newRow("\"shared\" folder asks for every link") << "shared" << true << "linkItems";
    QTest::newRow("a listing checks its entries' links") << "Music" << true << "linkFor";
    QTest::newRow("an item's record checks its link") << "Music/album" << false << "linkFor";
}

void TestTreeLocks::oneConnectionStuckInShareDatabase_otherAnswered()
{
    QFETCH(QString, stuckPath);
    QFETCH(bool, children);
    QFETCH(QString, question);
    RunningWorker* a = nullptr;
    RunningWorker* b = nullptr;
    startTwoWithLinkedAlbum(&a, &b);
    if (QTest::currentTestFailed())
        return;

    QueryStall stall(question);
    auto answer = answerOnceReleased(stall, a->connection, b->connection,
                                     {{"fullpath", p(stuckPath)}, {"children", children}},
                                     "connection A never asked the share database");
    if (!answer)
        return; // answerOnceReleased() recorded why
    // Answered with the link once the database answers.
    if (children)
        QVERIFY(answer->getEntryData().contains("album"));
    else
        QVERIFY(!answer->getData().value("link").toString().isEmpty());
}

QTEST_GUILESS_MAIN(TestTreeLocks)
#include "tst_treelocks.moc"
