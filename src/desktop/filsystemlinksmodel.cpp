/*
 * Builds the share list as a one-column item model whose fixed "Add folder" and "Browse files"
 * rows bracket the folder rows. Two flags record whether each fixed row exists. addPath,
 * isShareRow and pathAt derive the folder row range from those flags, so fixed rows must only be
 * added through addAddItem and addBrowseItem. Folder rows carry their local path in Qt::UserRole,
 * which findPath and removePath match exactly.
 */
#include "filsystemlinksmodel.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>

FilSystemLinksModel::FilSystemLinksModel(QObject* parent)
    : QStandardItemModel(0, 1, parent)
{
    setHorizontalHeaderLabels({tr("Cloud folders")});
}

QIcon FilSystemLinksModel::badgedFolderIcon(const QString& badge)
{
    // Paints the desktop folder icon over the whole transparent 32×32 pixmap, then scales the
    // badge image into the lower-right 16×16 square; end() finishes painting before the pixmap
    // becomes an icon.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QIcon folder = QFileIconProvider().icon(QFileIconProvider::Folder);
    folder.paint(&painter, QRect(0, 0, 32, 32));
    painter.drawPixmap(QRect(16, 16, 16, 16), QPixmap(badge));
    painter.end();
    return QIcon(pixmap);
}

QStandardItem* FilSystemLinksModel::makeFixedItem(const QString& text, const QString& badge, const QString& tip) const
{
    auto* item = new QStandardItem(badgedFolderIcon(badge), text);
    item->setToolTip(tip);
    item->setStatusTip(tip);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

QModelIndex FilSystemLinksModel::addAddItem()
{
    // A second call returns row 0 without inserting, so the item exists at most once.
    if (m_hasAddItem)
        return index(0, 0);
    insertRow(0, makeFixedItem(tr("Add folder"), QStringLiteral(":/resource/add-icon.png"),
                               tr("Add folder to your storage")));
    m_hasAddItem = true;
    return index(0, 0);
}

QModelIndex FilSystemLinksModel::addBrowseItem()
{
    if (m_hasBrowseItem)
        return index(rowCount() - 1, 0);
    appendRow(makeFixedItem(tr("Browse files"), QStringLiteral(":/icons/states/icon_online.png"),
                            tr("Browse your storage online")));
    m_hasBrowseItem = true;
    return index(rowCount() - 1, 0);
}

QModelIndex FilSystemLinksModel::addPath(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    // A path with no file name part, such as one ending in a slash, shows the whole path rather
    // than an empty label.
    auto* item = new QStandardItem(QFileIconProvider().icon(QFileIconProvider::Folder), name.isEmpty() ? path : name);
    item->setData(path, Qt::UserRole);
    const QString tip = tr("Open %1").arg(name);
    item->setToolTip(tip);
    item->setStatusTip(tip);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // With add, two folders and browse (4 rows), the new folder goes to row 3 and pushes browse to
    // row 4.
    const int row = m_hasBrowseItem ? rowCount() - 1 : rowCount();
    insertRow(row, item);
    return index(row, 0);
}

QModelIndex FilSystemLinksModel::findPath(const QString& path) const
{
    for (int row = 0; row < rowCount(); ++row) {
        const QModelIndex idx = index(row, 0);
        if (isShareRow(row) && idx.data(Qt::UserRole).toString() == path)
            return idx;
    }
    return QModelIndex();
}

bool FilSystemLinksModel::removePath(const QString& path)
{
    const QModelIndex idx = findPath(path);
    if (!idx.isValid())
        return false;
    return removeRow(idx.row());
}

bool FilSystemLinksModel::isShareRow(int row) const
{
    // Folder rows run from first up to but not including end; with the add item, no browse item
    // and 3 rows, rows 1 and 2 qualify.
    const int first = m_hasAddItem ? 1 : 0;
    const int end = m_hasBrowseItem ? rowCount() - 1 : rowCount();
    return row >= first && row < end;
}

QString FilSystemLinksModel::pathAt(int row) const
{
    return isShareRow(row) ? index(row, 0).data(Qt::UserRole).toString() : QString();
}
