#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

class QDataStream;

/** One request from a controller to the service: a type and its data (usually UTF-8 text). */
struct ServiceRequest
{
    enum Type : qint32 {
        GetStatus = 0,   ///< answered with the status block
        GetShares = 1,   ///< accepted, does nothing
        AddShare = 2,    ///< data: path, or name ":" path
        RemoveShare = 3, ///< data: share name
        Show = 4,
        Connect = 5,
        Disconnect = 6,
        LinkStorage = 7,
        ParseUrl = 8,     ///< data: URL text
        Authenticate = 9, ///< data: user ":" password; answered
        Quit = 10,
        GetActivity = 11 ///< data: how many entries, as decimal text (empty: 20); answered with Activity
    };

    ServiceRequest() = default;
    ServiceRequest(qint32 requestType, const QByteArray& requestData = QByteArray())
        : type(requestType)
        , data(requestData)
    {
    }

    /** The data as text: UTF-8 up to the first zero byte. */
    QString text() const;
    /** Short text form for logs. Never shows the data of an Authenticate request. */
    QString toString() const;
    /** True for requests that change the service (shares, connection, sign-in, quit). */
    bool changesService() const;

    qint32 type = GetStatus;
    QByteArray data;
};

Q_DECLARE_METATYPE(ServiceRequest)

/** Writes the request as one IPC frame. */
QDataStream& operator<<(QDataStream& stream, const ServiceRequest& request);
/** Reads one IPC frame; a short or invalid frame leaves @p request unchanged. */
QDataStream& operator>>(QDataStream& stream, ServiceRequest& request);
