/*
 * Exercises the local share database: opening, creating and migrating share.db, listing and
 * expiring link rows, and the handshake in which a caller asks a link creator for a link and waits
 * for its answer or a time-out. RawDb opens a second SQLite connection to seed and inspect the
 * file behind LocalDB's back, while ScriptedCreator or PlainLinkCreator answer LocalDB's addLink
 * and removeLink signals. runOnWorker and addOnWorker run calls on a separate thread while the
 * test thread keeps its event loop turning, so queued asks reach the creator. Each test starts
 * from a freshly destroyed LocalDB singleton and a new FileTree, and cleanup tears both down
 * again, so no state leaks from one test to the next.
 */
#include "localdb.h"
#include "plainlinkcreator.h"
#include "simplecrypt.h"

#include "filetree.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

#include <ctime>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One literal, not pieces: files made by earlier versions hold exactly this text.
const QString kCreateTable = QStringLiteral(
    "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,filepath TEXT UNIQUE, expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME)");
// Account the root-run read-only test switches to; that case is skipped when no such account
// exists on the machine.
const char* const kUnprivilegedUser = "twktest";

/** A second connection to a share.db, for setting up and inspecting files behind LocalDB's back. */
class RawDb
{
public:
    // Uses the fixed connection name "raw", which differs from LocalDB's own "links" connection,
    // so both can be open on the same file at once; because the name is fixed, tests close one
    // RawDb (by ending its brace scope) before making the next.
    explicit RawDb(const QString& path)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        m_db.setDatabaseName(path);
        m_db.open();
    }
    // The handle is reset before removeDatabase because Qt warns and keeps the connection if a
    // QSqlDatabase object still refers to it.
    ~RawDb()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }

    // Binds values positionally to a prepared statement, so they travel as data; on failure it
    // logs the SQL and error text and returns false for QVERIFY to catch.
    bool exec(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery query(m_db);
        query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        if (!query.exec()) {
            qWarning() << "raw SQL failed:" << sql << query.lastError().text();
            return false;
        }
        return true;
    }

    /** The first row of @p sql, empty when there is none. */
    QVariantList row(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery query(m_db);
        query.prepare(sql);
        for (const QVariant& value : values)
            query.addBindValue(value);
        QVariantList result;
        if (query.exec() && query.next()) {
            for (int i = 0; i < query.record().count(); ++i)
                result.append(query.value(i));
        }
        return result;
    }

    // The where text is appended to the query as is; the default "1" counts every row. Returns -1
    // when the query fails, so a missing table never looks like an empty one.
    int count(const QString& where = QStringLiteral("1"), const QVariantList& values = {})
    {
        const QVariantList r = row(QStringLiteral("SELECT count(*) FROM links WHERE ") + where, values);
        return r.isEmpty() ? -1 : r.first().toInt();
    }

    QStringList columns()
    {
        QSqlQuery query(m_db);
        QStringList names;
        if (query.exec(QStringLiteral("PRAGMA table_info(links)"))) {
            while (query.next())
                names.append(query.value(1).toString());
        }
        return names;
    }

    // The linkid is the hash of the item path; opening the file drops rows whose linkid does not
    // match that hash (see createDb_rowWhoseLinkIdNoLongerMatches_isRemoved). The option columns
    // are left NULL.
    bool insertLink(const QString& link, const QString& itemPath, const QString& filePath)
    {
        return exec(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath) VALUES (?, ?, ?, ?)"),
                    {SimpleCrypt::stringToHash(itemPath), link, itemPath, filePath});
    }

private:
    QSqlDatabase m_db;
};

/**
 * A link creator whose answers the test chooses: a fixed link, an error, or
 * silence (the asks are recorded and can be answered later).
 */
class ScriptedCreator : public QObject
{
    Q_OBJECT
public:
    // Answer replies from inside the signal, Silent only records the ask and never replies, and
    // Error replies with linkError.
    enum Mode { Answer, Silent, Error };

    // The direct connections run the slots on whichever thread emits the signal, so an Answer
    // reply reaches LocalDB while it is still handling the ask. clientConnected marks a creator as
    // present; without it, adds and removes end in LocalDB::error and no addLink is emitted. It
    // also clears expired rows.
    explicit ScriptedCreator(Mode mode = Answer)
        : m_mode(mode)
    {
        connect(LocalDB::instance(), &LocalDB::addLink, this, &ScriptedCreator::onAddLink, Qt::DirectConnection);
        connect(LocalDB::instance(), &LocalDB::removeLink, this, &ScriptedCreator::onRemoveLink, Qt::DirectConnection);
        LocalDB::instance()->clientConnected();
    }

    Mode m_mode;
    // Link handed back on the next add; tests change it between calls to tell the first answer
    // from an update.
    QString m_nextLink = QStringLiteral("/shared/token");
    QStringList m_asked;
    // One entry per ask, holding the key LocalDB sent: empty unless the request carried setKey.
    QStringList m_keys;
    // Link id per removal ask; an empty string is recorded when the item had no stored link.
    QStringList m_removals;

private slots:
    void onAddLink(const QString& itemPath, const QString& key)
    {
        m_asked.append(itemPath);
        m_keys.append(key);
        if (m_mode == Answer)
            LocalDB::instance()->linkAdded(m_nextLink);
        else if (m_mode == Error)
            LocalDB::instance()->linkError(QStringLiteral("creator failed"));
    }
    void onRemoveLink(const QString& linkId)
    {
        m_removals.append(linkId);
        if (m_mode == Answer)
            LocalDB::instance()->linkRemoved(linkId);
        else if (m_mode == Error)
            LocalDB::instance()->linkError(QStringLiteral("creator failed"));
    }
};

/**
 * Runs @p work on a worker thread while this thread keeps its event loop
 * going, as the service's main thread does while file workers ask for links.
 */
bool runOnWorker(const std::function<void()>& work, int timeoutMs = 10000)
{
    // QThread::create wraps the callable; the unique_ptr deletes the thread object once it has
    // been joined.
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->start();
    // qWaitFor processes events while it polls, so asks that LocalDB posts to this thread are
    // delivered and answered; a plain wait() would block them until the caller timed out.
    const bool finished = QTest::qWaitFor([&] { return thread->isFinished(); }, timeoutMs);
    // Joins even after a time-out, because destroying a QThread that is still running aborts the
    // process; the 30 s cap keeps a hung worker from stalling the run forever.
    thread->wait(30000);
    return finished;
}

