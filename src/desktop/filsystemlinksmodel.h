#pragma once

#include <QModelIndex>
#include <QStandardItemModel>
#include <QString>

class QStandardItem;

/**
 * The list of shares in the manager window: one column headed
 * "Cloud folders". Row 0 is the "Add folder" item, then one row per shared
 * folder, and, once addBrowseItem() ran, a last "Browse files" item; new
 * folders are always inserted before it.
 *
 * A folder row shows the folder's name with the desktop's folder icon and
 * keeps the full local path in Qt::UserRole.
 */
class FilSystemLinksModel : public QStandardItemModel
{
    Q_OBJECT

public:
    explicit FilSystemLinksModel(QObject* parent = nullptr);

    /** Inserts the "Add folder" item as row 0 (once). */
    QModelIndex addAddItem();
    /** Appends the "Browse files" item as the last row (once). */
    QModelIndex addBrowseItem();
    bool hasBrowseItem() const { return m_hasBrowseItem; }

    /** Adds a row for the local folder @p path and returns its index. */
    QModelIndex addPath(const QString& path);
    /** The first row whose local path is @p path; invalid when none. */
    QModelIndex findPath(const QString& path) const;
    /** Removes the row of @p path; false when none holds it. */
    bool removePath(const QString& path);

    /** True for the rows of shared folders (not "Add folder", not "Browse files"). */
    bool isShareRow(int row) const;
    /** The local path of @p row; empty for the other rows. */
    QString pathAt(int row) const;

    /** The desktop's folder icon with @p badge over its lower right quarter, 32×32. */
    static QIcon badgedFolderIcon(const QString& badge);

private:
    QStandardItem* makeFixedItem(const QString& text, const QString& badge, const QString& tip) const;

    bool m_hasAddItem = false;
    bool m_hasBrowseItem = false;
};
