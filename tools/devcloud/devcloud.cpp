/*
 * Runs a small development cloud with three listeners. A TLS REST port lets users sign in or
 * register and lets devices get their client certificates signed. A TLS link port takes device
 * connections, and LinkServer admits only certificates that DevCa::issued accepts. A JSON API on
 * loopback drives a connected node's files. start must run first: it opens the CA and the user
 * store, issues the server certificate and opens the ports. Each API call borrows one of the
 * node's data channels through withChannel, sends link messages on it and hands it back with
 * release; downloads and uploads keep their state in a shared Transfer that every reply handler
 * keeps alive.
 */
#include "devcloud.h"

#include "linksocket.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QPointer>
#include <QSslKey>
#include <QTimer>

#include <memory>

namespace {

// One chunk is 1,048,576 bytes, so the high-water mark below is 4,194,304 bytes of unsent download
// data.
const int ChunkSize = 1024 * 1024;
// Bytes queued towards a downloading client before the next read waits.
const qint64 HighWater = qint64(4) * ChunkSize;
// Collecting a preview stops once more than 64 MiB have come in.
const qint64 MaxPreview = 64LL * 1024 * 1024;

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject errorObject(const QString& text)
{
    return QJsonObject{{QStringLiteral("error"), text}};
}

// The salt is placed before the UTF-8 password and the SHA-256 digest is stored as 64 hex
// characters, which is the form saved in the users file and compared by checkPassword.
QByteArray hashPassword(const QByteArray& salt, const QString& password)
{
    return QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256).toHex();
}

QJsonObject entriesObject(const QHash<QString, QHash<QString, QVariant>>& entries)
{
    QJsonObject object;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        object.insert(it.key(), QJsonObject::fromVariantHash(it.value()));
    return object;
}

// Status of a failed reply: what the node says, in HTTP terms.
int statusOf(const LinkMessage& reply)
{
    // BadData becomes 400, a message starting "Not found" or "File doesn't exist" becomes 404, and
    // every other failure becomes 422.
    if (reply.getResultCode() == LinkMessage::BadData)
        return 400;
    if (reply.getErrorMsg().startsWith(QLatin1String("Not found"))
        || reply.getErrorMsg().startsWith(QLatin1String("File doesn't exist")))
        return 404;
    return 422;
}

QJsonObject failure(const LinkMessage& reply)
{
    QJsonObject object = errorObject(reply.getErrorMsg());
    // The node's result code name is sent alongside the text, so API clients can tell failures
    // apart without parsing messages.
    object.insert(QStringLiteral("result"), reply.messageResultCodeString());
    return object;
}

// Multipart form fields by name, for the boundary of @p contentType.
QHash<QByteArray, QByteArray> formFields(const QByteArray& contentType, const QByteArray& body)
{
    QHash<QByteArray, QByteArray> fields;
    // For "multipart/form-data; boundary=XyZ" the 9 characters of "boundary=" are skipped,
    // surrounding quotes are removed, and every part starts at "--XyZ"; without a boundary no
    // fields are returned.
    const int at = contentType.indexOf("boundary=");
    if (at < 0)
        return fields;
    QByteArray boundary = contentType.mid(at + 9).trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    int pos = body.indexOf(delimiter);
    // After each delimiter, "--" marks the closing one; a part's headers end at the first blank
    // line and its body ends just before CRLF plus the next delimiter. A part missing either of
    // these ends the walk.
    while (pos >= 0) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            break;
        const int headEnd = body.indexOf("\r\n\r\n", pos);
        const int next = body.indexOf("\r\n" + delimiter, pos);
        if (headEnd < 0 || next < 0)
            break;
        const QByteArray head = body.mid(pos, headEnd - pos);
        const int nameAt = head.indexOf("name=\"");
        if (nameAt >= 0) {
            const int nameEnd = head.indexOf('"', nameAt + 6);
            // The name starts after the 6 characters of name=" and the body starts after the 4
            // bytes of CRLF CRLF; when two parts share a name, the later one replaces the earlier.
            fields.insert(head.mid(nameAt + 6, nameEnd - nameAt - 6), body.mid(headEnd + 4, next - headEnd - 4));
        }
        // next + 2 skips the CRLF, so pos points at the next delimiter and the loop's first step
        // moves past it.
        pos = next + 2;
    }
    return fields;
}

} // namespace

