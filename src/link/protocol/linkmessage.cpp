/*
 * Holds one link-protocol message and converts it to and from its wire frame. Accessors and the
 * insert helpers fill the fields; toString() and the string helpers render them for logs.
 * toFrame() writes the fixed fields itself and leaves data, entry data and error text to
 * LinkWire::writeTail(). fromFrame() checks the frame's size range, decodes into locals and
 * LinkWire::readTail(), and stores into the members only after every part has decoded. The sender
 * ID takes part in neither direction of framing.
 */
#include "linkmessage.h"

#include "linkwire.h"

#include <QBuffer>
#include <QDataStream>
#include <QMetaEnum>
#include <QStringList>

LinkMessage::LinkMessage(QObject* parent)
    : QObject(parent)
{
}

// The parent is taken over as well, so a copy made of a child message is deleted along with that
// same parent.
LinkMessage::LinkMessage(const LinkMessage& other)
    : QObject(other.parent())
    , m_messageType(other.m_messageType)
    , m_resultCode(other.m_resultCode)
    , m_data(other.m_data)
    , m_entryData(other.m_entryData)
    , m_errorMsg(other.m_errorMsg)
    , m_senderId(other.m_senderId)
    , m_payload(other.m_payload)
{
}

LinkMessage& LinkMessage::operator=(const LinkMessage& other)
{
    if (this == &other)
        return *this;
    // Reparenting happens as part of assignment, so the assigned message moves into the other
    // message's parent.
    setParent(other.parent());
    m_messageType = other.m_messageType;
    m_data = other.m_data;
    m_entryData = other.m_entryData;
    m_resultCode = other.m_resultCode;
    m_errorMsg = other.m_errorMsg;
    m_senderId = other.m_senderId;
    m_payload = other.m_payload;
    return *this;
}

LinkMessage::~LinkMessage()
{
    // Clear() leaves the sender ID alone, so the string member still holds its value at this
    // point.
    Clear();
}

LinkMessage::LinkMessageType LinkMessage::getMessageType() const
{
    return m_messageType;
}

void LinkMessage::setMessageType(const LinkMessageType& type)
{
    m_messageType = type;
}

LinkMessage::LinkMessageResult LinkMessage::getResultCode() const
{
    return m_resultCode;
}

void LinkMessage::setResultCode(const LinkMessageResult& result)
{
    m_resultCode = result;
}

QString LinkMessage::getSenderID() const
{
    return m_senderId;
}

void LinkMessage::setSenderID(const QString& senderId)
{
    m_senderId = senderId;
}

QString LinkMessage::getErrorMsg() const
{
    return m_errorMsg;
}

void LinkMessage::setErrorMsg(const QString& errorMsg)
{
    m_errorMsg = errorMsg;
}

QByteArray LinkMessage::getPayLoad() const
{
    return m_payload;
}

void LinkMessage::setPayLoad(const QByteArray& payload)
{
    m_payload = payload;
}

QHash<QString, QVariant> LinkMessage::getData() const
{
    return m_data;
}

void LinkMessage::setData(const QHash<QString, QVariant>& data)
{
    m_data = data;
}

QHash<QString, QHash<QString, QVariant>> LinkMessage::getEntryData() const
{
    return m_entryData;
}

void LinkMessage::setEntryData(const QHash<QString, QHash<QString, QVariant>>& entryData)
{
    m_entryData = entryData;
}

void LinkMessage::insertDataValue(QString key, QVariant value)
{
    m_data.insert(key, value);
}

void LinkMessage::addEntryDataRecord(QString name, const QHash<QString, QVariant>& record)
{
    m_entryData.insert(name, record);
}

void LinkMessage::insertEntryDataValue(QString name, QString key, QVariant value)
{
    // find() on the non-const hash returns a mutable iterator, so the insert changes the stored
    // record in place rather than a copy of it.
    auto record = m_entryData.find(name);
    if (record != m_entryData.end())
        record->insert(key, value);
}

void LinkMessage::Clear()
{
    m_data.clear();
    m_entryData.clear();
    m_payload.clear();
    // An empty Latin-1 literal gives an empty but non-null string; on the wire it is written as a
    // zero byte count, not as the null marker.
    m_errorMsg = QLatin1String("");
    m_messageType = Null;
    m_resultCode = NotYethandled;
}

QString LinkMessage::messageTypeString() const
{
    // valueToKey() yields a null pointer for a value with no enumerator, and fromLatin1() turns
    // that into an empty string.
    return QString::fromLatin1(QMetaEnum::fromType<LinkMessageType>().valueToKey(m_messageType));
}

QString LinkMessage::messageResultCodeString() const
{
    return QString::fromLatin1(QMetaEnum::fromType<LinkMessageResult>().valueToKey(m_resultCode));
}

QString LinkMessage::messageDataString() const
{
    QStringList pieces;
    pieces.reserve(m_data.size());
    // The order follows the QHash iteration order, which is not the insertion order and can differ
    // between runs.
    for (auto it = m_data.cbegin(); it != m_data.cend(); ++it)
        pieces << QLatin1Char('{') + it.key() + QLatin1String(": ") + it.value().toString() + QLatin1Char('}');
    return pieces.join(QLatin1Char(','));
}

QString LinkMessage::toString() const
{
    return QLatin1String("Type: ") + messageTypeString() + QLatin1String(", Result: ") + messageResultCodeString()
         + QLatin1String(", Body: ") + messageDataString();
}

// Everything is written into an in-memory buffer first, because the length field at the front
// depends on the bytes that come after it.
QByteArray LinkMessage::toFrame() const
{
    QByteArray frame;
    QBuffer buffer(&frame);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    stream.setVersion(LinkWire::StreamVersion);
    // An eight-byte zero reserves the space for the length. A default message comes to
    // 8+4+4+4+4+4+4 = 32 bytes: the null payload and the null error text are each 4-byte markers,
    // and the two empty hashes are 4-byte counts. That total equals LinkWire::MinFrameSize.
    stream << qint64(0) << qint32(m_messageType) << qint32(m_resultCode) << m_payload;
    LinkWire::writeTail(stream, *this);
    // The length is only known once everything is written.
    buffer.seek(0);
    // Overwrites the placeholder in place; the buffer's size already covers the whole frame, its
    // own 8 bytes included.
    stream << qint64(buffer.size());
    return frame;
}

bool LinkMessage::fromFrame(const QByteArray& frame)
{
    // Frames outside the accepted range are refused before anything is decoded.
    if (frame.size() < LinkWire::MinFrameSize || frame.size() > LinkWire::MaxFrameSize)
        return false;
    QDataStream stream(frame);
    stream.setVersion(LinkWire::StreamVersion);
    qint64 length = 0;
    qint32 type = 0;
    qint32 result = 0;
    QByteArray payload;
    stream >> length >> type >> result >> payload;
    // Besides the stream status, the declared length must equal the array size exactly, so neither
    // a truncated frame nor one with trailing bytes gets through.
    if (stream.status() != QDataStream::Ok || length != frame.size())
        return false;
    LinkWire::Tail tail;
    // readTail() also requires that no bytes are left over after the error text.
    if (!LinkWire::readTail(stream, &tail))
        return false;
    // Assignment starts only here, after every read has succeeded, which is how a failed decode
    // leaves the message untouched.
    setMessageType(LinkMessageType(type));
    setPayLoad(payload);
    setData(tail.data);
    setEntryData(tail.entryData);
    setResultCode(LinkMessageResult(result));
    setErrorMsg(tail.errorMsg);
    return true;
}
