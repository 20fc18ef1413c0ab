#pragma once

#include <QHash>
#include <QString>

/**
 * Reading of the query string that asks an item for generated content.
 */
class PreviewQuery
{
public:
    /**
     * Splits `query` on "&" (empty parts skipped) and each part on "=": a part
     * with exactly two pieces gives name -> value, any other part gives its
     * first piece -> "true".
     */
    static QHash<QString, QString> parse(const QString &query);

    /** `value` as an integer; `ok` tells whether it parsed. */
    static int toInt(const QString &value, bool *ok);
};
