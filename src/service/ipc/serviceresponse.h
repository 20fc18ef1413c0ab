#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

class QDataStream;

/**
 * The service's summary of its cloud connection. Also the type of status
 * responses, so the values are part of the IPC protocol.
 */
enum class ServiceState : qint32 {
    Connecting = 0, ///< also the state of a service that has just started
    CertNeeded = 1,
    ConnectionError = 2,
    Connected = 3,
    Disconnected = 4
};

/** One answer from the service to a controller: a type and its data (usually UTF-8 text). */
struct ServiceResponse
{
    /** Response types beyond the ServiceState values 0-4. */
    enum Type : qint32 {
        ShareAdded = 5,
        ShareRemoved = 6,
        Shares = 7,
        ShowGUI = 8,
        Activity = 9, ///< data: the journal's last entries, one per line, then the totals line (UTF-8)
        Refused = 10  ///< data: why the service would not answer this peer
    };

    ServiceResponse() = default;
    ServiceResponse(qint32 responseType, const QByteArray& responseData = QByteArray())
        : type(responseType)
        , data(responseData)
    {
    }

    /** The data as text: UTF-8 up to the first zero byte. */
    QString text() const;
    /** Short text form for logs. */
    QString toString() const;

    qint32 type = static_cast<qint32>(ServiceState::Connecting);
    QByteArray data;
};

Q_DECLARE_METATYPE(ServiceResponse)

/** Writes the response as one IPC frame. */
QDataStream& operator<<(QDataStream& stream, const ServiceResponse& response);
/** Reads one IPC frame; a short or invalid frame leaves @p response unchanged. */
QDataStream& operator>>(QDataStream& stream, ServiceResponse& response);