// Returns a recognisable text when the worker hangs, so a failed QCOMPARE shows the hang rather
// than an ordinary empty link.
QString addOnWorker(const QString& itemPath, const QString& filePath, const QVariantHash& linkData = {})
{
    QString link;
    if (!runOnWorker([&] { link = LocalDB::instance()->addPublicLinkForFile(itemPath, filePath, linkData); }))
        return QStringLiteral("<worker did not finish>");
    return link;
}

// Strips the "/shared/" prefix and decrypts the rest; for PlainLinkCreator tokens this yields
// "storage:file name", e.g. "storage-7:report.pdf", which proves which file a link was made for.
QString fileNameInToken(const QString& link, quint64 key = PlainLinkCreator::kFixedKey)
{
    SimpleCrypt crypt(key);
    return crypt.decryptToString(link.mid(QStringLiteral("/shared/").size()));
}

// getpwnam returns null when the system has no account of that name.
bool userExists(const char* name)
{
    return ::getpwnam(name) != nullptr;
}

} // namespace

class TestLocalDB : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Opening
    void createDb_newFile_createsTableWithExactStatement();
    void createDb_missingFolders_areCreated();
    void createDb_oldFile_gainsExactlyMissingColumns_data();
    void createDb_oldFile_gainsExactlyMissingColumns();
    void createDb_rowWhoseLinkIdNoLongerMatches_isRemoved();
    void createDb_emptyFile_getsTheTable();
    void createDb_garbageFile_staysNotReadyAndKeepsFile();
    void createDb_folderCannotBeCreated_staysNotReady();
    void createDb_readOnly_staysNotReadyAndKeepsFile_data();
    void createDb_readOnly_staysNotReadyAndKeepsFile();
    void createDb_calledAgain_reopensAnotherFolder();
    void destroyInstance_closesConnection();

    // Listings and expiry
    void listing_rowWhoseFileVanished_isRemoved_data();
    void listing_rowWhoseFileVanished_isRemoved();
    void expiredLinks_areRemoved();
    void clientConnected_removesExpiredRowsOfOlderFiles();
    void linkExistsAndDoRemoveLink_workOnLinkIds();

    // The handshake
    void add_fromWorker_storesRowAndAnnouncesLink();
    void add_trailingEquals_areTrimmed();
    void update_data();
    void update();
    void update_withoutSetExpires_clearsExpiry();
    void update_itemNowBehindAnotherFile_linkFollowsIt_data();
    void update_itemNowBehindAnotherFile_linkFollowsIt();
    void remove_fromWorker_deletesRow();
    void remove_itemWithoutLink_sendsEmptyIdAndDeletesNothing();
    void remove_creatorSilent_deletesRowAfterTimeout();
    void add_creatorSilent_returnsEmptyAndIgnoresLateAnswer();
    void add_askQueuedPastTimeout_isNotAnsweredForNextItem();
    void add_creatorError_returnsEmptyAndDropsRow();
    void noCreator_addAndRemove_emitError();
    void ownThread_addAndRemove_doNotDeadlock();
    void concurrentWorkers_eachGetTheirOwnLink();
    void quotesInValues_areStoredAsData();
    void lookup_notReady_returnsEmpty();

private:
    // createDb takes a folder, and LocalDB keeps share.db directly inside it.
    QString dbPath() const { return m_tree->path(QStringLiteral("data/share.db")); }
    // Uses the folder "data" and sets both handshake time-outs to 5000 ms; the first argument
    // bounds adds and the second removes, as the silent-creator tests show by shortening one or
    // the other.
    void openDb()
    {
        LocalDB::instance()->createDb(m_tree->path(QStringLiteral("data")));
        LocalDB::instance()->setHandshakeTimeouts(5000, 5000);
    }

    std::unique_ptr<TestSupport::FileTree> m_tree;
};

void TestLocalDB::initTestCase()
{
    // Nine hours ahead of UTC, without daylight saving: local and UTC texts
    // differ, so a mix-up between them shows.
    qputenv("TZ", "JST-9");
    ::tzset();
    // Fails early if the zone did not take, since the expiry tests would then compare equal texts
    // and prove nothing.
    QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 9 * 3600);
}

void TestLocalDB::init()
{
    // Also leaves lookup_notReady_returnsEmpty with an instance that never had createDb called.
    LocalDB::destroyInstance();
    m_tree = std::make_unique<TestSupport::FileTree>();
    QVERIFY(m_tree->isValid());
}

void TestLocalDB::cleanup()
{
    LocalDB::destroyInstance();
    m_tree.reset();
}

// ---------------------------------------------------------------------------
// Opening

