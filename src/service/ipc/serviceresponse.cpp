/*
 * Gives responses a text view and a log form, and writes and reads them as IPC frames through
 * IpcFrame; the response type shares one number space with ServiceState, so a status answer is
 * simply a response whose type is a state value.
 */
#include "serviceresponse.h"

#include "ipcframe.h"

#include <QDataStream>

QString ServiceResponse::text() const
{
    return IpcFrame::dataText(data);
}

QString ServiceResponse::toString() const
{
    // Used only by the status cases, where an empty message gives a line ending in "." or "..."
    // instead of a colon and text.
    const bool empty = text().isEmpty();
    switch (type) {
    // The casts are needed because type is a plain qint32 that holds both ServiceState values and
    // the Type enumeration.
    case static_cast<qint32>(ServiceState::Connecting):
        return empty ? QStringLiteral("Connecting...") : QStringLiteral("Connecting: ") + text();
    case static_cast<qint32>(ServiceState::CertNeeded):
        return empty ? QStringLiteral("CertNeeded.") : QStringLiteral("CertNeeded: ") + text();
    case static_cast<qint32>(ServiceState::ConnectionError):
        return empty ? QStringLiteral("ConnectionError.") : QStringLiteral("ConnectionError: ") + text();
    case static_cast<qint32>(ServiceState::Connected):
        return empty ? QStringLiteral("Connected.") : QStringLiteral("Connected: ") + text();
    case ShareAdded:
        return QStringLiteral("ShareAdded: ") + text();
    case ShareRemoved:
        return QStringLiteral("ShareRemoved: ") + text();
    case Shares:
        return QStringLiteral("Shares: ") + text();
    case ShowGUI:
        return QStringLiteral("ShowGUI");
    case Activity:
        return QStringLiteral("Activity: ") + text();
    case Refused:
        return QStringLiteral("Refused: ") + text();
    // Disconnected (4) has no case and lands here: with empty data it logs as "Unknown: 4 ", and
    // the number keeps any unrecognised type visible in the log.
    default:
        return QStringLiteral("Unknown: ") + QString::number(type) + QLatin1Char(' ') + text();
    }
}

QDataStream& operator<<(QDataStream& stream, const ServiceResponse& response)
{
    IpcFrame::write(stream, response.type, response.data);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, ServiceResponse& response)
{
    IpcFrame::read(stream, &response.type, &response.data);
    return stream;
}
