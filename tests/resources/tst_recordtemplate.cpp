// Records made from a template: the same keys, types and values as the
// records made by inserting key by key, however often the template is used
// and on whichever thread.
#include "recordtemplate.h"

#include <QDateTime>
#include <QtTest>

#include <thread>

// Registers QVector<QVariant> with the meta-type system so it can serve as a QTest data column
// type.
Q_DECLARE_METATYPE(QVector<QVariant>)

namespace {

/** The record made by inserting @p keys with @p values one by one. */
QHash<QString, QVariant> inserted(const QVector<QString> &keys, const QVector<QVariant> &values)
{
    QHash<QString, QVariant> record;
    // Keys and values are paired by index, so values must be at least as long as keys; a repeated
    // key keeps its last value.
    for (int i = 0; i < keys.size(); ++i)
        record.insert(keys.at(i), values.at(i));
    return record;
}

/** Where two records differ in a key, the type of a value or a value; empty when they are alike. */
QString difference(const QHash<QString, QVariant> &a, const QHash<QString, QVariant> &b)
{
    // Checking the sizes first lets the loop look one way only: with equal sizes and every key of
    // a found in b, the key sets match.
    if (a.size() != b.size())
        return QStringLiteral("%1 keys against %2").arg(a.size()).arg(b.size());
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        const auto other = b.constFind(it.key());
        if (other == b.cend())
            return it.key() + QStringLiteral(" missing");
        // The user types are compared as well, because QVariant equality can convert between types
        // and would treat qint64 1 and int 1 as equal.
        if (other.value().userType() != it.value().userType() || other.value() != it.value())
            return it.key() + QStringLiteral(" differs");
    }
    return QString();
}

// Every value depends on round, so records from different rounds differ. For round 3: size
// 3*4096+1 = 12289, isDir false, nlink 3 and title "item 3". The last value is a null QVariant.
QVector<QVariant> valuesFor(int round)
{
    return {QVariant(qint64(round) * 4096 + 1),
            QVariant(QDateTime::fromMSecsSinceEpoch(1700000000000LL + round, Qt::UTC)),
            QVariant(QStringLiteral("image/png")),
            QVariant(round % 2 == 0),
            QVariant(round),
            QVariant(QVariantHash{{"title", QStringLiteral("item %1").arg(round)}, {"cover", true}}),
            QVariant()};
}

// The order matches the value order of valuesFor, since inserted pairs keys and values by index.
const QVector<QString> kItemKeys{"size", "lastModDate", "contentType", "isDir", "nlink", "customAttributes", "link"};

} // namespace

class TestRecordTemplate : public QObject
{
    Q_OBJECT

private slots:
    void make_equalsKeyByKeyInsertion_data();
    void make_equalsKeyByKeyInsertion();
    void make_manyTimes_eachRecordHasItsOwnValues();
    void make_onSeveralThreads_sameRecords();
};

void TestRecordTemplate::make_equalsKeyByKeyInsertion_data()
{
    QTest::addColumn<QVector<QString>>("keys");
    QTest::addColumn<QVector<QVariant>>("values");
    QTest::newRow("no keys") << QVector<QString>() << QVector<QVariant>();
    QTest::newRow("one key") << QVector<QString>{"exists"} << QVector<QVariant>{false};
    QTest::newRow("numbers of every width, texts, dates, records and a null value") << kItemKeys << valuesFor(3);
    QVector<QString> many;
    QVector<QVariant> numbers;
    // Forty distinct keys with values i*i, so key39 holds 1521.
    for (int i = 0; i < 40; ++i) {
        many.append(QStringLiteral("key%1").arg(i));
        numbers.append(QVariant(qint64(i) * i));
    }
    QTest::newRow("more keys than a small record has buckets") << many << numbers;
    // Keys that differ only in case must stay three separate keys.
    QTest::newRow("keys that differ in case only")
        << QVector<QString>{"title", "Title", "TITLE"} << QVector<QVariant>{QString("a"), QString("b"), QString("c")};
}

void TestRecordTemplate::make_equalsKeyByKeyInsertion()
{
    QFETCH(QVector<QString>, keys);
    QFETCH(QVector<QVariant>, values);
    const RecordTemplate shape(keys);
    // Every row has distinct keys, so the key count must equal the number of keys given.
    QCOMPARE(shape.keyCount(), keys.size());
    // make receives a copy, so values stays intact for the comparison whatever make does with the
    // array.
    QVector<QVariant> moved = values;
    const QHash<QString, QVariant> made = shape.make(moved.data());
    const QString why = difference(made, inserted(keys, values));
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestRecordTemplate::make_manyTimes_eachRecordHasItsOwnValues()
{
    const RecordTemplate shape(kItemKeys);
    QVector<QHash<QString, QVariant>> made;
    for (int round = 0; round < 50; ++round) {
        QVector<QVariant> values = valuesFor(round);
        made.append(shape.make(values.data()));
    }
    // Changing one record leaves the others and the template alone.
    made[7].insert(QStringLiteral("size"), QVariant(qint64(-1)));
    for (int round = 0; round < made.size(); ++round) {
        QHash<QString, QVariant> expected = inserted(kItemKeys, valuesFor(round));
        if (round == 7)
            expected.insert(QStringLiteral("size"), QVariant(qint64(-1)));
        const QString why = difference(made.at(round), expected);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("record %1: %2").arg(round).arg(why)));
    }
    // After fifty uses and the change to record 7, the template still builds a correct record.
    QVector<QVariant> values = valuesFor(99);
    QVERIFY(difference(shape.make(values.data()), inserted(kItemKeys, valuesFor(99))).isEmpty());
}

void TestRecordTemplate::make_onSeveralThreads_sameRecords()
{
    // Each thread its own template, as the listings use them; records made
    // there are handed over and outlive the thread.
    constexpr int kThreads = 4;
    constexpr int kRecords = 500;
    // Each thread appends only to its own slot, so no lock is needed, and the slots are read only
    // after every thread is joined.
    QVector<QHash<QString, QVariant>> made[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &made] {
            // thread_local gives each thread its own template, built on its first use there;
            // kItemKeys has namespace scope, so the lambda needs no capture for it.
            thread_local const RecordTemplate shape(kItemKeys);
            for (int round = 0; round < kRecords; ++round) {
                // The offset t*kRecords keeps the value sets unique across threads: thread 2,
                // round 5 uses 1005.
                QVector<QVariant> values = valuesFor(t * kRecords + round);
                made[t].append(shape.make(values.data()));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(made[t].size(), kRecords);
        for (int round = 0; round < kRecords; ++round)
            QVERIFY(difference(made[t].at(round), inserted(kItemKeys, valuesFor(t * kRecords + round))).isEmpty());
    }
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestRecordTemplate)
#include "tst_recordtemplate.moc"
