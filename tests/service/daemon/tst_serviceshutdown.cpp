// Shutdown of the real service while one of its file workers is stuck:
// signed in to the reference cloud on loopback as an unprivileged user, the
// cloud asks for a frame of a video and the frame grabber never returns (a
// stand-in ffmpeg that only sleeps), and the user quits. The process must end within a few seconds anyway,
// with its settings saved, its log complete and its socket gone.

#include "ipcsocketname.h"
#include "processrunner.h"
#include "referencecloudprocess.h"
#include "serviceprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::ProcessResult;
using TestSupport::ProcessRunner;
using TestSupport::ReferenceCloudProcess;
using TestSupport::ServiceProcess;

namespace {
// The general wait for start-up, sign-in and HTTP replies; it is kept apart from kBoundedQuitMs so
// that a slow machine does not blur the bound on quitting.
const int kTimeoutMs = 60000;
// Workers get 3 s, a hung link 5 s; anything near this is a hang.
const int kBoundedQuitMs = 30000;
} // namespace

// One cloud, one service and one share are set up once in initTestCase and shared by the single
// test, which relies on the service already being signed in and the share already being visible to
// the cloud.
class TestServiceShutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void quit_workerStuckOnFrameGrabber_endsAnywaySavedLoggedSocketGone();

private:
    QNetworkReply* apiGet(const QString& call, const QString& path, const QString& query = QString());
    bool waitForShare(const QString& name);

    // It is held by pointer because it is built in initTestCase, after which its validity is
    // checked before anything else uses it.
    std::unique_ptr<ProcessRunner> m_runner;
    QTemporaryDir m_sockets;
    QString m_tarnwick;
    ReferenceCloudProcess m_cloud;
    ServiceProcess m_service;
    QNetworkAccessManager m_network;
    QString m_share;
};

void TestServiceShutdown::initTestCase()
{
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY2(m_runner->isValid(), qPrintable(m_runner->errorString()));
    QVERIFY(m_sockets.isValid());
    ::chmod(QFile::encodeName(m_sockets.path()).constData(), 01777);
    m_runner->setEnvironment(QStringLiteral("TARNWICK_SOCKET_DIR"), m_sockets.path());
    m_tarnwick = m_runner->program(QStringLiteral(TWK_TARNWICK_PATH));
    const QString devcloud = m_runner->program(QStringLiteral(TWK_DEVCLOUD_PATH));
    QVERIFY(!m_tarnwick.isEmpty() && !devcloud.isEmpty());

    QVERIFY2(m_cloud.start(*m_runner, devcloud, 1), m_cloud.process().everything().constData());
    const QByteArray network = m_cloud.networkConfig(*m_runner);
    QVERIFY(!TestSupport::setUpServiceConfig(*m_runner, network).isEmpty());

    // The share holds a video; the ffmpeg the service finds first never ends
    // on its own (the service's own limit for it is far beyond the bound).
    m_share = m_runner->home() + QStringLiteral("/Pipes");
    const QString bin = m_runner->home() + QStringLiteral("/stand-in-bin");
    QVERIFY(QDir().mkpath(m_share) && QDir().mkpath(bin));
    QFile video(m_share + QStringLiteral("/clip.mp4"));
    QVERIFY(video.open(QIODevice::WriteOnly) && video.write(QByteArray(4096, 'v')) == 4096);
    video.close();
    QFile ffmpeg(bin + QStringLiteral("/ffmpeg"));
    // exec replaces the shell with sleep, so the one child waits 120 s, far beyond kBoundedQuitMs
    // (30 s).
    QVERIFY(ffmpeg.open(QIODevice::WriteOnly) && ffmpeg.write("#!/bin/sh\nexec sleep 120\n") > 0);
    ffmpeg.close();
    // Group and other bits let the service user run it whatever the owner; the chown below then
    // makes that user the owner.
    QVERIFY(ffmpeg.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                  | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                  | QFileDevice::ExeGroup));
    // Share, video, bin directory and script all go to the runner's user; a failing chown stops
    // the test here instead of surfacing later as a puzzling grabber error.
    for (const QString& path : {m_share, m_share + QStringLiteral("/clip.mp4"), bin, bin + QStringLiteral("/ffmpeg")})
        QCOMPARE(::chown(QFile::encodeName(path).constData(), m_runner->uid(), m_runner->gid()), 0);
    m_runner->setEnvironment(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/local/bin:/usr/bin:/bin"));

    // This starts only after TARNWICK_SOCKET_DIR and PATH have been set on the runner.
    QVERIFY(m_service.start(*m_runner, m_tarnwick, {"--tray"}, TestSupport::serviceLogFile(*m_runner, false)));
    QVERIFY2(m_service.waitForLog("Starting Tarnwick Daemon.\n", kTimeoutMs), m_service.everything().constData());
    // The username and password reach --login as two stdin lines; the extra 30 s covers a sign-in
    // that itself waits on the cloud.
    const ProcessResult login = m_runner->run(m_tarnwick, {"--login"}, "alice\nwonderland\n", kTimeoutMs + 30000);
    QVERIFY2(login.err.contains("Authenticating user\nOnline\n"), login.err.constData());
    const ProcessResult add = m_runner->run(m_tarnwick, {"--add-share", m_share}, QByteArray(), kTimeoutMs);
    QCOMPARE(add.exitCode, 0);
    QVERIFY(waitForShare(QStringLiteral("Pipes")));
}

