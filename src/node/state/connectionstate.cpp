/*
 * Registers the connection state enum under both of its names, so that queued signals can carry
 * it.
 */
#include "connectionstate.h"

#include <QMetaType>

namespace Tarnwick {

void registerConnectionStateMetaType()
{
    qRegisterMetaType<ConnectionState>("Tarnwick::ConnectionState");
    qRegisterMetaType<ConnectionState>("ConnectionState");
}

} // namespace Tarnwick
