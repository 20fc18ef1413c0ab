#pragma once

#include "activityentry.h"

#include <QAbstractTableModel>
#include <QVector>

class ActivityJournal;

/**
 * The activity journal as a table, newest entry first: time, operation,
 * path, size and result. Entries still under way carry their progress
 * (ProgressRole) and rate (RateRole) for a delegate that draws a bar.
 *
 * The journal is written from the file workers' threads; the model reads a
 * copy of it in refresh(), which its owner calls on a timer, and resets
 * itself only when the journal changed in between.
 */
class ActivityModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { TimeColumn, OperationColumn, PathColumn, SizeColumn, ResultColumn, ColumnCount };
    enum Role {
        /** Percent (0-100) of an entry under way with a known size; -1 otherwise. */
        ProgressRole = Qt::UserRole + 1,
        /** Bytes per second of an entry under way; 0 otherwise. */
        RateRole,
        /** True while the entry's handle is open. */
        UnderWayRole
    };

    explicit ActivityModel(const ActivityJournal* journal, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    /** The entry shown in @p row (0 is the newest). */
    ActivityEntry entryAt(int row) const { return m_entries.value(row); }
    /** The operation's name for people: "Read", "Write", ... */
    static QString operationText(ActivityOperation operation);

public slots:
    /** Takes over what the journal holds now, if it changed since the last call. */
    void refresh();

private:
    QString sizeText(const ActivityEntry& entry) const;

    const ActivityJournal* m_journal = nullptr;
    QVector<ActivityEntry> m_entries;
    quint64 m_revision = 0;
    bool m_loaded = false;
};