DevCloud::DevCloud(const DevCloudOptions& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
{
}

bool DevCloud::start(QString* error)
{
    if (!QDir().mkpath(m_options.dataDir)) {
        *error = QStringLiteral("cannot create %1").arg(m_options.dataDir);
        return false;
    }
    // The CA is opened before the users file, and users from the file are loaded before --user
    // entries. Those entries are added with persist false, so they exist only in memory, and a
    // name already in the file keeps its stored password because addUser refuses duplicates.
    if (!m_ca.open(m_options.dataDir, error) || !loadUsers(error))
        return false;
    for (const QString& entry : qAsConst(m_options.users)) {
        const int colon = entry.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            *error = QStringLiteral("--user wants name:password, not %1").arg(entry);
            return false;
        }
        addUser(entry.left(colon), entry.mid(colon + 1), false);
    }

    QSslCertificate certificate;
    QSslKey key;
    // The configured host name comes first, so it becomes the certificate's common name; the
    // loopback names are added only when not already listed.
    QStringList names{m_options.hostName};
    for (const QString& extra : {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), QStringLiteral("::1")}) {
        if (!names.contains(extra))
            names << extra;
    }
    if (!m_ca.issueServer(names, &certificate, &key)) {
        *error = QStringLiteral("cannot issue the server certificate");
        return false;
    }
    QSslConfiguration restTls = QSslConfiguration::defaultConfiguration();
    restTls.setLocalCertificate(certificate);
    restTls.setPrivateKey(key);
    // The REST port asks for no client certificate; devices identify themselves there through the
    // authorization header.
    restTls.setPeerVerifyMode(QSslSocket::VerifyNone);

    // The link configuration starts as a copy of the REST one, with the same server certificate,
    // and adds this CA as the one client certificates are checked against.
    QSslConfiguration linkTls = restTls;
    linkTls.setCaCertificates({m_ca.certificate()});
    // Every device is asked for its certificate; only those from this CA get
    // in (LinkServer checks them and tells the others BadCertificate).
    linkTls.setPeerVerifyMode(QSslSocket::QueryPeer);

    const QHostAddress address(m_options.listen);
    m_rest = new HttpServer(
        [this](const HttpRequest& r, HttpResponder* o) {
            if (m_options.restDelayMs <= 0) {
                handleRest(r, o);
                return;
            }
            // A slow cloud, for tests of what happens while a sign-in waits.
            QPointer<HttpResponder> responder(o);
            // The request is copied into the timer lambda, and the QPointer skips the handling
            // when the responder is destroyed during the delay.
            QTimer::singleShot(m_options.restDelayMs, this, [this, r, responder] {
                if (responder)
                    handleRest(r, responder);
            });
        },
        this);
    m_rest->setTls(restTls);
    m_api = new HttpServer([this](const HttpRequest& r, HttpResponder* o) { handleApi(r, o); }, this);
    LinkServer::Options linkOptions;
    linkOptions.maxConnections = m_options.maxConnections;
    linkOptions.pingIntervalMs = m_options.pingIntervalMs;
    linkOptions.replyTimeoutMs = m_options.replyTimeoutMs;
    m_link = new LinkServer(
        linkTls, linkOptions, [this](const QSslCertificate& c) { return m_ca.issued(c); }, this);

    // The ports open in a fixed order (link, REST, API); the first one that cannot listen makes
    // start return false with its server's error text.
    if (!m_link->listen(address, m_options.linkPort)) {
        *error = QStringLiteral("link port: %1").arg(m_link->errorString());
        return false;
    }
    if (!m_rest->listen(address, m_options.restPort)) {
        *error = QStringLiteral("rest port: %1").arg(m_rest->errorString());
        return false;
    }
    // The API drives the nodes' files without any password: loopback only.
    if (!m_api->listen(QHostAddress::LocalHost, m_options.apiPort)) {
        *error = QStringLiteral("api port: %1").arg(m_api->errorString());
        return false;
    }
    return true;
}

