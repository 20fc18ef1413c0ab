// A deliberately bare IPC peer for the process tests, run as whichever user
// a test needs:
//
//   ipcpeer send <socket> <type> [data] [--wait]
//       sends one request; with --wait prints the answer as
//       "response <type> <text>". Exit 0 on success, 2 when it cannot
//       connect, 3 when no answer came.
//   ipcpeer listen <socket> <seconds> [--hang-up]
//       listens (world-accessible) and prints "listening", then
//       "bytes <n>" for every chunk received and "request <type> <text>"
//       for every frame; answers a status request with type 0 and the
//       text "peer" (with --hang-up it closes the connection on any
//       request but Quit instead);
//       exits 0 after a Quit request, 4 after <seconds>.
//   ipcpeer flood <socket> <count> <seconds>
//       connects, prints "connected", writes <count> status requests as
//       fast as the service takes them and never reads an answer. Prints
//       "sent" once all are written and "closed" when the service drops
//       the connection (exit 0); exits 4 after <seconds>. Prints
//       "blocked" the first time the service takes no more for now.

#include "ipcclient.h"
#include "ipcframe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

void print(const QString& line)
{
    QTextStream out(stdout);
    out << line << '\n';
    out.flush();
}

int send(const QStringList& args)
{
    if (args.size() < 2)
        return 1;
    IPCClient client;
    client.connectToServer(args.at(0));
    if (!client.waitForConnected(5000))
        return 2;
    const ServiceRequest request(args.at(1).toInt(), args.value(2).toUtf8());
    if (!args.contains(QStringLiteral("--wait")))
        return client.request(request) ? 0 : 3;
    bool ok = false;
    const ServiceResponse response = client.service(request, 10000, &ok);
    if (!ok)
        return 3;
    print(QStringLiteral("response %1 %2").arg(response.type).arg(response.text()));
    return 0;
}

int listen(const QStringList& args)
{
    if (args.size() < 2)
        return 1;
    QLocalServer server;
    QLocalServer::removeServer(args.at(0));
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server.listen(args.at(0)))
        return 2;
    const bool hangUp = args.contains(QStringLiteral("--hang-up"));
    print(QStringLiteral("listening"));
    QObject::connect(&server, &QLocalServer::newConnection, [&server, hangUp] {
        while (QLocalSocket* socket = server.nextPendingConnection()) {
            auto* buffer = new QByteArray;
            QObject::connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, hangUp] {
                const QByteArray chunk = socket->readAll();
                print(QStringLiteral("bytes %1").arg(chunk.size()));
                buffer->append(chunk);
                qint32 type = 0;
                QByteArray data;
                while (IpcFrame::take(*buffer, &type, &data) == IpcFrame::Status::Complete) {
                    print(QStringLiteral("request %1 %2").arg(type).arg(IpcFrame::dataText(data)));
                    if (hangUp && type != 10) {
                        socket->disconnectFromServer();
                        return;
                    }
                    if (type == 0) {
                        socket->write(IpcFrame::encode(0, "peer"));
                        socket->flush();
                    } else if (type == 10) {
                        QCoreApplication::exit(0);
                    }
                }
            });
        }
    });
    QTimer::singleShot(args.at(1).toInt() * 1000, [] { QCoreApplication::exit(4); });
    return QCoreApplication::exec();
}

// Plain socket calls: a Qt socket reads whatever arrives while it waits to
// write, and this peer must leave every answer unread.
int flood(const QStringList& args)
{
    if (args.size() < 3)
        return 1;
    const QByteArray path = QFile::encodeName(args.at(0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= int(sizeof(address.sun_path)))
        return 1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return 2;
    print(QStringLiteral("connected"));

    QByteArray requests;
    const QByteArray one = IpcFrame::encode(0, QByteArray());
    for (int i = args.at(1).toInt(); i > 0; --i)
        requests += one;
    QDeadlineTimer deadline(args.at(2).toInt() * 1000);
    qsizetype written = 0;
    bool sentReported = false;
    bool blockedReported = false;
    while (!deadline.hasExpired()) {
        if (written == requests.size() && !sentReported) {
            print(QStringLiteral("sent"));
            sentReported = true;
        }
        pollfd watch{fd, short(written < requests.size() ? POLLOUT : 0), 0};
        if (::poll(&watch, 1, 100) < 0 && errno != EINTR)
            return 1;
        // Only a hang-up ends the wait: answers stay unread.
        if (watch.revents & (POLLHUP | POLLERR)) {
            print(QStringLiteral("closed"));
            return 0;
        }
        if (watch.revents & POLLOUT) {
            const ssize_t n = ::send(fd, requests.constData() + written, size_t(requests.size() - written),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                print(QStringLiteral("closed"));
                return 0;
            }
            if (n < 0 && errno != EINTR && !blockedReported) {
                print(QStringLiteral("blocked"));
                blockedReported = true;
            }
            if (n > 0)
                written += n;
        }
    }
    return 4;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty())
        return 1;
    const QString mode = args.takeFirst();
    if (mode == QLatin1String("send"))
        return send(args);
    if (mode == QLatin1String("listen"))
        return listen(args);
    if (mode == QLatin1String("flood"))
        return flood(args);
    return 1;
}
