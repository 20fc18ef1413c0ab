#include "plainlinkcreator.h"

#include "localdb.h"
#include "simplecrypt.h"

#include <QDebug>

PlainLinkCreator::PlainLinkCreator(const QString& storageId, QObject* parent)
    : QObject(parent)
    , m_storageId(storageId)
{
    LocalDB* db = LocalDB::instance();
    // Direct: the database waits for the answer inside its own handshake.
    connect(db, &LocalDB::addLink, this, &PlainLinkCreator::addLink, Qt::DirectConnection);
    connect(db, &LocalDB::removeLink, this, &PlainLinkCreator::removeLink, Qt::DirectConnection);
    db->clientConnected();
}

void PlainLinkCreator::addLink(const QString& itemPath, const QString& key)
{
    const quint64 cipherKey = key.isEmpty() ? kFixedKey : static_cast<quint64>(SimpleCrypt::stringToHash(key));

    QString path = itemPath;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);

    SimpleCrypt crypt(cipherKey);
    const QString plain = QStringLiteral("%1:%2").arg(m_storageId, fileName);
    // Items with the same file name get tokens that differ only in the
    // cipher's random byte; draw again while another item holds the link.
    QString link;
    for (int attempt = 0; attempt < kMaxTokenAttempts; ++attempt) {
        link = QStringLiteral("/shared/") + crypt.encryptToString(plain);
        if (!LocalDB::instance()->linkTakenByOtherItem(link, itemPath))
            break;
    }
    qDebug().noquote() << "Public link for" << QStringLiteral("%1: %2").arg(fileName, link);
    LocalDB::instance()->linkAdded(link);
}

void PlainLinkCreator::removeLink(const QString& linkId)
{
    LocalDB::instance()->linkRemoved(linkId);
}

void PlainLinkCreator::updateStorageId(const QString& storageId, const QString& validTo)
{
    Q_UNUSED(validTo)
    m_storageId = storageId;
}
