/*
 * Default behaviour shared by every resource: operations a subclass does not override report
 * failure or emptiness, while permission strings, ETags, multipart boundaries, HTTP dates and the
 * generic copy and move are built only from the pure virtual accessors and I/O calls that
 * subclasses provide. copyTo walks a directory through getChildClone and streams file bytes
 * through openResource, read and write, and moveTo runs it and then remove. The chunk size and the
 * handle counter are static atomics shared by all resources.
 */
#include "cloudresource.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QRandomGenerator>

// 2097152 bytes is 2 MiB, the size of each read in copyTo.
std::atomic<qint64> CloudResource::m_maxFileSize{2097152};
std::atomic<int> CloudResource::m_Handle{0};

namespace {
// The status line recorded in the error map for every item that copyTo can't create, open, read or
// write.
const QString kForbidden = QStringLiteral("HTTP/1.1 403 Forbidden");
}

CloudResource::CloudResource()
    : m_boundaryChars(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
{
}

CloudResource::~CloudResource() = default;

// Without an override, removal fails, so moveTo leaves the source in place.
bool CloudResource::remove(bool)
{
    return false;
}

QString CloudResource::getPublicLink()
{
    return QString();
}

QString CloudResource::getPublicLink(QHash<QString, QVariant>)
{
    return QString();
}

bool CloudResource::makesPublicLinks() const
{
    return false;
}

void CloudResource::removePublicLink() {}

QString CloudResource::toString()
{
    const QStringList parts{
        QStringLiteral("ID: ") + GetID(),
        QStringLiteral("Name: ") + fileName(),
        QStringLiteral("Exists: %1").arg(exists() ? 1 : 0),
        QStringLiteral("isDir: %1").arg(isDir() ? 1 : 0),
        QStringLiteral("isFile: %1").arg(isFile() ? 1 : 0),
    };
    return parts.join(QStringLiteral(", "));
}

QHash<QString, QVariant> CloudResource::getCustomAttributes() const
{
    return {};
}

QHash<QString, QVariant> CloudResource::getLinkData() const
{
    return {};
}

int CloudResource::getResourceType() const
{
    return isDir() ? 0 : 1;
}

QString CloudResource::getResourceTypeString() const
{
    return isDir() ? QStringLiteral("dir") : QStringLiteral("file");
}

// A null target or a null error map makes this do nothing and record nothing. A directory is
// created on the target first, then each child is copied recursively by name. A failing child
// doesn't stop its siblings and adds one entry to the same map.
void CloudResource::copyTo(CloudResource *target, QHash<QString, QString> *errors)
{
    if (!target || !errors)
        return;
    if (isDir()) {
        if (!target->mkcol()) {
            errors->insert(target->fileName(), kForbidden);
            return;
        }
        const QStringList names = entryList();
        for (const QString &name : names) {
            // The destination child may not exist yet; the recursive call creates it through mkcol
            // or a write open.
            CloudResource *src = getChildClone({name}, QString(), false);
            CloudResource *dst = target->getChildClone({name}, QString(), false);
            if (src && dst)
                src->copyTo(dst, errors);
            else
                errors->insert(name, kForbidden);
            // Clones belong to us; tree resources stay with the tree.
            if (src && src->isCopy())
                delete src;
            if (dst && dst->isCopy())
                delete dst;
        }
        return;
    }
    if (openResource(QIODevice::ReadOnly) < 0) {
        errors->insert(fileName(), kForbidden);
        return;
    }
    // When the target refuses, the source is closed again so that it isn't left open.
    if (target->openResource(QIODevice::WriteOnly) < 0) {
        close();
        errors->insert(target->fileName(), kForbidden);
        return;
    }
    while (!atEnd()) {
        const QByteArray chunk = read(m_maxFileSize.load());
        // An empty read before atEnd means the source stopped delivering; it is recorded rather
        // than looped on.
        if (chunk.isEmpty()) {
            errors->insert(target->fileName(), kForbidden);
            break;
        }
        if (target->write(chunk) != chunk.size()) {
            // A short write would otherwise pass as a complete copy.
            errors->insert(target->fileName(), kForbidden);
            break;
        }
    }
    target->close();
    close();
}

void CloudResource::moveTo(CloudResource *target, QHash<QString, QString> *errors)
{
    if (!errors)
        return;
    // Removal needs the whole map to be empty, so errors already in the map before this call also
    // keep the source.
    copyTo(target, errors);
    if (errors->isEmpty())
        remove(false);
}

bool CloudResource::copy(const QString &)
{
    return false;
}

bool CloudResource::move(const QString &)
{
    return false;
}

bool CloudResource::rename(const QString &)
{
    return false;
}

QString CloudResource::getPermissions() const
{
    QString perms = QStringLiteral("drwxr-xr-x");
    // Starting from a full directory string, each failed test blanks positions: 0 is the type,
    // 1/4/7 read, 2/5/8 write, 3/6/9 execute. A readable, writable, non-executable file gives
    // "-rw-r--r--"; a read-only executable directory gives "dr-xr-xr-x".
    auto clear = [&perms](std::initializer_list<int> positions) {
        for (int p : positions)
            perms[p] = QLatin1Char('-');
    };
    if (isFile())
        clear({0, 3, 6, 9});
    if (!isReadable())
        clear({1, 4, 7});
    if (!isWritable())
        clear({2, 5, 8});
    if (!isExecutable())
        clear({3, 6, 9});
    return perms;
}

QString CloudResource::getBoundary()
{
    // Made once per object with 16 letters, so every multipart body of one resource uses the same
    // boundary.
    if (m_boundary.isEmpty())
        generateBoundary(16);
    return m_boundary;
}

void CloudResource::setSessionId(QString id)
{
    m_sessionId = id;
}

QString CloudResource::sessionId()
{
    return m_sessionId;
}

QString CloudResource::generateETag(bool quoted, QString a, QString b, qint64 n) const
{
    QString text = a + b;
    // Only the low byte of n counts: n = 300 and n = 44 both add the character ','.
    text.append(QChar(ushort(n & 0xFF)));
    QString tag = QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
    // Hex digits never contain a quote, so quoting always adds both quotes.
    if (quoted) {
        if (!tag.startsWith(QLatin1Char('"')))
            tag.prepend(QLatin1Char('"'));
        if (!tag.endsWith(QLatin1Char('"')))
            tag.append(QLatin1Char('"'));
    }
    return tag;
}

void CloudResource::generateBoundary(unsigned short count)
{
    QString boundary = QStringLiteral("tarnwick:");
    const int alphabet = m_boundaryChars.size();
    for (unsigned short i = 0; i < count; ++i) {
        // Each letter is a 32-bit value from the system generator modulo the alphabet size, which
        // is 26 for the default capitals.
        const quint32 r = QRandomGenerator::system()->generate();
        boundary.append(m_boundaryChars.at(int(r % quint32(alphabet))));
    }
    m_boundary = boundary;
}

QString CloudResource::httpDate(const QDateTime &time)
{
    // The C locale keeps the day and month names in English whatever the system locale is.
    return QLocale::c().toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")) + QStringLiteral(" GMT");
}
