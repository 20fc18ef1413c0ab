// The link client's book of data-connection workers: the chain of openings,
// the limit, and reports that arrive late or from an earlier connection.

#include "dataconnectionroster.h"

#include <QtTest>

namespace {

// The roster never dereferences its workers; distinct addresses are enough.
TarnwickFileWorker* fakeWorker(quintptr n)
{
    // Tests DataConnectionRoster, which books data-connection workers for the link client. request
    // grants connections up to the limit, and wantsWorker says whether the next worker may start.
    // add returns a token for a new worker, and markConnected and remove report on that token.
    // startGeneration hands back the current workers so that their later reports leave the new
    // counts alone. Workers are opened as a chain: the next one may start only after the previous
    // one is up. fakeWorker returns distinct non-null addresses that are never dereferenced; for
    // example n = 3 gives 48.
    return reinterpret_cast<TarnwickFileWorker*>(n * 16);
}

/** Opens connections the way the link client does: start one, report it up, start the next. */
int openAll(DataConnectionRoster& roster, QList<quint64>* tokens = nullptr)
{
    int opened = 0;
    // Each pass adds one worker and reports it up, and the loop repeats only while the roster
    // still wants a worker. A refused markConnected ends the loop without counting that worker, so
    // the return value is the number actually connected.
    while (roster.wantsWorker()) {
        const quint64 token = roster.add(fakeWorker(quintptr(opened + 1)));
        if (tokens)
            tokens->append(token);
        if (!roster.markConnected(token))
            break;
        ++opened;
    }
    return opened;
}

} // namespace

class TestDataConnectionRoster : public QObject
{
    Q_OBJECT

private slots:
    void requests_openThatManyMoreUpToTheLimit_data();
    void requests_openThatManyMoreUpToTheLimit();
    void chain_nextWorkerOnlyAfterThePreviousIsUp();
    void openingWorkerEnds_chainStopsAndNothingIsCounted();
    void lateReport_ofEndedWorker_isNotCounted();
    void earlierGeneration_reportsAndEndsLeaveCurrentCountsAlone();
    void limit_countsWorkersStillDue();
};

void TestDataConnectionRoster::requests_openThatManyMoreUpToTheLimit_data()
{
    QTest::addColumn<QList<int>>("requests");
    QTest::addColumn<QList<int>>("granted");
    QTest::addColumn<int>("connected");

    // A request of zero or less is granted as one connection.
    QTest::newRow("zero opens one") << QList<int>{0} << QList<int>{1} << 1;
    QTest::newRow("negative opens one") << QList<int>{-4} << QList<int>{1} << 1;
    QTest::newRow("3 then 3") << QList<int>{3, 3} << QList<int>{3, 3} << 6;
    // With the default limit of 32, the first request gets all 20 and the second only 32 − 20 =
    // 12.
    QTest::newRow("20 then 20 cut at 32") << QList<int>{20, 20} << QList<int>{20, 12} << 32;
    // Once 32 are connected, further requests are granted 0, and a request of 0 is not raised to
    // one.
    QTest::newRow("at the limit nothing more") << QList<int>{32, 1, 0} << QList<int>{32, 0, 0} << 32;
    QTest::newRow("one huge request") << QList<int>{1000000} << QList<int>{32} << 32;
}

void TestDataConnectionRoster::requests_openThatManyMoreUpToTheLimit()
{
    QFETCH(QList<int>, requests);
    QFETCH(QList<int>, granted);
    QFETCH(int, connected);

    DataConnectionRoster roster;
    QCOMPARE(roster.limit(), DataConnectionRoster::DefaultLimit);
    for (int i = 0; i < requests.size(); ++i) {
        // Every grant is opened in full before the next request, so later grants are measured
        // against connections already up.
        QCOMPARE(roster.request(requests.at(i)), granted.at(i));
        openAll(roster);
    }
    QCOMPARE(roster.connectedCount(), connected);
    QCOMPARE(roster.liveCount(), connected);
    QVERIFY(!roster.wantsWorker());
}

void TestDataConnectionRoster::chain_nextWorkerOnlyAfterThePreviousIsUp()
{
    DataConnectionRoster roster;
    QVERIFY(!roster.wantsWorker());
    QCOMPARE(roster.request(2), 2);
    QVERIFY(roster.wantsWorker());
    const quint64 first = roster.add(fakeWorker(1));
    // While a worker is opening, no other may start, even though one of the two requested is still
    // due.
    QVERIFY(!roster.wantsWorker());
    QVERIFY(roster.markConnected(first));
    QVERIFY(roster.wantsWorker());
    const quint64 second = roster.add(fakeWorker(2));
    QVERIFY(second != first);
    QVERIFY(roster.markConnected(second));
    QVERIFY(!roster.wantsWorker());
    QCOMPARE(roster.connectedCount(), 2);
    // Removing or connecting workers does not change the number requested.
    QCOMPARE(roster.requested(), 2);

    // A connected worker that ends is not replaced.
    DataConnectionRoster::Worker removed;
    // remove hands back the removed entry through the out-parameter, so the caller can get at the
    // worker pointer.
    QVERIFY(roster.remove(first, &removed));
    QCOMPARE(removed.worker, fakeWorker(1));
    QCOMPARE(roster.connectedCount(), 1);
    // A connected worker that ends is not replaced by the roster; only a new request opens
    // another.
    QVERIFY(!roster.wantsWorker());
    // A token can be removed only once.
    QVERIFY(!roster.remove(first));
}