// --- users ------------------------------------------------------------------------------

bool DevCloud::loadUsers(QString* error)
{
    QFile file(m_options.usersFile);
    // A missing users file just means no stored users yet; it is created on the first saved
    // registration.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read %1").arg(m_options.usersFile);
        return false;
    }
    while (!file.atEnd()) {
        // Each line reads name:hexsalt:hexhash, with the name percent-encoded so a colon inside it
        // does not split the line. Lines with another field count or an empty name are skipped,
        // and a later line for the same name replaces the earlier one.
        const QList<QByteArray> fields = file.readLine().trimmed().split(':');
        if (fields.size() == 3 && !fields.at(0).isEmpty())
            m_users.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(0))),
                           User{QByteArray::fromHex(fields.at(1)), fields.at(2)});
    }
    return true;
}

bool DevCloud::saveUser(const QString& name, const User& user)
{
    QFile file(m_options.usersFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return false;
    // The permissions are set each time the file is opened, so it stays readable by its owner
    // only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // toPercentEncoding also encodes ':' and newlines, so any user name fits into one three-field
    // line.
    const QByteArray line = name.toUtf8().toPercentEncoding() + ':' + user.salt.toHex() + ':' + user.hash + '\n';
    return file.write(line) == line.size();
}

bool DevCloud::addUser(const QString& name, const QString& password, bool persist)
{
    // An existing name is refused, so addUser never replaces a password.
    if (name.isEmpty() || m_users.contains(name))
        return false;
    User user;
    user.salt.resize(16);
    // The 16 salt bytes are filled as four 32-bit words from the system generator.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(user.salt.data()), 4);
    user.hash = hashPassword(user.salt, password);
    // The user is added to memory only after a requested save succeeds, so the file and the
    // in-memory table agree.
    if (persist && !saveUser(name, user))
        return false;
    m_users.insert(name, user);
    return true;
}

bool DevCloud::checkPassword(const QString& name, const QString& password) const
{
    const auto it = m_users.constFind(name);
    // An unknown name fails exactly like a wrong password.
    return it != m_users.constEnd() && hashPassword(it->salt, password) == it->hash;
}

// --- REST -----------------------------------------------------------------------------------

void DevCloud::handleRest(const HttpRequest& request, HttpResponder* out)
{
    if (request.method != "POST") {
        out->send(405, json(errorObject(QStringLiteral("POST only"))));
        return;
    }
    const QByteArray authorization = request.headers.value("authorization");
    // The authorization header is read by its prefix: "device:<id>" gives the device id, and
    // checkauth reads "basic:" followed by base64 of user:password.
    const QString deviceId = authorization.startsWith("device:") ? QString::fromUtf8(authorization.mid(7)) : QString();
    qInfo().noquote() << "rest:" << request.path;

    if (request.path == QLatin1String("/rest/checkauth")) {
        const QByteArray credentials = authorization.startsWith("basic:") ? QByteArray::fromBase64(authorization.mid(6))
                                                                          : QByteArray();
        // colon > 0 requires a non-empty user name; only the first colon splits, so a password may
        // contain colons.
        const int colon = credentials.indexOf(':');
        const QString user = QString::fromUtf8(credentials.left(colon));
        if (colon > 0 && checkPassword(user, QString::fromUtf8(credentials.mid(colon + 1)))) {
            // The time of the sign-in is kept; signcsr accepts a request for this user only within
            // 600 seconds of it.
            m_authorized.insert(user, QDateTime::currentDateTimeUtc());
            out->send(200, "{}", "application/json", {{"authentication-success", "true"}});
        } else {
            out->send(401, json(errorObject(QStringLiteral("wrong user name or password"))));
        }
        return;
    }
    if (request.path == QLatin1String("/rest/adduser")) {
        QString user;
        QString password;
        const QJsonDocument document = QJsonDocument::fromJson(request.body);
        if (document.isObject()) {
            user = document.object().value(QStringLiteral("user")).toString();
            password = document.object().value(QStringLiteral("password")).toString();
        } else {
            // A body that is not a JSON object is read as a URL-encoded form with the same two
            // fields.
            const QUrlQuery form(QString::fromUtf8(request.body));
            user = form.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
            password = form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
        }
        if (user.isEmpty() || password.isEmpty()) {
            out->send(400, json(errorObject(QStringLiteral("user and password needed"))));
        } else if (!addUser(user, password, true)) {
            out->send(409, json(errorObject(QStringLiteral("user exists or cannot be saved"))));
        } else {
            // A newly created account counts as signed in, so the device can go on to have its
            // certificate signed.
            m_authorized.insert(user, QDateTime::currentDateTimeUtc());
            out->send(200, "{}", "application/json", {{"accountcreated-success", "true"}});
        }
        return;
    }
    // The calls after this point need a device id; checkauth and adduser above do not.
    if (deviceId.isEmpty()) {
        out->send(401, json(errorObject(QStringLiteral("device id needed"))));
        return;
    }
    if (request.path == QLatin1String("/rest/getca")) {
        out->send(200, m_ca.certificatePem(), "application/x-pem-file", {{"cafile", "rootCA.crt"}});
        return;
    }
    if (request.path == QLatin1String("/rest/signcsr")) {
        const QHash<QByteArray, QByteArray> fields = formFields(request.headers.value("content-type"), request.body);
        const QString user = QString::fromUtf8(fields.value("user"));
        const QDateTime since = m_authorized.value(user);
        // Only right after a credentials check for that user: the CSR names the account.
        if (!since.isValid() || since.secsTo(QDateTime::currentDateTimeUtc()) > 600) {
            out->send(403, json(errorObject(QStringLiteral("sign in first"))));
            return;
        }
        QString commonName;
        const QByteArray certificate = m_ca.signRequest(fields.value("csr"), 365, &commonName);
        // The common name in the request must match the signed-in user, so a device cannot obtain
        // a certificate naming another account.
        if (certificate.isEmpty() || commonName != user) {
            out->send(400, json(errorObject(QStringLiteral("bad certificate request"))));
            return;
        }
        // Signing a new certificate clears the removed mark that removekey set for this device.
        m_removedDevices.remove(deviceId);
        qInfo().noquote() << "rest: signed a certificate for" << commonName << "device" << deviceId;
        out->send(200, certificate, "application/x-pem-file", {{"certfile", "user.crt"}});
        return;
    }
    if (request.path == QLatin1String("/rest/removekey")) {
        m_removedDevices.insert(deviceId);
        out->send(200, "{}", "application/json", {{"keyremoved", "true"}});
        return;
    }
    out->send(404, json(errorObject(QStringLiteral("no such call"))));
}

// --- the JSON API ---------------------------------------------------------------------------

void DevCloud::handleApi(const HttpRequest& request, HttpResponder* out)
{
    const QString call = request.path;
    if (call == QLatin1String("/nodes")) {
        QJsonArray list;
        for (const CloudNode* node : m_link->nodes()) {
            int open = 0;
            // dataConnections counts only the node's channels that exist and are open at this
            // moment.
            for (const auto& channel : node->channels)
                open += channel && channel->isOpen() ? 1 : 0;
            list.append(QJsonObject{{QStringLiteral("id"), node->id},
                                    {QStringLiteral("user"), node->user},
                                    {QStringLiteral("host"), node->hostName},
                                    {QStringLiteral("version"), node->version},
                                    {QStringLiteral("shares"), QJsonArray::fromStringList(node->shares)},
                                    {QStringLiteral("dataConnections"), open},
                                    {QStringLiteral("pingsAnswered"), node->pingsAnswered},
                                    {QStringLiteral("pingReplies"), node->pingRepliesReceived},
                                    {QStringLiteral("publicLinks"), QJsonArray::fromVariantList([node] {
                                         QVariantList l;
                                         for (const auto& h : node->publicLinks)
                                             l << h;
                                         return l;
                                     }())}});
        }
        out->send(200, json(QJsonObject{{QStringLiteral("nodes"), list}}));
        return;
    }

    const CloudNode* node = m_link->findNode(request.query.queryItemValue(QStringLiteral("node"), QUrl::FullyDecoded));
    // Any call other than /nodes needs a node that findNode resolves from the node query item;
    // otherwise the answer is 404.
    if (!node) {
        out->send(
            404, json(errorObject(QStringLiteral("no such node (name it with node=<id> when several are connected)"))));
        return;
    }
    // Paths in the API are below the node's host; the node wants its host name in front.
    const auto full = [node](const QString& path) {
        QString below = path;
        while (below.startsWith(QLatin1Char('/')))
            below.remove(0, 1);
        return QLatin1Char('/') + node->hostName + QLatin1Char('/') + below;
    };
    const QString path = request.query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    const QString query = request.query.queryItemValue(QStringLiteral("query"), QUrl::FullyDecoded);
    // PUT is treated the same as POST.
    const bool isPost = request.method == "POST" || request.method == "PUT";

    LinkMessage message;
    // Reading calls (stat, list, download, preview) work with any method; only the calls that
    // change files below require POST or PUT.
    if (call == QLatin1String("/stat") || call == QLatin1String("/list")) {
        message.setMessageType(LinkMessage::FileInfo);
        message.insertDataValue(QStringLiteral("fullpath"), full(path));
        message.insertDataValue(QStringLiteral("children"), call == QLatin1String("/list"));
        if (!query.isEmpty())
            message.insertDataValue(QStringLiteral("query"), query);
        simpleRequest(node, message, out, [](const LinkMessage& reply) {
            return QJsonObject{{QStringLiteral("data"), QJsonObject::fromVariantHash(reply.getData())},
                               {QStringLiteral("entries"), entriesObject(reply.getEntryData())}};
        });
        return;
    }
    if (call == QLatin1String("/download") || call == QLatin1String("/preview")) {
        // Only /preview passes the query on, and Transfer treats an empty query as a plain
        // download, so /preview without a query streams the file.
        download(node, full(path), call == QLatin1String("/preview") ? query : QString(), out);
        return;
    }
    if (!isPost) {
        out->send(405, json(errorObject(QStringLiteral("use POST (or PUT for /upload)"))));
        return;
    }
    if (call == QLatin1String("/upload")) {
        upload(node, full(path), request.body, out);
        return;
    }
    message.insertDataValue(QStringLiteral("filePath"), full(path));
    if (call == QLatin1String("/mkdir")) {
        message.setMessageType(LinkMessage::MkDir);
    } else if (call == QLatin1String("/remove")) {
        message.setMessageType(LinkMessage::Remove);
        const QString forced = request.query.queryItemValue(QStringLiteral("forced"));
        // Only "1" or "true" turn forced on; any other value or a missing item sends false.
        message.insertDataValue(QStringLiteral("forced"),
                                forced == QLatin1String("1") || forced == QLatin1String("true"));
    } else if (call == QLatin1String("/copy") || call == QLatin1String("/move")) {
        message.setMessageType(call == QLatin1String("/copy") ? LinkMessage::Copy : LinkMessage::Move);
        message.insertDataValue(QStringLiteral("destPath"),
                                full(request.query.queryItemValue(QStringLiteral("dest"), QUrl::FullyDecoded)));
    } else if (call == QLatin1String("/rename")) {
        message.setMessageType(LinkMessage::Rename);
        // The new name goes through full as well, so the node receives a full path, not a bare
        // name.
        message.insertDataValue(QStringLiteral("newName"),
                                full(request.query.queryItemValue(QStringLiteral("newName"), QUrl::FullyDecoded)));
    } else if (call == QLatin1String("/link")) {
        message.setMessageType(LinkMessage::GetPublicLink);
        const QJsonDocument options = QJsonDocument::fromJson(request.body);
        // A body that is not a JSON object sends empty link options.
        message.insertDataValue(QStringLiteral("linkData"),
                                options.isObject() ? options.object().toVariantMap() : QVariantMap());
    } else if (call == QLatin1String("/unlink")) {
        message.setMessageType(LinkMessage::RemovePublicLink);
    } else {
        out->send(404, json(errorObject(QStringLiteral("no such call"))));
        return;
    }
    simpleRequest(node, message, out);
}

void DevCloud::simpleRequest(const CloudNode* node, const LinkMessage& message, HttpResponder* out,
                             const std::function<QJsonObject(const LinkMessage&)>& describe)
{
    const QString id = node->id;
    QPointer<HttpResponder> responder(out);
    m_link->withChannel(id, [this, id, message, responder, describe](DataChannel* channel) {
        // withChannel passes null when the node has no free data channel, which becomes 504 right
        // away.
        if (!channel) {
            if (responder)
                responder->send(504, json(errorObject(QStringLiteral("the node has no free data connection"))));
            return;
        }
        // If the channel is destroyed while the request runs, the QPointer hands null to release.
        QPointer<DataChannel> lent(channel);
        channel->request(message, [this, id, lent, responder, describe](std::unique_ptr<LinkMessage> reply) {
            // The channel is released before the reply is looked at, on every outcome, so it goes
            // back to the node's pool even when the HTTP client has left.
            m_link->release(id, lent);
            if (!responder)
                return;
            if (!reply) {
                responder->send(504, json(errorObject(QStringLiteral("no answer from the node"))));
            } else if (reply->getResultCode() != LinkMessage::OK) {
                responder->send(statusOf(*reply), json(failure(*reply)));
            } else {
                // Without a describe function only the reply's data map is returned; every success
                // adds "ok": true.
                QJsonObject object = describe ? describe(*reply)
                                              : QJsonObject{{QStringLiteral("data"),
                                                             QJsonObject::fromVariantHash(reply->getData())}};
                object.insert(QStringLiteral("ok"), true);
                responder->send(200, json(object));
            }
        });
    });
}

namespace {

// The steps of one download or upload on one lent data connection. Each
// step sends a request and continues in its reply handler.
struct Transfer : std::enable_shared_from_this<Transfer>
{
    // link and nodeId say where the channel goes back on release.
    LinkServer* link = nullptr;
    QString nodeId;
    QPointer<DataChannel> channel;
    QPointer<HttpResponder> out;
    // handle is the file ID the node knows this open file by, and every FileRead, FileWrite and
    // FileClose carries it.
    QString handle;
    QString path;
    QString query;
    QByteArray body;
    // size is the file size from the open reply; done counts bytes sent to the client or written
    // by the node.
    qint64 size = 0;
    qint64 done = 0;
    bool preview = false;
    // collected holds a preview's bytes, since a preview is sent whole at the end instead of
    // streamed.
    QByteArray collected;

    // end returns the channel to LinkServer without closing the file, for the case where the open
    // failed.
    void end() { link->release(nodeId, channel); }

    void close(std::function<void()> then)
    {
        // When the channel is gone no FileClose is sent and then runs right away; otherwise the
        // reply, whatever it says, releases the channel and then runs then.
        if (!channel) {
            then();
            return;
        }
        LinkMessage message;
        message.setMessageType(LinkMessage::FileClose);
        message.insertDataValue(QStringLiteral("ID"), handle);
        auto self = shared_from_this();
        // Capturing self keeps the Transfer alive until the close reply arrives, after every other
        // handler has let go of it.
        channel->request(message, [self, then](std::unique_ptr<LinkMessage>) {
            self->end();
            then();
        });
    }

    void fail(int status, const QJsonObject& error, bool started)
    {
        if (out) {
            // Once a stream header has gone out a status can no longer be sent, so the connection
            // is aborted instead.
            if (started)
                out->abort();
            else
                out->send(status, json(error));
        }
    }

    void readNext()
    {
        // If the HTTP client has left, the file is closed and nothing more is read.
        if (!out || out->isGone()) {
            close([] {});
            return;
        }
        // Above the high-water mark, reading waits for drained or clientGone. Whichever signal
        // fires first disconnects both, through the shared connection handles, and the captured
        // self keeps the Transfer alive while it waits.
        if (out->pendingBytes() > HighWater) {
            auto self = shared_from_this();
            auto connection = std::make_shared<QMetaObject::Connection>();
            auto gone = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(out, &HttpResponder::drained, out, [self, connection, gone] {
                QObject::disconnect(*connection);
                QObject::disconnect(*gone);
                self->readNext();
            });
            *gone = QObject::connect(out, &HttpResponder::clientGone, out, [self, connection, gone] {
                QObject::disconnect(*connection);
                QObject::disconnect(*gone);
                self->close([] {});
            });
            return;
        }
        LinkMessage message;
        message.setMessageType(LinkMessage::FileRead);
        message.insertDataValue(QStringLiteral("ID"), handle);
        message.insertDataValue(QStringLiteral("maxReadSize"), qint64(ChunkSize));
        auto self = shared_from_this();
        channel->request(message, [self](std::unique_ptr<LinkMessage> reply) {
            if (!reply || reply->getResultCode() != LinkMessage::OK) {
                // Half a file must not look like a whole one: drop the connection.
                if (!self->preview && self->out)
                    self->out->abort();
                else if (self->out)
                    self->out->send(
                        reply ? statusOf(*reply) : 504,
                        json(reply ? failure(*reply) : errorObject(QStringLiteral("no answer from the node"))));
                self->close([] {});
                return;
            }
            const QByteArray bytes = reply->getPayLoad();
            const bool atEnd = reply->getData().value(QStringLiteral("atEnd")).toBool();
            if (self->preview) {
                self->collected += bytes;
                // A preview ends at atEnd, on an empty chunk or beyond 64 MiB, so it can exceed 64
                // MiB by up to one chunk; the whole buffer is sent with a MIME type guessed from
                // its content.
                if (atEnd || bytes.isEmpty() || self->collected.size() > MaxPreview) {
                    auto out = self->out;
                    const QByteArray data = self->collected;
                    self->close([out, data] {
                        if (out)
                            out->send(200, data, QMimeDatabase().mimeTypeForData(data).name().toUtf8());
                    });
                    return;
                }
                self->readNext();
                return;
            }
            // A chunk is cut to what the size still allows: for a size of 2,500,000 with 2,097,152
            // done, a 1 MiB chunk is cut to 402,848 bytes, and any extra bytes are dropped.
            const QByteArray part = bytes.left(int(qMin<qint64>(bytes.size(), self->size - self->done)));
            self->done += part.size();
            if (self->out)
                self->out->write(part);
            // Reaching the announced size closes the file first and only then finishes the HTTP
            // response.
            if (self->done >= self->size) {
                auto out = self->out;
                self->close([out] {
                    if (out)
                        out->finish();
                });
                return;
            }
            // Ending before the announced size means fewer bytes than Content-Length promised, so
            // the connection is aborted rather than finished.
            if (atEnd || bytes.isEmpty()) {
                // The file shrank since it was opened.
                if (self->out)
                    self->out->abort();
                self->close([] {});
                return;
            }
            self->readNext();
        });
    }

    void writeNext()
    {
        // The upload is done when done reaches the body size; an empty body closes the file at
        // once and answers 201 with bytesWritten 0.
        if (done >= body.size()) {
            auto self = shared_from_this();
            close([self] {
                if (self->out)
                    self->out->send(201, json(QJsonObject{{QStringLiteral("ok"), true},
                                                          {QStringLiteral("bytesWritten"), double(self->done)}}));
            });
            return;
        }
        LinkMessage message;
        message.setMessageType(LinkMessage::FileWrite);
        message.insertDataValue(QStringLiteral("ID"), handle);
        message.insertDataValue(QStringLiteral("pos"), done);
        // Each write sends up to one chunk starting at done, together with its position.
        const QByteArray part = body.mid(int(done), ChunkSize);
        message.setPayLoad(part);
        auto self = shared_from_this();
        channel->request(message, [self, part](std::unique_ptr<LinkMessage> reply) {
            // A short write counts as a failure just like an error reply; both close the file and
            // answer 502.
            const qint64 written = reply ? reply->getData().value(QStringLiteral("bytesWritten"), -1).toLongLong() : -1;
            if (!reply || reply->getResultCode() != LinkMessage::OK || written != part.size()) {
                auto out = self->out;
                const QJsonObject error = reply && reply->getResultCode() != LinkMessage::OK
                                            ? failure(*reply)
                                            : errorObject(QStringLiteral("the node could not write"));
                self->close([out, error] {
                    if (out)
                        out->send(502, json(error));
                });
                return;
            }
            self->done += written;
            self->writeNext();
        });
    }
};

} // namespace

void DevCloud::download(const CloudNode* node, const QString& path, const QString& query, HttpResponder* out)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->link = m_link;
    transfer->nodeId = node->id;
    transfer->out = out;
    transfer->path = path;
    transfer->query = query;
    transfer->preview = !query.isEmpty();
    // The counter gives every transfer of this DevCloud its own file ID: "devcloud-1",
    // "devcloud-2" and so on.
    transfer->handle = QStringLiteral("devcloud-%1").arg(++m_handles);
    m_link->withChannel(node->id, [transfer](DataChannel* channel) {
        if (!channel) {
            transfer->fail(504, errorObject(QStringLiteral("the node has no free data connection")), false);
            return;
        }
        transfer->channel = channel;
        LinkMessage open;
        open.setMessageType(LinkMessage::FileOpen);
        open.insertDataValue(QStringLiteral("filePath"), transfer->path);
        open.insertDataValue(QStringLiteral("ID"), transfer->handle);
        open.insertDataValue(QStringLiteral("read"), true);
        if (transfer->preview)
            open.insertDataValue(QStringLiteral("query"), transfer->query);
        channel->request(open, [transfer](std::unique_ptr<LinkMessage> reply) {
            if (!reply || reply->getResultCode() != LinkMessage::OK) {
                // No file was opened, so the channel is only handed back, with no FileClose.
                transfer->end();
                transfer->fail(reply ? statusOf(*reply) : 504,
                               reply ? failure(*reply) : errorObject(QStringLiteral("no answer from the node")), false);
                return;
            }
            // The size from the open reply limits what readNext streams, and for a plain download
            // it becomes the Content-Length.
            transfer->size = reply->getData().value(QStringLiteral("size")).toLongLong();
            if (!transfer->preview && transfer->out) {
                const QByteArray name = QUrl::toPercentEncoding(transfer->path.section(QLatin1Char('/'), -1));
                // The file name is percent-encoded in the filename* form, so "/box/a b.txt" is
                // offered as "a%20b.txt".
                transfer->out->startStream(200, transfer->size, "application/octet-stream",
                                           {{"Content-Disposition", "attachment; filename*=UTF-8''" + name}});
                // An empty file has nothing to read, so it is closed and the response finished at
                // once.
                if (transfer->size == 0) {
                    auto out = transfer->out;
                    transfer->close([out] {
                        if (out)
                            out->finish();
                    });
                    return;
                }
            }
            transfer->readNext();
        });
    });
}

