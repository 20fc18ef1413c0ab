#pragma once

#include <QString>
#include <QtGlobal>

/** What one soak run does; every choice it makes at random follows from the seed. */
struct SoakOptions
{
    QString tarnwick;   ///< the node program
    double minutes = 2; ///< how long requests and faults run
    quint64 seed = 1;
    int files = 300;                           ///< files in the generated share
    qint64 maxSize = 4LL * 1024 * 1024;        ///< largest generated or written file
    int maxConnections = 5;                    ///< data connections the cloud asks for
    int workers = 6;                           ///< concurrent requests (one more than connections: some wait)
    int replyTimeoutMs = 30000;                ///< the cloud's time-out for one reply
    qint64 fullDiskBytes = 16LL * 1024 * 1024; ///< size of the small tmpfs share
    int faultGapMs = 3000;                     ///< pause between two faults
    bool keep = false;                         ///< keep the temporary folder (for a look afterwards)
    QString nodeLog;                           ///< when set, the node logs everything to this file
};
