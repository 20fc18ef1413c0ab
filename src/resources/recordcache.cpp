/*
 * Caches item attribute records per folder path in memory, within a byte budget estimated from
 * allocator sizes. Each record is one buffer: the encoded name, a NUL, optional stamps, the link
 * expiry, numbers and texts, with a flag word saying which of these are present. store packs the
 * attributes, retrying without the link answer when the entry is too large, and evicts the least
 * recently used folders over budget. findMany copies entries in batches under the mutex and
 * decodes them outside it. Record::unpack reads the rest back in write order.
 */
#include "recordcache.h"

#include "recordtemplate.h"

#include <QDataStream>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The attributes of a record the flags can express, in the order their
// texts follow each other in an entry's buffer.
constexpr int kBoolCount = 6;
constexpr int kTextCount = 5;
constexpr int kNumberCount = 2;
// Thirteen keys in all; also the size of unpack's values array.
constexpr int kKeyCount = kBoolCount + kNumberCount + kTextCount;

// Flag bits of an entry.
constexpr quint32 kVideoCovers = 1u << 0;
constexpr int kBoolShift = 1; // two bits per key: present, value
// Bools use bits 1 to 12, texts start at bit 13 and numbers at bit 18.
constexpr int kTextShift = kBoolShift + 2 * kBoolCount;
constexpr int kNumberShift = kTextShift + kTextCount;
// Bit 20 means the title equals the item's name, and bit 21 means the description equals the
// content type; neither text is then stored.
constexpr quint32 kTitleIsName = 1u << (kNumberShift + kNumberCount);
constexpr quint32 kDescriptionIsType = kTitleIsName << 1;
// Readme stamp kind in bits 22-23, cover stamp kind in bits 24-25, then link valid (26), link
// section (27) and cover image is name (28).
constexpr int kReadMeShift = kNumberShift + kNumberCount + 2; // two bits: see StampKind
constexpr int kCoverShift = kReadMeShift + 2;
constexpr quint32 kLinkValid = 1u << (kCoverShift + 2);
constexpr quint32 kLinkSection = kLinkValid << 1;
constexpr quint32 kCoverImageIsName = kLinkSection << 1;
// The two cover stamp bits plus the three single flags after them end at bit 28.
static_assert(kCoverShift + 5 <= 32, "the flags fit their word");

// A companion's state is mostly "absent" or "the item itself".
enum StampKind : quint32 { StampAbsent = 0, StampOfItem = 1, StampStored = 2 };

// The text that may be the item's own name (a picture is its own cover).
constexpr int kCoverImageText = 4;

/**
 * The attribute keys, shared by every record. Literals: copying them costs
 * no reference count, which the threads listing at once would all write to.
 */
struct Keys
{
    QString bools[kBoolCount];
    QString texts[kTextCount];
    QString numbers[kNumberCount];
};

const Keys &keys()
{
    // A function-local static, built once on first use even when several threads call at once.
    static const Keys made{{QStringLiteral("customtitle"), QStringLiteral("customdescr"), QStringLiteral("longdescr"),
                            QStringLiteral("cover"), QStringLiteral("preview"), QStringLiteral("videoProcessor")},
                           {QStringLiteral("title"), QStringLiteral("description"), QStringLiteral("album"),
                            QStringLiteral("artist"), QStringLiteral("coverImage")},
                           {QStringLiteral("descrVersion"), QStringLiteral("coverVersion")}};
    return made;
}

/** Which of the keys a record holds: bools, numbers, then texts, one bit each. */
quint32 keyMaskOf(quint32 flags)
{
    // Packs the presence bits densely in the order bools, numbers, texts. With only cover (bool 3)
    // and title (text 0), the mask has bits 3 and 8.
    quint32 mask = 0;
    int bit = 0;
    for (int i = 0; i < kBoolCount; ++i, ++bit)
        mask |= ((flags >> (kBoolShift + 2 * i)) & 1u) << bit;
    for (int i = 0; i < kNumberCount; ++i, ++bit)
        mask |= ((flags >> (kNumberShift + i)) & 1u) << bit;
    for (int i = 0; i < kTextCount; ++i, ++bit)
        mask |= ((flags >> (kTextShift + i)) & 1u) << bit;
    return mask;
}