void TestLocalDB::createDb_newFile_createsTableWithExactStatement()
{
    openDb();
    QVERIFY(LocalDB::instance()->m_ready);
    QVERIFY(QFileInfo::exists(dbPath()));
    RawDb raw(dbPath());
    const QVariantList sql = raw.row(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'links'"));
    // The whole stored statement must match exactly, spacing included, since files made by earlier
    // versions hold that text.
    QCOMPARE(sql.value(0).toString(), kCreateTable);
    // Exactly one table: creating the file leaves no helper table behind.
    QCOMPARE(raw.row(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table'")).value(0).toInt(), 1);
}

void TestLocalDB::createDb_missingFolders_areCreated()
{
    // None of a, b or c exist yet, so createDb has to build three folder levels.
    const QString dir = m_tree->path(QStringLiteral("a/b/c"));
    LocalDB::instance()->createDb(dir);
    QVERIFY(LocalDB::instance()->m_ready);
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/share.db")));
}

void TestLocalDB::createDb_oldFile_gainsExactlyMissingColumns_data()
{
    // Each row gives the trailing columns of an older table and the column order expected after
    // opening: missing columns are appended in the order expires, writable, discuss, meet behind
    // whatever already exists. In "discuss before expires" the file keeps discuss, expires and
    // only writable and meet are added after them.
    QTest::addColumn<QString>("extraColumns");
    QTest::addColumn<QStringList>("expectedColumns");
    const QStringList base{"linkid", "link", "itempath", "filepath"};
    QTest::newRow("none of them") << QString() << base + QStringList{"expires", "writable", "discuss", "meet"};
    QTest::newRow("expires only") << QStringLiteral(", expires DATETIME")
                                  << base + QStringList{"expires", "writable", "discuss", "meet"};
    QTest::newRow("all but meet") << QStringLiteral(", expires DATETIME, writable BOOLEAN, discuss BOOLEAN")
                                  << base + QStringList{"expires", "writable", "discuss", "meet"};
    QTest::newRow("discuss before expires") << QStringLiteral(", discuss BOOLEAN, expires DATETIME")
                                            << base + QStringList{"discuss", "expires", "writable", "meet"};
    QTest::newRow("all of them") << QStringLiteral(
        ", expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME")
                                 << base + QStringList{"expires", "writable", "discuss", "meet"};
}

void TestLocalDB::createDb_oldFile_gainsExactlyMissingColumns()
{
    QFETCH(QString, extraColumns);
    QFETCH(QStringList, expectedColumns);
    const QString file = m_tree->addFile(QStringLiteral("shared/photo.jpg"), "jpeg");
    QVERIFY(QDir().mkpath(m_tree->path(QStringLiteral("data"))));
    {
        RawDb raw(dbPath());
        // %1 receives the extra columns; "itempath TEXT UNIQUE,filepath" lacks a space exactly as
        // kCreateTable does.
        QVERIFY(raw.exec(QStringLiteral("CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, "
                                        "itempath TEXT UNIQUE,filepath TEXT UNIQUE%1)")
                             .arg(extraColumns)));
        // The row is written before migration so the test can show it survives the added columns.
        QVERIFY(raw.insertLink(QStringLiteral("/shared/old"), QStringLiteral("/host/share/photo.jpg"), file));
    }

    openDb();
    QVERIFY(LocalDB::instance()->m_ready);
    RawDb raw(dbPath());
    QCOMPARE(raw.columns(), expectedColumns);
    // The check that the file is writable leaves no trace.
    QCOMPARE(raw.row(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table'")).value(0).toInt(), 1);

    // The old row is still served, now with the new options readable.
    QVariantHash linkData;
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/host/share/photo.jpg"), linkData),
             QStringLiteral("/shared/old"));
    // The new columns are NULL for old rows, which reads back as an empty expiry and a false
    // writable flag.
    QCOMPARE(linkData.value(QStringLiteral("expires")).toString(), QString());
    QCOMPARE(linkData.value(QStringLiteral("writable")).toBool(), false);
}

void TestLocalDB::createDb_rowWhoseLinkIdNoLongerMatches_isRemoved()
{
    QVERIFY(QDir().mkpath(m_tree->path(QStringLiteral("data"))));
    const QString file = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    {
        RawDb raw(dbPath());
        QVERIFY(raw.exec(kCreateTable));
        QVERIFY(raw.insertLink(QStringLiteral("/shared/good"), QStringLiteral("/host/share/a.txt"), file));
        // This row's linkid is hashed from a different path than its itempath, as if the item had
        // been renamed; appending "2" keeps its filepath distinct from the good row's under the
        // UNIQUE constraint.
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath) VALUES (?, ?, ?, ?)"),
                         {SimpleCrypt::stringToHash(QStringLiteral("/host/share/renamed.txt")),
                          QStringLiteral("/shared/stale"), QStringLiteral("/host/share/b.txt"), file + "2"}));
        QCOMPARE(raw.count(), 2);
    }
    openDb();
    QVERIFY(LocalDB::instance()->m_ready);
    RawDb raw(dbPath());
    // Only the row with a matching linkid remains after opening.
    QCOMPARE(raw.count(), 1);
    QCOMPARE(raw.count(QStringLiteral("link = ?"), {QStringLiteral("/shared/good")}), 1);
}

void TestLocalDB::createDb_emptyFile_getsTheTable()
{
    // A zero-byte file: SQLite treats it as a new database, so createDb can still add the table.
    m_tree->addFile(QStringLiteral("data/share.db"));
    openDb();
    QVERIFY(LocalDB::instance()->m_ready);
    RawDb raw(dbPath());
    QCOMPARE(raw.row(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'links'")).value(0).toString(),
             kCreateTable);
}

void TestLocalDB::createDb_garbageFile_staysNotReadyAndKeepsFile()
{
    QByteArray garbage;
    // 4096 bytes of a fixed pattern that is not an SQLite file, so opening must fail.
    for (int i = 0; i < 4096; ++i)
        garbage.append(static_cast<char>((i * 37 + 11) & 0xff));
    m_tree->addFile(QStringLiteral("data/share.db"), garbage);

    // The critical log must name the file's path.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Can not open db: .*/data/share\\.db")));
    openDb();
    QVERIFY(!LocalDB::instance()->m_ready);
    // The unreadable file must be left byte for byte as it was, and no rollback journal may appear
    // next to it.
    QCOMPARE(m_tree->read(QStringLiteral("data/share.db")), garbage);
    QVERIFY(!QFileInfo::exists(dbPath() + QStringLiteral("-journal")));

    // The node runs on without links.
    QVariantHash linkData;
    // The lookup logs "Database error" and gives an empty link; the listings and linkExists return
    // empty or false with the database closed.
    QTest::ignoreMessage(QtCriticalMsg, "Database error");
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/host/share/a"), linkData), QString());
    QVERIFY(LocalDB::instance()->publicLinkItems().isEmpty());
    QVERIFY(LocalDB::instance()->publicLinkFiles().isEmpty());
    QVERIFY(!LocalDB::instance()->linkExists(1));
    QCOMPARE(m_tree->read(QStringLiteral("data/share.db")), garbage);
}

void TestLocalDB::createDb_folderCannotBeCreated_staysNotReady()
{
    // A regular file sits where a folder is needed, so the folder for share.db cannot be made.
    m_tree->addFile(QStringLiteral("plainfile"), "not a folder");
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^Can not open db: .*/plainfile/data/share\\.db")));
    LocalDB::instance()->createDb(m_tree->path(QStringLiteral("plainfile/data")));
    QVERIFY(!LocalDB::instance()->m_ready);
    QCOMPARE(m_tree->read(QStringLiteral("plainfile")), QByteArray("not a folder"));
}

void TestLocalDB::createDb_readOnly_staysNotReadyAndKeepsFile_data()
{
    QTest::addColumn<bool>("lockFolder");
    QTest::newRow("read-only file") << false;
    QTest::newRow("read-only folder") << true;
}

void TestLocalDB::createDb_readOnly_staysNotReadyAndKeepsFile()
{
    QFETCH(bool, lockFolder);
    // geteuid is 0 only for root, whose writes ignore the permission bits, so the read-only case
    // only means something for another user.
    if (::geteuid() == 0) {
        // Root writes through any permission bits: the case is real only for
        // a normal user, so this case runs again as one.
        if (!userExists(kUnprivilegedUser))
            QSKIP("running as root without the unprivileged test user");
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        // setpriv reruns this test binary as the unprivileged user with its groups cleared,
        // limited to this function and the current data row.
        child.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=%1").arg(kUnprivilegedUser),
                     QStringLiteral("--regid=%1").arg(kUnprivilegedUser), QStringLiteral("--clear-groups"),
                     QCoreApplication::applicationFilePath(),
                     QStringLiteral("createDb_readOnly_staysNotReadyAndKeepsFile:%1")
                         .arg(QString::fromLatin1(QTest::currentDataTag()))});
        QVERIFY2(child.waitForFinished(60000), "the unprivileged run did not finish");
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // Three passes are expected in the child: initTestCase, the one selected data row and
        // cleanupTestCase.
        QVERIFY2(output.contains("Totals: 3 passed, 0 failed"), output.constData());
        return;
    }

    const QString file = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    {
        // addDir returns the folder's path, or an empty string on failure.
        QVERIFY(!m_tree->addDir(QStringLiteral("data")).isEmpty());
        RawDb raw(dbPath());
        // The table lacks the newer columns, so opening it would need a write to migrate, and that
        // write is what the locks forbid.
        QVERIFY(raw.exec(QStringLiteral("CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, "
                                        "itempath TEXT UNIQUE,filepath TEXT UNIQUE)")));
        QVERIFY(raw.insertLink(QStringLiteral("/shared/kept"), QStringLiteral("/host/share/a.txt"), file));
    }
    const QByteArray before = m_tree->read(QStringLiteral("data/share.db"));
    // Either the file itself is made read-only (0444) or its folder is (0555), which stops SQLite
    // creating a journal beside the file.
    const QString lockedPath = lockFolder ? m_tree->path(QStringLiteral("data")) : dbPath();
    const QByteArray lockedName = QFile::encodeName(lockedPath);
    QCOMPARE(::chmod(lockedName.constData(), lockFolder ? 0555 : 0444), 0);
    // Restores the permissions on scope exit, even after a failed check, so FileTree can delete
    // the tree.
    auto unlock = qScopeGuard([&] { ::chmod(lockedName.constData(), lockFolder ? 0755 : 0644); });

    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^Can not open db: .*/data/share\\.db")));
    openDb();
    QVERIFY(!LocalDB::instance()->m_ready);
    // The file must be unchanged: no migration and no cleanup was written to it.
    QCOMPARE(m_tree->read(QStringLiteral("data/share.db")), before);
}

