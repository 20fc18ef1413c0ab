#pragma once

#include <QObject>
#include <QString>

/**
 * Makes the links of public links for the share database (LocalDB).
 *
 * A link is "/shared/" followed by a token: the text form of the cipher text
 * (SimpleCrypt, default modes) of "<storage id>:<file name>". The cipher key
 * is the string hash of the link's key when it has one, else a fixed key.
 *
 * The cipher's random first byte is all that tells the tokens of one file
 * name (for one storage id and key) apart, so a name has 256 links. A new
 * link takes one that no other item holds; when all 256 are held, the
 * creator logs a warning naming the item, emits LocalDB::error() with the
 * item path and answers LocalDB::linkError(), so no link is made.
 *
 * The constructor attaches the creator to LocalDB::instance(): its slots run
 * in the database's thread, directly from the database's signals.
 */
class PlainLinkCreator : public QObject
{
    Q_OBJECT

public:
    /** The key used for links without a key of their own. */
    static constexpr quint64 kFixedKey = 1354820967;
    /** The links one file name has for one storage id and key: one per value of the cipher's first byte. */
    static constexpr int kLinksPerName = 256;

    explicit PlainLinkCreator(const QString& storageId, QObject* parent = nullptr);

    QString storageId() const { return m_storageId; }

public slots:
    /** Builds the link of @p itemPath and hands it to LocalDB::linkAdded(). */
    void addLink(const QString& itemPath, const QString& key);
    /** Acknowledges a removal with LocalDB::linkRemoved(). */
    void removeLink(const QString& linkId);
    /** Replaces the storage id carried by new links; @p validTo is not used. */
    void updateStorageId(const QString& storageId, const QString& validTo);

private:
    QString m_storageId;
};
