// The activity pane and its model over a real journal, and how the manager
// window shows the journal: toolbar action, status bar rate, tray tool tip.
#include "activityjournal.h"
#include "activitymodel.h"
#include "activitypane.h"
#include "desktopbackend.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <memory>

// Fixture for the model, the pane and the manager window, all over one journal whose clock reads
// m_now.
class TestActivityPane : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test: a new journal and a clock reset to 07:00:00, which the time column
    // shows.
    void init();

    void model_listsNewestFirst();
    void model_refresh_followsJournalOnlyWhenChanged();
    void model_underWay_carriesProgressAndRate_data();
    void model_underWay_carriesProgressAndRate();
    void model_columns_showTimeOperationPathSizeResult();
    void pane_showsModelAndTotals();
    void window_activityAction_inToolbarOpensPane();
    void window_withoutJournal_hidesActivityAction();
    void window_rate_inStatusBarAndTrayTipOnlyWhileMoving();

private:
    // Each test builds its own window and destroys it when the test ends.
    std::unique_ptr<DesktopBackend> makeWindow();

    qint64 m_now = 0;
    std::unique_ptr<ActivityJournal> m_journal;
};

void TestActivityPane::init()
{
    m_now = QDateTime(QDate(2026, 12, 13), QTime(7, 0, 0)).toMSecsSinceEpoch();
    m_journal = std::make_unique<ActivityJournal>();
    m_journal->setClock([this] { return m_now; });
}

// Replaces the URL opener with one that reports success without opening anything, and the tray
// probe with one that returns false.
std::unique_ptr<DesktopBackend> TestActivityPane::makeWindow()
{
    auto window = std::make_unique<DesktopBackend>();
    window->setUrlOpener([](const QUrl&) { return true; });
    window->setTrayProbe([] { return false; });
    return window;
}

// The clock steps one second between records. Row 0 is the newest, shown as 07:00:02, and row 2
// the oldest, shown as 07:00:00.
void TestActivityPane::model_listsNewestFirst()
{
    m_journal->record(1, ActivityOperation::Create, "/Music/first", QString(), QString());
    m_now += 1000;
    m_journal->record(1, ActivityOperation::Remove, "/Music/second", QString(), QString());
    m_now += 1000;
    m_journal->record(2, ActivityOperation::Copy, "/Music/third", "/Photos/third", QString());
    ActivityModel model(m_journal.get());
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.columnCount(), int(ActivityModel::ColumnCount));
    QCOMPARE(model.entryAt(0).path, QString("/Music/third"));
    QCOMPARE(model.entryAt(1).path, QString("/Music/second"));
    QCOMPARE(model.entryAt(2).path, QString("/Music/first"));
    QCOMPARE(model.index(0, ActivityModel::TimeColumn).data().toString(), QString("07:00:02"));
    QCOMPARE(model.index(2, ActivityModel::TimeColumn).data().toString(), QString("07:00:00"));
}

// refresh() resets the model only when the journal has changed. An empty refresh gives no reset. A
// new entry and new bytes give one reset each. A repeat with nothing new leaves the count at 2.
void TestActivityPane::model_refresh_followsJournalOnlyWhenChanged()
{
    ActivityModel model(m_journal.get());
    QCOMPARE(model.rowCount(), 0);
    int resets = 0;
    connect(&model, &QAbstractItemModel::modelReset, this, [&resets] { ++resets; });
    model.refresh();
    QCOMPARE(resets, 0);
    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Read, "/Music/song.mp3", 1000);
    // Nothing shows until the model looks again.
    QCOMPARE(model.rowCount(), 0);
    model.refresh();
    QCOMPARE(resets, 1);
    QCOMPARE(model.rowCount(), 1);
    m_journal->addBytes(handle, 250);
    model.refresh();
    QCOMPARE(resets, 2);
    QCOMPARE(model.entryAt(0).bytes, 250);
    model.refresh();
    QCOMPARE(resets, 2);
    // The newest entry takes the first row.
    m_journal->record(1, ActivityOperation::Publish, "/Music/song.mp3", QString(), QString());
    model.refresh();
    QCOMPARE(model.rowCount(), 2);
    QVERIFY(model.entryAt(0).operation == ActivityOperation::Publish);
}

