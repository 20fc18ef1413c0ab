/*
 * Keeps a ring of the most recent activity entries, plus per-operation totals and a bucketed
 * transfer rate, all behind one mutex. Requests that end at once go through record(); transfers go
 * through open(), then addBytes() and fail() any number of times, then close(). Each entry's id,
 * minus one, modulo the capacity, picks its ring slot, so a handle reaches its entry until
 * capacity newer entries have replaced it. Every change bumps an atomic revision that readers poll
 * without taking the lock.
 */
#include "activityjournal.h"

#include <QMutexLocker>

#include <time.h>

namespace {

// Every FileRead reads the clock once. The coarse clock is a few
// nanoseconds where the precise one may cost a system call; its resolution
// (a few milliseconds) is finer than anything the journal shows.
qint64 coarseMSecsSinceEpoch()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Truncates to whole milliseconds: 12 s and 345,678,901 ns give 12,345 ms.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

ActivityJournal::ActivityJournal(int capacity)
    : m_capacity(qMax(1, capacity))
    , m_clock(coarseMSecsSinceEpoch)
{
}

void ActivityJournal::setClock(Clock clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = std::move(clock);
}

int ActivityJournal::newConnection()
{
    QMutexLocker lock(&m_mutex);
    return ++m_connections;
}

quint64 ActivityJournal::record(int connection, ActivityOperation operation, const QString& path,
                                const QString& destination, const QString& error)
{
    ActivityEntry entry;
    entry.connection = connection;
    entry.operation = operation;
    entry.path = path;
    entry.destination = destination;
    entry.error = error;
    QMutexLocker lock(&m_mutex);
    entry.startedMs = entry.updatedMs = m_clock();
    ActivityOperationTotals& totals = m_totals[static_cast<int>(operation)];
    ++totals.count;
    if (!error.isEmpty())
        ++totals.failed;
    return append(std::move(entry));
}

quint64 ActivityJournal::recordFailedOpen(int connection, ActivityOperation operation, const QString& path,
                                          const QString& error)
{
    return record(connection, operation, path, QString(), error);
}

ActivityJournal::Handle ActivityJournal::open(int connection, ActivityOperation operation, const QString& path,
                                              qint64 size)
{
    ActivityEntry entry;
    entry.connection = connection;
    entry.operation = operation;
    entry.path = path;
    entry.size = size;
    entry.finished = false;
    QMutexLocker lock(&m_mutex);
    entry.startedMs = entry.updatedMs = m_clock();
    // An open entry counts toward its operation at once; its failure, if any, is counted later by
    // fail() or close().
    ++m_totals[static_cast<int>(operation)].count;
    ++m_underWay;
    return Handle{append(std::move(entry)), operation};
}

void ActivityJournal::addBytes(const Handle& handle, qint64 bytes)
{
    if (!handle.isValid() || bytes <= 0)
        return;
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    m_totals[static_cast<int>(handle.operation)].bytes += bytes;
    // Each 100 ms slice of time maps onto one of 20 buckets, and a bucket still holding an older
    // slice is zeroed before use, so no sweep is needed. Example: 12,345 ms is slice 123, which
    // lands in bucket 3.
    RateBucket& bucket = m_rate[size_t((now / BucketMs) % BucketCount)];
    if (bucket.slot != now / BucketMs) {
        bucket.slot = now / BucketMs;
        bucket.bytes = 0;
    }
    bucket.bytes += bytes;
    // Totals and rate count the bytes even when the entry has already been pushed out of the ring.
    if (ActivityEntry* entry = find(handle.id)) {
        entry->bytes += bytes;
        entry->updatedMs = now;
    }
    changed();
}

void ActivityJournal::fail(const Handle& handle, const QString& error)
{
    if (!handle.isValid() || error.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    ActivityEntry* entry = find(handle.id);
    if (!entry)
        return;
    // A handle counts as failed once, however many of its requests fail.
    if (entry->error.isEmpty())
        ++m_totals[static_cast<int>(handle.operation)].failed;
    entry->error = error;
    entry->updatedMs = m_clock();
    changed();
}

void ActivityJournal::close(const Handle& handle, const QString& error)
{
    if (!handle.isValid())
        return;
    QMutexLocker lock(&m_mutex);
    // The open count drops even when the entry is gone, balancing the increment made in open().
    --m_underWay;
    ActivityEntry* entry = find(handle.id);
    if (entry) {
        if (!error.isEmpty()) {
            if (entry->error.isEmpty())
                ++m_totals[static_cast<int>(handle.operation)].failed;
            entry->error = error;
        }
        entry->finished = true;
        entry->updatedMs = m_clock();
    }
    changed();
}

QVector<ActivityEntry> ActivityJournal::entries(int count) const
{
    QMutexLocker lock(&m_mutex);
    // Ids start at 1, so m_nextId - 1 entries were ever appended and at most capacity of them
    // remain. Example: capacity 1000 and m_nextId 1501 keep ids 501 to 1500.
    const quint64 kept = qMin<quint64>(m_nextId - 1, quint64(m_capacity));
    const quint64 wanted = count < 0 ? kept : qMin<quint64>(kept, quint64(count));
    QVector<ActivityEntry> result;
    result.reserve(int(wanted));
    for (quint64 id = m_nextId - wanted; id < m_nextId; ++id)
        result.append(m_ring.at(int((id - 1) % quint64(m_capacity))));
    return result;
}

ActivityTotals ActivityJournal::totals() const
{
    QMutexLocker lock(&m_mutex);
    ActivityTotals result;
    result.operations = m_totals;
    result.rate = rateAt(m_clock());
    result.underWay = m_underWay;
    return result;
}

qint64 ActivityJournal::currentRate() const
{
    QMutexLocker lock(&m_mutex);
    return rateAt(m_clock());
}

quint64 ActivityJournal::append(ActivityEntry entry)
{
    entry.id = m_nextId++;
    // While the ring holds fewer than capacity entries the slot equals its size and the ring
    // grows; after that each new entry overwrites the oldest.
    const int slot = int((entry.id - 1) % quint64(m_capacity));
    if (m_ring.size() <= slot)
        m_ring.append(std::move(entry));
    else
        m_ring[slot] = std::move(entry);
    changed();
    return m_nextId - 1;
}

ActivityEntry* ActivityJournal::find(quint64 id)
{
    // Rejects id 0, ids not yet handed out, and ids more than capacity behind the newest, whose
    // slot now holds a later entry.
    if (id == 0 || id >= m_nextId || m_nextId - id > quint64(m_capacity))
        return nullptr;
    return &m_ring[int((id - 1) % quint64(m_capacity))];
}

qint64 ActivityJournal::rateAt(qint64 nowMs) const
{
    const qint64 currentSlot = nowMs / BucketMs;
    qint64 bytes = 0;
    for (const RateBucket& bucket : m_rate) {
        // Only buckets from the last 20 slices up to now count; stale ones are skipped rather than
        // cleared. The sum is spread over the full 2000 ms, so 1,000,000 bytes gives 500,000 bytes
        // per second.
        if (bucket.slot > currentSlot - BucketCount && bucket.slot <= currentSlot)
            bytes += bucket.bytes;
    }
    return bytes * 1000 / RateWindowMs;
}

void ActivityJournal::changed()
{
    m_revision.fetch_add(1, std::memory_order_release);
}
