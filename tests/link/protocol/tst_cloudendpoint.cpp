// The process-wide cloud endpoint that the link client writes and the file
// workers read.
#include "cloudendpoint.h"

#include <QSslKey>
#include <QTest>

#include <atomic>
#include <thread>

// The endpoint is process-wide state, so it is reset before each case and after the last one;
// otherwise values written by one case would leak into the next.
class TestCloudEndpoint : public QObject
{
    Q_OBJECT

private slots:
    void init() { CloudEndpoint::reset(); }
    void cleanupTestCase() { CloudEndpoint::reset(); }

    void fresh_holdsDefaultHostAndPort9000();
    void endpoint_readsWhatWasSetTogether();
    void insertShare_keepsFirstPathForAName();
    void removeShare_reportsWhetherItWasThere();
    void reset_forgetsEverything();
    void concurrentWritersAndReaders_seeOnlyWrittenValues();
};

// A fresh endpoint has the default host, port 9000, an SSL configuration with no local
// certificate, and no shares.
void TestCloudEndpoint::fresh_holdsDefaultHostAndPort9000()
{
    QCOMPARE(CloudEndpoint::cloudHost(), QStringLiteral("cloud.tarnwick.example"));
    QCOMPARE(CloudEndpoint::cloudPort(), quint16(9000));
    QVERIFY(CloudEndpoint::sslConfiguration().localCertificate().isNull());
    QVERIFY(CloudEndpoint::shares().isEmpty());
}

void TestCloudEndpoint::endpoint_readsWhatWasSetTogether()
{
    QSslConfiguration configuration;
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    CloudEndpoint::setCloudHost(QStringLiteral("127.0.0.1"));
    CloudEndpoint::setCloudPort(9443);
    CloudEndpoint::setSslConfiguration(configuration);

    // endpoint() returns host, port and SSL configuration in one value, and must agree with what
    // the three setters wrote.
    const CloudEndpoint::Endpoint e = CloudEndpoint::endpoint();
    QCOMPARE(e.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(e.port, quint16(9443));
    QCOMPARE(e.sslConfiguration.peerVerifyMode(), QSslSocket::VerifyNone);
    QCOMPARE(e.sslConfiguration.protocol(), QSsl::TlsV1_2OrLater);
    QCOMPARE(CloudEndpoint::cloudPort(), quint16(9443));
}

void TestCloudEndpoint::insertShare_keepsFirstPathForAName()
{
    // insertShare() returns true only for a new name; a second insert under "Music" returns false
    // and keeps the first path.
    QVERIFY(CloudEndpoint::insertShare(QStringLiteral("Music"), QStringLiteral("/home/u/Music")));
    QVERIFY(!CloudEndpoint::insertShare(QStringLiteral("Music"), QStringLiteral("/elsewhere")));
    QVERIFY(CloudEndpoint::hasShare(QStringLiteral("Music")));
    QCOMPARE(CloudEndpoint::shares().value(QStringLiteral("Music")), QStringLiteral("/home/u/Music"));
    QCOMPARE(CloudEndpoint::shares().size(), 1);
}

void TestCloudEndpoint::removeShare_reportsWhetherItWasThere()
{
    // setShares() replaces the whole map; after that, removeShare() returns true the first time
    // and false once the name is gone.
    CloudEndpoint::setShares(
        {{QStringLiteral("a"), QStringLiteral("/a")}, {QStringLiteral("b"), QStringLiteral("/b")}});
    QVERIFY(CloudEndpoint::removeShare(QStringLiteral("a")));
    QVERIFY(!CloudEndpoint::removeShare(QStringLiteral("a")));
    QVERIFY(!CloudEndpoint::hasShare(QStringLiteral("a")));
    QCOMPARE(CloudEndpoint::shares().keys(), QStringList{QStringLiteral("b")});
}

void TestCloudEndpoint::reset_forgetsEverything()
{
    CloudEndpoint::setCloudHost(QStringLiteral("other"));
    CloudEndpoint::setCloudPort(1);
    CloudEndpoint::insertShare(QStringLiteral("x"), QStringLiteral("/x"));
    CloudEndpoint::reset();
    QCOMPARE(CloudEndpoint::cloudHost(), QStringLiteral("cloud.tarnwick.example"));
    QCOMPARE(CloudEndpoint::cloudPort(), quint16(9000));
    QVERIFY(CloudEndpoint::shares().isEmpty());
}

// Run under ThreadSanitizer this also shows that the values are guarded.
void TestCloudEndpoint::concurrentWritersAndReaders_seeOnlyWrittenValues()
{
    const QString hostA = QStringLiteral("a.example"), hostB = QStringLiteral("b.example");
    // The writer sets stop when it is done; strange counts reads whose host or port is neither a
    // written value nor the default.
    std::atomic<bool> stop{false};
    std::atomic<int> strange{0};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // Odd i writes hostA and 1000, even i writes hostB and 2000; host and port are set
            // separately, so the reader checks each field on its own and not whether they match as
            // a pair.
            CloudEndpoint::setCloudHost(i % 2 ? hostA : hostB);
            CloudEndpoint::setCloudPort(i % 2 ? 1000 : 2000);
            CloudEndpoint::insertShare(QString::number(i), QStringLiteral("/p"));
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            const CloudEndpoint::Endpoint e = CloudEndpoint::endpoint();
            // The defaults are accepted as well, since the reader may run before the first write.
            if ((e.host != hostA && e.host != hostB && e.host != QLatin1String(CloudEndpoint::DefaultCloudHost))
                || (e.port != 1000 && e.port != 2000 && e.port != CloudEndpoint::DefaultCloudPort))
                ++strange;
            // The result is thrown away; the call only reads the map while the writer inserts into
            // it.
            CloudEndpoint::shares();
        }
    });
    writer.join();
    reader.join();
    QCOMPARE(strange.load(), 0);
    // The names "0" to "1999" are each inserted once, so 2000 shares remain.
    QCOMPARE(CloudEndpoint::shares().size(), 2000);
}

QTEST_GUILESS_MAIN(TestCloudEndpoint)
#include "tst_cloudendpoint.moc"
