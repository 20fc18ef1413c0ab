/*
 * Gives requests their text view, log form and change check, and writes and reads them as IPC
 * frames through IpcFrame, as a type number plus raw data.
 */
#include "servicerequest.h"

#include "ipcframe.h"

#include <QDataStream>

QString ServiceRequest::text() const
{
    return IpcFrame::dataText(data);
}

QString ServiceRequest::toString() const
{
    // Types without a case here, such as Connect or Authenticate, log as "Unknown", so the user
    // and password carried by Authenticate never reach a log line.
    const bool empty = text().isEmpty();
    switch (type) {
    case GetStatus:
        return empty ? QStringLiteral("GetStatus.") : QStringLiteral("GetStatus: ") + text();
    case GetShares:
        return empty ? QStringLiteral("GetShares.") : QStringLiteral("GetShares: ") + text();
    case AddShare:
        return QStringLiteral("AddShare: ") + text();
    case RemoveShare:
        return QStringLiteral("RemoveShare: ") + text();
    case Show:
        return QStringLiteral("Show");
    default:
        return QStringLiteral("Unknown");
    }
}

bool ServiceRequest::changesService() const
{
    // Exactly six types count: AddShare, RemoveShare, Connect, Disconnect, Authenticate and Quit;
    // GetStatus, GetShares, Show, LinkStorage, ParseUrl, GetActivity and unrecognised numbers do
    // not.
    switch (type) {
    case AddShare:
    case RemoveShare:
    case Connect:
    case Disconnect:
    case Authenticate:
    case Quit:
        return true;
    default:
        return false;
    }
}

QDataStream& operator<<(QDataStream& stream, const ServiceRequest& request)
{
    IpcFrame::write(stream, request.type, request.data);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, ServiceRequest& request)
{
    IpcFrame::read(stream, &request.type, &request.data);
    return stream;
}