void TestLocalDB::createDb_calledAgain_reopensAnotherFolder()
{
    openDb();
    QVERIFY(LocalDB::instance()->m_ready);
    const QString other = m_tree->path(QStringLiteral("other"));
    // A second createDb on the live instance switches to a new folder and creates a fresh share.db
    // there.
    LocalDB::instance()->createDb(other);
    QVERIFY(LocalDB::instance()->m_ready);
    const QString file = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    {
        RawDb raw(other + QStringLiteral("/share.db"));
        QVERIFY(raw.insertLink(QStringLiteral("/shared/x"), QStringLiteral("/host/share/a.txt"), file));
    }
    // The row seeded into the new file is visible, so later queries run against the new file
    // rather than the first one.
    QCOMPARE(LocalDB::instance()->publicLinkFiles().value(QStringLiteral("/shared/x")), file);
}

void TestLocalDB::destroyInstance_closesConnection()
{
    openDb();
    // LocalDB's connection is registered under the name "links"; destroyInstance must remove it so
    // the next instance can register it again.
    QVERIFY(QSqlDatabase::contains(QStringLiteral("links")));
    LocalDB::destroyInstance();
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("links")));
    // A new instance opens the same file again.
    openDb();
    QVERIFY(LocalDB::instance()->m_ready);
}

// ---------------------------------------------------------------------------
// Listings and expiry

void TestLocalDB::listing_rowWhoseFileVanished_isRemoved_data()
{
    // true checks publicLinkItems (link to item path), false checks publicLinkFiles (link to file
    // path).
    QTest::addColumn<bool>("items");
    QTest::newRow("publicLinkItems") << true;
    QTest::newRow("publicLinkFiles") << false;
}

