// End to end with real processes: the reference cloud and a small program
// around the link client sign in, share a folder, and files travel both
// ways through the cloud's HTTP API, byte for byte.

#include "processrunner.h"
#include "waituntil.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using TestSupport::ProcessRunner;

namespace {

// Starts the reference cloud and the probe program as real processes through ProcessRunner, reads
// the ports the cloud prints, and writes an INI config that points the probe at them. Once the
// cloud's API lists one node with two data connections and the docs share, the test checks three
// things: a file written into the share downloads byte for byte, an upload lands in the share, and
// a missing path gives 404. call performs each HTTP request synchronously by spinning a local
// event loop, and portFrom parses the cloud's startup lines.
struct HttpResult
{
    int status = 0;
    QByteArray body;
};

// Sends any verb synchronously: a local event loop runs until the reply finishes or three default
// waits pass. On timeout the result keeps status 0 and an empty body. Either way the reply is
// aborted and deleted later, so an unfinished request does not linger.
HttpResult call(QNetworkAccessManager& network, const QByteArray& verb, const QUrl& url,
                const QByteArray& body = QByteArray())
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    QNetworkReply* reply = network.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(TestSupport::DefaultWaitMs * 3, &loop, &QEventLoop::quit);
    loop.exec();
    HttpResult result;
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
    }
    reply->abort();
    reply->deleteLater();
    return result;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so calls with different sizes share a
    // prefix; only size / 4 whole 32-bit words are filled.
    QRandomGenerator generator(20261212);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

quint16 portFrom(const QByteArray& output, const QByteArray& name)
{
    // Finds a line like "link port 4000" and reads the number up to the newline. With the line at
    // index 0, the 4 characters of the name and the 6 of " port " put the digits at index 10,
    // spanning 14 - 0 - 4 - 6 = 4 characters. A missing name gives 0, which the test rejects.
    const int at = output.indexOf(name + " port ");
    return at < 0 ? 0
                  : quint16(output.mid(at + name.size() + 6, output.indexOf('\n', at) - at - name.size() - 6).toUInt());
}

} // namespace

class TestLinkEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void shareFiles_travelBothWaysThroughTheCloud();
};

