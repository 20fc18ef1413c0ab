#include "sharelinks.h"

#include "localdb.h"
#include "simplecrypt.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<quint64> s_generation{1};

std::mutex s_hookMutex;
std::function<void(const char *)> s_hook;
std::atomic<bool> s_hookSet{false};

void runHook(const char *question)
{
    if (!s_hookSet.load())
        return;
    std::function<void(const char *)> hook;
    {
        std::lock_guard<std::mutex> lock(s_hookMutex);
        hook = s_hook;
    }
    if (hook)
        hook(question);
}
} // namespace

bool ShareLinks::ready()
{
    return LocalDB::instance()->m_ready;
}

QString ShareLinks::linkFor(const QString &itemPath, QHash<QString, QVariant> &linkData)
{
    if (!ready())
        return QString();
    runHook("linkFor");
    return LocalDB::instance()->getPublicLinkForFile(itemPath, linkData);
}

QString ShareLinks::addLink(const QString &itemPath, const QString &filePath, const QHash<QString, QVariant> &linkData)
{
    if (!ready())
        return QString();
    runHook("addLink");
    QString link = LocalDB::instance()->addPublicLinkForFile(itemPath, filePath, linkData);
    bumpGeneration();
    return link;
}

bool ShareLinks::removeLink(const QString &itemPath)
{
    if (!ready())
        return true;
    runHook("removeLink");
    LocalDB::instance()->removePublicLinkForFile(itemPath);
    bumpGeneration();
    QHash<QString, QVariant> remaining;
    return LocalDB::instance()->getPublicLinkForFile(itemPath, remaining).isEmpty();
}

QMap<QString, QString> ShareLinks::linkItems()
{
    if (!ready())
        return {};
    runHook("linkItems");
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
    std::lock_guard<std::mutex> lock(s_hookMutex);
    s_hook = std::move(hook);
    s_hookSet = bool(s_hook);
}
