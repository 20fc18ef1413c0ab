/*
 * Presents a copy of the journal's entries as a five-column read-only table, newest first.
 * refresh() is the only place that copy changes: it compares the journal's revision with the one
 * last loaded and, only when they differ, copies all kept entries and resets the model. Between
 * refreshes data() reads only the copy, so answering the view takes no journal lock. Extra roles
 * expose progress, rate and whether an entry is still open.
 */
#include "activitymodel.h"

#include "activityjournal.h"
#include "activityreport.h"

#include <QDateTime>
#include <algorithm>

ActivityModel::ActivityModel(const ActivityJournal* journal, QObject* parent)
    : QAbstractTableModel(parent)
    , m_journal(journal)
{
    refresh();
}

int ActivityModel::rowCount(const QModelIndex& parent) const
{
    // A table has no children, so any valid parent gets zero rows.
    return parent.isValid() ? 0 : m_entries.size();
}

int ActivityModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString ActivityModel::operationText(ActivityOperation operation)
{
    switch (operation) {
    case ActivityOperation::Read:
        return tr("Read");
    case ActivityOperation::Write:
        return tr("Write");
    case ActivityOperation::Create:
        return tr("Create");
    case ActivityOperation::Copy:
        return tr("Copy");
    case ActivityOperation::Move:
        return tr("Move");
    case ActivityOperation::Rename:
        return tr("Rename");
    case ActivityOperation::Remove:
        return tr("Remove");
    case ActivityOperation::Publish:
        return tr("Publish");
    case ActivityOperation::Unpublish:
        return tr("Unpublish");
    }
    return QString();
}

QString ActivityModel::sizeText(const ActivityEntry& entry) const
{
    QString moved = ActivityReport::sizeText(entry.bytes);
    if (entry.finished)
        return moved;
    // An open entry adds its average rate since it started, for example 1.5 MiB of 3.0 MiB, 512.0
    // KiB/s.
    const QString rate = ActivityReport::rateText(entry.averageRate());
    if (entry.size >= 0)
        return tr("%1 of %2, %3").arg(moved, ActivityReport::sizeText(entry.size), rate);
    return tr("%1, %2").arg(moved, rate);
}

QVariant ActivityModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return QVariant();
    const ActivityEntry& entry = m_entries.at(index.row());
    switch (role) {
    case ProgressRole:
        // A finished entry reports -1, the same as an open entry of unknown size, so progress
        // appears only while a handle is open.
        return entry.finished ? -1 : entry.percent();
    case RateRole:
        return entry.finished ? qint64(0) : entry.averageRate();
    case UnderWayRole:
        return !entry.finished;
    case Qt::ToolTipRole:
        if (index.column() == TimeColumn)
            return QDateTime::fromMSecsSinceEpoch(entry.startedMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Every other column repeats its display text as its tooltip.
        return data(index, Qt::DisplayRole);
    case Qt::TextAlignmentRole:
        if (index.column() == SizeColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    case Qt::DisplayRole:
        break;
    default:
        return QVariant();
    }
    switch (index.column()) {
    case TimeColumn:
        return QDateTime::fromMSecsSinceEpoch(entry.startedMs).toString(QStringLiteral("HH:mm:ss"));
    case OperationColumn:
        return operationText(entry.operation);
    case PathColumn:
        return entry.destination.isEmpty() ? entry.path : entry.path + QStringLiteral(" \u2192 ") + entry.destination;
    case SizeColumn:
        return sizeText(entry);
    case ResultColumn:
        if (!entry.ok())
            return entry.error;
        return entry.finished ? tr("OK") : tr("Under way");
    default:
        return QVariant();
    }
}

QVariant ActivityModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case TimeColumn:
        return tr("Time");
    case OperationColumn:
        return tr("Operation");
    case PathColumn:
        return tr("Path");
    case SizeColumn:
        return tr("Size");
    case ResultColumn:
        return tr("Result");
    default:
        return QVariant();
    }
}

void ActivityModel::refresh()
{
    if (!m_journal)
        return;
    const quint64 revision = m_journal->revision();
    // Skips the copy when nothing was recorded since the last load; m_loaded makes the first call
    // load even while the revision is still 0.
    if (m_loaded && revision == m_revision)
        return;
    QVector<ActivityEntry> entries = m_journal->entries();
    // The journal returns entries oldest first; reversing puts the newest in row 0.
    std::reverse(entries.begin(), entries.end());
    // A full reset instead of row inserts, because the ring may have dropped old entries while
    // gaining new ones.
    beginResetModel();
    m_entries = std::move(entries);
    m_revision = revision;
    m_loaded = true;
    endResetModel();
}
