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

    /**
     * The description item that decides what parseMetaTags produces: the
     * first of "cover", "poster", "readme", "description", "title" and
     * "preview" that is present among the query's URL query items, or an
     * empty string when none is.
     */
    static QString metaTag(const QString &query);

    /** `value` as an integer; `ok` tells whether it parsed. */
    static int toInt(const QString &value, bool *ok);
};
