// Nodes of the resource tree: items removed, moved or renamed through
// requests leave the tree with everything below them, lookups below folders
// that don't exist leave nothing behind, and what still holds a clone of a
// forgotten node (another connection, a preview in progress) stays safe.
#include "filetree.h"
#include "localresource.h"

#include <QDir>
#include <QtTest>

#include <atomic>
#include <thread>

using TestSupport::FileTree;

namespace {

LocalResource *makeShare(const FileTree &tree)
{
    return new LocalResource(tree.root(), QStringLiteral("Share"), QString(), false, nullptr);
}

/** The item at @p relative as the file worker resolves a request's path: a clone it owns. */
CloudResource *request(LocalResource *share, const QString &relative)
{
    return share->getChildClone(relative.split(QLatin1Char('/')), QString(), true);
}

bool makeFolder(LocalResource *share, const QString &relative)
{
    QScopedPointer<CloudResource> item(request(share, relative));
    return item && item->mkcol();
}

/**
 * Makes @p name with @p depth folders nested in it, then takes it away as
 * @p operation says; false when a step failed.
 */
bool makeNestedAndTakeAway(LocalResource *share, const FileTree &tree, const QString &name, int depth,
                           const QString &operation)
{
    QString path = name;
    if (!makeFolder(share, path))
        return false;
    for (int level = 0; level < depth; ++level) {
        path += QStringLiteral("/sub");
        if (!makeFolder(share, path))
            return false;
    }
    // As FileInfo with its children asks for it: the deepest folder is listed.
    QScopedPointer<CloudResource> deepest(request(share, path));
    if (!deepest || !deepest->exists())
        return false;
    deepest->getEntryData();
    deepest.reset();

    QScopedPointer<CloudResource> item(request(share, name));
    if (!item)
        return false;
    if (operation == QLatin1String("remove"))
        return item->remove(true);
    const QString target = operation == QLatin1String("rename") ? name + QStringLiteral("-renamed")
                                                                : QStringLiteral("dest/") + name;
    if (!(operation == QLatin1String("rename") ? item->rename(tree.path(target)) : item->move(tree.path(target))))
        return false;
    item.reset();
    QScopedPointer<CloudResource> moved(request(share, target));
    return moved && moved->remove(true);
}

} // namespace

class TestTreeNodes : public QObject
{
    Q_OBJECT

private slots:
    void itemsTakenAway_leaveNoNodes_data();
    void itemsTakenAway_leaveNoNodes();
    void lookupsOfMissingPaths_leaveNoNodes_data();
    void lookupsOfMissingPaths_leaveNoNodes();
    void cloneOfForgottenNode_staysUsable_data();
    void cloneOfForgottenNode_staysUsable();
    void foldersTakenAwayWhileLookedUp_fromOtherThreads();
};

void TestTreeNodes::itemsTakenAway_leaveNoNodes_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("depth");

    QTest::newRow("forced remove, a folder in it") << "remove" << 1;
    QTest::newRow("forced remove, three levels in it") << "remove" << 3;
    QTest::newRow("renamed, then removed") << "rename" << 2;
    QTest::newRow("moved, then removed") << "move" << 2;
}

void TestTreeNodes::itemsTakenAway_leaveNoNodes()
{
    QFETCH(QString, operation);
    QFETCH(int, depth);
    FileTree tree;
    tree.addFile("keep.txt", "k");
    tree.addFile("dest/here.txt", "h");
    QScopedPointer<LocalResource> share(makeShare(tree));
    // One round first: folders every round passes through are made once.
    QVERIFY(makeNestedAndTakeAway(share.data(), tree, QStringLiteral("warm"), depth, operation));
    const int before = share->childCount();
    for (int i = 0; i < 25; ++i) {
        const QString name = QStringLiteral("name%1").arg(i);
        QVERIFY2(makeNestedAndTakeAway(share.data(), tree, name, depth, operation), qPrintable(name));
        QVERIFY(!QFileInfo::exists(tree.path(name)));
    }
    QCOMPARE(share->childCount(), before);
    QCOMPARE(QDir(tree.root()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList({"dest", "keep.txt"}));
}

void TestTreeNodes::lookupsOfMissingPaths_leaveNoNodes_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("make");

    QTest::newRow("folder made below a missing one") << "missing%1/new" << true;
    QTest::newRow("folder made two levels below") << "missing%1/a/new" << true;
    QTest::newRow("item looked up below a missing folder") << "missing%1/a/b.txt" << false;
    QTest::newRow("missing folder below an existing one") << "d/missing%1/b.txt" << false;
}

