// Renders the manager window in its three typical views into PNG files:
// the list of shares, the sign-in pane and the advanced pane; then the
// activity pane with a made-up afternoon of the cloud's requests. Runs
// against a throw-away home folder, so the user's own settings stay untouched.

#include "activityjournal.h"
#include "activitypane.h"
#include "desktopbackend.h"
#include "filsystemlinksmodel.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTreeView>

namespace {

// Each processEvents call blocks for at most 20 ms, and the loop keeps going until ms have passed,
// so deferred layouts, timers and repaints all get to run before a picture is taken.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Waiting 600 ms before the grab lets the view finish laying out; the return value is false when
// the PNG cannot be written, and main combines it into the exit code.
bool shoot(QWidget& window, const QString& path)
{
    settle(600);
    return window.grab().save(path, "PNG");
}

// What the cloud might have done in a few minutes, ending with an upload and
// a download still under way. The clock is the journal's own, so the picture
// is the same on every run.
void fillJournal(ActivityJournal& journal, qint64& now)
{
    // at moves the shared fake clock forward in whole seconds; since the journal reads its time
    // from now, each step sets the timestamp of the next entry.
    const auto at = [&now](int seconds) { now += qint64(seconds) * 1000; };
    // read models one finished transfer: it opens at the current time, moves the clock forward,
    // reports all the bytes and then closes, so the entry shows a complete read that took the
    // given seconds.
    const auto read = [&](const QString& path, qint64 size, int seconds) {
        const ActivityJournal::Handle h = journal.open(1, ActivityOperation::Read, path, size);
        at(seconds);
        journal.addBytes(h, size);
        journal.close(h);
    };
    read(QStringLiteral("/Photos/2026/harbour.jpg"), 4'718'592, 2);
    read(QStringLiteral("/Photos/2026/lighthouse.jpg"), 3'932'160, 1);
    journal.record(1, ActivityOperation::Create, QStringLiteral("/Documents/Taxes 2026"), QString(), QString());
    at(4);
    journal.record(2, ActivityOperation::Move, QStringLiteral("/Documents/receipt.pdf"),
                   QStringLiteral("/Documents/Taxes 2026/receipt.pdf"), QString());
    at(3);
    journal.record(2, ActivityOperation::Publish, QStringLiteral("/Photos/2026/harbour.jpg"), QString(), QString());
    at(7);
    journal.record(1, ActivityOperation::Remove, QStringLiteral("/Music/old playlist.m3u"), QString(),
                   QStringLiteral("Unable to delete: /alice-desktop/Music/old playlist.m3u"));
    at(5);
    read(QStringLiteral("/Music/Nocturnes/01 Nocturne in E-flat.flac"), 28'311'552, 3);
    journal.record(2, ActivityOperation::Rename, QStringLiteral("/Documents/notes.txt"),
                   QStringLiteral("/Documents/meeting notes.txt"), QString());
    at(6);
    const ActivityJournal::Handle upload = journal.open(
        2, ActivityOperation::Write, QStringLiteral("/Photos/2026/video/boat trip.mp4"), 734'003'200);
    const ActivityJournal::Handle download = journal.open(
        1, ActivityOperation::Read, QStringLiteral("/Music/Nocturnes/02 Nocturne in B.flac"), 31'457'280);
    // Twenty half-second steps give the upload 21,000,000 bytes each, 420,000,000 of 734,003,200
    // in all. The download starts only at step 12 and gets 8 × 2,400,000 = 19,200,000 of
    // 31,457,280, so both end the run unfinished, with different progress.
    for (int step = 0; step < 20; ++step) {
        now += 500;
        journal.addBytes(upload, 21'000'000);
        if (step >= 12)
            journal.addBytes(download, 2'400'000);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Both variables must point into the temporary folder before QApplication and any settings
    // object exist, so nothing is read from or written to the user's real configuration.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication::setApplicationVersion(QStringLiteral(TWK_VERSION));
    QApplication app(argc, argv);
    // With a bundled font at a fixed pixel size, the pictures look the same on any machine; if the
    // font cannot be added, the default font stays.
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf")) != -1) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments();
    // Exactly one argument, the output folder, is accepted; exit code 2 means misuse, 1 means a
    // picture failed and 0 means all were saved.
    if (args.size() != 2) {
        err << "usage: twk_desktopshots <output folder>\n";
        return 2;
    }
    const QDir out(args.at(1));

    DesktopBackend window;
    // Any request to open a URL is answered as done without opening anything.
    window.setUrlOpener([](const QUrl&) { return true; });
    window.resize(440, 520);
    TarnwickSettings settings;
    settings.setServer(QStringLiteral("cloud.tarnwick.example"));
    settings.setUser(QStringLiteral("alice"));
    settings.setStorageId(QStringLiteral("Qm4XkT7aLp2Zr9sW"));
    settings.setValidTo(QStringLiteral("2027-12-12"));
    settings.setAutostart(0);
    window.settingsLoaded(settings);
    window.storageIdUpdated(settings.storageId(), settings.validTo());
    window.shareAdded(QStringLiteral("Photos"), QStringLiteral("/home/alice/Photos"));
    window.shareAdded(QStringLiteral("Music"), QStringLiteral("/home/alice/Music"));
    window.shareAdded(QStringLiteral("Documents"), QStringLiteral("/home/alice/Documents"));
    window.loaded();
    window.stateChanged(Tarnwick::Connected, QObject::tr("Online"));
    window.showStorage();

    bool ok = shoot(window, out.filePath(QStringLiteral("window-shares.png")));

    // Signed out: the sign-in pane asks for the account.
    TarnwickSettings signedOut = settings;
    signedOut.setUser(QString());
    signedOut.setStorageId(QString());
    window.settingsLoaded(signedOut);
    window.stateChanged(Tarnwick::Disconnected, QObject::tr("Offline"));
    window.showSettings();
    // The settings pane has to be shown and laid out before the field is looked up; if no child of
    // that name exists, the picture shows the field empty.
    settle(500);
    if (auto* user = window.findChild<QLineEdit*>(QStringLiteral("userEdit")))
        user->setText(QStringLiteral("alice"));
    // ok is put after the shot in the expression, so every picture is still taken after an earlier
    // one failed.
    ok = shoot(window, out.filePath(QStringLiteral("window-signin.png"))) && ok;

    window.switchAdvancedView();
    ok = shoot(window, out.filePath(QStringLiteral("window-advanced.png"))) && ok;

    // A fixed start time, read through the clock lambda, makes every timestamp in the activity
    // picture the same on each run.
    qint64 now = QDateTime(QDate(2026, 12, 12), QTime(14, 2, 10)).toMSecsSinceEpoch();
    ActivityJournal journal;
    journal.setClock([&now] { return now; });
    fillJournal(journal, now);
    window.setActivityJournal(&journal);
    window.showActivity();
    ActivityPane* pane = window.activityPane();
    // Only the pane is grabbed, at a size of its own, so its columns are not squeezed by the
    // smaller window.
    pane->resize(1000, 400);
    // No focus frame around the first cell in the picture.
    pane->view()->clearFocus();
    pane->setFocus();
    ok = shoot(*pane, out.filePath(QStringLiteral("activity.png"))) && ok;
    return ok ? 0 : 1;
}
