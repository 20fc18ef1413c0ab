#include "previewquery.h"

#include <QStringList>
#include <QUrlQuery>

QHash<QString, QString> PreviewQuery::parse(const QString &query)
{
    QHash<QString, QString> params;
    const QStringList parts = query.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QStringList pieces = part.split(QLatin1Char('='));
        if (pieces.size() == 2)
            params.insert(pieces.at(0), pieces.at(1));
        else
            params.insert(pieces.at(0), QStringLiteral("true"));
    }
    return params;
}

QString PreviewQuery::metaTag(const QString &query)
{
    static const char *const tags[] = {"cover", "poster", "readme", "description", "title", "preview"};
    const QUrlQuery items(query);
    for (const char *tag : tags) {
        if (items.hasQueryItem(QLatin1String(tag)))
            return QLatin1String(tag);
    }
    return QString();
}

int PreviewQuery::toInt(const QString &value, bool *ok)
{
    return value.toInt(ok);
}