void TestLocalDB::listing_rowWhoseFileVanished_isRemoved()
{
    QFETCH(bool, items);
    openDb();
    const QString kept = m_tree->addFile(QStringLiteral("shared/kept.txt"), "k");
    const QString folder = m_tree->addDir(QStringLiteral("shared/folder"));
    // The path is never created, so this row points at nothing.
    const QString gone = m_tree->path(QStringLiteral("shared/gone.txt"));
    {
        RawDb raw(dbPath());
        QVERIFY(raw.insertLink(QStringLiteral("/shared/k"), QStringLiteral("/host/share/kept.txt"), kept));
        QVERIFY(raw.insertLink(QStringLiteral("/shared/d"), QStringLiteral("/host/share/folder"), folder));
        QVERIFY(raw.insertLink(QStringLiteral("/shared/g"), QStringLiteral("/host/share/gone.txt"), gone));
    }

    // Both listings keep the file row and the folder row and skip the one whose file is missing.
    const QMap<QString, QString> listed = items ? LocalDB::instance()->publicLinkItems()
                                                : LocalDB::instance()->publicLinkFiles();
    QMap<QString, QString> expected;
    if (items) {
        expected.insert(QStringLiteral("/shared/k"), QStringLiteral("/host/share/kept.txt"));
        expected.insert(QStringLiteral("/shared/d"), QStringLiteral("/host/share/folder"));
    } else {
        expected.insert(QStringLiteral("/shared/k"), kept);
        expected.insert(QStringLiteral("/shared/d"), folder);
    }
    QCOMPARE(listed, expected);

    RawDb raw(dbPath());
    // The missing file's row is deleted from share.db, not just left out of the listing.
    QCOMPARE(raw.count(), 2);
    QCOMPARE(raw.count(QStringLiteral("link = ?"), {QStringLiteral("/shared/g")}), 0);
    QVERIFY(!LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/host/share/gone.txt"))));
}

void TestLocalDB::expiredLinks_areRemoved()
{
    openDb();
    // PlainLinkCreator answers the asks, so real tokens come back from the adds below.
    PlainLinkCreator creator(QStringLiteral("storage"));
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    const QString b = m_tree->addFile(QStringLiteral("shared/b.txt"), "b");
    const QString c = m_tree->addFile(QStringLiteral("shared/c.txt"), "c");

    const QDateTime now = QDateTime::currentDateTime();
    // A minute ago, so normally the same day as now: expiries must compare as
    // points in time, not as texts in two different formats.
    QVERIFY(
        !addOnWorker(QStringLiteral("/h/s/a.txt"), a, {{"setExpires", true}, {"expires", now.addSecs(-60)}}).isEmpty());
    const QString linkB = addOnWorker(QStringLiteral("/h/s/b.txt"), b,
                                      {{"setExpires", true}, {"expires", now.addSecs(3600)}});
    const QString linkC = addOnWorker(QStringLiteral("/h/s/c.txt"), c);

    // The listing skips a.txt and removes its row, as linkExists shows next.
    QCOMPARE(LocalDB::instance()->publicLinkItems(),
             (QMap<QString, QString>{{linkB, QStringLiteral("/h/s/b.txt")}, {linkC, QStringLiteral("/h/s/c.txt")}}));
    QVERIFY(!LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/s/a.txt"))));
    QVERIFY(LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/s/b.txt"))));

    // The expiry reads back in local time, as it was given.
    QVariantHash linkData;
    LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/h/s/b.txt"), linkData);
    // The expiry is read back in local time, in the "yyyy-MM-dd hh:mm:ss" format.
    QCOMPARE(linkData.value(QStringLiteral("expires")).toString(),
             now.addSecs(3600).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

void TestLocalDB::clientConnected_removesExpiredRowsOfOlderFiles()
{
    QVERIFY(QDir().mkpath(m_tree->path(QStringLiteral("data"))));
    const QDateTime now = QDateTime::currentDateTime();
    // Expiries as earlier versions left them, local time without zone (what
    // the driver makes of a local date-time), and with an explicit offset.
    const struct
    {
        const char* item;
        QString expires;
        bool expired;
    } rows[] = {
        {"/h/local-past", now.addSecs(-60).toString(Qt::ISODateWithMs), true},
        {"/h/local-future", now.addSecs(3600).toString(Qt::ISODateWithMs), false},
        {"/h/offset-past", now.addSecs(-60).toOffsetFromUtc(-5 * 3600).toString(Qt::ISODate), true},
        {"/h/offset-future", now.addSecs(3600).toOffsetFromUtc(-5 * 3600).toString(Qt::ISODate), false},
    };
    {
        RawDb raw(dbPath());
        // The table is created through RawDb, so the expiry texts go into the file exactly as
        // written here.
        QVERIFY(raw.exec(kCreateTable));
        for (const auto& row : rows) {
            const QString item = QString::fromLatin1(row.item);
            const QString file = m_tree->addFile(QStringLiteral("shared") + item, "x");
            QVERIFY(
                raw.exec(QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, expires) "
                                        "VALUES (?, ?, ?, ?, ?)"),
                         {SimpleCrypt::stringToHash(item), QStringLiteral("/shared") + item, item, file, row.expires}));
        }
    }
    // Opening alone removes nothing: all four rows are still present, expired or not.
    openDb();
    for (const auto& row : rows)
        QVERIFY(LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QString::fromLatin1(row.item))));

    // The creator's constructor calls clientConnected, which deletes the expired rows.
    ScriptedCreator creator;
    for (const auto& row : rows) {
        // Each row must exist exactly when it is not expired.
        QVERIFY2(LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QString::fromLatin1(row.item)))
                     != row.expired,
                 row.item);
    }
}

void TestLocalDB::linkExistsAndDoRemoveLink_workOnLinkIds()
{
    openDb();
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    {
        RawDb raw(dbPath());
        QVERIFY(raw.insertLink(QStringLiteral("/shared/a"), QStringLiteral("/h/a"), a));
    }
    // Link ids are the hash of the item path, so id + 1 names no stored row.
    const qint64 id = SimpleCrypt::stringToHash(QStringLiteral("/h/a"));
    QVERIFY(LocalDB::instance()->linkExists(id));
    QVERIFY(!LocalDB::instance()->linkExists(id + 1));
    // Removing an unknown id leaves the stored row in place.
    LocalDB::instance()->doRemoveLink(id + 1);
    QVERIFY(LocalDB::instance()->linkExists(id));
    LocalDB::instance()->doRemoveLink(id);
    QVERIFY(!LocalDB::instance()->linkExists(id));
}

// ---------------------------------------------------------------------------
// The handshake

