/*
 * Turns a query string into a name-to-value table; a repeated name keeps its last value, since
 * insert replaces.
 */
#include "previewquery.h"

#include <QStringList>

QHash<QString, QString> PreviewQuery::parse(const QString &query)
{
    QHash<QString, QString> params;
    const QStringList parts = query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList pieces = part.split(QLatin1Char('='));
        // A bare flag such as "crop" becomes "true", and so does "a=b=c", under the name "a".
        if (pieces.size() == 2)
            params.insert(pieces.at(0), pieces.at(1));
        else
            params.insert(pieces.at(0), QStringLiteral("true"));
    }
    return params;
}

int PreviewQuery::toInt(const QString &value, bool *ok)
{
    return value.toInt(ok);
}
