#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>

/**
 * Makes property records that all have the same keys, such as the records
 * of a listing's entries, at a fraction of what inserting key by key costs.
 *
 * The template is a record with every key and null values. A new record is
 * a copy of it, made unshared at once: that copies the hash's nodes in one
 * pass, with the hashes of the keys and their places already worked out,
 * and shares the keys' text. The values are then moved into the nodes in
 * the order the copy holds them. A record made here equals one made by
 * inserting the same keys and values.
 *
 * Copies of one template share its data while they are made, so a thread
 * should use a template of its own (thread_local).
 */
class RecordTemplate
{
public:
    /** A template for records with exactly @p keys (each once). */
    explicit RecordTemplate(const QVector<QString> &keys);

    int keyCount() const { return m_keys.size(); }

    /**
     * The record with @p values[i] under the i-th key; the values are
     * moved out of @p values (keyCount() of them).
     */
    QHash<QString, QVariant> make(QVariant *values) const;

private:
    QVector<QString> m_keys;
    QHash<QString, QVariant> m_template;
    /** For each node in the order a copy holds them: the key's index, and its text (to check the order). */
    QVector<int> m_keyAt;
    QVector<const QChar *> m_textAt;
};