void TestActivityPane::model_underWay_carriesProgressAndRate_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("progress");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<QString>("sizeText");
    QTest::addColumn<QString>("result");
    // Columns are size, bytes, closed, progress, rate, size text and result. For example, 1024 of
    // 4096 bytes is 25%, and 1024 bytes in the two-second window is 512 B/s. An unknown size (-1)
    // gives no progress and no "of" part. A closed entry shows no progress, rate 0 and OK.
    QTest::newRow("a quarter, under way")
        << qint64(4096) << qint64(1024) << false << 25 << qint64(512) << "1.0 KiB of 4.0 KiB, 512 B/s"
        << "Under way";
    QTest::newRow("size unknown") << qint64(-1) << qint64(1024) << false << -1 << qint64(512) << "1.0 KiB, 512 B/s"
                                  << "Under way";
    QTest::newRow("closed") << qint64(4096) << qint64(4096) << true << -1 << qint64(0) << "4.0 KiB"
                            << "OK";
}

void TestActivityPane::model_underWay_carriesProgressAndRate()
{
    QFETCH(qint64, size);
    QFETCH(qint64, bytes);
    QFETCH(bool, closed);
    QFETCH(int, progress);
    QFETCH(qint64, rate);
    QFETCH(QString, sizeText);
    QFETCH(QString, result);
    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Read, "/Music/big.bin", size);
    // The bytes arrive two seconds after open, stamped at the new clock value, so they still count
    // fully in the rate window.
    m_now += 2000;
    m_journal->addBytes(handle, bytes);
    if (closed)
        m_journal->close(handle);
    // Built after the journal has its entries, so no refresh() is needed.
    ActivityModel model(m_journal.get());
    QCOMPARE(model.index(0, ActivityModel::SizeColumn).data(ActivityModel::ProgressRole).toInt(), progress);
    QCOMPARE(model.index(0, ActivityModel::SizeColumn).data(ActivityModel::RateRole).toLongLong(), rate);
    QCOMPARE(model.index(0, ActivityModel::SizeColumn).data(ActivityModel::UnderWayRole).toBool(), !closed);
    QCOMPARE(model.index(0, ActivityModel::SizeColumn).data().toString(), sizeText);
    QCOMPARE(model.index(0, ActivityModel::ResultColumn).data().toString(), result);
}

void TestActivityPane::model_columns_showTimeOperationPathSizeResult()
{
    m_journal->record(3, ActivityOperation::Move, "/Music/a.txt", "/Photos/a.txt", "Unable to move");
    ActivityModel model(m_journal.get());
    QCOMPARE(model.headerData(ActivityModel::TimeColumn, Qt::Horizontal).toString(), QString("Time"));
    QCOMPARE(model.headerData(ActivityModel::OperationColumn, Qt::Horizontal).toString(), QString("Operation"));
    QCOMPARE(model.headerData(ActivityModel::PathColumn, Qt::Horizontal).toString(), QString("Path"));
    QCOMPARE(model.headerData(ActivityModel::SizeColumn, Qt::Horizontal).toString(), QString("Size"));
    QCOMPARE(model.headerData(ActivityModel::ResultColumn, Qt::Horizontal).toString(), QString("Result"));
    QCOMPARE(model.index(0, ActivityModel::OperationColumn).data().toString(), QString("Move"));
    // A move shows source and target joined by a Unicode arrow. The cell shows only the time,
    // while the tool tip gives the full date and time.
    QCOMPARE(model.index(0, ActivityModel::PathColumn).data().toString(),
             QString::fromUtf8("/Music/a.txt \u2192 /Photos/a.txt"));
    QCOMPARE(model.index(0, ActivityModel::SizeColumn).data().toString(), QString("0 B"));
    QCOMPARE(model.index(0, ActivityModel::ResultColumn).data().toString(), QString("Unable to move"));
    QCOMPARE(model.index(0, ActivityModel::TimeColumn).data(Qt::ToolTipRole).toString(),
             QString("2026-12-13 07:00:00"));
}

void TestActivityPane::pane_showsModelAndTotals()
{
    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Write, "/Photos/new.jpg", 2048);
    m_journal->addBytes(handle, 1024);
    ActivityPane pane(m_journal.get());
    QCOMPARE(pane.view()->model(), pane.model());
    QCOMPARE(pane.model()->rowCount(), 1);
    // 1024 bytes in the two-second window give 512 B/s.
    QCOMPARE(pane.totalsText(), QString("Totals: write 1 (1024 bytes); rate 512 B/s; 1 under way"));
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    m_journal->record(1, ActivityOperation::Create, "/Photos/album", QString(), QString());
    // While shown the pane follows the journal by itself.
    QTRY_COMPARE_WITH_TIMEOUT(pane.model()->rowCount(), 2, 5000);
    QCOMPARE(pane.model()->entryAt(0).path, QString("/Photos/album"));
    // Painting a row under way goes through the progress bar delegate.
    QVERIFY(!pane.view()->grab().isNull());
}