void TestLocalDB::add_fromWorker_storesRowAndAnnouncesLink()
{
    openDb();
    // The storage name passed here is the part before the colon in the decrypted token.
    PlainLinkCreator creator(QStringLiteral("storage-7"));
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const QString file = m_tree->addFile(QStringLiteral("shared/report.pdf"), "pdf");
    const QDateTime meet(QDate(2031, 5, 6), QTime(7, 8, 9));
    // writable and discuss are stored; meet is stored only because setMeet accompanies it.
    const QVariantHash options{{"writable", true}, {"discuss", false}, {"setMeet", true}, {"meet", meet}};

    const QString link = addOnWorker(QStringLiteral("/host/share/report.pdf"), file, options);
    QVERIFY(link.startsWith(QStringLiteral("/shared/")));
    // Trailing '=' padding is trimmed from the token before it is returned.
    QVERIFY(!link.endsWith(QLatin1Char('=')));
    QCOMPARE(fileNameInToken(link), QStringLiteral("storage-7:report.pdf"));

    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(0).toString(), QStringLiteral("/host/share/report.pdf"));
    QCOMPARE(announced.at(0).at(1).toString(), link);
    // publicLinkAdded carries the item path, the link and the options exactly as they were passed
    // in.
    QCOMPARE(announced.at(0).at(2).value<QVariantHash>(), options);

    {
        RawDb raw(dbPath());
        const QVariantList row = raw.row(
            QStringLiteral("SELECT linkid, link, itempath, filepath, expires, writable, discuss FROM links"));
        QCOMPARE(row.value(0).toLongLong(), SimpleCrypt::stringToHash(QStringLiteral("/host/share/report.pdf")));
        QCOMPARE(row.value(1).toString(), link);
        QCOMPARE(row.value(2).toString(), QStringLiteral("/host/share/report.pdf"));
        QCOMPARE(row.value(3).toString(), file);
        // expires stays NULL because the options carried no setExpires.
        QVERIFY(row.value(4).isNull());
        QCOMPARE(row.value(5).toInt(), 1);
        QCOMPARE(row.value(6).toInt(), 0);
    }

    QVariantHash linkData;
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/host/share/report.pdf"), linkData), link);
    QCOMPARE(linkData.value(QStringLiteral("writable")).toBool(), true);
    QCOMPARE(linkData.value(QStringLiteral("discuss")).toBool(), false);
    QCOMPARE(linkData.value(QStringLiteral("expires")).toString(), QString());
    // meet reads back in local time in the "yyyy-MM-dd hh:mm:ss" format.
    QCOMPARE(linkData.value(QStringLiteral("meet")).toString(), QStringLiteral("2031-05-06 07:08:09"));
    QCOMPARE(LocalDB::instance()->publicLinkItems(),
             (QMap<QString, QString>{{link, QStringLiteral("/host/share/report.pdf")}}));
}

void TestLocalDB::add_trailingEquals_areTrimmed()
{
    openDb();
    ScriptedCreator creator;
    // The creator's answer ends in "==", and the stored, returned and announced link must all lose
    // that tail.
    creator.m_nextLink = QStringLiteral("/shared/abc==");
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const QString file = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), file), QStringLiteral("/shared/abc"));
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(1).toString(), QStringLiteral("/shared/abc"));
    RawDb raw(dbPath());
    QCOMPARE(raw.row(QStringLiteral("SELECT link FROM links")).value(0).toString(), QStringLiteral("/shared/abc"));
    // trimLink removes only the trailing run of '=': "a=b===" becomes "a=b", and "===" becomes
    // empty.
    QCOMPARE(LocalDB::trimLink(QStringLiteral("a=b===")), QStringLiteral("a=b"));
    QCOMPARE(LocalDB::trimLink(QStringLiteral("===")), QString());
}

// A second add for the same item is an update; the creator is asked again both times.
void TestLocalDB::update_data()
{
    QTest::addColumn<bool>("setKey");
    QTest::addColumn<QString>("expectedStored");
    QTest::newRow("without setKey keeps the stored link") << false << QStringLiteral("/shared/first");
    QTest::newRow("with setKey stores the new link") << true << QStringLiteral("/shared/second");
}

void TestLocalDB::update()
{
    QFETCH(bool, setKey);
    QFETCH(QString, expectedStored);
    openDb();
    ScriptedCreator creator;
    const QString file = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    creator.m_nextLink = QStringLiteral("/shared/first");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), file), QStringLiteral("/shared/first"));

    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    creator.m_nextLink = QStringLiteral("/shared/second");
    // The options change on the update, and the stored flags must follow them.
    QVariantHash options{{"writable", true}, {"discuss", true}};
    if (setKey) {
        options.insert(QStringLiteral("setKey"), true);
        options.insert(QStringLiteral("key"), QStringLiteral("secret"));
    }
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), file, options), QStringLiteral("/shared/second"));
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(1).toString(), QStringLiteral("/shared/second"));
    // The first ask carries no key; the second carries "secret" only when setKey was given.
    QCOMPARE(creator.m_keys, QStringList({QString(), setKey ? QStringLiteral("secret") : QString()}));

    RawDb raw(dbPath());
    // The update rewrites the one row rather than adding a second.
    QCOMPARE(raw.count(), 1);
    const QVariantList row = raw.row(QStringLiteral("SELECT link, writable, discuss FROM links"));
    // The caller always gets the creator's new link, but share.db takes it only with setKey;
    // otherwise it keeps "/shared/first".
    QCOMPARE(row.value(0).toString(), expectedStored);
    QCOMPARE(row.value(1).toInt(), 1);
    QCOMPARE(row.value(2).toInt(), 1);
}

void TestLocalDB::update_withoutSetExpires_clearsExpiry()
{
    openDb();
    ScriptedCreator creator;
    const QString file = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    // Three days ahead, so the stored expiry is well in the future and survives the lookup.
    const QDateTime later = QDateTime::currentDateTime().addDays(3);
    QVERIFY(!addOnWorker(QStringLiteral("/h/a.txt"), file,
                         {{"setExpires", true}, {"expires", later}, {"setMeet", true}, {"meet", later}})
                 .isEmpty());
    QVariantHash linkData;
    LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/h/a.txt"), linkData);
    QCOMPARE(linkData.value(QStringLiteral("expires")).toString(),
             later.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));

    // An update without setExpires or setMeet resets both columns to NULL instead of keeping the
    // old values.
    QVERIFY(!addOnWorker(QStringLiteral("/h/a.txt"), file, {{"writable", true}}).isEmpty());
    linkData.clear();
    LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/h/a.txt"), linkData);
    QCOMPARE(linkData.value(QStringLiteral("expires")).toString(), QString());
    QCOMPARE(linkData.value(QStringLiteral("meet")).toString(), QString());
    RawDb raw(dbPath());
    const QVariantList row = raw.row(QStringLiteral("SELECT expires, meet FROM links"));
    QVERIFY(row.value(0).isNull());
    QVERIFY(row.value(1).isNull());
}

void TestLocalDB::update_itemNowBehindAnotherFile_linkFollowsIt_data()
{
    QTest::addColumn<bool>("oldFileStays");
    // The share was registered anew for another folder; the item path stays.
    QTest::newRow("old file gone") << false;
    QTest::newRow("old file still on disk") << true;
}

