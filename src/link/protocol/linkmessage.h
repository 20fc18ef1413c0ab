#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

/**
 * One message of the link protocol: a typed request or reply exchanged with
 * the cloud over a LinkSocket.
 *
 * A message carries a type, a result code, a map of named values, a map of
 * named records (one per directory entry), an error text, the identity of the
 * peer it came from and an opaque byte payload. It derives from QObject only
 * so that its two enumerations are registered with the meta-object system.
 *
 * On the wire a message is one frame written with QDataStream version 16,
 * big-endian: frame length (qint64, the whole frame), type (qint32), result
 * (qint32), payload (QByteArray), data (QHash<QString, QVariant>), entry data
 * (count, then name and record per entry) and error text (QString). The
 * sender ID never travels; the receiving socket sets it.
 */
class LinkMessage : public QObject
{
    Q_OBJECT

public:
    /** What a message asks or answers. The values are fixed: both ends must agree. */
    enum LinkMessageType : qint32 {
        Null = -1,
        BadCertificate = 0,
        SwitchPort = 1,
        Ping = 2,
        PingReply = 3,
        ConnectDataSockets = 4,
        MkDir = 5,
        Remove = 6,
        FileInfo = 7,
        FileOpen = 8,
        FileClose = 9,
        FilePos = 10,
        FileSeek = 11,
        FileRead = 12,
        FileWrite = 13,
        AddShare = 14,
        RemoveShare = 15,
        FuseMounted = 16,
        CollectionChanged = 17,
        ManageStorage = 18,
        UpdateShare = 19,
        GetPublicLink = 20,
        RemovePublicLink = 21,
        Copy = 22,
        Move = 23,
        Rename = 24
    };
    Q_ENUM(LinkMessageType)

    /** Outcome of a request, meaningful in replies. */
    enum LinkMessageResult : qint32 {
        NotYethandled = -1,
        OK = 0,
        BadData = 1,
        CantHandle = 2,
        UnknownRequest = 3,
        UnknownClient = 4,
        LinkError = 5
    };
    Q_ENUM(LinkMessageResult)

    /** A message with type Null, result NotYethandled and every other field empty or null. */
    explicit LinkMessage(QObject* parent = nullptr);
    /** Takes the other message's parent object and copies every field, the sender ID included. */
    LinkMessage(const LinkMessage& other);
    /** Takes the other message's parent object and copies every field, the sender ID included. */
    LinkMessage& operator=(const LinkMessage& other);
    ~LinkMessage() override;

    LinkMessageType getMessageType() const;
    void setMessageType(const LinkMessageType& type);
    LinkMessageResult getResultCode() const;
    void setResultCode(const LinkMessageResult& result);
    /** Lower-case hex MD5 of the sending peer's certificate; set by the receiving socket. */
    QString getSenderID() const;
    void setSenderID(const QString& senderId);
    QString getErrorMsg() const;
    void setErrorMsg(const QString& errorMsg);
    /** The raw bytes carried (file contents). Copies share the bytes until one side changes them. */
    QByteArray getPayLoad() const;
    void setPayLoad(const QByteArray& payload);
    QHash<QString, QVariant> getData() const;
    void setData(const QHash<QString, QVariant>& data);
    QHash<QString, QHash<QString, QVariant>> getEntryData() const;
    void setEntryData(const QHash<QString, QHash<QString, QVariant>>& entryData);

    /** Stores @p value under @p key in the data map, inserting or replacing. */
    void insertDataValue(QString key, QVariant value);
    /** Stores the whole @p record under @p name in the entry data, inserting or replacing. */
    void addEntryDataRecord(QString name, const QHash<QString, QVariant>& record);
    /**
     * Stores @p value under @p key inside the record called @p name. Does
     * nothing when no such record exists: records are only created by
     * addEntryDataRecord().
     */
    void insertEntryDataValue(QString name, QString key, QVariant value);
    /**
     * Empties data, entry data and payload, makes the error text empty (not
     * null) and resets type and result to Null and NotYethandled. The sender
     * ID stays as it was.
     */
    void Clear();

    /** Enumerator name of the type; empty for a value without a name. */
    QString messageTypeString() const;
    /** Enumerator name of the result code; empty for a value without a name. */
    QString messageResultCodeString() const;
    /** "{key: value}" per data entry in the map's iteration order, joined with ",". */
    QString messageDataString() const;
    /** "Type: <type>, Result: <result>, Body: <data>" for logs. */
    QString toString() const;

    /**
     * The whole frame of this message as it travels on the wire: length
     * placeholder, fields, then the real length written over the placeholder.
     */
    QByteArray toFrame() const;
    /**
     * Replaces type, result, payload, data, entry data and error text with
     * those of @p frame, one complete frame. Returns false, leaving the message
     * unchanged, when the frame's length field does not match its size, the
     * size is outside the accepted range or a field does not decode.
     */
    bool fromFrame(const QByteArray& frame);

private:
    LinkMessageType m_messageType = Null;
    LinkMessageResult m_resultCode = NotYethandled;
    QHash<QString, QVariant> m_data;
    QHash<QString, QHash<QString, QVariant>> m_entryData;
    QString m_errorMsg;
    QString m_senderId;
    QByteArray m_payload;
};
