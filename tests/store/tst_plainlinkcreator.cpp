/*
 * Drives PlainLinkCreator through the LocalDB singleton and checks each public link by deciphering
 * its token with SimpleCrypt. init gives every test a fresh database over a new temporary
 * FileTree, and cleanup destroys both, so no link rows carry from one test to the next. A
 * PlainLinkCreator must exist before links are asked for. The tests then call LocalDB directly,
 * from this thread or from a worker thread, and read the plain text "storageId:fileName" back out
 * of the token. Other cases cover the random first cipher byte, the limit of 256 links per file
 * name and the removal handshake.
 */
#include "localdb.h"
#include "plainlinkcreator.h"
#include "simplecrypt.h"

#include "filetree.h"

#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Assumes the link begins with "/shared/", which the first test checks; the rest is the text form
// that SimpleCrypt::decryptToString reads.
QString tokenOf(const QString& link)
{
    return link.mid(QStringLiteral("/shared/").size());
}

} // namespace

class TestPlainLinkCreator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void token_deciphersToStorageIdAndFileName_data();
    void token_deciphersToStorageIdAndFileName();
    void linkFromWorkerThread_isMadeInDatabaseThread();
    void updateStorageId_changesLaterLinksOnly();
    void sameItemTwice_givesDifferentLinks();
    void manyItemsWithOneFileName_getDistinctStoredLinks();
    void allLinksOfNameHeld_refusedWithWarningAndError();
    void construction_attachesToDatabase();
    void removeLink_acknowledgesSoRowGoesWithoutWaiting();

private:
    // Made in this thread: the database answers its own thread directly.
    QString addLink(const QString& itemPath, const QVariantHash& linkData = {})
    {
        // itemPath starts with a slash, so "/h/s/a.txt" becomes the tree file "shared/h/s/a.txt".
        const QString file = m_tree->addFile(QStringLiteral("shared") + itemPath, "x");
        return LocalDB::instance()->addPublicLinkForFile(itemPath, file, linkData);
    }

    // Recreated in init and reset in cleanup only after the database is destroyed.
    std::unique_ptr<TestSupport::FileTree> m_tree;
    // File made in init, used by the worker-thread test, which calls LocalDB without addLink.
    QString m_file;
};

void TestPlainLinkCreator::init()
{
    // Drops any database left by an earlier test, so the singleton built below is tied to this
    // test's data directory.
    LocalDB::destroyInstance();
    m_tree = std::make_unique<TestSupport::FileTree>();
    QVERIFY(m_tree->isValid());
    m_file = m_tree->addFile(QStringLiteral("shared/file.txt"), "x");
    LocalDB::instance()->createDb(m_tree->path(QStringLiteral("data")));
    // Stops the test here if createDb did not bring the database up.
    QVERIFY(LocalDB::instance()->m_ready);
}

void TestPlainLinkCreator::cleanup()
{
    // The database goes first, before the tree that holds its data directory is removed.
    LocalDB::destroyInstance();
    m_tree.reset();
}

void TestPlainLinkCreator::token_deciphersToStorageIdAndFileName_data()
{
    QTest::addColumn<QString>("itemPath");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expectedPlain");
    // The expected plain text is always storage id, colon, last path component: a trailing slash
    // on a folder is dropped, and a colon inside the name survives because the whole deciphered
    // string is compared.
    QTest::newRow("no key") << QStringLiteral("/host/share/report.pdf") << QString()
                            << QStringLiteral("st-1:report.pdf");
    QTest::newRow("key abc") << QStringLiteral("/host/share/report.pdf") << QStringLiteral("abc")
                             << QStringLiteral("st-1:report.pdf");
    QTest::newRow("folder with slash") << QStringLiteral("/host/share/Holidays/") << QString()
                                       << QStringLiteral("st-1:Holidays");
    QTest::newRow("folder without slash")
        << QStringLiteral("/host/share/Holidays") << QString() << QStringLiteral("st-1:Holidays");
    QTest::newRow("non-ASCII name, with key") << QStringLiteral("/host/Fotos/Grüße 2024.jpg")
                                              << QStringLiteral("p@ss wörd") << QStringLiteral("st-1:Grüße 2024.jpg");
    QTest::newRow("name with colon") << QStringLiteral("/host/share/a:b.txt") << QString()
                                     << QStringLiteral("st-1:a:b.txt");
}

