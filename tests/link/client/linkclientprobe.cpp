// A small program around the link client for end-to-end tests: signs in to
// a cloud with the given credentials, shares the given folders and reports
// the client's signals on standard output, one line each, until it is ended.

#include "hostresource.h"
#include "tarnwicklinkclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostInfo>
#include <QSettings>
#include <QTextStream>
#include <QTimer>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("linkclientprobe"));

    QCommandLineParser parser;
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("System configuration (INI)."),
                                    QStringLiteral("file"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("name"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Password."),
                                      QStringLiteral("password"));
    const QCommandLineOption share(QStringLiteral("share"), QStringLiteral("name:path (repeatable)."),
                                   QStringLiteral("share"));
    parser.addOptions({config, user, password, share});
    parser.process(app);

    QTextStream out(stdout);
    const auto say = [&out](const QString& line) { out << line << Qt::endl; };

    QSettings settings(parser.value(config), QSettings::IniFormat);
    HostResource host(QHostInfo::localHostName(), QString(), QString());
    TarnwickLinkClient client(&settings, &host);
    QObject::connect(&client, &TarnwickLinkClient::PrivateKeyStatus, [&](const QString& s) { say("status: " + s); });
    QObject::connect(&client, &TarnwickLinkClient::PrivateKeyError, [&](const QString& s) { say("error: " + s); });
    QObject::connect(&client, &TarnwickLinkClient::linkConnected, [&] { say(QStringLiteral("link connected")); });
    QObject::connect(&client, &TarnwickLinkClient::linkDisconnected, [&] { say(QStringLiteral("link disconnected")); });
    QObject::connect(&client, &TarnwickLinkClient::accountCreated,
                     [&](const QString& h, const QString& u) { say("account: " + h + ' ' + u); });

    for (const QString& entry : parser.values(share))
        client.AddShare(entry);
    say("host: " + QHostInfo::localHostName());
    QTimer::singleShot(0, &client, [&] {
        if (!client.authRequested(parser.value(user), parser.value(password)))
            say(QStringLiteral("sign-in failed"));
        // Signed in on an earlier run: nothing was sent, so connect now.
        else if (client.linkState() == TarnwickLinkClient::Disconnected)
            client.ConnectToCloud();
    });
    return app.exec();
}
