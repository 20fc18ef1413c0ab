// Frames of real videos through a real ffmpeg, seen through stand-in
// programs named "ffmpeg" on PATH that record their arguments, hang, fail,
// or are missing altogether.

#include "mediafiles.h"
#include "mimeicons.h"
#include "previewmaker.h"
#include "regularfile.h"
#include "videoframes.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QAtomicInt>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).read();
}

// Lists only files, hidden ones included, so that dot-named frames left behind in a folder would
// be seen.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// ffmpeg is chosen through PATH. Each test that needs particular behaviour puts its own shell
// script called ffmpeg first on PATH; the others use the real one.
class TestVideoFrames : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void seekPosition_formatsMinutesAndSeconds_data();
    void seekPosition_formatsMinutesAndSeconds();
    void outputPath_namesCoverAndTemporaryFrame();

    void getImageAt75_runsFfmpegAt00_01_15AndDeletesFrame();
    void getCover_writesCoverOnceAndReusesIt();
    void poster_ofVideo_isCutFromFrame();
    void concurrentCovers_readersNeverSeeHalfWrittenCover();
    void hungFfmpeg_isKilledAtLimitAndIconAnswers();
    void missingFfmpeg_reportsToolFailureAndIconAnswers();
    void failingFfmpeg_leavesNothingAndIconAnswers();
    void videoSwappedForFifo_afterCheck_iconAnswersWithoutWaiting();

private:
    // Writes a shell script named ffmpeg into a folder of its own, makes it executable and returns
    // that folder so it can head PATH.
    QString standIn(const QString &name, const QByteArray &script);

    QTemporaryDir m_dir;
    QString m_video;
    QString m_log;
};

void TestVideoFrames::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The tests that run a real ffmpeg cannot work without one, so the whole case fails here.
    QVERIFY2(!MediaFiles::realFfmpeg().isEmpty(), "ffmpeg is needed for these tests");
    QVERIFY(QDir().mkpath(m_dir.filePath("media")));
    // The name has two dots so the tests show that the cover and frame names cut at the first one:
    // clip.take1.mp4 gives clip.cover.jpg.
    m_video = m_dir.filePath("media/clip.take1.mp4");
    QVERIFY(MediaFiles::makeVideo(m_video, 80));
    m_log = m_dir.filePath("ffmpeg-args.txt");
}

void TestVideoFrames::cleanup()
{
    // Restores the time limit and removes the argument log and the cover, so each test starts with
    // no cover for the clip.
    VideoFrames::setTimeoutMs(VideoFrames::DefaultTimeoutMs);
    QFile::remove(m_log);
    QFile::remove(VideoFrames::outputPath(m_video, 5, false));
}

QString TestVideoFrames::standIn(const QString &name, const QByteArray &script)
{
    const QString folder = m_dir.filePath("bin-" + name);
    QDir().mkpath(folder);
    QFile file(folder + "/ffmpeg");
    file.open(QIODevice::WriteOnly);
    file.write("#!/bin/sh\n" + script);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                        | QFile::ReadOther | QFile::ExeOther);
    return folder;
}

void TestVideoFrames::seekPosition_formatsMinutesAndSeconds_data()
{
    QTest::addColumn<int>("second");
    QTest::addColumn<QString>("position");
    // Seconds are written as HH:MM:SS, for example 75 is one minute and 15 seconds, giving
    // 00:01:15, and 3599 gives 00:59:59.
    QTest::newRow("0") << 0 << "00:00:00";
    QTest::newRow("5") << 5 << "00:00:05";
    QTest::newRow("59") << 59 << "00:00:59";
    QTest::newRow("60") << 60 << "00:01:00";
    QTest::newRow("75") << 75 << "00:01:15";
    QTest::newRow("3599") << 3599 << "00:59:59";
}

void TestVideoFrames::seekPosition_formatsMinutesAndSeconds()
{
    QFETCH(int, second);
    QFETCH(QString, position);
    QCOMPARE(VideoFrames::seekPosition(second), position);
}

void TestVideoFrames::outputPath_namesCoverAndTemporaryFrame()
{
    // A temporary frame goes in .tmp beside the video, named by the base and the second; the cover
    // sits beside the video itself.
    QCOMPARE(VideoFrames::outputPath("/m/clip.take1.mp4", 75, true), QStringLiteral("/m/.tmp/clip.75.jpg"));
    QCOMPARE(VideoFrames::outputPath("/m/clip.take1.mp4", 75, false), QStringLiteral("/m/clip.cover.jpg"));
    QCOMPARE(VideoFrames::ffmpegArguments("/m/v.mp4", 75, "/m/out.jpg"),
             (QStringList{"-y", "-i", "/m/v.mp4", "-ss", "00:01:15", "-vframes", "1", "-q:v", "1", "/m/out.jpg"}));
}

