// Description files, audio tags, covers and MIME types of local items: the
// "customAttributes" of their records.
#include "localfilebackend.h"

#include "localfileinternals.h"
#include "regularfile.h"
#include "sharelinks.h"
#include "tagstream.h"

#include <QDateTime>
#include <QFile>

#include <fileref.h>
#include <tag.h>
#include <tstring.h>

#include <cerrno>
#include <mutex>

#include <unistd.h>

using namespace LocalFiles;

namespace {

// The MIME type of a name is decided by its glob patterns unless they leave
// it open; such answers are kept per complete suffix so a listing asks the
// database once per suffix instead of once per file.
std::mutex s_mimeMutex;
QHash<QString, QString> s_mimeBySuffix;
// The name decides nothing: only the content can.
const QString kContentOnly = QStringLiteral("?content");
// Several types claim the name: name and content decide together.
const QString kNameAndContent = QStringLiteral("?both");

QString textDateOfNs(qint64 ns)
{
    // The text has whole seconds; items saved together share it.
    thread_local qint64 lastSecond = -1;
    thread_local QString lastText;
    const qint64 second = ns / 1000000000LL;
    if (second != lastSecond) {
        lastText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(Qt::TextDate);
        lastSecond = second;
    }
    return lastText;
}

void readDescription(const QString &fileName, const QString &mimeName, const Companions &c,
                     QHash<QString, QVariant> &attrs)
{
    // One bounded read: a description is a few lines at the top of the file.
    constexpr qint64 kHead = qint64(16) * 1024;
    const int fd = c.readMeStamp < 0 ? -1 : openRegularForReading(c.readMe);
    if (fd < 0) {
        attrs.insert(QStringLiteral("title"), fileName);
        attrs.insert(QStringLiteral("description"), mimeName);
        attrs.insert(QStringLiteral("longdescr"), false);
        return;
    }
    char head[kHead];
    qint64 got = 0;
    while (got < kHead) {
        const ssize_t n = ::read(fd, head + got, size_t(kHead - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    const bool wholeFile = got < kHead;
    ::close(fd);
    int at = 0;
    auto atEnd = [&]() { return at >= got && wholeFile; };
    auto exhausted = [&]() { return at >= got; };
    auto nextLine = [&]() {
        int end = at;
        while (end < got && head[end] != '\n')
            ++end;
        QString line = QString::fromUtf8(head + at, end - at);
        at = end < got ? end + 1 : end;
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        return line;
    };
    auto isUnderline = [](const QString &trimmed) {
        return trimmed.startsWith(QLatin1String("==")) || trimmed.startsWith(QLatin1String("--"));
    };

    const QString first = nextLine().trimmed();
    if (first.isEmpty()) {
        attrs.insert(QStringLiteral("title"), QString());
        attrs.insert(QStringLiteral("customtitle"), false);
    } else {
        attrs.insert(QStringLiteral("title"), first);
        attrs.insert(QStringLiteral("customtitle"), true);
    }
    QStringList buffer;
    if (!exhausted()) {
        const QString second = nextLine();
        if (!isUnderline(second.trimmed()))
            buffer.append(second);
    }
    for (int read = 0; read < 3 && !exhausted(); ++read) {
        const QString line = nextLine();
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (isUnderline(trimmed)) {
            // The line before an underline was a heading, not description.
            if (!buffer.isEmpty())
                buffer.removeLast();
            break;
        }
        if (trimmed.startsWith(QLatin1Char('#')))
            continue;
        buffer.append(line);
    }
    const QString description = buffer.join(QLatin1Char('\n')).trimmed();
    if (description.isEmpty()) {
        attrs.insert(QStringLiteral("description"), QString());
        attrs.insert(QStringLiteral("longdescr"), false);
    } else {
        attrs.insert(QStringLiteral("description"), description);
        attrs.insert(QStringLiteral("longdescr"), !atEnd());
        attrs.insert(QStringLiteral("customdescr"), true);
    }
    attrs.insert(QStringLiteral("descrVersion"), ShareLinks::stringToHash(textDateOfNs(c.readMeStamp)));
}

QString fromTagString(const TagLib::String &s)
{
    return QString::fromUtf8(s.toCString(true));
}

bool readAudioTags(int fd, const QString &absPath, QHash<QString, QVariant> &attrs);

/** Reads the tags of an audio file; false when it has none (or it is no regular file). */
bool readAudioTags(const QString &absPath, QHash<QString, QVariant> &attrs)
{
    // TagLib reads the file that was opened and found regular, not what the
    // path names by the time it looks (a FIFO there would never answer).
    const int fd = RegularFile::open(absPath);
    if (fd < 0)
        return false;
    const bool found = readAudioTags(fd, absPath, attrs);
    ::close(fd);
    return found;
}

bool readAudioTags(int fd, const QString &absPath, QHash<QString, QVariant> &attrs)
{
    TagStream stream(fd, QFile::encodeName(absPath));
    // Only the tags are used, so the audio properties (which may scan the
    // stream) are not read.
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull() || !ref.tag() || ref.tag()->isEmpty())
        return false;
    const TagLib::Tag *tag = ref.tag();
    attrs.insert(QStringLiteral("cover"), true);
    attrs.insert(QStringLiteral("album"), fromTagString(tag->album()));
    attrs.insert(QStringLiteral("artist"), fromTagString(tag->artist()));
    const QString title = fromTagString(tag->title());
    if (!attrs.value(QStringLiteral("customtitle")).toBool() && !title.isEmpty()) {
        attrs.insert(QStringLiteral("title"), title);
        attrs.insert(QStringLiteral("customtitle"), true);
    }
    const QString comment = fromTagString(tag->comment());
    if (!attrs.value(QStringLiteral("customdescr")).toBool() && !comment.isEmpty()) {
        attrs.insert(QStringLiteral("description"), comment);
        attrs.insert(QStringLiteral("customdescr"), true);
    }
    return true;
}

} // namespace

namespace LocalFiles {

QString typeOf(const QString &absPath, const QString &fileName, const ItemStat &st)
{
    if (st.isDir)
        return kFolder;
    // FIFOs, sockets and devices are typed from their mode, never opened.
    if (st.exists && !st.isFile)
        return specialType(st.mode);
    return lookupMime(absPath, fileName);
}

void clearMimeCache()
{
    std::lock_guard<std::mutex> lock(s_mimeMutex);
    s_mimeBySuffix.clear();
}

QString lookupMime(const QString &absPath, const QString &fileName)
{
    const int dot = fileName.indexOf(QLatin1Char('.'));
    QString known;
    if (dot > 0 && dot < fileName.size() - 1) {
        const QString complete = fileName.mid(dot + 1);
        {
            std::lock_guard<std::mutex> lock(s_mimeMutex);
            known = s_mimeBySuffix.value(complete);
        }
        if (known.isEmpty()) {
            const QList<QMimeType> byName = LocalFileBackend::m_db.mimeTypesForFileName(QStringLiteral("x.")
                                                                                        + complete);
            known = byName.size() == 1 ? byName.first().name() : byName.isEmpty() ? kContentOnly : kNameAndContent;
            std::lock_guard<std::mutex> lock(s_mimeMutex);
            if (s_mimeBySuffix.size() > 4096)
                s_mimeBySuffix.clear();
            s_mimeBySuffix.insert(complete, known);
        }
        if (!known.startsWith(QLatin1Char('?')))
            return known;
    }
    // The content is read only from a regular file: a FIFO would never answer.
    QFile file;
    const int fd = openRegularForReading(absPath);
    if (fd >= 0 && !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        ::close(fd);
    if (!file.isOpen())
        return LocalFileBackend::m_db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
    // What default matching does once no name pattern matched, without
    // matching the name patterns again.
    if (known == kContentOnly)
        return LocalFileBackend::m_db.mimeTypeForData(&file).name();
    // Default matching: the name, then a bounded look at the content.
    return LocalFileBackend::m_db.mimeTypeForFileNameAndData(fileName, &file).name();
}

QHash<QString, QVariant> customAttributes(const QString &absPath, const QString &fileName, const ItemStat &st,
                                          const QString &mimeName, const Companions &c, bool videoCovers)
{
    const bool isDir = st.isDir;
    QHash<QString, QVariant> attrs;
    attrs.insert(QStringLiteral("customtitle"), false);
    attrs.insert(QStringLiteral("customdescr"), false);
    attrs.insert(QStringLiteral("longdescr"), false);
    readDescription(fileName, mimeName, c, attrs);

    // Tags are read from regular files only (TagLib would wait on a FIFO);
    // the file is checked again as it is opened.
    if (st.isFile && suffixInList(fileName, LocalFileBackend::audio) && readAudioTags(absPath, attrs))
        return attrs;

    bool hasCover = c.coverStamp >= 0;
    if (!isDir && suffixInList(fileName, LocalFileBackend::video)) {
        hasCover = hasCover || videoCovers;
        attrs.insert(QStringLiteral("videoProcessor"), videoCovers);
    }
    attrs.insert(QStringLiteral("preview"), mimeName.startsWith(QLatin1String("image")) || hasCover);
    attrs.insert(QStringLiteral("cover"), hasCover);
    if (hasCover) {
        attrs.insert(QStringLiteral("coverImage"), nameOf(c.cover));
        // A video frame not made yet has no file; its version follows the name.
        const QString stamp = c.coverStamp >= 0 ? textDateOfNs(c.coverStamp) : QString();
        attrs.insert(QStringLiteral("coverVersion"), ShareLinks::stringToHash(stamp));
    }
    return attrs;
}

} // namespace LocalFiles

QString LocalFileBackend::readMeFileName(const QFileInfo &info)
{
    return companionsOf(info.absoluteFilePath(), info.fileName(), info.isDir()).readMe;
}

QString LocalFileBackend::coverFileName(const QFileInfo &info)
{
    return companionsOf(info.absoluteFilePath(), info.fileName(), info.isDir()).cover;
}

bool LocalFileBackend::readRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes)
{
    const int fd = openRegularForReading(path);
    if (fd < 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    *bytes = file.read(maxBytes);
    return true;
}

QString LocalFileBackend::mimeNameFor(const QFileInfo &info)
{
    ItemStat st;
    if (statPath(info.absoluteFilePath(), true, st) && !st.isFile && !st.isDir)
        return specialType(st.mode);
    return lookupMime(info.absoluteFilePath(), info.fileName());
}

QHash<QString, QVariant> LocalFileBackend::genCustomAttributes(const QFileInfo &info, int, bool videoCovers)
{
    const QString path = info.absoluteFilePath();
    ItemStat st;
    statPath(path, true, st);
    Companions c = companionsOf(path, info.fileName(), st.isDir);
    c.readMeStamp = companionStampOf(c.readMe);
    c.coverStamp = companionStampOf(c.cover);
    return customAttributes(path, info.fileName(), st, typeOf(path, info.fileName(), st), c, videoCovers);
}
