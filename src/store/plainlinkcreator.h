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
 * The constructor attaches the creator to LocalDB::instance(): its slots run
 * in the database's thread, directly from the database's signals.
 */
class PlainLinkCreator : public QObject
{
    Q_OBJECT

public:
    /** The key used for links without a key of their own. */
    static constexpr quint64 kFixedKey = 1354820967;
    /** How many tokens addLink() draws before it gives up finding a free one. */
    static constexpr int kMaxTokenAttempts = 64;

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