void TestLocalDB::update_itemNowBehindAnotherFile_linkFollowsIt()
{
    QFETCH(bool, oldFileStays);
    openDb();
    ScriptedCreator creator;
    // The same file name sits in two folders, standing for one item whose share was moved.
    const QString oldFile = m_tree->addFile(QStringLiteral("before/a.txt"), "old");
    const QString newFile = m_tree->addFile(QStringLiteral("after/a.txt"), "new");
    creator.m_nextLink = QStringLiteral("/shared/first");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), oldFile), QStringLiteral("/shared/first"));
    if (!oldFileStays)
        QVERIFY(QFile::remove(oldFile));

    creator.m_nextLink = QStringLiteral("/shared/second");
    // The returned link is the creator's new one, while the stored link stays "/shared/first"
    // because no setKey was sent.
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), newFile, {{"writable", true}}), QStringLiteral("/shared/second"));

    // The link serves the file the item is now, and a listing keeps it.
    QCOMPARE(LocalDB::instance()->publicLinkFiles(), (QMap<QString, QString>{{"/shared/first", newFile}}));
    QCOMPARE(LocalDB::instance()->publicLinkItems(), (QMap<QString, QString>{{"/shared/first", "/h/a.txt"}}));
    RawDb raw(dbPath());
    QCOMPARE(raw.count(), 1);
    QCOMPARE(raw.row(QStringLiteral("SELECT filepath FROM links")).value(0).toString(), newFile);
}

void TestLocalDB::remove_fromWorker_deletesRow()
{
    openDb();
    PlainLinkCreator creator(QStringLiteral("storage"));
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    const QString b = m_tree->addFile(QStringLiteral("shared/b.txt"), "b");
    const QString linkA = addOnWorker(QStringLiteral("/h/a.txt"), a);
    const QString linkB = addOnWorker(QStringLiteral("/h/b.txt"), b);
    QVERIFY(!linkA.isEmpty() && !linkB.isEmpty() && linkA != linkB);

    // The spy sees each removal ask that LocalDB sends to the creator.
    QSignalSpy removals(LocalDB::instance(), &LocalDB::removeLink);
    QVERIFY(runOnWorker([] { LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/h/a.txt")); }));
    QCOMPARE(removals.count(), 1);
    // The removal ask carries the link stored for the item.
    QCOMPARE(removals.at(0).at(0).toString(), linkA);
    QCOMPARE(LocalDB::instance()->publicLinkFiles(), (QMap<QString, QString>{{linkB, b}}));
}

void TestLocalDB::remove_itemWithoutLink_sendsEmptyIdAndDeletesNothing()
{
    openDb();
    ScriptedCreator creator;
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), a), QStringLiteral("/shared/token"));
    QVERIFY(runOnWorker([] { LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/h/none.txt")); }));
    // For an item with no row the creator is still asked, with an empty id, and the existing row
    // stays.
    QCOMPARE(creator.m_removals, QStringList({QString()}));
    RawDb raw(dbPath());
    QCOMPARE(raw.count(), 1);
}

void TestLocalDB::remove_creatorSilent_deletesRowAfterTimeout()
{
    openDb();
    ScriptedCreator creator;
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), a), QStringLiteral("/shared/token"));
    creator.m_mode = ScriptedCreator::Silent;
    // Only the remove time-out is shortened, to 20 ms, so the add above was unaffected.
    LocalDB::instance()->setHandshakeTimeouts(5000, 20);
    QVERIFY(runOnWorker([] { LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/h/a.txt")); }));
    QCOMPARE(creator.m_removals, QStringList({QStringLiteral("/shared/token")}));
    // The row is deleted even though the creator never confirmed the removal.
    QVERIFY(!LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/a.txt"))));
}

void TestLocalDB::add_creatorSilent_returnsEmptyAndIgnoresLateAnswer()
{
    openDb();
    ScriptedCreator creator(ScriptedCreator::Silent);
    // The add time-out is 20 ms, and the Silent creator never replies.
    LocalDB::instance()->setHandshakeTimeouts(20, 5000);
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    // The time-out is logged as a warning naming the item.
    QTest::ignoreMessage(QtWarningMsg, "No public link made in time for /h/a.txt");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), a), QString());
    QCOMPARE(creator.m_asked, QStringList({QStringLiteral("/h/a.txt")}));

    // The creator wakes up after the caller gave up: nothing is stored or announced.
    LocalDB::instance()->linkAdded(QStringLiteral("/shared/late"));
    LocalDB::instance()->linkRemoved(QStringLiteral("/shared/late"));
    LocalDB::instance()->linkError(QStringLiteral("late"));
    QCOMPARE(announced.count(), 0);
    RawDb raw(dbPath());
    QCOMPARE(raw.count(), 0);
}

void TestLocalDB::add_askQueuedPastTimeout_isNotAnsweredForNextItem()
{
    openDb();
    PlainLinkCreator creator(QStringLiteral("storage"));
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    const QString b = m_tree->addFile(QStringLiteral("shared/b.txt"), "b");

    // The main thread is busy (it blocks in wait() here), so the ask for a.txt
    // sits in its event queue past the time-out.
    LocalDB::instance()->setHandshakeTimeouts(20, 5000);
    QString linkA = QStringLiteral("unset");
    std::unique_ptr<QThread> first(
        QThread::create([&] { linkA = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/h/a.txt"), a, {}); }));
    QTest::ignoreMessage(QtWarningMsg, "No public link made in time for /h/a.txt");
    first->start();
    QVERIFY(first->wait(10000));
    QCOMPARE(linkA, QString());

    // b.txt's request starts while the stale ask still waits in the queue;
    // the pause (with the main thread still busy) lets it post its own ask
    // behind it. When the main thread gets to its queue, the stale ask must
    // not become b.txt's answer.
    LocalDB::instance()->setHandshakeTimeouts(5000, 5000);
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    QString linkB;
    std::unique_ptr<QThread> second(
        QThread::create([&] { linkB = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/h/b.txt"), b, {}); }));
    second->start();
    // The test thread still does not run its event loop, so b.txt's ask lands behind the stale
    // one.
    QThread::msleep(200);
    // The loop now delivers both asks; the reply to a.txt's stale ask must not be taken as b.txt's
    // link.
    QVERIFY(QTest::qWaitFor([&] { return second->isFinished(); }, 10000));
    second->wait(1000);
    // b.txt's token must decrypt to b.txt's name, and only one link is announced.
    QCOMPARE(fileNameInToken(linkB), QStringLiteral("storage:b.txt"));
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0).at(0).toString(), QStringLiteral("/h/b.txt"));
    QCOMPARE(LocalDB::instance()->publicLinkItems(), (QMap<QString, QString>{{linkB, QStringLiteral("/h/b.txt")}}));
}

void TestLocalDB::add_creatorError_returnsEmptyAndDropsRow()
{
    openDb();
    ScriptedCreator creator;
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), a), QStringLiteral("/shared/token"));
    // The item already has a row; this time the creator replies with linkError.
    creator.m_mode = ScriptedCreator::Error;
    QSignalSpy announced(LocalDB::instance(), &LocalDB::publicLinkAdded);
    // The failed update returns empty, announces nothing and deletes the existing row.
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), a), QString());
    QCOMPARE(announced.count(), 0);
    QVERIFY(!LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/a.txt"))));
}

