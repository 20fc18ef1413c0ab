/*
 * Wraps the share database's public-link calls behind one ready check: each call returns an empty
 * or neutral answer while the database is not ready, otherwise runs the test hook with the
 * question's name and then asks the database. Calls that change links increment a process-wide
 * counter afterwards, so readers can compare values to spot changes.
 */
#include "sharelinks.h"

#include "localdb.h"
#include "simplecrypt.h"
#include "testhook.h"

#include <atomic>

namespace {
// Starts at 1 and only ever grows, so a reader holding an older value knows a link changed since.
std::atomic<quint64> s_generation{1};

TestHook<const char *> s_queryHook;
} // namespace

bool ShareLinks::ready()
{
    return LocalDB::instance()->m_ready;
}

QString ShareLinks::linkFor(const QString &itemPath, QHash<QString, QVariant> &linkData)
{
    if (!ready())
        return QString();
    s_queryHook.run("linkFor");
    return LocalDB::instance()->getPublicLinkForFile(itemPath, linkData);
}

QString ShareLinks::addLink(const QString &itemPath, const QString &filePath, const QHash<QString, QVariant> &linkData)
{
    if (!ready())
        return QString();
    s_queryHook.run("addLink");
    QString link = LocalDB::instance()->addPublicLinkForFile(itemPath, filePath, linkData);
    // Bumped whether or not the database accepted the link.
    bumpGeneration();
    return link;
}

bool ShareLinks::removeLink(const QString &itemPath)
{
    // With no database there is no link left to remove, so removal counts as done.
    if (!ready())
        return true;
    s_queryHook.run("removeLink");
    LocalDB::instance()->removePublicLinkForFile(itemPath);
    bumpGeneration();
    // Success is judged by asking again: any link still found for the path makes the result false.
    QHash<QString, QVariant> remaining;
    return LocalDB::instance()->getPublicLinkForFile(itemPath, remaining).isEmpty();
}

QMap<QString, QString> ShareLinks::linkItems()
{
    if (!ready())
        return {};
    s_queryHook.run("linkItems");
    return LocalDB::instance()->publicLinkItems();
}

qint64 ShareLinks::stringToHash(const QString &text)
{
    return SimpleCrypt::stringToHash(text);
}

quint64 ShareLinks::generation()
{
    return s_generation.load();
}

void ShareLinks::bumpGeneration()
{
    ++s_generation;
}

void ShareLinks::setQueryHook(std::function<void(const char *question)> hook)
{
    s_queryHook.set(std::move(hook));
}