void TestDataConnectionRoster::openingWorkerEnds_chainStopsAndNothingIsCounted()
{
    DataConnectionRoster roster;
    roster.request(3);
    QVERIFY(roster.markConnected(roster.add(fakeWorker(1))));
    const quint64 failing = roster.add(fakeWorker(2));
    // Removing the worker while it is still opening ends the chain: the third connection of the
    // request is never started.
    QVERIFY(roster.remove(failing));
    QVERIFY(!roster.wantsWorker());
    QCOMPARE(roster.connectedCount(), 1);
    QCOMPARE(roster.liveCount(), 1);
    // The next request starts a new chain.
    QCOMPARE(roster.request(1), 1);
    QVERIFY(roster.wantsWorker());
}

void TestDataConnectionRoster::lateReport_ofEndedWorker_isNotCounted()
{
    DataConnectionRoster roster;
    roster.request(2);
    QVERIFY(roster.markConnected(roster.add(fakeWorker(1))));
    const quint64 second = roster.add(fakeWorker(2));
    // It ended before its "up" report was handled.
    QVERIFY(roster.remove(second));
    // The report comes after removal, so the roster refuses it and connectedCount stays at 1.
    QVERIFY(!roster.markConnected(second));
    QCOMPARE(roster.connectedCount(), 1);
    QCOMPARE(roster.liveCount(), 1);
    QVERIFY(!roster.wantsWorker());
}

void TestDataConnectionRoster::earlierGeneration_reportsAndEndsLeaveCurrentCountsAlone()
{
    DataConnectionRoster roster;
    roster.request(2);
    QList<quint64> old;
    // Two workers of the first generation are connected.
    QCOMPARE(openAll(roster, &old), 2);
    // One of the old connection's workers is still handshaking when it ends.
    roster.request(1);
    const quint64 oldOpening = roster.add(fakeWorker(7));

    // startGeneration returns all three workers, two connected and one opening, and zeroes the
    // connected and live counts. The workers stay booked until they are removed.
    const QList<DataConnectionRoster::Worker> stopping = roster.startGeneration();
    QCOMPARE(stopping.size(), 3);
    QCOMPARE(roster.connectedCount(), 0);
    QCOMPARE(roster.liveCount(), 0);
    // Booked stays at 3 because the old workers have not been removed yet.
    QCOMPARE(roster.bookedCount(), 3);
    QVERIFY(!roster.wantsWorker());

    roster.request(2);
    const quint64 fresh = roster.add(fakeWorker(9));
    // The old workers report late and end late.
    QVERIFY(!roster.markConnected(oldOpening));
    // Old tokens can still be removed, which frees their bookings without touching the new counts.
    QVERIFY(roster.remove(old.first()));
    QVERIFY(roster.remove(oldOpening));
    QVERIFY(!roster.wantsWorker()); // still waiting for the fresh one
    QCOMPARE(roster.connectedCount(), 0);
    QVERIFY(roster.markConnected(fresh));
    // Two were requested in this generation and only one is up, so the chain may continue.
    QVERIFY(roster.wantsWorker());
    QCOMPARE(roster.connectedCount(), 1);
    QCOMPARE(roster.liveCount(), 1);
    // Booked are 2: the second old worker, never removed, and the fresh one; takeAll then empties
    // the roster.
    QCOMPARE(roster.bookedCount(), 2);
    QCOMPARE(roster.takeAll().size(), 2);
    QCOMPARE(roster.bookedCount(), 0);
    QVERIFY(!roster.wantsWorker());
}

void TestDataConnectionRoster::limit_countsWorkersStillDue()
{
    // Limit 4 instead of the default.
    DataConnectionRoster roster(4);
    QCOMPARE(roster.request(3), 3);
    roster.add(fakeWorker(1));
    // One started, two still due: one more fits.
    QCOMPARE(roster.request(5), 1);
    QCOMPARE(roster.requested(), 4);
    // The limit is reached by requested workers even though only one has started.
    QCOMPARE(roster.request(1), 0);
}

QTEST_GUILESS_MAIN(TestDataConnectionRoster)
#include "tst_dataconnectionroster.moc"