void TestTreeNodes::lookupsOfMissingPaths_leaveNoNodes()
{
    QFETCH(QString, pattern);
    QFETCH(bool, make);
    FileTree tree;
    tree.addFile("d/x.txt", "x");
    QScopedPointer<LocalResource> share(makeShare(tree));
    QScopedPointer<CloudResource> warm(request(share.data(), QStringLiteral("d/x.txt")));
    QVERIFY(warm && warm->exists());
    warm.reset();
    const int before = share->childCount();
    for (int i = 0; i < 25; ++i) {
        QScopedPointer<CloudResource> item(request(share.data(), pattern.arg(i)));
        QVERIFY(item);
        QVERIFY(!item->exists());
        if (make)
            QVERIFY(!item->mkcol());
    }
    QCOMPARE(share->childCount(), before);
    // Folders the lookups passed through that do exist stay cached.
    QVERIFY(share->getChild({"d"}, false));
}

void TestTreeNodes::cloneOfForgottenNode_staysUsable_data()
{
    QTest::addColumn<QString>("operation");

    QTest::newRow("forced remove") << "remove";
    QTest::newRow("rename") << "rename";
    QTest::newRow("move") << "move";
}

void TestTreeNodes::cloneOfForgottenNode_staysUsable()
{
    QFETCH(QString, operation);
    FileTree tree;
    tree.addFile("d/sub/f.txt", "some bytes");
    tree.addFile("dest/here.txt", "h");
    QScopedPointer<LocalResource> share(makeShare(tree));
    // Another connection holds the file open, and a clone of the folder
    // between (its origin is a cached node).
    QScopedPointer<CloudResource> held(request(share.data(), QStringLiteral("d/sub/f.txt")));
    QVERIFY(held->openResource(QIODevice::ReadOnly) >= 0);
    QScopedPointer<CloudResource> folder(request(share.data(), QStringLiteral("d/sub")));
    QVERIFY(folder && folder->isDir());

    QScopedPointer<CloudResource> item(request(share.data(), QStringLiteral("d")));
    if (operation == QLatin1String("remove"))
        QVERIFY(item->remove(true));
    else if (operation == QLatin1String("rename"))
        QVERIFY(item->rename(tree.path("d2")));
    else
        QVERIFY(item->move(tree.path("dest/d")));
    item.reset();
    QVERIFY(!share->getChild({"d"}, false));

    // The holders answer for themselves now.
    QCOMPARE(held->read(4), QByteArray("some"));
    held->SetParentOutdated();
    held->close();
    QCOMPARE(held->fileName(), QStringLiteral("f.txt"));
    folder->SetParentOutdated();
    QScopedPointer<CloudResource> again(folder->getChildClone({}, QString(), true));
    QVERIFY(again);
    QCOMPARE(again->fileName(), QStringLiteral("sub"));
    again.reset();
    held.reset();
    folder.reset();
    QCOMPARE(share->childCount(), 0);
}

void TestTreeNodes::foldersTakenAwayWhileLookedUp_fromOtherThreads()
{
    FileTree tree;
    tree.addFile("keep.txt", "k");
    QScopedPointer<LocalResource> share(makeShare(tree));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Folders with folders in them come and go on one connection ...
    std::thread maker([&] {
        for (int round = 0; round < 150; ++round) {
            const QString name = QStringLiteral("f%1").arg(round % 3);
            if (!makeNestedAndTakeAway(share.data(), tree, name, 2, QStringLiteral("remove")))
                ++failures;
        }
        stop = true;
    });
    // ... while others look up (and make text from) items inside them.
    auto reader = [&](const QString &query) {
        for (int round = 0; !stop && round < 100000; ++round) {
            const QString path = QStringLiteral("f%1/sub/sub").arg(round % 3);
            QScopedPointer<CloudResource> item(share->getChildClone(path.split('/'), query, true));
            if (item) {
                item->getData();
                item->SetParentOutdated();
                QScopedPointer<CloudResource> again(item->getChildClone({}, QString(), true));
            }
        }
    };
    std::thread titles(reader, QStringLiteral("title"));
    std::thread plain(reader, QString());
    maker.join();
    titles.join();
    plain.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(share->childCount(), 0);
}

QTEST_GUILESS_MAIN(TestTreeNodes)
#include "tst_treenodes.moc"