/**
 * The template for the attributes of @p keyMask, made once per thread; null
 * when this thread holds too many already (the caller inserts one by one).
 */
const RecordTemplate *attributeTemplate(quint32 keyMask)
{
    // A folder's items come in a few shapes: a short list, the last one first.
    constexpr size_t kMaxTemplates = 64;
    // Per thread, so no lock is needed. Templates live until their thread ends.
    thread_local std::vector<std::pair<quint32, std::unique_ptr<RecordTemplate>>> made;
    thread_local size_t last = 0;
    // The last hit is tried first, since neighbouring items usually share a shape.
    if (last < made.size() && made[last].first == keyMask)
        return made[last].second.get();
    for (size_t i = 0; i < made.size(); ++i) {
        if (made[i].first == keyMask) {
            last = i;
            return made[i].second.get();
        }
    }
    // Past 64 shapes the list stops growing and the caller inserts key by key.
    if (made.size() >= kMaxTemplates)
        return nullptr;
    // Names are taken in the same bit order as keyMaskOf and unpack, so the template's slots line
    // up with the values array.
    QVector<QString> names;
    int bit = 0;
    for (int i = 0; i < kBoolCount; ++i, ++bit) {
        if (keyMask & (1u << bit))
            names.append(keys().bools[i]);
    }
    for (int i = 0; i < kNumberCount; ++i, ++bit) {
        if (keyMask & (1u << bit))
            names.append(keys().numbers[i]);
    }
    for (int i = 0; i < kTextCount; ++i, ++bit) {
        if (keyMask & (1u << bit))
            names.append(keys().texts[i]);
    }
    made.emplace_back(keyMask, std::make_unique<RecordTemplate>(names));
    last = made.size() - 1;
    return made.back().second.get();
}

