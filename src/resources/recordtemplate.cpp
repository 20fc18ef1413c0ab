#include "recordtemplate.h"

#include <utility>

RecordTemplate::RecordTemplate(const QVector<QString> &keys)
    : m_keys(keys)
{
    m_template.reserve(keys.size());
    for (const QString &key : keys)
        m_template.insert(key, QVariant());
    for (auto it = m_template.cbegin(); it != m_template.cend(); ++it) {
        m_keyAt.append(int(m_keys.indexOf(it.key())));
        m_textAt.append(it.key().constData());
    }
}

QHash<QString, QVariant> RecordTemplate::make(QVariant *values) const
{
    QHash<QString, QVariant> record = m_template;
    record.detach();
    int at = 0;
    for (auto it = record.begin(); it != record.end(); ++it, ++at) {
        // A copy keeps the template's order and shares its keys' text; should
        // a copy ever be laid out otherwise, the key is looked for instead.
        const int key = at < m_textAt.size() && it.key().constData() == m_textAt.at(at) ? m_keyAt.at(at)
                                                                                        : m_keys.indexOf(it.key());
        it.value() = std::move(values[key]);
    }
    return record;
}
