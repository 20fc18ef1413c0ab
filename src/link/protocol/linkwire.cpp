#include "linkwire.h"

#include "linkmessage.h"

#include <QIODevice>
#include <QTimeZone>

namespace LinkWire {

namespace {

// Smallest encodings, used to refuse counts that the remaining bytes cannot
// possibly hold before looping over them.
constexpr qint64 MinValueSize = 5;  // type id + null flag
constexpr qint64 MinStringSize = 4; // byte count
constexpr qint64 MinRecordSize = 8; // name + entry count

bool streamOk(const QDataStream& stream)
{
    return stream.status() == QDataStream::Ok;
}

qint64 bytesLeft(const QDataStream& stream)
{
    return stream.device()->bytesAvailable();
}

// Scalar types a peer may send. Qt reads them without recursion and without
// allocating more than the bytes present justify. Types outside this list
// (geometry, easing curves, JSON, regular expressions, user types, ...) are
// not part of the protocol and some of them are not safe to load from a peer.
bool isScalarType(quint32 typeId)
{
    switch (typeId) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QUrl:
    case QMetaType::QUuid:
        return true;
    default:
        return false;
    }
}

bool readCount(QDataStream& stream, qint64 minItemSize, quint32* count)
{
    stream >> *count;
    return streamOk(stream) && qint64(*count) <= bytesLeft(stream) / minItemSize;
}

template <typename Map>
bool readMap(QDataStream& stream, Map* map, int depth)
{
    quint32 count = 0;
    if (!readCount(stream, MinStringSize + MinValueSize, &count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        stream >> key;
        QVariant value;
        if (!streamOk(stream) || !readValue(stream, &value, depth))
            return false;
        // Plain insert: a key sent twice keeps its last value instead of
        // turning the map into a multi-map.
        map->insert(key, value);
    }
    return true;
}

template <typename Item>
bool readPlainList(QDataStream& stream, QList<Item>* list)
{
    quint32 count = 0;
    if (!readCount(stream, MinStringSize, &count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        Item item;
        stream >> item;
        if (!streamOk(stream))
            return false;
        list->append(item);
    }
    return true;
}

// Qt reads a date-time whatever its time-spec byte says, and the result of an
// unknown spec crashes Qt when it is written out again. A time-zone spec makes
// Qt open the zone file the peer names, so only zones this system lists are
// let through.
bool checkDateTime(QDataStream& stream)
{
    qint64 julianDay = 0;
    quint32 msecs = 0;
    qint8 spec = 0;
    stream >> julianDay >> msecs >> spec;
    if (!streamOk(stream))
        return false;
    switch (spec) {
    case Qt::LocalTime:
    case Qt::UTC:
    case Qt::OffsetFromUTC:
        return true;
    case Qt::TimeZone: {
        QString zone;
        stream >> zone;
        if (zone == QLatin1String("OffsetFromUtc"))
            stream >> zone;
        return streamOk(stream) && QTimeZone::isTimeZoneIdAvailable(zone.toUtf8());
    }
    default:
        return false;
    }
}

} // namespace

bool readValue(QDataStream& stream, QVariant* value, int depth)
{
    QIODevice* device = stream.device();
    const qint64 start = device->pos();
    quint32 typeId = 0;
    qint8 isNull = 0;
    stream >> typeId >> isNull;
    if (!streamOk(stream))
        return false;

    switch (typeId) {
    case QMetaType::UnknownType:
        *value = QVariant();
        return true;
    case QMetaType::QVariantList: {
        if (depth >= MaxValueDepth)
            return false;
        quint32 count = 0;
        if (!readCount(stream, MinValueSize, &count))
            return false;
        QVariantList list;
        for (quint32 i = 0; i < count; ++i) {
            QVariant item;
            if (!readValue(stream, &item, depth + 1))
                return false;
            list.append(item);
        }
        *value = list;
        return true;
    }
    case QMetaType::QVariantMap: {
        if (depth >= MaxValueDepth)
            return false;
        QVariantMap map;
        if (!readMap(stream, &map, depth + 1))
            return false;
        *value = map;
        return true;
    }
    case QMetaType::QVariantHash: {
        if (depth >= MaxValueDepth)
            return false;
        QVariantHash hash;
        if (!readMap(stream, &hash, depth + 1))
            return false;
        *value = hash;
        return true;
    }
    case QMetaType::QStringList: {
        QStringList list;
        if (!readPlainList(stream, &list))
            return false;
        *value = list;
        return true;
    }
    case QMetaType::QByteArrayList: {
        QByteArrayList list;
        if (!readPlainList(stream, &list))
            return false;
        *value = QVariant::fromValue(list);
        return true;
    }
    case QMetaType::QDateTime:
        if (!checkDateTime(stream))
            return false;
        if (!device->seek(start))
            return false;
        stream >> *value;
        return streamOk(stream) && value->userType() == int(typeId);
    default:
        if (!isScalarType(typeId))
            return false;
        // Let Qt read the scalar from the start so that the variant comes
        // back exactly as Qt would load it, null flag included.
        if (!device->seek(start))
            return false;
        stream >> *value;
        return streamOk(stream) && value->userType() == int(typeId);
    }
}

void writeTail(QDataStream& stream, const LinkMessage& message)
{
    stream << message.getData() << message.getEntryData() << message.getErrorMsg();
}

QByteArray header(qint32 type, qint32 result, const QByteArray& payload, qint64 tailSize)
{
    QByteArray bytes;
    bytes.reserve(int(HeaderSize));
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(StreamVersion);
    stream << qint64(HeaderSize + payload.size() + tailSize) << type << result;
    // A null array has its own marker on the wire; keep the distinction.
    stream << (payload.isNull() ? quint32(0xFFFFFFFF) : quint32(payload.size()));
    return bytes;
}

bool writeFrame(QIODevice* device, const LinkMessage& message)
{
    QByteArray tail;
    {
        QDataStream stream(&tail, QIODevice::WriteOnly);
        stream.setVersion(StreamVersion);
        writeTail(stream, message);
    }
    const QByteArray payload = message.getPayLoad();
    const QByteArray head = header(message.getMessageType(), message.getResultCode(), payload, tail.size());
    if (device->write(head) == -1)
        return false;
    if (!payload.isEmpty() && device->write(payload) == -1)
        return false;
    return device->write(tail) != -1;
}

bool readTail(QDataStream& stream, Tail* tail)
{
    if (!readMap(stream, &tail->data, 0))
        return false;
    quint32 records = 0;
    if (!readCount(stream, MinRecordSize, &records))
        return false;
    for (quint32 i = 0; i < records; ++i) {
        QString name;
        stream >> name;
        QHash<QString, QVariant> record;
        if (!streamOk(stream) || !readMap(stream, &record, 0))
            return false;
        tail->entryData.insert(name, record);
    }
    stream >> tail->errorMsg;
    return streamOk(stream) && stream.atEnd();
}

} // namespace LinkWire