void putNumber(QByteArray &out, qint64 value)
{
    // Writes 8 raw bytes in host byte order, as Reader::number reads them back.
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void putLength(QByteArray &out, quint32 length)
{
    // Uses 7 bits per byte, low bits first, with the high bit set while more bytes follow. For
    // example, 300 becomes 0xAC 0x02.
    while (length >= 0x80) {
        out.append(char(0x80 | (length & 0x7f)));
        length >>= 7;
    }
    out.append(char(length));
}

/** Appends @p text; false when UTF-8 can't give it back unchanged. */
bool putText(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // Text with unpaired surrogates doesn't survive the round trip, so pack reports failure rather
    // than store an altered text.
    if (QString::fromUtf8(utf8) != text)
        return false;
    putLength(out, quint32(utf8.size()));
    out.append(utf8);
    return true;
}

/** Reads what the put functions wrote, in order. */
class Reader
{
public:
    Reader(const char *at, const char *end)
        : m_at(at)
        , m_end(end)
    {
    }
    qint64 number()
    {
        qint64 value = 0;
        // When fewer than 8 bytes remain, the value is 0.
        if (left() >= qint64(sizeof value))
            std::memcpy(&value, m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    quint32 length()
    {
        quint32 value = 0;
        // At most five bytes are read (shifts 0 to 28), enough for 32 bits. Input that ends early
        // yields the bits read so far.
        for (int shift = 0; m_at < m_end && shift < 35; shift += 7) {
            const auto byte = quint8(*m_at++);
            value |= quint32(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
        return value;
    }
    QString text()
    {
        // A length running past the buffer's end is clipped to what remains.
        const int n = int(qMin<qint64>(length(), left()));
        const QString s = QString::fromUtf8(m_at, n);
        m_at += n;
        return s;
    }
    QByteArray bytes()
    {
        const int n = int(qMin<qint64>(length(), left()));
        const QByteArray b(m_at, n);
        m_at += n;
        return b;
    }

    const char *at() const { return m_at; }

private:
    // Clamped at 0, so the qMin in text() and bytes() never yields a negative count.
    qint64 left() const { return qMax<qint64>(0, m_end - m_at); }

    const char *m_at;
    const char *m_end;
};

quint32 stampKind(qint64 stamp, qint64 itemMtimeNs)
{
    // A negative stamp means none. A stamp equal to the item's mtime costs two flag bits and no
    // stored number.
    if (stamp < 0)
        return StampAbsent;
    return stamp == itemMtimeNs ? StampOfItem : StampStored;
}

qint64 roundUp16(qint64 n)
{
    // For example, 33 becomes 48 and 32 stays 32.
    return (n + 15) & ~qint64(15);
}

/** What the allocator hands out for a request of @p n bytes (glibc: a header word, 16-byte steps, 32 at least). */
qint64 allocation(qint64 n)
{
    // With 8-byte pointers, 20 bytes plus the header word is 28, rounded up to 32; 40 gives 48.
    return qMax<qint64>(32, roundUp16(n + qint64(sizeof(void *))));
}

// A folder's own bookkeeping: its key, remote path, hash and LRU fields.
constexpr qint64 kFolderBytes = 256;

} // namespace

/** The compact record of one entry; its name and texts live in the key's buffer. */
struct RecordCache::Entry
{
    quint64 ino = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 linkGeneration = 0;
    // Laid out by the bit constants above; take and unpack read it back.
    quint32 flags = 0;
    quint32 fileCount = 0;
    // Index into m_typeNames, as given by internType.
    quint16 type = 0;
};

/**
 * The key of an entry: a buffer holding the name, a NUL and the entry's
 * texts. Hashing and comparing look at the name only, so a lookup key is the
 * bare name.
 */
class RecordCache::NameKey
{
public:
    explicit NameKey(QByteArray blob)
        : m_blob(std::move(blob))
    {
    }
    const QByteArray &blob() const { return m_blob; }
    // The name ends at the first NUL. store refuses names containing one, so this is the whole
    // name.
    int nameLength() const { return int(std::strlen(m_blob.constData())); }
    bool operator==(const NameKey &other) const
    {
        // strcmp stops at the NUL, so a bare lookup name equals a stored blob that starts with the
        // same name.
        return std::strcmp(m_blob.constData(), other.m_blob.constData()) == 0;
    }

private:
    QByteArray m_blob;
};

uint qHash(const RecordCache::NameKey &key, uint seed)
{
    // Hashes only the name bytes, so it agrees with operator==.
    return qHashBits(key.blob().constData(), size_t(key.nameLength()), seed);
}

struct RecordCache::Folder
{
    // The remote view that stored link answers belong to. When it differs, findMany reports them
    // as not valid, and store clears them.
    QString remoteDir;
    QHash<NameKey, Entry> entries;
    // Set from m_tick on each find or store. Eviction removes the lowest values first.
    quint64 lastUse = 0;
    // The sum of entryCost over its entries. kFolderBytes is counted in m_bytes only.
    qint64 bytes = 0;
};

qint64 RecordCache::entryCost(const QByteArray &blob)
{
    constexpr qint64 kHeader = 24; // the QArrayData in front of a QByteArray's bytes
    // Estimates the heap cost: the hash node allocation plus one bucket pointer, plus the blob
    // allocation with its header and trailing NUL. A 30-byte blob needs allocation(55), which is
    // 64.
    return allocation(sizeof(QHashNode<NameKey, Entry>)) + qint64(sizeof(void *))
         + allocation(kHeader + blob.size() + 1);
}

RecordCache::RecordCache(qint64 maxBytes)
    : m_maxBytes(maxBytes)
{
}

RecordCache::~RecordCache()
{
    qDeleteAll(m_folders);
}

RecordCache &RecordCache::instance()
{
    // Built on the first call with the constructor's default limit, and shared by every caller.
    static RecordCache cache;
    return cache;
}

bool RecordCache::internType(const QString &type, quint16 *index)
{
    const auto it = m_typeIndex.constFind(type);
    if (it != m_typeIndex.constEnd()) {
        *index = it.value();
        return true;
    }
    // At most 65535 distinct types fit the 16-bit index. A new type after that makes store fail.
    if (m_typeNames.size() >= 0xffff)
        return false;
    *index = quint16(m_typeNames.size());
    m_typeNames.append(type);
    m_typeIndex.insert(type, *index);
    return true;
}

bool RecordCache::find(const QString &dir, const QString &name, const QString &remoteDir, ItemAttributes *out)
{
    return find(dir, QFile::encodeName(name), name, remoteDir, out);
}

bool RecordCache::find(const QString &dir, const QByteArray &encodedName, const QString &name, const QString &remoteDir,
                       ItemAttributes *out)
{
    Record record;
    if (!find(dir, encodedName, remoteDir, &record))
        return false;
    ItemAttributes &a = *out;
    a = ItemAttributes();
    // Copies the fixed state the record shares with ItemAttributes; unpack then fills in the
    // custom attributes and the link.
    static_cast<RecordState &>(a) = record;
    a.contentType = record.contentType;
    a.fileCount = record.fileCount;
    record.unpack(name, &a.custom, &a.link, &a.linkData);
    return true;
}

bool RecordCache::find(const QString &dir, const QByteArray &encodedName, const QString &remoteDir, Record *out)
{
    // A single-name lookup through the batch path.
    const Name names[] = {Name{encodedName.constData(), encodedName.size()}};
    bool found = false;
    findMany(dir, remoteDir, names, 1, out, &found);
    return found;
}

void RecordCache::findMany(const QString &dir, const QString &remoteDir, const Name *names, int count, Record *out,
                           bool *found, QVector<QString> *typeNames)
{
    // The key a name is looked up by: its bytes, not copied (the header is
    // made once and used again for every name).
    QByteArray probe;
    // A batch at a time under the lock, unpacked without it: other
    // listings go on meanwhile. The batch lives on the stack (a request of
    // the allocator's large sizes would sort all its freed small blocks).
    constexpr int kBatch = 64;
    Entry entries[kBatch];
    for (int first = 0; first < count; first += kBatch) {
        const int n = qMin(kBatch, count - first);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // value() yields null for an unknown folder, so every name in the batch is reported as
            // not found.
            Folder *folder = m_folders.value(dir);
            // A lookup counts as use, which delays this folder's eviction.
            if (folder)
                folder->lastUse = ++m_tick;
            const bool sameView = folder && folder->remoteDir == remoteDir;
            if (typeNames) {
                // Only type names added since the caller's last call are appended, so a vector
                // passed across batches copies each name once. Building from raw characters gives
                // copies that share no reference count with the cache's strings.
                for (int i = typeNames->size(); i < m_typeNames.size(); ++i)
                    typeNames->append(QString(m_typeNames.at(i).constData(), m_typeNames.at(i).size()));
            }
            for (int i = 0; i < n; ++i) {
                const int at = first + i;
                found[at] = false;
                if (!folder || !names[at].bytes)
                    continue;
                // setRawData points probe at the caller's bytes without copying them.
                probe.setRawData(names[at].bytes, uint(names[at].size));
                const auto it = folder->entries.constFind(NameKey(probe));
                if (it == folder->entries.constEnd())
                    continue;
                found[at] = true;
                entries[i] = it.value();
                // The entry is copied by value and the blob is shared, so take() can decode both
                // after the lock is released.
                out[at].m_blob = it.key().blob();
                out[at].contentType = (typeNames ? *typeNames : m_typeNames).value(entries[i].type);
                // Link answers stored for a different remote view come back as not valid, while
                // the stored entry stays unchanged.
                if (!sameView)
                    entries[i].flags &= ~kLinkValid;
            }
        }
        // Decoding runs outside the lock, so other listings aren't held up.
        for (int i = 0; i < n; ++i) {
            if (found[first + i])
                out[first + i].take(entries[i], names[first + i].size);
        }
    }
}

void RecordCache::Record::take(const Entry &entry, int nameBytes)
{
    ino = entry.ino;
    size = entry.size;
    mtimeNs = entry.mtimeNs;
    ctimeNs = entry.ctimeNs;
    videoCovers = entry.flags & kVideoCovers;
    fileCount = int(entry.fileCount);
    m_flags = entry.flags;
    const char *begin = m_blob.constData();
    // The optional numbers follow the name and its NUL in pack's order: readme stamp, cover stamp,
    // link expiry.
    Reader read(begin + nameBytes + 1, begin + m_blob.size());
    const auto stampOf = [&](int shift) {
        switch ((entry.flags >> shift) & 3) {
        case StampOfItem:
            return entry.mtimeNs;
        case StampStored:
            return read.number();
        default:
            return qint64(-1);
        }
    };
    readMeStamp = stampOf(kReadMeShift);
    coverStamp = stampOf(kCoverShift);
    // The expiry is read whenever the section exists, even when the link was reported as not
    // valid, so the reader stays aligned for the attributes after it.
    const qint64 validUntil = (entry.flags & kLinkSection) ? read.number() : 0;
    linkValid = entry.flags & kLinkValid;
    linkGeneration = linkValid ? entry.linkGeneration : 0;
    linkValidUntilMs = linkValid ? validUntil : 0;
    // Records where the attribute numbers and texts begin, for unpack.
    m_attributesAt = int(read.at() - begin);
}

void RecordCache::Record::unpack(const QString &name, QHash<QString, QVariant> *custom, QString *link,
                                 QHash<QString, QVariant> *linkData) const
{
    const char *begin = m_blob.constData();
    Reader read(begin + m_attributesAt, begin + m_blob.size());
    // The values in the order of the keys: bools, numbers, texts.
    QVariant values[kKeyCount];
    int count = 0;
    for (int i = 0; i < kBoolCount; ++i) {
        if (m_flags & (1u << (kBoolShift + 2 * i)))
            values[count++] = QVariant(bool(m_flags & (1u << (kBoolShift + 2 * i + 1))));
    }
    for (int i = 0; i < kNumberCount; ++i) {
        if (m_flags & (1u << (kNumberShift + i)))
            values[count++] = QVariant(read.number());
    }
    for (int i = 0; i < kTextCount; ++i) {
        if (!(m_flags & (1u << (kTextShift + i))))
            continue;
        // Texts flagged as equal to the name or the content type were never stored, so nothing is
        // read for them.
        if (i == 0 && (m_flags & kTitleIsName))
            values[count++] = QVariant(name);
        else if (i == 1 && (m_flags & kDescriptionIsType))
            values[count++] = QVariant(contentType);
        else if (i == kCoverImageText && (m_flags & kCoverImageIsName))
            values[count++] = QVariant(name);
        else
            values[count++] = QVariant(read.text());
    }
    const quint32 keyMask = keyMaskOf(m_flags);
    // A template is used only when custom starts empty. Otherwise, or when this thread already
    // holds 64 templates, keys are inserted one by one.
    if (const RecordTemplate *shape = custom->isEmpty() ? attributeTemplate(keyMask) : nullptr) {
        *custom = shape->make(values);
    } else {
        custom->reserve(custom->size() + count);
        int at = 0;
        int bit = 0;
        // Walks the keys in mask bit order. The values were filled in that same order, so at
        // counts only the set bits.
        const auto insertIf = [&](const QString &key) {
            if (keyMask & (1u << bit++))
                custom->insert(key, std::move(values[at++]));
        };
        for (const QString &key : keys().bools)
            insertIf(key);
        for (const QString &key : keys().numbers)
            insertIf(key);
        for (const QString &key : keys().texts)
            insertIf(key);
    }
    // Both flags are needed. With kLinkValid cleared for another remote view, the link and its
    // data are skipped.
    if ((m_flags & kLinkSection) && (m_flags & kLinkValid)) {
        *link = read.text();
        const QByteArray data = read.bytes();
        QDataStream stream(data);
        stream >> *linkData;
    }
}

namespace {

/**
 * Packs the attributes into flags and the texts that follow the name; false
 * when they hold anything the flags can't express.
 */
bool pack(const QString &name, const ItemAttributes &a, bool withLink, quint32 *flags, QByteArray *texts)
{
    quint32 f = a.videoCovers ? kVideoCovers : 0;
    QByteArray out;
    int known = 0;
    const quint32 readMe = stampKind(a.readMeStamp, a.mtimeNs);
    const quint32 cover = stampKind(a.coverStamp, a.mtimeNs);
    f |= readMe << kReadMeShift;
    f |= cover << kCoverShift;
    // The writing order must match take(): readme stamp, cover stamp, then link expiry.
    if (readMe == StampStored)
        putNumber(out, a.readMeStamp);
    if (cover == StampStored)
        putNumber(out, a.coverStamp);
    // The link answer's expiry is part of the state a listing judges before
    // it unpacks anything; the link's texts come last.
    const bool linkSection = withLink && a.linkValid
                          && (!a.link.isEmpty() || !a.linkData.isEmpty() || a.linkValidUntilMs != 0);
    if (linkSection)
        putNumber(out, a.linkValidUntilMs);
    for (int i = 0; i < kBoolCount; ++i) {
        const auto it = a.custom.constFind(keys().bools[i]);
        if (it == a.custom.constEnd())
            continue;
        // Any other type, such as an int under a bool key, can't be expressed, so the record isn't
        // packed.
        if (it.value().userType() != QMetaType::Bool)
            return false;
        f |= 1u << (kBoolShift + 2 * i);
        if (it.value().toBool())
            f |= 1u << (kBoolShift + 2 * i + 1);
        ++known;
    }
    for (int i = 0; i < kNumberCount; ++i) {
        const auto it = a.custom.constFind(keys().numbers[i]);
        if (it == a.custom.constEnd())
            continue;
        // Only qint64 is accepted; an int value fails.
        if (it.value().userType() != QMetaType::LongLong)
            return false;
        f |= 1u << (kNumberShift + i);
        putNumber(out, it.value().toLongLong());
        ++known;
    }
    for (int i = 0; i < kTextCount; ++i) {
        const auto it = a.custom.constFind(keys().texts[i]);
        if (it == a.custom.constEnd())
            continue;
        if (it.value().userType() != QMetaType::QString)
            return false;
        f |= 1u << (kTextShift + i);
        ++known;
        const QString text = it.value().toString();
        if (i == 0 && text == name)
            f |= kTitleIsName;
        else if (i == 1 && text == a.contentType)
            f |= kDescriptionIsType;
        else if (i == kCoverImageText && text == name)
            f |= kCoverImageIsName;
        else if (!putText(out, text))
            return false;
    }
    // Any key outside the thirteen known ones makes the attributes unpackable.
    if (known != a.custom.size())
        return false;
    if (withLink && a.linkValid) {
        f |= kLinkValid;
        if (linkSection) {
            f |= kLinkSection;
            if (!putText(out, a.link))
                return false;
            QByteArray data;
            QDataStream stream(&data, QIODevice::WriteOnly);
            stream << a.linkData;
            // The length prefix lets Reader::bytes take exactly the streamed data.
            putLength(out, quint32(data.size()));
            out.append(data);
        }
    }
    *flags = f;
    *texts = out;
    return true;
}

} // namespace

bool RecordCache::store(const QString &dir, const QString &name, const QString &remoteDir, const ItemAttributes &attrs)
{
    return store(dir, QFile::encodeName(name), name, remoteDir, attrs);
}

bool RecordCache::store(const QString &dir, const QByteArray &encoded, const QString &name, const QString &remoteDir,
                        const ItemAttributes &attrs)
{
    // An empty name or one containing a NUL can't serve as a key, since the name ends at the first
    // NUL.
    if (encoded.isEmpty() || encoded.contains('\0'))
        return false;
    // The link answer is the first to go when the entry would grow too large.
    quint32 flags = 0;
    QByteArray texts;
    QByteArray blob;
    bool packed = false;
    // The first pass keeps the link answer. If that fails to pack or exceeds kMaxEntryBytes, the
    // second pass stores the item with its link not valid.
    for (bool withLink : {true, false}) {
        if (!pack(name, attrs, withLink, &flags, &texts))
            continue;
        blob.clear();
        blob.reserve(encoded.size() + 1 + texts.size());
        blob.append(encoded);
        blob.append('\0');
        blob.append(texts);
        if (entryCost(blob) <= kMaxEntryBytes) {
            packed = true;
            break;
        }
    }
    if (!packed)
        return false;
    // Drops spare capacity before the cost is computed for the books.
    blob.squeeze();
    const qint64 cost = entryCost(blob);

    Entry entry;
    entry.ino = attrs.ino;
    entry.size = attrs.size;
    entry.mtimeNs = attrs.mtimeNs;
    entry.ctimeNs = attrs.ctimeNs;
    entry.linkGeneration = attrs.linkGeneration;
    entry.flags = flags;
    // A negative count is stored as 0.
    entry.fileCount = quint32(qMax(0, attrs.fileCount));

    std::lock_guard<std::mutex> lock(m_mutex);
    // m_typeNames is shared, so interning happens under the lock.
    if (!internType(attrs.contentType, &entry.type))
        return false;
    auto folderIt = m_folders.find(dir);
    if (folderIt == m_folders.end()) {
        folderIt = m_folders.insert(dir, new Folder);
        folderIt.value()->remoteDir = remoteDir;
        // Each folder adds its fixed bookkeeping cost to the total.
        m_bytes += kFolderBytes;
    }
    Folder *folder = folderIt.value();
    folder->lastUse = ++m_tick;
    if (folder->remoteDir != remoteDir) {
        // Link answers were given for another view of the folder.
        folder->remoteDir = remoteDir;
        for (Entry &other : folder->entries)
            other.flags &= ~kLinkValid;
    }
    NameKey key(blob);
    const auto old = folder->entries.find(key);
    if (old != folder->entries.end()) {
        // The old entry's cost is removed before the budget check, so a replacement is judged only
        // on its own size.
        const qint64 oldCost = entryCost(old.key().blob());
        folder->bytes -= oldCost;
        m_bytes -= oldCost;
        --m_entries;
        folder->entries.erase(old);
    }
    if (m_bytes + cost > m_maxBytes) {
        // Eviction aims an eighth below the limit, minus this entry's cost, so the following
        // stores don't evict again at once. With a 8 MiB limit and a cost of 100, it evicts down
        // to 7 MiB minus 100. The target folder is spared.
        evictDownTo(m_maxBytes - m_maxBytes / 8 - cost, dir);
        if (m_bytes + cost > m_maxBytes) {
            // If no room was made, a folder left empty (new, or emptied by the replacement) is
            // dropped.
            if (folder->entries.isEmpty())
                eraseFolder(m_folders.find(dir));
            return false;
        }
    }
    folder->entries.insert(key, entry);
    folder->bytes += cost;
    m_bytes += cost;
    ++m_entries;
    return true;
}

void RecordCache::evictDownTo(qint64 target, const QString &keep)
{
    // Sorted by lastUse, oldest first, leaving out the folder given as keep.
    std::vector<std::pair<quint64, QString>> byUse;
    byUse.reserve(size_t(m_folders.size()));
    for (auto it = m_folders.cbegin(); it != m_folders.cend(); ++it) {
        if (it.key() != keep)
            byUse.emplace_back(it.value()->lastUse, it.key());
    }
    std::sort(byUse.begin(), byUse.end());
    for (const auto &used : byUse) {
        if (m_bytes <= target)
            break;
        eraseFolder(m_folders.find(used.second));
    }
}

void RecordCache::eraseEntries(Folder *folder)
{
    m_bytes -= folder->bytes;
    // The folder itself and its kFolderBytes stay counted; eraseFolder removes those.
    m_entries -= folder->entries.size();
    folder->entries.clear();
    folder->bytes = 0;
}

void RecordCache::eraseFolder(QHash<QString, Folder *>::iterator it)
{
    if (it == m_folders.end())
        return;
    eraseEntries(it.value());
    delete it.value();
    m_bytes -= kFolderBytes;
    m_folders.erase(it);
}

void RecordCache::forget(const QString &absPath)
{
    QString path = absPath;
    // Trailing slashes are dropped, but "/" itself stays.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // "/a/b/" gives dir "/a" and name "b"; "/a" gives dir "/" and name "a".
    const QString dir = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    const NameKey key(QFile::encodeName(path.mid(slash + 1)));
    // The prefix of folders inside path. For "/", every other folder matches.
    const QString below = path == QLatin1String("/") ? path : path + QLatin1Char('/');

    std::lock_guard<std::mutex> lock(m_mutex);
    const auto folderIt = m_folders.find(dir);
    if (folderIt != m_folders.end()) {
        Folder *folder = folderIt.value();
        const auto it = folder->entries.find(key);
        if (it != folder->entries.end()) {
            const qint64 cost = entryCost(it.key().blob());
            folder->bytes -= cost;
            m_bytes -= cost;
            --m_entries;
            folder->entries.erase(it);
        }
        // The parent's folder goes once its last entry is removed.
        if (folder->entries.isEmpty())
            eraseFolder(folderIt);
    }
    // A folder takes everything in it along.
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        // Removes the folder for path itself and each folder nested anywhere below it.
        if (it.key() == path || it.key().startsWith(below)) {
            eraseEntries(it.value());
            delete it.value();
            m_bytes -= kFolderBytes;
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
}

void RecordCache::keepOnly(const QString &dir, const QSet<QString> &present)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto folderIt = m_folders.find(dir);
    if (folderIt == m_folders.end())
        return;
    Folder *folder = folderIt.value();
    for (auto it = folder->entries.begin(); it != folder->entries.end();) {
        // Decodes the name in the blob, up to its NUL, to compare it with the present names.
        if (present.contains(QFile::decodeName(it.key().blob().constData()))) {
            ++it;
            continue;
        }
        const qint64 cost = entryCost(it.key().blob());
        folder->bytes -= cost;
        m_bytes -= cost;
        --m_entries;
        it = folder->entries.erase(it);
    }
    // A folder left with no entries is dropped along with its bookkeeping cost.
    if (folder->entries.isEmpty())
        eraseFolder(folderIt);
}

bool RecordCache::contains(const QString &dir, const QString &name) const
{
    const NameKey key(QFile::encodeName(name));
    std::lock_guard<std::mutex> lock(m_mutex);
    const Folder *folder = m_folders.value(dir);
    return folder && folder->entries.contains(key);
}

int RecordCache::entryCount(const QString &dir) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Folder *folder = m_folders.value(dir);
    return folder ? folder->entries.size() : 0;
}

void RecordCache::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    qDeleteAll(m_folders);
    m_folders.clear();
    m_bytes = 0;
    m_entries = 0;
}

int RecordCache::entryCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

qint64 RecordCache::maxBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxBytes;
}

void RecordCache::setMaxBytes(qint64 maxBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxBytes = maxBytes;
    // Shrinking evicts straight down to the new limit, and no folder is spared.
    if (m_bytes > m_maxBytes)
        evictDownTo(m_maxBytes, QString());
}

qint64 RecordCache::bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}