void DevCloud::upload(const CloudNode* node, const QString& path, const QByteArray& body, HttpResponder* out)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->link = m_link;
    transfer->nodeId = node->id;
    transfer->out = out;
    transfer->path = path;
    transfer->body = body;
    transfer->handle = QStringLiteral("devcloud-%1").arg(++m_handles);
    m_link->withChannel(node->id, [transfer](DataChannel* channel) {
        if (!channel) {
            transfer->fail(504, errorObject(QStringLiteral("the node has no free data connection")), false);
            return;
        }
        transfer->channel = channel;
        LinkMessage open;
        open.setMessageType(LinkMessage::FileOpen);
        open.insertDataValue(QStringLiteral("filePath"), transfer->path);
        open.insertDataValue(QStringLiteral("ID"), transfer->handle);
        open.insertDataValue(QStringLiteral("write"), true);
        // With truncate, an existing file is replaced instead of being partly overwritten.
        open.insertDataValue(QStringLiteral("truncate"), true);
        channel->request(open, [transfer](std::unique_ptr<LinkMessage> reply) {
            if (!reply || reply->getResultCode() != LinkMessage::OK) {
                transfer->end();
                transfer->fail(reply ? statusOf(*reply) : 504,
                               reply ? failure(*reply) : errorObject(QStringLiteral("no answer from the node")), false);
                return;
            }
            // Writing starts only after the node has confirmed the open.
            transfer->writeNext();
        });
    });
}