void TestPlainLinkCreator::token_deciphersToStorageIdAndFileName()
{
    QFETCH(QString, itemPath);
    QFETCH(QString, key);
    QFETCH(QString, expectedPlain);
    PlainLinkCreator creator(QStringLiteral("st-1"));
    QVariantHash linkData;
    // With a key, linkData asks for it through setKey; without one, the creator's own key is
    // expected.
    if (!key.isEmpty())
        linkData = {{"setKey", true}, {"key", key}};

    // Besides silencing the debug line logged for each new link, this fails the test if that line
    // is never logged.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Public link for .*: /shared/")));
    const QString link = addLink(itemPath, linkData);
    QVERIFY(link.startsWith(QStringLiteral("/shared/")));

    // No-key rows must open with this literal key, and keyed rows with the 64-bit stringToHash of
    // the key text. The other key tried below is chosen crosswise, so each row must fail integrity
    // under it, which shows the key really changes.
    const quint64 rightKey = key.isEmpty() ? Q_UINT64_C(1354820967)
                                           : static_cast<quint64>(SimpleCrypt::stringToHash(key));
    SimpleCrypt right(rightKey);
    QCOMPARE(right.decryptToString(tokenOf(link)), expectedPlain);
    QCOMPARE(right.lastError(), SimpleCrypt::ErrorNoError);

    // The other key does not open it: the key choice is real.
    const quint64 otherKey = key.isEmpty() ? static_cast<quint64>(SimpleCrypt::stringToHash(QStringLiteral("abc")))
                                           : Q_UINT64_C(1354820967);
    SimpleCrypt other(otherKey);
    QVERIFY(other.decryptToString(tokenOf(link)).isEmpty());
    QCOMPARE(other.lastError(), SimpleCrypt::ErrorIntegrityFailed);
}

void TestPlainLinkCreator::linkFromWorkerThread_isMadeInDatabaseThread()
{
    PlainLinkCreator creator(QStringLiteral("st-1"));
    QThread* madeIn = nullptr;
    // publicLinkAdded fires inside the call that makes the link; DirectConnection runs the lambda
    // in that same thread, so madeIn records which thread did the work.
    connect(
        LocalDB::instance(), &LocalDB::publicLinkAdded, this, [&] { madeIn = QThread::currentThread(); },
        Qt::DirectConnection);
    QString link;
    // The worker gets the link back as a return value while the work happens on this thread;
    // qWaitFor keeps this thread's event loop running meanwhile.
    std::unique_ptr<QThread> worker(QThread::create(
        [&] { link = LocalDB::instance()->addPublicLinkForFile(QStringLiteral("/h/s/file.txt"), m_file, {}); }));
    worker->start();
    QVERIFY(QTest::qWaitFor([&] { return worker->isFinished(); }, 10000));
    // Joins the worker before the unique_ptr deletes it, because destroying a QThread that is
    // still running is fatal in Qt.
    worker->wait(1000);
    QCOMPARE(madeIn, QThread::currentThread());
    // With no key in linkData, the token opens with kFixedKey.
    QCOMPARE(SimpleCrypt(PlainLinkCreator::kFixedKey).decryptToString(tokenOf(link)), QStringLiteral("st-1:file.txt"));
}

void TestPlainLinkCreator::updateStorageId_changesLaterLinksOnly()
{
    PlainLinkCreator creator(QStringLiteral("old-id"));
    const QString before = addLink(QStringLiteral("/h/s/a.txt"));
    // Only the id is checked afterwards; the link made before keeps the id it was ciphered with.
    creator.updateStorageId(QStringLiteral("new-id"), QStringLiteral("2030-01-01"));
    QCOMPARE(creator.storageId(), QStringLiteral("new-id"));
    const QString after = addLink(QStringLiteral("/h/s/b.txt"));
    SimpleCrypt crypt(PlainLinkCreator::kFixedKey);
    QCOMPARE(crypt.decryptToString(tokenOf(before)), QStringLiteral("old-id:a.txt"));
    QCOMPARE(crypt.decryptToString(tokenOf(after)), QStringLiteral("new-id:b.txt"));
}

void TestPlainLinkCreator::sameItemTwice_givesDifferentLinks()
{
    PlainLinkCreator creator(QStringLiteral("st-1"));
    QSet<QString> links;
    // Only the random first cipher byte can differ between these eight links, since the plain text
    // is the same each time.
    for (int i = 0; i < 8; ++i)
        links.insert(addLink(QStringLiteral("/h/s/file.txt")));
    // Eight equal random first bytes would happen once in 256^7 runs.
    QVERIFY(links.size() > 1);
    for (const QString& link : qAsConst(links))
        QCOMPARE(SimpleCrypt(PlainLinkCreator::kFixedKey).decryptToString(tokenOf(link)),
                 QStringLiteral("st-1:file.txt"));
}

