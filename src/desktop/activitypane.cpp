/*
 * Builds the activity window: a tree view over an ActivityModel, drawn by an
 * ActivityProgressDelegate, with a label of the journal's totals beneath it. refresh() brings the
 * model and the label up to date together. It runs once at construction, again each time the
 * window is shown, and then on m_refreshTimer every RefreshIntervalMs until the window is hidden.
 * A hidden pane therefore reads nothing from the journal.
 */
#include "activitypane.h"

#include "activityjournal.h"
#include "activitymodel.h"
#include "activityprogressdelegate.h"
#include "activityreport.h"

#include <QHeaderView>
#include <QLabel>
#include <QTreeView>
#include <QVBoxLayout>

// Qt::Window makes the pane a top-level window of its own, although the parent still owns it.
ActivityPane::ActivityPane(const ActivityJournal* journal, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_journal(journal)
    , m_model(new ActivityModel(journal, this))
    , m_view(new QTreeView(this))
    , m_totals(new QLabel(this))
{
    setObjectName(QStringLiteral("activityPane"));
    setWindowTitle(tr("Activity - Tarnwick"));
    m_view->setObjectName(QStringLiteral("activityView"));
    m_view->setModel(m_model);
    // The delegate is parented to the view, so it is destroyed with the view.
    m_view->setItemDelegate(new ActivityProgressDelegate(m_view));
    m_view->setRootIsDecorated(false);
    m_view->setUniformRowHeights(true);
    m_view->setAlternatingRowColors(true);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = m_view->header();
    // The path takes what the fixed columns leave.
    header->setStretchLastSection(false);
    // With stretch-last off, only the path column absorbs width changes; the four fixed columns
    // keep the sizes set below.
    header->setSectionResizeMode(ActivityModel::PathColumn, QHeaderView::Stretch);
    header->resizeSection(ActivityModel::TimeColumn, 70);
    header->resizeSection(ActivityModel::OperationColumn, 80);
    header->resizeSection(ActivityModel::SizeColumn, 250);
    header->resizeSection(ActivityModel::ResultColumn, 220);
    m_totals->setObjectName(QStringLiteral("activityTotals"));
    m_totals->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(m_view);
    layout->addWidget(m_totals);
    resize(960, 420);

    // Only configured here: showEvent() starts the timer, so a pane that is never shown never
    // polls the journal.
    m_refreshTimer.setInterval(RefreshIntervalMs);
    connect(&m_refreshTimer, &QTimer::timeout, this, &ActivityPane::refresh);
    // Fills the model and the totals label before any show, so totalsText() has content straight
    // after construction.
    refresh();
}

QString ActivityPane::totalsText() const
{
    return m_totals->text();
}

void ActivityPane::refresh()
{
    m_model->refresh();
    // With a null journal only the model refreshes, and the totals label keeps its last text.
    if (m_journal)
        m_totals->setText(ActivityReport::totalsLine(m_journal->totals()));
}

void ActivityPane::showEvent(QShowEvent* event)
{
    // Refreshes at once so a newly shown window does not display data up to RefreshIntervalMs old
    // while it waits for the first tick.
    refresh();
    m_refreshTimer.start();
    QWidget::showEvent(event);
}

void ActivityPane::hideEvent(QHideEvent* event)
{
    m_refreshTimer.stop();
    QWidget::hideEvent(event);
}