void TestLocalDB::noCreator_addAndRemove_emitError()
{
    openDb();
    // Without a creator nobody ever calls clientConnected; each add or remove must then emit error
    // with its item path.
    QSignalSpy errors(LocalDB::instance(), &LocalDB::error);
    QSignalSpy asks(LocalDB::instance(), &LocalDB::addLink);
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    // The add logs "Not connected" as critical.
    QTest::ignoreMessage(QtCriticalMsg, "Not connected");
    QCOMPARE(addOnWorker(QStringLiteral("/h/a.txt"), a), QString());
    QVERIFY(runOnWorker([] { LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/h/b.txt")); }));
    // QTRY_COMPARE polls while processing events, in case errors arrive through the event loop.
    QTRY_COMPARE(errors.count(), 2);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("/h/a.txt"));
    QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("/h/b.txt"));
    // No ask is ever sent when no creator is connected.
    QCOMPARE(asks.count(), 0);
}

void TestLocalDB::ownThread_addAndRemove_doNotDeadlock()
{
    openDb();
    // Were the caller to wait here, nobody could answer: the time-out is long
    // enough that a wait would show as a failed test, not a slow one.
    LocalDB::instance()->setHandshakeTimeouts(60000, 60000);
    PlainLinkCreator creator(QStringLiteral("storage"));
    const QString a = m_tree->addFile(QStringLiteral("shared/a.txt"), "a");
    QElapsedTimer clock;
    clock.start();
    // The add runs without a worker and must still come back with the creator's token for a.txt.
    const QString link = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/h/a.txt"), a, {});
    QCOMPARE(fileNameInToken(link), QStringLiteral("storage:a.txt"));
    QVERIFY(LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/a.txt"))));
    LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/h/a.txt"));
    QVERIFY(!LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/a.txt"))));
    // The limit is far below the 60 s time-out, so finishing in time shows neither call sat
    // waiting.
    QVERIFY(clock.elapsed() < 30000);
}

void TestLocalDB::concurrentWorkers_eachGetTheirOwnLink()
{
    openDb();
    PlainLinkCreator creator(QStringLiteral("storage"));
    // Four threads each add five items, twenty links in all.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5;
    QString links[kThreads][kPerThread];
    QString files[kThreads][kPerThread];
    QString found[kThreads][kPerThread];
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            files[t][i] = m_tree->addFile(QStringLiteral("shared/f%1-%2.txt").arg(t).arg(i), "x");

    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value; the arrays are shared, but each thread writes only its own row
        // of them.
        threads.emplace_back(QThread::create([&, t] {
            // Lookups and listings come from file workers too, between requests.
            for (int i = 0; i < kPerThread; ++i) {
                const QString item = QStringLiteral("/h/f%1-%2.txt").arg(t).arg(i);
                // Each add is followed by a lookup and a listing from the same worker, interleaved
                // with the other threads' handshakes.
                links[t][i] = LocalDB::instance()->addPublicLinkForFile(item, files[t][i], {});
                QVariantHash linkData;
                found[t][i] = LocalDB::instance()->getPublicLinkForFile(item, linkData);
                LocalDB::instance()->publicLinkItems();
            }
        }));
        threads.back()->start();
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const auto& thread : threads)
                if (!thread->isFinished())
                    return false;
            return true;
        },
        20000));
    for (const auto& thread : threads)
        thread->wait(1000);

    const QMap<QString, QString> items = LocalDB::instance()->publicLinkItems();
    // All twenty links are listed, none lost or overwritten by another thread's answer.
    QCOMPARE(items.size(), kThreads * kPerThread);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const QString name = QStringLiteral("f%1-%2.txt").arg(t).arg(i);
            QCOMPARE(fileNameInToken(links[t][i]), QStringLiteral("storage:") + name);
            // The lookup made on the worker right after its add returned that same link.
            QCOMPARE(found[t][i], links[t][i]);
            QCOMPARE(items.value(links[t][i]), QStringLiteral("/h/") + name);
        }
    }
}

void TestLocalDB::quotesInValues_areStoredAsData()
{
    openDb();
    ScriptedCreator creator;
    // The link and the item path below hold quotes, semicolons and SQL text; all must be stored
    // and read back verbatim.
    creator.m_nextLink = QStringLiteral("/shared/x'); DROP TABLE links; --");
    const QString item = QStringLiteral("/h/it's \"quoted\"; DELETE FROM links; --.txt");
    const QString file = m_tree->addFile(QStringLiteral("shared/it's \"quoted\".txt"), "q");
    QCOMPARE(addOnWorker(item, file), creator.m_nextLink);
    QVariantHash linkData;
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(item, linkData), creator.m_nextLink);
    // The listing maps the quoted link to its file, so the table is still intact after the add.
    QCOMPARE(LocalDB::instance()->publicLinkFiles(), (QMap<QString, QString>{{creator.m_nextLink, file}}));
}

void TestLocalDB::lookup_notReady_returnsEmpty()
{
    // Resources may ask before the service opened the database.
    QVariantHash linkData;
    // createDb is never called here, so the lookup logs "Database error".
    QTest::ignoreMessage(QtCriticalMsg, "Database error");
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(QStringLiteral("/h/a"), linkData), QString());
    // A failed lookup leaves linkData empty.
    QVERIFY(linkData.isEmpty());
    QVERIFY(!LocalDB::instance()->m_ready);
    QVERIFY(LocalDB::instance()->publicLinkItems().isEmpty());
}

// Starts a QCoreApplication without a GUI and runs every test slot of TestLocalDB.
QTEST_GUILESS_MAIN(TestLocalDB)
#include "tst_localdb.moc"
