#include "sharelinks.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <atomic>

#ifdef TWK_HAVE_STORE
#include "localdb.h"
#include "simplecrypt.h"
#endif

namespace {
std::atomic<quint64> s_generation{1};
}

bool ShareLinks::ready()
{
#ifdef TWK_HAVE_STORE
    return LocalDB::instance()->m_ready;
#else
    return false;
#endif
}

QString ShareLinks::linkFor(const QString &itemPath, QHash<QString, QVariant> &linkData)
{
#ifdef TWK_HAVE_STORE
    if (ready())
        return LocalDB::instance()->getPublicLinkForFile(itemPath, linkData);
#else
    Q_UNUSED(itemPath)
    Q_UNUSED(linkData)
#endif
    return QString();
}

QString ShareLinks::addLink(const QString &itemPath, const QString &filePath,
                            const QHash<QString, QVariant> &linkData)
{
#ifdef TWK_HAVE_STORE
    if (!ready())
        return QString();
    const QString link = LocalDB::instance()->addPublicLinkForFile(itemPath, filePath, linkData);
    bumpGeneration();
    return link;
#else
    Q_UNUSED(itemPath)
    Q_UNUSED(filePath)
    Q_UNUSED(linkData)
    return QString();
#endif
}

void ShareLinks::removeLink(const QString &itemPath)
{
#ifdef TWK_HAVE_STORE
    if (!ready())
        return;
    LocalDB::instance()->removePublicLinkForFile(itemPath);
    bumpGeneration();
#else
    Q_UNUSED(itemPath)
#endif
}

QMap<QString, QString> ShareLinks::linkItems()
{
#ifdef TWK_HAVE_STORE
    if (ready())
        return LocalDB::instance()->publicLinkItems();
#endif
    return {};
}

qint64 ShareLinks::stringToHash(const QString &text)
{
#ifdef TWK_HAVE_STORE
    return SimpleCrypt::stringToHash(text);
#else
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5);
    const qint64 high = qFromBigEndian<qint64>(digest.constData());
    const qint64 low = qFromBigEndian<qint64>(digest.constData() + 8);
    return high ^ low;
#endif
}

quint64 ShareLinks::generation()
{
    return s_generation.load();
}

void ShareLinks::bumpGeneration()
{
    ++s_generation;
}