void TestLinkEndToEnd::shareFiles_travelBothWaysThroughTheCloud()
{
    ProcessRunner runner;
    QVERIFY2(runner.isValid(), qPrintable(runner.errorString()));
    const QString devcloud = runner.program(QStringLiteral(TWK_DEVCLOUD_PATH));
    const QString probe = runner.program(QStringLiteral(TWK_PROBE_PATH));
    QVERIFY(!devcloud.isEmpty() && !probe.isEmpty());

    const QDir home(runner.home());
    const QString share = home.filePath(QStringLiteral("share"));
    QVERIFY(home.mkpath(QStringLiteral("share")));
    // When the probe runs as another user, the share has to belong to that user so the probe can
    // write the uploaded file into it.
    if (runner.switchesUser())
        QCOMPARE(::chown(QFile::encodeName(share).constData(), runner.uid(), runner.gid()), 0);

    // Port 0 for each listener lets the system choose free ports, which the cloud reports before
    // "ready"; the --user value is the user and password the probe signs in with below.
    std::unique_ptr<QProcess> cloud = runner.start(
        devcloud, {QStringLiteral("--data-dir"), home.filePath(QStringLiteral("cloud")), QStringLiteral("--link-port"),
                   QStringLiteral("0"), QStringLiteral("--rest-port"), QStringLiteral("0"),
                   QStringLiteral("--api-port"), QStringLiteral("0"), QStringLiteral("--max-connections"),
                   QStringLiteral("2"), QStringLiteral("--user"), QStringLiteral("alice:correct horse")});
    QVERIFY(cloud);
    QByteArray cloudOutput;
    QVERIFY2(TestSupport::waitForOutput(*cloud, cloudOutput, "ready\n"), cloudOutput.constData());
    const quint16 linkPort = portFrom(cloudOutput, "link");
    const quint16 restPort = portFrom(cloudOutput, "rest");
    const quint16 apiPort = portFrom(cloudOutput, "api");
    QVERIFY(linkPort && restPort && apiPort);

    const QString config = home.filePath(QStringLiteral("tarnwick.conf"));
    {
        QSettings settings(config, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Network/host"), QStringLiteral("localhost"));
        settings.setValue(QStringLiteral("Network/port"), linkPort);
        // restUrl carries no port: restPort supplies the port the cloud chose, and restCA points
        // at the CA file under the cloud's data folder.
        settings.setValue(QStringLiteral("Network/restUrl"), QStringLiteral("https://localhost/rest"));
        settings.setValue(QStringLiteral("Network/restPort"), restPort);
        settings.setValue(QStringLiteral("Network/restCA"), home.filePath(QStringLiteral("cloud/ca.crt")));
        settings.setValue(QStringLiteral("FileNode/ProfilePath"), home.filePath(QStringLiteral("profile")));
    }
    std::unique_ptr<QProcess> node = runner.start(probe, {QStringLiteral("--config"), config, QStringLiteral("--user"),
                                                          QStringLiteral("alice"), QStringLiteral("--password"),
                                                          QStringLiteral("correct horse"), QStringLiteral("--share"),
                                                          QStringLiteral("docs:") + share});
    QVERIFY(node);
    QByteArray nodeOutput;
    // "link connected" in the probe's output marks the link as up, but the share may be announced
    // later, hence the poll below.
    QVERIFY2(TestSupport::waitForOutput(*node, nodeOutput, "link connected\n"), nodeOutput.constData());

    QNetworkAccessManager network;
    const QString api = QStringLiteral("http://127.0.0.1:%1").arg(apiPort);
    QJsonObject nodeInfo;
    // Polls the API until it lists exactly one node that has two data connections, matching
    // --max-connections 2, and offers the docs share.
    QVERIFY(TestSupport::waitUntil(
        [&] {
            const HttpResult nodes = call(network, "GET", QUrl(api + QStringLiteral("/nodes")));
            const QJsonArray list
                = QJsonDocument::fromJson(nodes.body).object().value(QStringLiteral("nodes")).toArray();
            if (list.size() != 1)
                return false;
            nodeInfo = list.first().toObject();
            return nodeInfo.value(QStringLiteral("dataConnections")).toInt() == 2
                && nodeInfo.value(QStringLiteral("shares")).toArray().contains(QStringLiteral("docs"));
        },
        TestSupport::DefaultWaitMs * 2));
    QCOMPARE(nodeInfo.value(QStringLiteral("user")).toString(), QStringLiteral("alice"));

    // A file written in the share comes back through the cloud unchanged.
    const QByteArray original = randomBytes(3 * 1024 * 1024 + 17);
    {
        QFile file(QDir(share).filePath(QStringLiteral("photo.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(original), qint64(original.size()));
    }
    const HttpResult download = call(network, "GET", QUrl(api + QStringLiteral("/download?path=/docs/photo.bin")));
    QCOMPARE(download.status, 200);
    QCOMPARE(download.body.size(), original.size());
    QVERIFY(download.body == original);

    const HttpResult listing = call(network, "GET", QUrl(api + QStringLiteral("/list?path=/docs")));
    QCOMPARE(listing.status, 200);
    QVERIFY(QJsonDocument::fromJson(listing.body)
                .object()
                .value(QStringLiteral("entries"))
                .toObject()
                .contains(QStringLiteral("photo.bin")));

    // A file uploaded through the cloud appears in the share.
    const QByteArray uploaded = randomBytes(2 * 1024 * 1024 + 5).mid(3);
    const HttpResult upload = call(network, "PUT", QUrl(api + QStringLiteral("/upload?path=/docs/from-cloud.bin")),
                                   uploaded);
    // 201 reports the upload as created; the file is then read straight from the share.
    QCOMPARE(upload.status, 201);
    QFile arrived(QDir(share).filePath(QStringLiteral("from-cloud.bin")));
    QVERIFY(arrived.open(QIODevice::ReadOnly));
    QVERIFY(arrived.readAll() == uploaded);

    const HttpResult missing = call(network, "GET", QUrl(api + QStringLiteral("/download?path=/docs/nothing.bin")));
    QCOMPARE(missing.status, 404);

    // Both processes are asked to end, and waitForEnd collects the rest of their output.
    node->terminate();
    cloud->terminate();
    QVERIFY(TestSupport::waitForEnd(*node, nodeOutput));
    QVERIFY(TestSupport::waitForEnd(*cloud, cloudOutput));
}

QTEST_GUILESS_MAIN(TestLinkEndToEnd)
#include "tst_linkendtoend.moc"
