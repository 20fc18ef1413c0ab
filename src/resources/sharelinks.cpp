#include "sharelinks.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <atomic>

#ifdef TWK_HAVE_STORE
#include "localdb.h"
#include "simplecrypt.h"

#include <QCoreApplication>
#include <QThread>
#endif

namespace {
std::atomic<quint64> s_generation{1};

#ifdef TWK_HAVE_STORE
/**
 * The share database. The service opens it in the main thread before any
 * worker runs; should a worker thread be the first to ask, the object it
 * creates is handed to the main thread, where its answers have to run.
 */
LocalDB *database()
{
    LocalDB *db = LocalDB::instance();
    QCoreApplication *app = QCoreApplication::instance();
    if (app && db->thread() == QThread::currentThread() && app->thread() != QThread::currentThread())
        db->moveToThread(app->thread());
    return db;
}
#endif
} // namespace

bool ShareLinks::ready()
{
#ifdef TWK_HAVE_STORE
    return database()->m_ready;
#else
    return false;
#endif
}

QString ShareLinks::linkFor(const QString &itemPath, QHash<QString, QVariant> &linkData)
{
#ifdef TWK_HAVE_STORE
    if (ready())
        return database()->getPublicLinkForFile(itemPath, linkData);
#else
    Q_UNUSED(itemPath)
    Q_UNUSED(linkData)
#endif
    return QString();
}

QString ShareLinks::addLink(const QString &itemPath, const QString &filePath, const QHash<QString, QVariant> &linkData)
{
#ifdef TWK_HAVE_STORE
    if (!ready())
        return QString();
    const QString link = database()->addPublicLinkForFile(itemPath, filePath, linkData);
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
    database()->removePublicLinkForFile(itemPath);
    bumpGeneration();
#else
    Q_UNUSED(itemPath)
#endif
}

QMap<QString, QString> ShareLinks::linkItems()
{
#ifdef TWK_HAVE_STORE
    if (ready())
        return database()->publicLinkItems();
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