void TestServiceShutdown::cleanupTestCase()
{
    m_cloud.stop();
}

// The third argument is percent-encoded before being added as one "query" item, so
// "processVideo=getImage&imageSize=64&fromSecond=1" stays one value instead of splitting at & and
// =. No query is set when path is empty, and the caller owns the reply.
QNetworkReply* TestServiceShutdown::apiGet(const QString& call, const QString& path, const QString& preview)
{
    QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(m_cloud.apiPort()).arg(call));
    if (!path.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("path"), path);
        if (!preview.isEmpty())
            query.addQueryItem(QStringLiteral("query"), QString::fromLatin1(QUrl::toPercentEncoding(preview)));
        url.setQuery(query);
    }
    return m_network.get(QNetworkRequest(url));
}

bool TestServiceShutdown::waitForShare(const QString& name)
{
    // There are at most 200 rounds, each waiting up to kTimeoutMs for a reply, then pausing 50 ms.
    for (int attempt = 0; attempt < 200; ++attempt) {
        QNetworkReply* reply = apiGet(QStringLiteral("/nodes"), QString());
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(kTimeoutMs);
        // A failed or unfinished reply parses to an empty array and counts as a miss; only the
        // first node's shares are searched.
        const QJsonArray nodes = QJsonDocument::fromJson(reply->readAll()).object().value("nodes").toArray();
        reply->deleteLater();
        if (!nodes.isEmpty() && nodes.first().toObject().value("shares").toArray().contains(name))
            return true;
        QTest::qWait(50);
    }
    return false;
}

void TestServiceShutdown::quit_workerStuckOnFrameGrabber_endsAnywaySavedLoggedSocketGone()
{
    // The only data connection now waits for the frame grabber.
    QNetworkReply* download = apiGet(QStringLiteral("/preview"), QStringLiteral("Pipes/clip.mp4"),
                                     QStringLiteral("processVideo=getImage&imageSize=64&fromSecond=1"));
    // After a second the reply must still be open, which shows the request is sitting on the stuck
    // grabber rather than having failed fast.
    QTest::qWait(1000);
    QVERIFY(!download->isFinished());
    m_service.refresh();
    // This is the log size before quitting; later checks look only at what was written after it.
    const int before = m_service.log().size();

    const QString socket = m_sockets.path() + QStringLiteral("/twkservice") + ipcSuffixForUid(m_runner->uid());
    QVERIFY(QFileInfo::exists(socket));
    // finished only says the controller returned, not that the service has ended.
    const ProcessResult quit = m_runner->run(m_tarnwick, {"--quit"}, QByteArray(), kTimeoutMs);
    QVERIFY(quit.finished);
    // On failure the message shows the log lines written since the quit.
    QVERIFY2(m_service.waitForEnd(kBoundedQuitMs), m_service.log().mid(before).constData());
    QCOMPARE(m_service.process()->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.process()->exitCode(), 0);

    const QByteArray log = m_service.log().mid(before);
    QVERIFY2(log.contains("Stopping Tarnwick Daemon.\n"), log.constData());
    QVERIFY2(log.contains("1 file worker(s) did not stop within 3000 ms"), log.constData());
    QVERIFY(!QFileInfo::exists(socket));
    QSettings saved(m_runner->environment().value("XDG_CONFIG_HOME") + QStringLiteral("/Quenza/Tarnwick.conf"),
                    QSettings::IniFormat);
    QCOMPARE(saved.value(QStringLiteral("Shares/Pipes")).toString(), m_share);
    // The reply is still open because the service died under it; aborting it before deletion ends
    // the request on this side.
    download->abort();
    download->deleteLater();
}

QTEST_GUILESS_MAIN(TestServiceShutdown)
#include "tst_serviceshutdown.moc"
