// Renders the manager window in its three typical views into PNG files:
// the list of shares, the sign-in pane and the advanced pane. Runs against
// a throw-away home folder, so the user's own settings stay untouched.

#include "desktopbackend.h"
#include "filsystemlinksmodel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextStream>

namespace {

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool shoot(QWidget& window, const QString& path)
{
    settle(600);
    return window.grab().save(path, "PNG");
}

} // namespace

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    QCoreApplication::setApplicationVersion(QStringLiteral(TWK_VERSION));
    QApplication app(argc, argv);
    if (QFontDatabase::addApplicationFont(QStringLiteral(":/resource/DejaVuSans.ttf")) != -1) {
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QApplication::setFont(font);
    }
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        err << "usage: twk_desktopshots <output folder>\n";
        return 2;
    }
    const QDir out(args.at(1));

    DesktopBackend window;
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
    settle(500);
    if (auto* user = window.findChild<QLineEdit*>(QStringLiteral("userEdit")))
        user->setText(QStringLiteral("alice"));
    ok = shoot(window, out.filePath(QStringLiteral("window-signin.png"))) && ok;

    window.switchAdvancedView();
    ok = shoot(window, out.filePath(QStringLiteral("window-advanced.png"))) && ok;
    return ok ? 0 : 1;
}