void TestVideoFrames::getImageAt75_runsFfmpegAt00_01_15AndDeletesFrame()
{
    // The script writes each argument on its own line to the log and then runs the real ffmpeg
    // with the same arguments, adding -loglevel error in front.
    const QString bin = standIn("record", "printf '%s\\n' \"$@\" > '" + m_log.toUtf8() + "'\nexec '"
                                              + MediaFiles::realFfmpeg().toUtf8() + "' -loglevel error \"$@\"\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8() + ":/usr/bin:/bin");

    // processVideo=getImage&imageSize=320&fromSecond=75
    const PreviewItem item = MediaFiles::previewItem(m_video, MediaFiles::ItemKind::Video, true, true);
    const PreviewResult result = PreviewMaker::doResizeVideo(item, 320, QStringLiteral("jpg"), 75, true, false);
    QVERIFY(result.ok());
    QVERIFY(!result.videoToolFailed);
    QCOMPARE(result.contentType, QStringLiteral("image/jpg"));
    QCOMPARE(decode(result.bytes).size(), QSize(320, 240));

    QFile log(m_log);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    // Ten arguments, in the order ffmpegArguments gives them, with the input and output paths
    // filled in.
    QCOMPARE(args.size(), 10);
    // The video is handed over as the descriptor this process opened (and
    // found regular), not by its path, which may name something else by now.
    QCOMPARE(args.mid(0, 2), (QStringList{"-y", "-i"}));
    QVERIFY2(args.at(2).startsWith("/dev/fd/"), qPrintable(args.at(2)));
    QCOMPARE(args.mid(3, 6), (QStringList{"-ss", "00:01:15", "-vframes", "1", "-q:v", "1"}));
    // ffmpeg writes into the ".tmp" folder beside the video, under a name of
    // this request's own, which is gone afterwards.
    const QString tmp = m_dir.filePath("media/.tmp");
    // The output name starts with a dot, the base and the second, followed by a part that differs
    // for each request, so two requests at once do not share a file.
    QVERIFY2(args.at(9).startsWith(tmp + "/.clip.75."), qPrintable(args.at(9)));
    QVERIFY(args.at(9).endsWith(".jpg"));
    QVERIFY(QFileInfo(tmp).isDir());
    // The .tmp folder is kept but left empty, and a getImage request writes no cover.
    QCOMPARE(filesIn(tmp), QStringList());
    QVERIFY(!QFile::exists(VideoFrames::outputPath(m_video, 75, false)));
}

void TestVideoFrames::getCover_writesCoverOnceAndReusesIt()
{
    const QString cover = VideoFrames::outputPath(m_video, 5, false);
    const PreviewItem item = MediaFiles::previewItem(m_video, MediaFiles::ItemKind::Video, true, true);
    const PreviewResult first = PreviewMaker::doResizeVideo(item, 64, QStringLiteral("png"), 5, false, true);
    QVERIFY(first.ok());
    QCOMPARE(decode(first.bytes).size(), QSize(64, 48));
    QVERIFY(QFile::exists(cover));
    QCOMPARE(filesIn(m_dir.filePath("media")), (QStringList{"clip.cover.jpg", "clip.take1.mp4"}));

    // The cover is reused: an ffmpeg that would fail is never asked.
    const QString bin = standIn("refuse", "echo called > '" + m_log.toUtf8() + "'\nexit 1\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8());
    // A 128 request for the video is answered from the cover: 128x96.
    const PreviewResult again = PreviewMaker::doResizeImg(item, 128, QStringLiteral("jpg"));
    QVERIFY(again.ok());
    QCOMPARE(decode(again.bytes).size(), QSize(128, 96));
    QVERIFY(!QFile::exists(m_log));

    // With overwrite the cover is taken anew; this ffmpeg fails and the old
    // cover is gone, so the type icon answers.
    QTest::ignoreMessage(QtWarningMsg, "Failed image load after ffmpeg convert!");
    // With overwrite set, the old cover is deleted before ffmpeg runs. ffmpeg fails, so the answer
    // is the video/mp4 type icon at 64.
    const QImage icon = PreviewMaker::loadVideoArt(item, 64, 64, 5, false, true);
    QVERIFY(QFile::exists(m_log));
    QCOMPARE(icon, MimeIcons::getMimeImage("video/mp4", 64));
    QVERIFY(!QFile::exists(cover));
}

void TestVideoFrames::poster_ofVideo_isCutFromFrame()
{
    const PreviewItem item = MediaFiles::previewItem(m_video, MediaFiles::ItemKind::Video, true, true);
    // The poster is 1200x628 JPEG cut from the frame at 5 s, and making it leaves the cover in
    // place.
    const PreviewResult poster = PreviewMaker::makePosterImage(item);
    QCOMPARE(poster.contentType, QStringLiteral("image/jpeg"));
    QCOMPARE(decode(poster.bytes).size(), QSize(1200, 628));
    QVERIFY(QFile::exists(VideoFrames::outputPath(m_video, 5, false)));
}

void TestVideoFrames::concurrentCovers_readersNeverSeeHalfWrittenCover()
{
    // A slow ffmpeg writes its frame in two halves. Two requests for the same
    // video run at once while a third keeps loading the cover whenever it
    // exists: it must always find a whole picture.
    const QString frame = m_dir.filePath("frame.jpg");
    QVERIFY(MediaFiles::write(frame, MediaFiles::jpeg(MediaFiles::quadrants(160, 120))));
    const QByteArray src = frame.toUtf8();
    // The loop leaves the last argument, the output path, in $last. The script writes the first
    // 600 bytes of a real JPEG, waits 0.3 s, then appends the rest.
    const QString bin = standIn("slow", "for last; do :; done\nhead -c 600 '" + src
                                            + "' > \"$last\"\nsleep 0.3\n"
                                              "tail -c +601 '"
                                            + src + "' >> \"$last\"\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8() + ":/usr/bin:/bin");

    const QString cover = VideoFrames::outputPath(m_video, 5, false);
    QAtomicInt done(0);
    QAtomicInt framesLoaded(0);
    auto request = [&] {
        // Each thread asks for the cover at 5 s without overwrite; a 64x48 answer means the
        // 160x120 frame was decoded.
        const QImage image = VideoFrames::loadVideoArt(m_video, "video/mp4", 64, 64, 5, false, false);
        if (image.size() == QSize(64, 48))
            framesLoaded.fetchAndAddOrdered(1);
        done.fetchAndAddOrdered(1);
    };
    int seen = 0;
    int broken = 0;
    QThread *a = QThread::create(request);
    QThread *b = QThread::create(request);
    a->start();
    b->start();
    QElapsedTimer timer;
    timer.start();
    // The main thread polls every 5 ms for up to 10 s. Any cover that exists but does not decode
    // would count as broken.
    while (done.loadAcquire() < 2 && timer.elapsed() < 10000) {
        if (QFile::exists(cover)) {
            ++seen;
            if (QImage(cover).isNull())
                ++broken;
        }
        QThread::msleep(5);
    }
    QVERIFY(a->wait(10000));
    QVERIFY(b->wait(10000));
    delete a;
    delete b;
    QCOMPARE(framesLoaded.loadAcquire(), 2);
    QCOMPARE(broken, 0);
    QVERIFY(!QImage(cover).isNull());
    // Whichever request finished last, only the cover remains: no half-written or temporary file.
    QCOMPARE(filesIn(m_dir.filePath("media")), (QStringList{"clip.cover.jpg", "clip.take1.mp4"}));
    Q_UNUSED(seen);
}

void TestVideoFrames::hungFfmpeg_isKilledAtLimitAndIconAnswers()
{
    const QString pidFile = m_dir.filePath("hung.pid");
    // The script records its own pid and then execs sleep under it, so the pid is that of the
    // process that must be killed.
    const QString bin = standIn("hung", "echo $$ > '" + pidFile.toUtf8() + "'\nexec sleep 120\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    // A 500 ms limit ends the 120 s sleep long before it finishes.
    VideoFrames::setTimeoutMs(500);

    VideoFrames::Outcome outcome = VideoFrames::FrameLoaded;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^ffmpeg video to image convert timed out: .*clip\\.take1\\.mp4$"));
    const QImage image = VideoFrames::loadVideoArt(m_video, "video/mp4", 64, 64, 5, false, false, &outcome);
    QCOMPARE(outcome, VideoFrames::TimedOut);
    QCOMPARE(image, MimeIcons::getMimeImage("video/mp4", 64));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(file.readAll().trimmed().toLongLong());
    QVERIFY(pid > 0);
    // Killed and reaped: the process no longer exists.
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
    // The time-out leaves neither a cover nor a temporary frame beside the video.
    QCOMPARE(filesIn(m_dir.filePath("media")), QStringList{"clip.take1.mp4"});

    // A time-out is about this video, not about ffmpeg: no tool failure.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ffmpeg video to image convert timed out"));
    const PreviewResult result = PreviewMaker::doResizeImg(
        MediaFiles::previewItem(m_video, MediaFiles::ItemKind::Video, true, true), 64, "png");
    QVERIFY(!result.videoToolFailed);
    QVERIFY(result.ok());
}

void TestVideoFrames::missingFfmpeg_reportsToolFailureAndIconAnswers()
{
    // An empty folder as the whole of PATH means no ffmpeg can be found at all.
    const QString empty = m_dir.filePath("bin-empty");
    QDir().mkpath(empty);
    MediaFiles::EnvGuard path("PATH", empty.toUtf8());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ffmpeg video to image convert failed: .+"));
    const PreviewResult result = PreviewMaker::doResizeImg(
        MediaFiles::previewItem(m_video, MediaFiles::ItemKind::Video, true, true), 64, "png");
    // A missing ffmpeg is reported as a tool failure, yet the request is still answered with the
    // type icon in the asked format.
    QVERIFY(result.videoToolFailed);
    QCOMPARE(result.contentType, QStringLiteral("image/png"));
    QImage expected = MimeIcons::getMimeImage("video/mp4", 64).convertToFormat(QImage::Format_ARGB32);
    // Both sides are converted to ARGB32 because the PNG round trip may return a different pixel
    // format than the icon.
    QCOMPARE(decode(result.bytes).convertToFormat(QImage::Format_ARGB32), expected);
    QCOMPARE(filesIn(m_dir.filePath("media")), QStringList{"clip.take1.mp4"});
}

void TestVideoFrames::failingFfmpeg_leavesNothingAndIconAnswers()
{
    // Writes half a file and fails: nothing may be left or renamed into place.
    const QString bin = standIn("partial", "for last; do :; done\nprintf 'broken' > \"$last\"\nexit 1\n");
    MediaFiles::EnvGuard path("PATH", bin.toUtf8() + ":/usr/bin:/bin");
    VideoFrames::Outcome outcome = VideoFrames::FrameLoaded;
    QTest::ignoreMessage(QtWarningMsg, "Failed image load after ffmpeg convert!");
    const QImage image = VideoFrames::loadVideoArt(m_video, "video/mp4", 64, 64, 5, false, false, &outcome);
    QCOMPARE(outcome, VideoFrames::LoadFailed);
    QCOMPARE(image, MimeIcons::getMimeImage("video/mp4", 64));
    QCOMPARE(filesIn(m_dir.filePath("media")), QStringList{"clip.take1.mp4"});
}

void TestVideoFrames::videoSwappedForFifo_afterCheck_iconAnswersWithoutWaiting()
{
    // The video is a regular file when the item is checked; as it is opened
    // for ffmpeg a FIFO takes its name. ffmpeg given the path would wait on
    // the FIFO until the time limit; the opened descriptor is refused at once.
    VideoFrames::setTimeoutMs(20000);
    const QString kept = m_video + ".kept";
    bool swapped = false;
    // The hook runs as the video is opened for ffmpeg. On its first call for the video it moves
    // the video aside and makes a FIFO under its name.
    RegularFile::setRaceHook([&](const QString &path) {
        if (path != m_video || swapped)
            return;
        swapped = std::rename(QFile::encodeName(m_video).constData(), QFile::encodeName(kept).constData()) == 0
               && ::mkfifo(QFile::encodeName(m_video).constData(), 0600) == 0;
    });
    // The guard clears the hook, removes the FIFO and moves the video back, even when a check
    // fails, so later tests find the clip again.
    auto restore = qScopeGuard([&] {
        RegularFile::setRaceHook(nullptr);
        if (QFileInfo::exists(kept)) {
            QFile::remove(m_video);
            std::rename(QFile::encodeName(kept).constData(), QFile::encodeName(m_video).constData());
        }
    });
    VideoFrames::Outcome outcome = VideoFrames::FrameLoaded;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Video is no regular file: .*clip\\.take1\\.mp4$"));
    const QImage image = VideoFrames::loadVideoArt(m_video, "video/mp4", 64, 64, 5, true, false, &outcome);
    QVERIFY(swapped);
    QCOMPARE(outcome, VideoFrames::LoadFailed);
    QCOMPARE(image, MimeIcons::getMimeImage("video/mp4", 64));
}

QTEST_GUILESS_MAIN(TestVideoFrames)
#include "tst_videoframes.moc"
