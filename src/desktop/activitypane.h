#pragma once

#include <QTimer>
#include <QWidget>

class ActivityJournal;
class ActivityModel;
class QLabel;
class QTreeView;

/**
 * The window that lists what the cloud did, newest first, with the totals
 * and the current rate under the list. While it is shown it follows the
 * journal every RefreshIntervalMs.
 */
class ActivityPane : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshIntervalMs = 500;

    explicit ActivityPane(const ActivityJournal* journal, QWidget* parent = nullptr);

    ActivityModel* model() const { return m_model; }
    QTreeView* view() const { return m_view; }
    /** The totals line under the list. */
    QString totalsText() const;

public slots:
    /** Shows what the journal holds now. */
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const ActivityJournal* m_journal = nullptr;
    ActivityModel* m_model = nullptr;
    QTreeView* m_view = nullptr;
    QLabel* m_totals = nullptr;
    QTimer m_refreshTimer;
};
