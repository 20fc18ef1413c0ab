/*
 * Tests a one-column list model with a single "Add folder" row at the top, a "Browse files" row at
 * the bottom, and share rows between them. Share rows show a folder's last name component and keep
 * its full path under Qt::UserRole. Paths added after the browse row are inserted before it, so it
 * stays last. pathAt, isShareRow, findPath and removePath ignore the two fixed rows and act only
 * on the first matching share row.
 */
#include "filsystemlinksmodel.h"

#include <QApplication>
#include <QTest>

class TestFilSystemLinksModel : public QObject
{
    Q_OBJECT

private slots:
    void header_isCloudFolders();
    void fixedRows_carryTheirTextsAndBadges();
    void addPath_showsFolderNameKeepsPath();
    void addPath_afterBrowseItem_insertsBeforeIt();
    void findAndRemovePath_firstMatchOnly();
    void shareRows_excludeFixedRows();
};

void TestFilSystemLinksModel::header_isCloudFolders()
{
    FilSystemLinksModel model;
    QCOMPARE(model.columnCount(), 1);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Cloud folders"));
}

void TestFilSystemLinksModel::fixedRows_carryTheirTextsAndBadges()
{
    FilSystemLinksModel model;
    model.addAddItem();
    // A second call adds nothing; the row count of 2 below proves it.
    model.addAddItem(); // once only
    model.addBrowseItem();
    QCOMPARE(model.rowCount(), 2);
    const QModelIndex add = model.index(0, 0);
    QCOMPARE(add.data().toString(), QStringLiteral("Add folder"));
    QCOMPARE(add.data(Qt::ToolTipRole).toString(), QStringLiteral("Add folder to your storage"));
    QCOMPARE(add.data(Qt::StatusTipRole).toString(), QStringLiteral("Add folder to your storage"));
    const QModelIndex browse = model.index(1, 0);
    QCOMPARE(browse.data().toString(), QStringLiteral("Browse files"));
    QCOMPARE(browse.data(Qt::ToolTipRole).toString(), QStringLiteral("Browse your storage online"));
    QVERIFY(model.hasBrowseItem());

    // The badge sits in the lower right quarter of a transparent 32×32 picture.
    const QImage badged
        = FilSystemLinksModel::badgedFolderIcon(QStringLiteral(":/resource/add-icon.png")).pixmap(32, 32).toImage();
    // The badge resource must load, or the comparison below would prove nothing.
    const QImage badge = QImage(QStringLiteral(":/resource/add-icon.png"));
    QVERIFY(!badge.isNull());
    QCOMPARE(badged.size(), QSize(32, 32));
    // A missing resource gives the unbadged folder icon, used here as the reference picture.
    const QImage plain
        = FilSystemLinksModel::badgedFolderIcon(QStringLiteral(":/missing.png")).pixmap(32, 32).toImage();
    // The upper-left quarter matches the plain icon, while the lower-right quarter differs, so the
    // badge is drawn only there.
    QCOMPARE(badged.copy(0, 0, 16, 16), plain.copy(0, 0, 16, 16));
    QVERIFY(badged.copy(16, 16, 16, 16) != plain.copy(16, 16, 16, 16));
}

void TestFilSystemLinksModel::addPath_showsFolderNameKeepsPath()
{
    FilSystemLinksModel model;
    model.addAddItem();
    const QModelIndex idx = model.addPath(QStringLiteral("/data/My Pictures"));
    // Row 1, because the add row holds row 0.
    QCOMPARE(idx.row(), 1);
    QCOMPARE(idx.data().toString(), QStringLiteral("My Pictures"));
    QCOMPARE(idx.data(Qt::UserRole).toString(), QStringLiteral("/data/My Pictures"));
    QCOMPARE(idx.data(Qt::ToolTipRole).toString(), QStringLiteral("Open My Pictures"));
    QCOMPARE(idx.data(Qt::StatusTipRole).toString(), QStringLiteral("Open My Pictures"));
    const Qt::ItemFlags flags = model.flags(idx);
    QVERIFY(flags & Qt::ItemIsEnabled);
    QVERIFY(flags & Qt::ItemIsSelectable);
    QVERIFY(!(flags & Qt::ItemIsEditable));
    QVERIFY(!idx.data(Qt::DecorationRole).value<QIcon>().isNull());
}

void TestFilSystemLinksModel::addPath_afterBrowseItem_insertsBeforeIt()
{
    FilSystemLinksModel model;
    model.addAddItem();
    model.addPath(QStringLiteral("/a"));
    model.addBrowseItem();
    // Both paths land before the browse row: /a, /b and /c take rows 1 to 3, and browse moves to
    // row 4.
    model.addPath(QStringLiteral("/b"));
    model.addPath(QStringLiteral("/c"));
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.pathAt(1), QStringLiteral("/a"));
    QCOMPARE(model.pathAt(2), QStringLiteral("/b"));
    QCOMPARE(model.pathAt(3), QStringLiteral("/c"));
    QCOMPARE(model.index(4, 0).data().toString(), QStringLiteral("Browse files"));
}

void TestFilSystemLinksModel::findAndRemovePath_firstMatchOnly()
{
    FilSystemLinksModel model;
    model.addAddItem();
    model.addPath(QStringLiteral("/x"));
    model.addPath(QStringLiteral("/y"));
    // A duplicate path is allowed and becomes row 3.
    model.addPath(QStringLiteral("/x"));
    QCOMPARE(model.findPath(QStringLiteral("/x")).row(), 1);
    QCOMPARE(model.findPath(QStringLiteral("/y")).row(), 2);
    QVERIFY(!model.findPath(QStringLiteral("/z")).isValid());
    // Only the first /x, at row 1, is removed; the duplicate moves from row 3 to row 2, and 3 rows
    // remain.
    QVERIFY(model.removePath(QStringLiteral("/x")));
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.findPath(QStringLiteral("/x")).row(), 2);
    // Removing a path that is not present returns false and leaves the rows unchanged.
    QVERIFY(!model.removePath(QStringLiteral("/z")));
    QCOMPARE(model.rowCount(), 3);
}

void TestFilSystemLinksModel::shareRows_excludeFixedRows()
{
    FilSystemLinksModel model;
    model.addAddItem();
    model.addPath(QStringLiteral("/a"));
    model.addBrowseItem();
    QVERIFY(!model.isShareRow(0));
    QVERIFY(model.isShareRow(1));
    QVERIFY(!model.isShareRow(2));
    // Out-of-range rows, fixed rows and an empty path all give no share.
    QVERIFY(!model.isShareRow(-1));
    QVERIFY(model.pathAt(0).isEmpty());
    QVERIFY(model.pathAt(2).isEmpty());
    QVERIFY(!model.findPath(QString()).isValid());
}

QTEST_MAIN(TestFilSystemLinksModel)
#include "tst_filsystemlinksmodel.moc"
