// Reading a large file through the file workers over TLS on loopback, beside
// two references measured in the same run on the same bytes:
//
//   worker, 1 connection   FileOpen, FileRead of 512 KiB until the end, FileClose
//   worker, 4 connections  the same on four data connections at once, each
//                          reading a quarter of the file (aggregate rate)
//   ... with journal       the same two with the activity journal recording
//                          every request, as the node runs them
//   TLS stream             `openssl s_server -WWW` read by `curl -k`: the
//                          ceiling of one TLS stream on this machine
//   lean request/reply     a sender as lean as s_server (OpenSSL's blocking
//                          I/O straight on the socket, one buffer, no Qt)
//                          answering the same frames from the same cloud
//                          stand-in: what the protocol's one request at a
//                          time costs against a stream, without the node's
//                          TLS socket and its buffers
//   ... read ahead         the same sender reading the next range as soon
//                          as a reply has left, so that a request in a
//                          stream of reads finds its bytes ready: the most
//                          a sender could make of one request at a time
//   sftp                   OpenSSH's sftp with -c aes128-gcm@openssh.com
//                          against a private sshd on a loopback port
//
// The cloud side of the worker runs is a small stand-in in this program: one
// thread per connection, decoding frames with the link library's assembler
// and sending the next FileRead as soon as a reply is complete, as the cloud
// does. Candidates take turns for a number of rounds; each figure is the
// median of its rounds. The file lives in a temporary folder that is removed
// at the end.
//
// Beside each rate the CPU each side spent per GiB is printed (node and cloud
// stand-in for the workers, s_server and curl for the TLS stream), so that a
// cloud stand-in slower than curl, which would hold back the node it
// measures, shows; and for the workers the median time from sending a
// FileRead to having the first bytes of its reply, the node's share of each
// round trip.
//
// Usage: bench_fileservice_read [rounds=3] [size in MiB=1024]
//                               [only=worker1,worker1j,worker4,worker4j,stream,lean,leanahead,sftp]
// (some candidates alone, comma-separated, for profiling)

#include "activityjournal.h"
#include "cloudendpoint.h"
#include "hostresource.h"
#include "linkmessage.h"
#include "linkwire.h"
#include "processallocator.h"
#include "tarnwickfileworker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 ChunkSize = 512 * 1024;
constexpr int WaitMs = 120000;
QString g_cipher;
const QString HostName = QStringLiteral("benchhost");

// Thrown instead of exiting, so that the temporary folder, the sshd and the
// other servers are cleaned up on the way out.
[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(what);
}

double seconds(const timeval& t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

/** CPU seconds (user and system) of the calling thread so far. */
double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

/** CPU seconds of this process (@p who RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN). */
double usageSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/** CPU seconds so far of the processes started by @p pid (not of @p pid itself), from /proc. */
double childrenCpuSeconds(qint64 pid)
{
    QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!list.open(QIODevice::ReadOnly))
        return 0;
    double total = 0;
    for (const QByteArray& child : list.readAll().split(' ')) {
        if (child.trimmed().isEmpty())
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(child.trimmed())));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The fields after the command, which may hold spaces, start past its ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            total += double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

/** A rate and the CPU seconds per GiB each side spent on it. */
struct Measured
{
    double mbps = 0;
    double serverCpuPerGiB = 0;
    double clientCpuPerGiB = 0;
    /** Median microseconds from a request to the first bytes of its reply (the workers only). */
    double firstByteUs = 0;
};

double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs the event loop until @p done or the bound passes.
bool waitFor(const std::function<bool()>& done, int timeoutMs = WaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        fail("no free loopback port");
    return probe.serverPort();
}

