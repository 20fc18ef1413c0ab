#pragma once

#include <QString>
#include <QtGlobal>

/** Open descriptors, threads and resident memory of one process, read from /proc. */
struct NodeStats
{
    int descriptors = -1;
    int threads = -1;
    qint64 rssKiB = -1;

    static NodeStats of(qint64 pid);
    bool isValid() const { return descriptors >= 0 && threads >= 0 && rssKiB >= 0; }
    QString toString() const;
};