void TestPlainLinkCreator::manyItemsWithOneFileName_getDistinctStoredLinks()
{
    // Tokens of equal file names differ in one random byte only: among 40
    // items a repeated byte is all but certain, and a repeated link would
    // not be stored.
    PlainLinkCreator creator(QStringLiteral("st-1"));
    QSet<QString> links;
    for (int i = 0; i < 40; ++i) {
        // Forty directories each hold a file named a, so every token has the plain text "st-1:a".
        const QString itemPath = QStringLiteral("/h/s/d%1/a").arg(i);
        const QString link = addLink(itemPath);
        QVERIFY2(!link.isEmpty(), qPrintable(itemPath));
        QVariantHash linkData;
        // The stored link equals the returned one, so any clash was settled before storing rather
        // than losing the row.
        QCOMPARE(LocalDB::instance()->getPublicLinkForFile(itemPath, linkData), link);
        links.insert(link);
    }
    QCOMPARE(links.size(), 40);
    // One row per item: no item lost its link to a clash.
    QCOMPARE(LocalDB::instance()->publicLinkItems().size(), 40);
}

void TestPlainLinkCreator::allLinksOfNameHeld_refusedWithWarningAndError()
{
    // One storage id, one key, one file name: 256 links, one per value of
    // the cipher's first byte. Every one of them is found, whatever byte the
    // search starts at.
    PlainLinkCreator creator(QStringLiteral("st-1"));
    // The error signal's first argument is the item path that got no link.
    QSignalSpy errors(LocalDB::instance(), &LocalDB::error);
    QSet<QString> links;
    // kLinksPerName items, all named a, use up every link of the name; the count 256 is checked
    // right after.
    for (int i = 0; i < PlainLinkCreator::kLinksPerName; ++i) {
        const QString link = addLink(QStringLiteral("/h/s/d%1/a").arg(i));
        QVERIFY2(!link.isEmpty(), qPrintable(QString::number(i)));
        links.insert(link);
    }
    QCOMPARE(links.size(), 256);
    QCOMPARE(errors.count(), 0);

    const QString itemPath = QStringLiteral("/h/s/d256/a");
    // Expects this exact warning, naming the item, the count and the file name.
    QTest::ignoreMessage(QtWarningMsg,
                         "No public link left for /h/s/d256/a - all 256 links of the name a are held by other items");
    // A refusal means an empty link, one error signal and no stored row.
    QCOMPARE(addLink(itemPath), QString());
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), itemPath);
    QVariantHash linkData;
    QCOMPARE(LocalDB::instance()->getPublicLinkForFile(itemPath, linkData), QString());
    QCOMPARE(LocalDB::instance()->publicLinkItems().size(), 256);

    // An item that holds one of them gets one again, and other names are not affected.
    QVERIFY(!addLink(QStringLiteral("/h/s/d7/a")).isEmpty());
    QVERIFY(!addLink(QStringLiteral("/h/s/d256/b")).isEmpty());
    // The two links made just above raised no further error.
    QCOMPARE(errors.count(), 1);
}

void TestPlainLinkCreator::construction_attachesToDatabase()
{
    // Without a PlainLinkCreator, the database logs "Not connected" at critical level and makes no
    // link.
    QTest::ignoreMessage(QtCriticalMsg, "Not connected");
    QCOMPARE(addLink(QStringLiteral("/h/s/file.txt")), QString());
    // Constructing the creator is enough; no other call comes before the next link succeeds.
    PlainLinkCreator creator(QStringLiteral("st-1"));
    QVERIFY(!addLink(QStringLiteral("/h/s/file.txt")).isEmpty());
}

void TestPlainLinkCreator::removeLink_acknowledgesSoRowGoesWithoutWaiting()
{
    PlainLinkCreator creator(QStringLiteral("st-1"));
    const QString link = addLink(QStringLiteral("/h/s/file.txt"));
    // Link rows are keyed by stringToHash of the item path.
    QVERIFY(LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/s/file.txt"))));
    // A removal the creator left unanswered would only end after this time-out.
    LocalDB::instance()->setHandshakeTimeouts(60000, 60000);
    // The removeLink signal carries the link text to the creator as its first argument.
    QSignalSpy removals(LocalDB::instance(), &LocalDB::removeLink);
    // Removal starts on a worker so that it goes through the cross-thread handshake with the
    // creator.
    std::unique_ptr<QThread> worker(
        QThread::create([] { LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/h/s/file.txt")); }));
    worker->start();
    // If a QVERIFY below returns early, the guard still joins the worker, waiting past the
    // 60-second time-out so the QThread is never destroyed while running.
    auto joinWorker = qScopeGuard([&] { worker->wait(70000); });
    // Ten seconds is far below the time-out, so finishing in time shows that the creator
    // acknowledged the removal.
    QVERIFY(QTest::qWaitFor([&] { return worker->isFinished(); }, 10000));
    QCOMPARE(removals.count(), 1);
    QCOMPARE(removals.at(0).at(0).toString(), link);
    // The row is already gone when the worker returns.
    QVERIFY(!LocalDB::instance()->linkExists(SimpleCrypt::stringToHash(QStringLiteral("/h/s/file.txt"))));
}

QTEST_GUILESS_MAIN(TestPlainLinkCreator)
#include "tst_plainlinkcreator.moc"
