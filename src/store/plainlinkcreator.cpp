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
    LocalDB* db = LocalDB::instance();
    // Items with the same file name get tokens that differ only in the
    // cipher's first byte: take the first of the 256 that no other item
    // holds, starting at a random one.
    const int first = SimpleCrypt::randomByte();
    QString link;
    for (int step = 0; step < kLinksPerName && link.isEmpty(); ++step) {
        const QString candidate = QStringLiteral("/shared/")
                                + crypt.encryptToString(plain, static_cast<quint8>((first + step) & 0xff));
        if (!db->linkTakenByOtherItem(candidate, itemPath))
            link = candidate;
    }
    if (link.isEmpty()) {
        qWarning().noquote() << "No public link left for" << itemPath << "- all" << kLinksPerName << "links of the name"
                             << fileName << "are held by other items";
        emit db->error(itemPath);
        db->linkError(QStringLiteral("No public link left for ") + itemPath);
        return;
    }
    qDebug().noquote() << "Public link for" << QStringLiteral("%1: %2").arg(fileName, link);
    db->linkAdded(link);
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