bool portOpen(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

bool run(const QString& program, const QStringList& args, int timeoutMs = WaitMs, QByteArray* output = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Starts @p program under a small shell that ends it as soon as this process
// is gone, so that a benchmark that dies leaves no server behind.
void startGuarded(QProcess& process, const QString& program, const QStringList& args)
{
    QStringList words{program};
    words += args;
    for (QString& word : words)
        word = QLatin1Char('\'') + QString(word).replace(QLatin1String("'"), QLatin1String("'\\''"))
             + QLatin1Char('\'');
    const QString script = QStringLiteral("%1 & s=$!; trap 'kill $s 2>/dev/null; exit 0' TERM INT; "
                                          "while kill -0 %2 2>/dev/null && kill -0 $s 2>/dev/null; do sleep 0.2; done; "
                                          "kill $s 2>/dev/null; wait $s")
                               .arg(words.join(QLatin1Char(' ')))
                               .arg(qint64(::getpid()));
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

bool makeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(block.data());
    QRandomGenerator::global()->fillRange(words, block.size() / 4);
    for (qint64 written = 0; written < size; written += block.size()) {
        // Each block differs a little, so no layer could take shortcuts on repeats.
        words[0] = quint32(written >> 20);
        if (file.write(block.constData(), qMin<qint64>(block.size(), size - written)) < 0)
            return false;
    }
    return file.flush();
}

// --- the cloud stand-in ----------------------------------------------------------

// The cloud side is written against OpenSSL's blocking socket I/O, as lean as
// curl is for the TLS stream: on two cores, a client that spends CPU on extra
// copies would slow the node it measures.

/** Reads exactly @p size bytes; false when the connection ends first. */
bool readExactly(SSL* ssl, char* data, qint64 size)
{
    while (size > 0) {
        const int n = SSL_read(ssl, data, int(qMin<qint64>(size, 1 << 30)));
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool writeAll(SSL* ssl, const QByteArray& bytes)
{
    return SSL_write(ssl, bytes.constData(), bytes.size()) == bytes.size();
}

qint64 bigEndian64(const char* p)
{
    quint64 v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | quint8(p[i]);
    return qint64(v);
}

qint32 bigEndian32(const char* p)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | quint8(p[i]);
    return qint32(v);
}

/** One data connection seen from the cloud: reads one range of the file with FileRead requests. */
class CloudConnection
{
public:
    CloudConnection(int descriptor, SSL_CTX* context, const QString& filePath, qint64 start, qint64 length)
        : m_descriptor(descriptor)
        , m_context(context)
        , m_filePath(filePath)
        , m_start(start)
        , m_length(length)
        , m_payload(new char[TarnwickFileWorker::MaxReadSize])
    {
        m_thread = std::thread([this] { run(); });
    }

    ~CloudConnection()
    {
        go = true;
        quit = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::atomic<bool> quit{false};
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<qint64> received{0};
    /** CPU seconds the transfer took on this side; set before done. */
    double cpuSeconds = 0;
    /** Median microseconds from sending a FileRead to having its reply's header; set before done. */
    double firstByteUs = 0;
    QString cipher;

private:
    void run()
    {
        // The accepted descriptor may come non-blocking; this side waits in reads.
        ::fcntl(m_descriptor, F_SETFL, ::fcntl(m_descriptor, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(m_descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(m_context);
        SSL_set_fd(ssl, m_descriptor);
        if (SSL_accept(ssl) != 1) {
            failed = true;
        } else {
            cipher = QString::fromLatin1(SSL_get_cipher_name(ssl));
            ready = true;
            while (!go)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            const double cpuBefore = threadCpuSeconds();
            if (!quit)
                failed = !transfer(ssl);
            cpuSeconds = threadCpuSeconds() - cpuBefore;
            done = true;
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(m_descriptor);
    }

    /** Sends @p request and reads its reply: payload into m_payload, data into @p data. */
    bool exchange(SSL* ssl, const LinkMessage& request, qint64* payloadSize, QHash<QString, QVariant>* data)
    {
        const auto sent = std::chrono::steady_clock::now();
        if (!writeAll(ssl, request.toFrame()))
            return false;
        char header[LinkWire::HeaderSize];
        if (!readExactly(ssl, header, sizeof header))
            return false;
        if (request.getMessageType() == LinkMessage::FileRead)
            m_firstByte.push_back(
                double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sent)
                           .count())
                / 1000.0);
        const qint64 frame = bigEndian64(header);
        const qint32 result = bigEndian32(header + 12);
        const quint32 payload = quint32(bigEndian32(header + 16));
        const qint64 payloadBytes = payload == 0xFFFFFFFFu ? 0 : qint64(payload);
        const qint64 tailBytes = frame - LinkWire::HeaderSize - payloadBytes;
        if (payloadBytes > TarnwickFileWorker::MaxReadSize || tailBytes < 12)
            return false;
        if (!readExactly(ssl, m_payload.get(), payloadBytes))
            return false;
        QByteArray tailBuffer(int(tailBytes), Qt::Uninitialized);
        if (!readExactly(ssl, tailBuffer.data(), tailBytes))
            return false;
        QDataStream stream(tailBuffer);
        stream.setVersion(LinkWire::StreamVersion);
        LinkWire::Tail tail;
        if (!LinkWire::readTail(stream, &tail) || result != LinkMessage::OK) {
            std::fprintf(stderr, "request failed: %s\n", qPrintable(tail.errorMsg));
            return false;
        }
        *payloadSize = payloadBytes;
        *data = tail.data;
        return true;
    }

    bool transfer(SSL* ssl)
    {
        qint64 size = 0;
        QHash<QString, QVariant> data;
        LinkMessage open;
        open.setMessageType(LinkMessage::FileOpen);
        open.setData({{"ID", "f"}, {"filePath", m_filePath}, {"read", true}});
        if (!exchange(ssl, open, &size, &data))
            return false;
        bool first = true;
        while (received < m_length) {
            LinkMessage read;
            read.setMessageType(LinkMessage::FileRead);
            read.insertDataValue("ID", "f");
            read.insertDataValue("maxReadSize", qMin(ChunkSize, m_length - received));
            if (first)
                read.insertDataValue("pos", m_start);
            first = false;
            if (!exchange(ssl, read, &size, &data))
                return false;
            received += size;
            if (size == 0 || data.value("atEnd").toBool())
                break;
        }
        firstByteUs = medianOf(m_firstByte);
        LinkMessage close;
        close.setMessageType(LinkMessage::FileClose);
        close.insertDataValue("ID", "f");
        return exchange(ssl, close, &size, &data);
    }

    int m_descriptor;
    SSL_CTX* m_context;
    QString m_filePath;
    qint64 m_start;
    qint64 m_length;
    std::unique_ptr<char[]> m_payload;
    std::vector<double> m_firstByte;
    std::thread m_thread;
};

/** The cloud's link port: hands each accepted connection, with its range, to a thread of its own. */
class CloudServer : public QTcpServer
{
public:
    CloudServer(SSL_CTX* context, const QString& filePath, qint64 fileSize)
        : m_context(context)
        , m_filePath(filePath)
        , m_fileSize(fileSize)
    {
    }

    ~CloudServer() override { reset(); }

    /** Expects @p count connections; connection i reads the i-th of @p count equal ranges. */
    void expect(int count) { m_expected = count; }

    std::vector<CloudConnection*> connections() const
    {
        std::vector<CloudConnection*> all;
        for (const auto& c : m_connections)
            all.push_back(c.get());
        return all;
    }

    int readyCount() const
    {
        int n = 0;
        for (const auto& c : m_connections)
            n += c->ready ? 1 : 0;
        return n;
    }

    void reset() { m_connections.clear(); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        const int index = int(m_connections.size());
        const qint64 share = m_fileSize / m_expected;
        const qint64 start = share * index;
        const qint64 length = index == m_expected - 1 ? m_fileSize - start : share;
        m_connections.push_back(
            std::make_unique<CloudConnection>(int(descriptor), m_context, m_filePath, start, length));
    }

private:
    SSL_CTX* m_context;
    QString m_filePath;
    qint64 m_fileSize;
    int m_expected = 1;
    std::vector<std::unique_ptr<CloudConnection>> m_connections;
};

// --- the candidates --------------------------------------------------------------

/**
 * MB/s (10^6 bytes per second) of reading the file through @p connections
 * workers, recording into @p journal when there is one.
 */
Measured workerRun(HostResource* host, CloudServer* server, int connections, qint64 fileSize,
                   ActivityJournal* journal = nullptr)
{
    server->expect(connections);
    struct Running
    {
        TarnwickFileWorker* worker;
        QThread* thread;
        // The worker deletes itself once its connection ends; stop() may only
        // be called while the disposal has not run, hence the lock.
        std::mutex mutex;
        bool gone = false;
    };
    std::vector<std::unique_ptr<Running>> workers;
    for (int i = 0; i < connections; ++i) {
        auto r = std::make_unique<Running>();
        r->worker = new TarnwickFileWorker(host);
        if (journal)
            r->worker->setActivityJournal(journal);
        Running* raw = r.get();
        QObject::connect(r->worker, &TarnwickFileWorker::linkDisconnected, r->worker, [raw] {
            std::lock_guard<std::mutex> lock(raw->mutex);
            raw->gone = true;
            raw->worker->deleteLater();
            raw->thread->quit();
        });
        r->thread = TarnwickFileWorker::startInThread(r->worker, nullptr);
        workers.push_back(std::move(r));
        // One after another, as the link client opens them.
        if (!waitFor([&] { return server->readyCount() > i; }, 20000))
            fail("data connection did not come up");
    }

    QElapsedTimer timer;
    const double processCpuBefore = usageSeconds(RUSAGE_SELF);
    const double mainCpuBefore = threadCpuSeconds();
    timer.start();
    for (CloudConnection* c : server->connections())
        c->go = true;
    const bool finished = waitFor([&] {
        for (CloudConnection* c : server->connections()) {
            if (c->failed)
                return true;
            if (!c->done)
                return false;
        }
        return true;
    });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // The workers' share: everything this process spent but the cloud
    // stand-in's threads and this thread's waiting.
    const double processCpu = usageSeconds(RUSAGE_SELF) - processCpuBefore;
    const double mainCpu = threadCpuSeconds() - mainCpuBefore;
    qint64 total = 0;
    double cloudCpu = 0;
    std::vector<double> firstByte;
    for (CloudConnection* c : server->connections()) {
        if (c->failed)
            fail("a data connection failed");
        total += c->received;
        cloudCpu += c->cpuSeconds;
        firstByte.push_back(c->firstByteUs);
    }
    if (!finished || total != fileSize)
        fail("the file did not arrive whole");
    g_cipher = server->connections().front()->cipher;

    for (auto& r : workers) {
        std::lock_guard<std::mutex> lock(r->mutex);
        if (!r->gone)
            r->worker->stop();
    }
    for (auto& r : workers) {
        if (!waitFor(
                [&] {
                    std::lock_guard<std::mutex> lock(r->mutex);
                    return r->gone;
                },
                20000)
            || !r->thread->wait(20000))
            fail("a worker did not stop");
        delete r->thread;
    }
    server->reset();
    const double gib = double(total) / (1024.0 * 1024 * 1024);
    return {double(total) / seconds / 1e6, (processCpu - mainCpu - cloudCpu) / gib, cloudCpu / gib,
            medianOf(firstByte)};
}

/**
 * The node's side of one data connection written as lean as s_server is:
 * blocking OpenSSL I/O on the socket, the file read with pread into one
 * buffer that SSL_write encrypts from. It answers FileOpen, FileRead and
 * FileClose with the frames the worker sends, ignoring paths and handles.
 * With @p readAhead it reads the next range of the same size into a second
 * buffer once a reply has left, and answers from there when the next
 * request asks for exactly that range.
 */
class LeanSender
{
public:
    LeanSender(quint16 port, SSL_CTX* context, const QString& filePath, bool readAhead)
        : m_port(port)
        , m_context(context)
        , m_filePath(filePath)
        , m_readAhead(readAhead)
    {
        m_thread = std::thread([this] { run(); });
    }

    ~LeanSender()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    /** Waits for the connection to end; true when every request was answered. */
    bool finish()
    {
        m_thread.join();
        return m_ok;
    }

    double cpuSeconds() const { return m_cpuSeconds; }

private:
    void run()
    {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int file = ::open(QFile::encodeName(m_filePath).constData(), O_RDONLY | O_CLOEXEC);
        SSL* ssl = SSL_new(m_context);
        if (descriptor >= 0 && file >= 0 && ssl
            && ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
            && SSL_set_fd(ssl, descriptor) == 1 && SSL_connect(ssl) == 1) {
            const double before = threadCpuSeconds();
            m_ok = serve(ssl, file);
            m_cpuSeconds = threadCpuSeconds() - before;
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (file >= 0)
            ::close(file);
        if (descriptor >= 0)
            ::close(descriptor);
    }

    bool serve(SSL* ssl, int file)
    {
        std::unique_ptr<char[]> buffer(new char[ChunkSize]);
        std::unique_ptr<char[]> ahead(new char[ChunkSize]);
        qint64 position = 0;
        qint64 aheadPosition = -1, aheadWanted = 0, aheadGot = 0;
        for (;;) {
            char head[LinkWire::HeaderSize];
            if (!readExactly(ssl, head, sizeof head))
                return false;
            const qint64 frame = bigEndian64(head);
            const qint32 type = bigEndian32(head + 8);
            // The stand-in's requests carry no payload.
            const quint32 payloadMark = quint32(bigEndian32(head + 16));
            if (payloadMark != 0 && payloadMark != 0xFFFFFFFFu)
                return false;
            QByteArray tailBytes(int(frame - LinkWire::HeaderSize), Qt::Uninitialized);
            if (tailBytes.size() < 12 || !readExactly(ssl, tailBytes.data(), tailBytes.size()))
                return false;
            QDataStream stream(tailBytes);
            stream.setVersion(LinkWire::StreamVersion);
            LinkWire::Tail request;
            if (!LinkWire::readTail(stream, &request))
                return false;
            LinkMessage reply;
            reply.setMessageType(LinkMessage::LinkMessageType(type));
            reply.setResultCode(LinkMessage::OK);
            qint64 got = 0;
            if (type == LinkMessage::FileRead) {
                if (request.data.contains("pos"))
                    position = request.data.value("pos").toLongLong();
                const qint64 wanted = qMin(ChunkSize, request.data.value("maxReadSize").toLongLong());
                if (position == aheadPosition && wanted == aheadWanted) {
                    std::swap(buffer, ahead);
                    got = aheadGot;
                } else {
                    got = ::pread(file, buffer.get(), size_t(wanted), position);
                }
                aheadPosition = -1;
                if (got < 0)
                    return false;
                position += got;
                reply.insertDataValue("atEnd", got < wanted);
            }
            QByteArray tail;
            {
                QDataStream out(&tail, QIODevice::WriteOnly);
                out.setVersion(LinkWire::StreamVersion);
                LinkWire::writeTail(out, reply);
            }
            const QByteArray payload = QByteArray::fromRawData(buffer.get(), int(got));
            if (!writeAll(ssl, LinkWire::header(type, LinkMessage::OK, payload, tail.size()))
                || (got > 0 && SSL_write(ssl, buffer.get(), int(got)) != int(got)) || !writeAll(ssl, tail))
                return false;
            if (type == LinkMessage::FileClose)
                return true;
            if (m_readAhead && type == LinkMessage::FileRead && got > 0) {
                aheadWanted = got;
                aheadGot = ::pread(file, ahead.get(), size_t(got), position);
                aheadPosition = aheadGot >= 0 ? position : -1;
            }
        }
    }

    quint16 m_port;
    SSL_CTX* m_context;
    QString m_filePath;
    bool m_readAhead;
    bool m_ok = false;
    double m_cpuSeconds = 0;
    std::thread m_thread;
};

/** MB/s of the lean sender reading the file for the cloud stand-in on one connection. */
Measured leanRun(CloudServer* server, SSL_CTX* clientContext, const QString& filePath, qint64 fileSize, bool readAhead)
{
    server->expect(1);
    LeanSender sender(server->serverPort(), clientContext, filePath, readAhead);
    if (!waitFor([&] { return server->readyCount() > 0; }, 20000))
        fail("the lean sender's connection did not come up");
    CloudConnection* cloud = server->connections().front();
    QElapsedTimer timer;
    timer.start();
    cloud->go = true;
    const bool finished = waitFor([&] { return cloud->done || cloud->failed; });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!finished || cloud->failed || cloud->received != fileSize || !sender.finish())
        fail("the lean sender did not deliver the whole file");
    const double gib = double(fileSize) / (1024.0 * 1024 * 1024);
    const Measured measured{double(fileSize) / seconds / 1e6, sender.cpuSeconds() / gib, cloud->cpuSeconds / gib,
                            cloud->firstByteUs};
    server->reset();
    return measured;
}

/** MB/s of `curl -k` reading the file from `openssl s_server -WWW`. */
Measured tlsStreamRun(const QString& dir, const QString& certDir, const QString& fileName, qint64 fileSize)
{
    const quint16 port = freePort();
    QProcess server;
    server.setWorkingDirectory(dir);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    startGuarded(server, "openssl",
                 {"s_server", "-quiet", "-WWW", "-accept", QStringLiteral("127.0.0.1:%1").arg(port), "-cert",
                  certDir + "/cert.pem", "-key", certDir + "/key.pem"});
    if (!server.waitForStarted(10000) || !waitFor([&] { return portOpen(port); }, 20000))
        fail("openssl s_server did not start");
    const double childrenBefore = usageSeconds(RUSAGE_CHILDREN);
    const double serverBefore = childrenCpuSeconds(server.processId());
    QElapsedTimer timer;
    timer.start();
    QByteArray out;
    const bool ok = run("curl",
                        {"-k", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                         QStringLiteral("https://127.0.0.1:%1/%2").arg(port).arg(fileName)},
                        WaitMs, &out);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double clientCpu = usageSeconds(RUSAGE_CHILDREN) - childrenBefore;
    const double serverCpu = childrenCpuSeconds(server.processId()) - serverBefore;
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished(5000);
    }
    if (!ok || out.trimmed().toLongLong() != fileSize)
        fail("curl did not read the whole file from s_server");
    const double gib = double(fileSize) / (1024.0 * 1024 * 1024);
    return {double(fileSize) / seconds / 1e6, serverCpu / gib, clientCpu / gib, 0.0};
}

/** A private sshd on a loopback port, with keys of its own in @p dir. */
class PrivateSshd
{
public:
    explicit PrivateSshd(const QString& dir)
        : m_dir(dir)
        , m_port(freePort())
    {
    }

    ~PrivateSshd()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    bool start()
    {
        const QString host = m_dir + "/ssh_host_key", client = m_dir + "/client_key";
        if (!run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", host})
            || !run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", client}))
            return false;
        if (!QFile::copy(client + ".pub", m_dir + "/authorized_keys"))
            return false;
        QFile config(m_dir + "/sshd_config");
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(
            QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2\nAuthorizedKeysFile %3/authorized_keys\n"
                           "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                           "Subsystem sftp internal-sftp\nLogLevel ERROR\n")
                .arg(m_port)
                .arg(host, m_dir)
                .toUtf8());
        config.close();
        // sshd insists on its privilege-separation folder when started by root.
        if (::geteuid() == 0)
            QDir().mkpath("/run/sshd");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        startGuarded(m_process, "/usr/sbin/sshd", {"-D", "-e", "-f", m_dir + "/sshd_config"});
        return m_process.waitForStarted(10000) && waitFor([this] { return portOpen(m_port); }, 20000);
    }

    /** MB/s of one sftp get of @p remotePath. */
    double get(const QString& remotePath, qint64 fileSize)
    {
        // A file of its own, as a user would fetch it (sftp into /dev/null
        // measured slower here, not faster); removed right after.
        const QString local = m_dir + "/sftp-copy";
        QFile batch(m_dir + "/batch");
        if (!batch.open(QIODevice::WriteOnly))
            fail("no sftp batch file");
        batch.write(QStringLiteral("get %1 %2\n").arg(remotePath, local).toUtf8());
        batch.close();
        QElapsedTimer timer;
        timer.start();
        const bool ok = run("sftp", {"-q", "-b", m_dir + "/batch", "-P", QString::number(m_port), "-i",
                                     m_dir + "/client_key", "-c", "aes128-gcm@openssh.com", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                     "BatchMode=yes", "-o", "LogLevel=ERROR", "127.0.0.1"});
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const qint64 got = QFileInfo(local).size();
        QFile::remove(local);
        if (!ok || got != fileSize)
            fail("sftp did not fetch the whole file");
        return double(fileSize) / seconds / 1e6;
    }

private:
    QString m_dir;
    quint16 m_port;
    QProcess m_process;
};

} // namespace

int benchmark(int argc, char** argv)
{
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 3;
    const qint64 sizeMiB = argc > 2 ? qMax(4, atoi(argv[2])) : 1024;
    const qint64 fileSize = sizeMiB * 1024 * 1024;
    const QString only = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    const QStringList onlyNames = only.split(QLatin1Char(','), Qt::SkipEmptyParts);
    auto wanted = [&onlyNames](const char* name) {
        return onlyNames.isEmpty() || onlyNames.contains(QLatin1String(name));
    };
    // Silence the workers' per-request debug lines; warnings still show.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));

    QTemporaryDir temp(QDir::tempPath() + "/twk-bench-read-XXXXXX");
    if (!temp.isValid())
        fail("no temporary folder");
    const QString dir = temp.path();
    const QString data = dir + "/share";
    QDir().mkpath(data);
    QDir().mkpath(dir + "/docroot");
    QDir().mkpath(dir + "/theme");
    const QString fileName = "big.bin";
    std::printf("Writing a %lld MiB file in %s ...\n", sizeMiB, qPrintable(dir));
    std::fflush(stdout);
    if (!makeFile(data + "/" + fileName, fileSize))
        fail("could not write the test file");

    // One certificate for every TLS server of the run.
    if (!run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost",
                         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}))
        fail("openssl could not make a certificate");
    QFile certFile(dir + "/cert.pem");
    if (!certFile.open(QIODevice::ReadOnly))
        fail("certificate file unreadable");
    const QSslCertificate certificate(certFile.readAll());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context
        || SSL_CTX_use_certificate_file(context.get(), QFile::encodeName(dir + "/cert.pem").constData(),
                                        SSL_FILETYPE_PEM)
               != 1
        || SSL_CTX_use_PrivateKey_file(context.get(), QFile::encodeName(dir + "/key.pem").constData(), SSL_FILETYPE_PEM)
               != 1)
        fail("the cloud stand-in's TLS context could not be made");
    // The lean sender checks nothing of the stand-in's certificate: both ends are this program.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> leanContext(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!leanContext)
        fail("the lean sender's TLS context could not be made");
    QSslConfiguration clientConfiguration = QSslConfiguration::defaultConfiguration();
    clientConfiguration.setCaCertificates({certificate});

    HostResource host(HostName, dir + "/docroot", dir + "/theme");
    host.addLocalResource("Bench", data);
    CloudServer server(context.get(), "/" + HostName + "/Bench/" + fileName, fileSize);
    if (!server.listen(QHostAddress::LocalHost))
        fail("cloud stand-in could not listen");
    CloudEndpoint::setCloudHost("127.0.0.1");
    CloudEndpoint::setCloudPort(server.serverPort());
    CloudEndpoint::setSslConfiguration(clientConfiguration);

    PrivateSshd sshd(dir);
    if (!sshd.start())
        fail("the private sshd did not start");

    // Bring the file into the page cache once, so no candidate pays for the disk.
    run("cat", {data + "/" + fileName}, WaitMs);

    ActivityJournal journal;
    std::vector<Measured> one, four, oneJournal, fourJournal, stream, lean, leanAhead;
    std::vector<double> sftp;
    for (int round = 0; round < rounds; ++round) {
        one.push_back(wanted("worker1") ? workerRun(&host, &server, 1, fileSize) : Measured());
        oneJournal.push_back(wanted("worker1j") ? workerRun(&host, &server, 1, fileSize, &journal) : Measured());
        four.push_back(wanted("worker4") ? workerRun(&host, &server, 4, fileSize) : Measured());
        fourJournal.push_back(wanted("worker4j") ? workerRun(&host, &server, 4, fileSize, &journal) : Measured());
        stream.push_back(wanted("stream") ? tlsStreamRun(data, dir, fileName, fileSize) : Measured());
        lean.push_back(wanted("lean") ? leanRun(&server, leanContext.get(), data + "/" + fileName, fileSize, false)
                                      : Measured());
        leanAhead.push_back(wanted("leanahead")
                                ? leanRun(&server, leanContext.get(), data + "/" + fileName, fileSize, true)
                                : Measured());
        sftp.push_back(wanted("sftp") ? sshd.get(data + "/" + fileName, fileSize) : 0.0);
        std::printf("round %d: worker 1 conn %.0f MB/s (journal %.0f), worker 4 conn %.0f MB/s (journal %.0f), "
                    "TLS stream %.0f MB/s, lean request/reply %.0f MB/s (read ahead %.0f), sftp %.0f MB/s\n",
                    round + 1, one.back().mbps, oneJournal.back().mbps, four.back().mbps, fourJournal.back().mbps,
                    stream.back().mbps, lean.back().mbps, leanAhead.back().mbps, sftp.back());
        std::fflush(stdout);
    }

    auto median = [](const std::vector<Measured>& runs, double Measured::*field) {
        std::vector<double> v;
        for (const Measured& m : runs)
            v.push_back(m.*field);
        return medianOf(v);
    };
    const double m1 = median(one, &Measured::mbps), m4 = median(four, &Measured::mbps);
    const double ms = median(stream, &Measured::mbps), mf = medianOf(sftp), ml = median(lean, &Measured::mbps);
    const double mla = median(leanAhead, &Measured::mbps);
    const double m1j = median(oneJournal, &Measured::mbps), m4j = median(fourJournal, &Measured::mbps);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("\nReading %lld MiB over TLS on loopback, FileRead of %lld KiB, median of %d rounds (MB = 10^6 bytes), "
                "load average %.2f %.2f %.2f\n",
                sizeMiB, ChunkSize / 1024, rounds, load[0], load[1], load[2]);
    std::printf("  %-40s %8s   %s\n", "", "", "CPU s/GiB: sender  receiver   request to first byte");
    auto row = [&](const char* name, const std::vector<Measured>& runs) {
        std::printf("  %-40s %8.0f MB/s          %6.3f    %6.3f", name, median(runs, &Measured::mbps),
                    median(runs, &Measured::serverCpuPerGiB), median(runs, &Measured::clientCpuPerGiB));
        const double firstByte = median(runs, &Measured::firstByteUs);
        if (firstByte > 0)
            std::printf("   %6.0f us", firstByte);
        std::printf("\n");
    };
    row("worker, 1 connection", one);
    row("worker, 1 connection, journal on", oneJournal);
    row("worker, 4 connections (aggregate)", four);
    row("worker, 4 connections, journal on", fourJournal);
    row("TLS stream: openssl s_server + curl -k", stream);
    row("lean request/reply, same frames, no Qt", lean);
    row("lean request/reply, next range read ahead", leanAhead);
    std::printf("  %-40s %8.0f MB/s\n", "sftp -c aes128-gcm@openssh.com", mf);
    std::printf("  (cipher %s; worker: sender = node, receiver = cloud stand-in)\n", qPrintable(g_cipher));
    std::printf("Ratios:\n");
    std::printf("  1 connection / sftp         %5.2fx   (goal >= 1.0x)\n", m1 / mf);
    std::printf("  1 connection / TLS stream   %5.2fx   (goal >= 0.9x)\n", m1 / ms);
    std::printf("  4 connections / 1           %5.2fx   (goal >= 1.6x)\n", m4 / m1);
    std::printf("  lean request/reply / stream %5.2fx   (what one request at a time leaves of a stream)\n", ml / ms);
    std::printf("  lean read ahead / stream    %5.2fx   (the most a sender makes of one request at a time)\n",
                mla / ms);
    std::printf("  1 connection / lean         %5.2fx   (what the node's socket and worker leave of that)\n", m1 / ml);
    std::printf("  journal on / off, 1 conn    %5.2fx   (goal >= 0.98x)\n", m1j / m1);
    std::printf("  journal on / off, 4 conn    %5.2fx   (goal >= 0.98x)\n", m4j / m4);
    return 0;
}

int main(int argc, char** argv)
{
    // The allocator as the service runs with it.
    ProcessAllocator::configure();
    QCoreApplication app(argc, argv);
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fileservice_read: %s\n", e.what());
        return 1;
    }
}
