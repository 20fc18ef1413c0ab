#pragma once

#include "activityentry.h"

#include <QMutex>
#include <QString>
#include <QVector>

#include <array>
#include <atomic>
#include <functional>

/** Running totals of one operation since the journal began. */
struct ActivityOperationTotals
{
    qint64 count = 0;
    qint64 bytes = 0;
    qint64 failed = 0;
};

/** The journal's totals at one moment. */
struct ActivityTotals
{
    std::array<ActivityOperationTotals, ActivityOperationCount> operations{};
    /** Bytes per second over the last ActivityJournal::RateWindowMs. */
    qint64 rate = 0;
    /** Handles open right now. */
    int underWay = 0;

    const ActivityOperationTotals& of(ActivityOperation operation) const
    {
        return operations[static_cast<int>(operation)];
    }
};

/**
 * What the cloud did through the data connections: the last capacity()
 * entries, running totals per operation and the current transfer rate.
 *
 * Every member may be called from any thread: the file workers write from
 * their own threads while the window and the IPC server read on the main
 * thread. One short lock per call and no allocation while bytes move keep
 * recording cheap next to the reads and writes it describes. Readers poll:
 * revision() changes whenever anything was recorded.
 */
class ActivityJournal
{
public:
    static constexpr int DefaultCapacity = 1000;
    /** The span the current rate is measured over. */
    static constexpr qint64 RateWindowMs = 2000;

    /** An open entry, as the recorder that opened it refers to it. */
    struct Handle
    {
        quint64 id = 0;
        ActivityOperation operation = ActivityOperation::Read;
        bool isValid() const { return id != 0; }
    };

    /** Milliseconds since the epoch; tests replace it to move time on. */
    using Clock = std::function<qint64()>;

    explicit ActivityJournal(int capacity = DefaultCapacity);
    ActivityJournal(const ActivityJournal&) = delete;
    ActivityJournal& operator=(const ActivityJournal&) = delete;

    /** Replaces the clock. Call before anything is recorded. */
    void setClock(Clock clock);
    int capacity() const { return m_capacity; }

    /** A number for a new data connection: 1, 2, ... */
    int newConnection();

    /** Records a request that is over at once (create, copy, move, rename, remove, publish, unpublish). */
    quint64 record(int connection, ActivityOperation operation, const QString& path, const QString& destination,
                   const QString& error);
    /** Records a failed open: a read or write that never got a handle. */
    quint64 recordFailedOpen(int connection, ActivityOperation operation, const QString& path, const QString& error);
    /** Opens an entry for a handle of an item of @p size bytes (-1 when unknown). */
    Handle open(int connection, ActivityOperation operation, const QString& path, qint64 size);
    /** Adds @p bytes that moved through @p handle; they count for the totals and the rate. */
    void addBytes(const Handle& handle, qint64 bytes);
    /** Notes that a request on @p handle failed with @p error; the entry stays open. */
    void fail(const Handle& handle, const QString& error);
    /** Ends the entry of @p handle, with @p error when it did not end well. */
    void close(const Handle& handle, const QString& error = QString());

    /** The last @p count entries (all kept when negative), oldest first. */
    QVector<ActivityEntry> entries(int count = -1) const;
    ActivityTotals totals() const;
    /** Bytes per second over the last RateWindowMs. */
    qint64 currentRate() const;
    /** Changes whenever something was recorded. */
    quint64 revision() const { return m_revision.load(std::memory_order_acquire); }

private:
    struct RateBucket
    {
        qint64 slot = -1;
        qint64 bytes = 0;
    };
    static constexpr qint64 BucketMs = 100;
    static constexpr int BucketCount = int(RateWindowMs / BucketMs);

    quint64 append(ActivityEntry entry);
    /** The entry of @p id while it is still kept; null once newer entries pushed it out. */
    ActivityEntry* find(quint64 id);
    qint64 rateAt(qint64 nowMs) const;
    void changed();

    const int m_capacity;
    mutable QMutex m_mutex;
    Clock m_clock;
    QVector<ActivityEntry> m_ring;
    quint64 m_nextId = 1;
    int m_connections = 0;
    int m_underWay = 0;
    std::array<ActivityOperationTotals, ActivityOperationCount> m_totals{};
    std::array<RateBucket, BucketCount> m_rate{};
    std::atomic<quint64> m_revision{0};
};
