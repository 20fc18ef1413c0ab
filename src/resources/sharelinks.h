#pragma once

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

/**
 * The one place where the resource tree talks to the share database: public
 * links of shared items, the database's ready flag and the string hash used
 * for description and cover versions.
 *
 * Every call is safe while the database is not ready: lookups then answer
 * empty results and changes do nothing. Link changes made through here bump
 * generation(), which the per-entry record cache of the listings checks.
 */
class ShareLinks
{
public:
    /** The share database is open and may be asked for links. */
    static bool ready();
    /** The link of @p itemPath, or empty; fills @p linkData with its options. */
    static QString linkFor(const QString &itemPath, QHash<QString, QVariant> &linkData);
    /** Creates or updates the link of @p itemPath; the link, empty on failure. */
    static QString addLink(const QString &itemPath, const QString &filePath, const QHash<QString, QVariant> &linkData);
    /**
     * Removes the link of @p itemPath. False when the database still holds
     * one for it afterwards (it could not delete the row: a full disk).
     */
    static bool removeLink(const QString &itemPath);
    /** Every public link (link -> item path) whose file still exists. */
    static QMap<QString, QString> linkItems();
    /** 64-bit hash of @p text: MD5 of its UTF-8 bytes, halves combined by exclusive or. */
    static qint64 stringToHash(const QString &text);

    /** Changes on every link change made through this class. */
    static quint64 generation();
    /** Marks every cached link answer stale. */
    static void bumpGeneration();

    /**
     * For tests: runs @p hook in the asking thread before every question to
     * the share database, with the question's name ("linkFor", "addLink",
     * "removeLink", "linkItems"), so that a test can stall one; null removes
     * the hook.
     */
    static void setQueryHook(std::function<void(const char *question)> hook);
};