// With a journal set, the action and its toolbar button are visible. The pane already exists but
// stays hidden until the action is triggered.
void TestActivityPane::window_activityAction_inToolbarOpensPane()
{
    auto window = makeWindow();
    window->setActivityJournal(m_journal.get());
    auto* action = window->findChild<QAction*>("actionActivity");
    QVERIFY(action);
    QCOMPARE(action->text(), QString("Activity"));
    QVERIFY(action->isVisible());
    auto* button = window->findChild<QToolButton*>("activityButton");
    QVERIFY(button);
    QCOMPARE(button->defaultAction(), action);
    QVERIFY(!button->isHidden());
    QVERIFY(window->activityPane());
    QVERIFY(!window->activityPane()->isVisible());
    action->trigger();
    QVERIFY(window->activityPane()->isVisible());
    QCOMPARE(window->activityPane()->windowTitle(), QString("Activity - Tarnwick"));
}

// Without a journal the action and button are hidden and no pane exists. Triggering the action or
// calling showActivity must do nothing.
void TestActivityPane::window_withoutJournal_hidesActivityAction()
{
    auto window = makeWindow();
    auto* action = window->findChild<QAction*>("actionActivity");
    QVERIFY(action);
    QVERIFY(!action->isVisible());
    auto* button = window->findChild<QToolButton*>("activityButton");
    QVERIFY(button);
    QVERIFY(button->isHidden());
    QVERIFY(!window->activityPane());
    // Nothing to open, and nothing breaks.
    action->trigger();
    window->showActivity();
    QVERIFY(!window->activityPane());
}

// 1 << 21 bytes (2 MiB) in the two-second window give 1.0 MiB/s. After close and five more seconds
// the window is empty: the label hides and the tool tip drops back to the state alone.
void TestActivityPane::window_rate_inStatusBarAndTrayTipOnlyWhileMoving()
{
    auto window = makeWindow();
    // The state comes first, so the tool tip has a base before any rate is added.
    window->stateChanged(Tarnwick::Connected, "Online");
    window->setActivityJournal(m_journal.get());
    auto* rateLabel = window->findChild<QLabel*>("rateLabel");
    QVERIFY(rateLabel);
    QCOMPARE(window->rateText(), QString());
    QVERIFY(rateLabel->isHidden());
    QCOMPARE(window->trayIcon()->toolTip(), QString("Tarnwick: Online"));

    const ActivityJournal::Handle handle = m_journal->open(1, ActivityOperation::Read, "/Music/big.bin", 1 << 22);
    m_journal->addBytes(handle, 1 << 21);
    // The rate is read only when updateRate runs, so the test calls it after each change.
    window->updateRate();
    QCOMPARE(window->rateText(), QString("Transfers: 1.0 MiB/s"));
    QVERIFY(!rateLabel->isHidden());
    QCOMPARE(rateLabel->text(), QString("Transfers: 1.0 MiB/s"));
    QCOMPARE(window->trayIcon()->toolTip(), QString("Tarnwick: Online\nTransfers: 1.0 MiB/s"));
    // A state change keeps the rate in the tool tip; the tray menu's status stays the state alone.
    window->stateChanged(Tarnwick::Connecting, "Connecting");
    QCOMPARE(window->trayIcon()->toolTip(), QString("Tarnwick: Connecting\nTransfers: 1.0 MiB/s"));
    QCOMPARE(window->trayStatusAction()->text(), QString("Tarnwick: Connecting"));

    m_journal->close(handle);
    m_now += 5000;
    window->updateRate();
    QCOMPARE(window->rateText(), QString());
    QVERIFY(rateLabel->isHidden());
    QCOMPARE(window->trayIcon()->toolTip(), QString("Tarnwick: Connecting"));
}

// A main of its own instead of QTEST_MAIN, so the environment is set before QApplication is built.
int main(int argc, char* argv[])
{
    // The window keeps its geometry under XDG_CONFIG_HOME; keep a direct
    // run away from the real one too.
    QTemporaryDir config;
    // Only when TWK_TEST_HOME is empty. The temporary directory lasts until main returns, which
    // covers the whole run.
    if (qEnvironmentVariableIsEmpty("TWK_TEST_HOME"))
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Without a display the tests run on the offscreen platform, unless the caller has chosen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a QApplication. QTest::qExec then runs every private slot of the fixture.
    QApplication app(argc, argv);
    TestActivityPane test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_activitypane.moc"
