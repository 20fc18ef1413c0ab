#pragma once

#include <QStyledItemDelegate>

/**
 * Draws the size cell of an activity entry that is under way as a progress
 * bar (bytes so far of the item's size) with the size text and rate on it;
 * every other cell as usual.
 */
class ActivityProgressDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
