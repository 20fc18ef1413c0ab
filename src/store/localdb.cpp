#include "localdb.h"

#include "simplecrypt.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <atomic>
#include <functional>

namespace {

const QString kConnectionName = QStringLiteral("links");
const QString kFileName = QStringLiteral("share.db");

const QString kCreateTable = QStringLiteral(
    "CREATE TABLE links (linkid INTEGER PRIMARY KEY, link TEXT UNIQUE, itempath TEXT UNIQUE,filepath TEXT UNIQUE, "
    "expires DATETIME, writable BOOLEAN, discuss BOOLEAN, meet DATETIME)");

struct Column
{
    const char* name;
    const char* statement;
};

// Columns that files made by older versions lack, in the order they were added.
const Column kAddedColumns[] = {
    {"expires", "ALTER TABLE links ADD COLUMN expires DATETIME"},
    {"writable", "ALTER TABLE links ADD COLUMN writable BOOLEAN"},
    {"discuss", "ALTER TABLE links ADD COLUMN discuss BOOLEAN"},
    {"meet", "ALTER TABLE links ADD COLUMN meet DATETIME"},
};

const QString kDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

// Workers may ask for the instance while the main thread makes it.
std::atomic<LocalDB*> s_instance{nullptr};
QBasicMutex s_instanceMutex;
bool s_postRoutineAdded = false;

qint64 linkIdOf(const QString& itemPath)
{
    return SimpleCrypt::stringToHash(itemPath);
}

bool flag(const QVariantHash& linkData, const char* key)
{
    return linkData.value(QLatin1String(key)).toBool();
}

// Stored in UTC with a zone mark so that SQLite's own date functions, which
// work in UTC, compare expiries correctly.
QVariant boundDateTime(const QVariantHash& linkData, const char* key)
{
    const QDateTime value = linkData.value(QLatin1String(key)).toDateTime();
    if (!value.isValid())
        return QVariant(QDateTime());
    return QVariant(value.toUTC());
}

QString formattedDateTime(const QVariant& stored)
{
    if (stored.isNull())
        return QString();
    QString text = stored.toString();
    // Rows written by SQLite itself separate date and time with a space.
    if (text.size() > 10 && text.at(10) == QLatin1Char(' '))
        text[10] = QLatin1Char('T');
    QDateTime value = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!value.isValid())
        return QString();
    if (value.timeSpec() != Qt::LocalTime)
        value = value.toLocalTime();
    return value.toString(kDateFormat);
}

} // namespace

LocalDB* LocalDB::instance()
{
    LocalDB* db = s_instance.load(std::memory_order_acquire);
    if (db)
        return db;
    QMutexLocker lock(&s_instanceMutex);
    db = s_instance.load(std::memory_order_relaxed);
    if (!db) {
        db = new LocalDB();
        // The answers of the link creator run in the main thread; should a
        // worker thread be the first to ask, the object goes there at once.
        QCoreApplication* app = QCoreApplication::instance();
        if (app && app->thread() != QThread::currentThread())
            db->moveToThread(app->thread());
        s_instance.store(db, std::memory_order_release);
        if (!s_postRoutineAdded) {
            // Close the connection while the SQL driver plugin is still loaded.
            qAddPostRoutine(&LocalDB::destroyInstance);
            s_postRoutineAdded = true;
        }
    }
    return db;
}

void LocalDB::destroyInstance()
{
    QMutexLocker lock(&s_instanceMutex);
    delete s_instance.exchange(nullptr);
}

LocalDB::LocalDB() = default;

LocalDB::~LocalDB()
{
    QMutexLocker lock(&m_mutex);
    closeLocked();
}

void LocalDB::closeLocked()
{
    m_ready = false;
    if (!m_database.isValid())
        return;
    m_database.close();
    // removeDatabase() warns while any handle to the connection is alive.
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(kConnectionName);
}

void LocalDB::setHandshakeTimeouts(int addTimeoutMs, int removeTimeoutMs)
{
    QMutexLocker lock(&m_mutex);
    m_addTimeoutMs = addTimeoutMs;
    m_removeTimeoutMs = removeTimeoutMs;
}

QString LocalDB::trimLink(const QString& link)
{
    QString trimmed = link;
    while (trimmed.endsWith(QLatin1Char('=')))
        trimmed.chop(1);
    return trimmed;
}

// ---------------------------------------------------------------------------
// Opening

void LocalDB::createDb(const QString& directory)
{
    QMutexLocker lock(&m_mutex);
    closeLocked();

    const QString path = directory + QLatin1Char('/') + kFileName;
    if (!QDir().mkpath(directory)) {
        qCritical().noquote() << "Can not open db:" << path << "(the folder can not be created)";
        return;
    }
    const bool existed = QFileInfo::exists(path);

    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnectionName);
    m_database.setDatabaseName(path);
    if (!m_database.open()) {
        qCritical().noquote() << "Can not open db:" << path << m_database.lastError().text();
        closeLocked();
        return;
    }

    if (existed) {
        if (!checkExistingFileLocked(path)) {
            closeLocked();
            return;
        }
        // An empty file left by an interrupted first start is a database
        // without tables; give it the table instead of failing for good.
        if (!tableExistsLocked()) {
            if (!createTableLocked()) {
                qCritical().noquote() << "Can not create db:" << path;
                closeLocked();
                return;
            }
        } else {
            upgradeLocked();
        }
        m_ready = true;
        return;
    }

    if (createTableLocked()) {
        m_ready = true;
    } else {
        qCritical().noquote() << "Can not create db:" << path;
        closeLocked();
    }
}

bool LocalDB::checkExistingFileLocked(const QString& path)
{
    // SQLite opens any file lazily; the first read tells whether it is a
    // database at all. Nothing is written before this check passes.
    {
        QSqlQuery query(m_database);
        if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
            qCritical().noquote() << "Can not open db:" << path << query.lastError().text();
            return false;
        }
    }
    // SQLite falls back to read-only access without saying so; a write that
    // is rolled back finds out before any link is lost on the way.
    if (!m_database.transaction()) {
        qCritical().noquote() << "Can not open db:" << path << "(read-only)" << m_database.lastError().text();
        return false;
    }
    bool writable = false;
    QString reason;
    {
        QSqlQuery query(m_database);
        writable = query.exec(QStringLiteral("CREATE TABLE twk_write_check (x INTEGER)"));
        if (!writable)
            reason = query.lastError().text();
    }
    m_database.rollback();
    if (!writable) {
        qCritical().noquote() << "Can not open db:" << path << "(read-only)" << reason;
        return false;
    }
    return true;
}

bool LocalDB::tableExistsLocked()
{
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = :name"));
    query.bindValue(QStringLiteral(":name"), QStringLiteral("links"));
    return query.exec() && query.next();
}

bool LocalDB::createTableLocked()
{
    QSqlQuery query(m_database);
    return query.exec(kCreateTable);
}

void LocalDB::upgradeLocked()
{
    QSqlRecord record;
    QList<QPair<qint64, QString>> rows;
    {
        QSqlQuery query(m_database);
        if (query.exec(QStringLiteral("SELECT * from links"))) {
            record = query.record();
            const int idColumn = record.indexOf(QStringLiteral("linkid"));
            const int itemColumn = record.indexOf(QStringLiteral("itempath"));
            while (query.next())
                rows.append({query.value(idColumn).toLongLong(), query.value(itemColumn).toString()});
        } else {
            qDebug() << "Can't get links from db";
        }
    }

    for (const Column& column : kAddedColumns) {
        if (record.contains(QLatin1String(column.name)))
            continue;
        QSqlQuery query(m_database);
        if (!query.exec(QLatin1String(column.statement)))
            qWarning().noquote() << "Error while updating links db:" << query.lastError().text();
    }

    qDebug() << "Checking link hashes...";
    for (const auto& row : rows) {
        const qint64 computed = linkIdOf(row.second);
        if (computed != row.first) {
            qDebug().noquote() << "Removing invalid link for" << row.second << "stored hash:" << row.first
                               << "new:" << computed;
            deleteRowLocked(row.first);
        }
    }
}

// ---------------------------------------------------------------------------
// Rows

bool LocalDB::rowExistsLocked(qint64 linkId)
{
    if (!m_database.isOpen())
        return false;
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT * from links where linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), linkId);
    return query.exec() && query.next();
}

void LocalDB::deleteRowLocked(qint64 linkId)
{
    if (!m_database.isOpen())
        return;
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("DELETE from links where linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), linkId);
    if (!query.exec())
        qWarning().noquote() << "Error while removing link:" << query.lastError().text();
}

bool LocalDB::linkExists(qint64 linkId)
{
    QMutexLocker lock(&m_mutex);
    return rowExistsLocked(linkId);
}

bool LocalDB::linkTakenByOtherItem(const QString& link, const QString& itemPath)
{
    QMutexLocker lock(&m_mutex);
    if (!m_database.isOpen())
        return false;
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT linkid FROM links WHERE link = :link"));
    query.bindValue(QStringLiteral(":link"), trimLink(link));
    if (!query.exec() || !query.next())
        return false;
    return query.value(0).toLongLong() != linkIdOf(itemPath);
}

void LocalDB::doRemoveLink(qint64 linkId)
{
    QMutexLocker lock(&m_mutex);
    deleteRowLocked(linkId);
}

void LocalDB::removeExpiredLinks()
{
    QMutexLocker lock(&m_mutex);
    removeExpiredLinksLocked();
}

void LocalDB::removeExpiredLinksLocked()
{
    if (!m_database.isOpen())
        return;
    QSqlQuery query(m_database);
    // datetime() reads the stored ISO 8601 text (with its "T" and zone mark)
    // as a point in time; a plain text comparison with datetime('now') would
    // keep links that expired earlier the same day. Expiries without a zone
    // mark were written in local time by earlier versions.
    if (!query.exec(QStringLiteral("DELETE from links where (expires IS NOT NULL) AND datetime(expires) <= "
                                   "CASE WHEN expires LIKE '%Z' OR expires GLOB '*[+-][0-9][0-9]:[0-9][0-9]' "
                                   "THEN datetime('now') ELSE datetime('now', 'localtime') END")))
        qWarning().noquote() << query.lastError().text();
}

bool LocalDB::storeLinkLocked(const QString& link, const QString& itemPath, const QString& filePath,
                              const QVariantHash& linkData)
{
    const qint64 id = linkIdOf(itemPath);
    const bool setKey = flag(linkData, "setKey");
    const bool setExpires = flag(linkData, "setExpires");
    const bool setMeet = flag(linkData, "setMeet");
    const bool writable = flag(linkData, "writable");
    const bool discuss = flag(linkData, "discuss");

    if (!m_database.isOpen()) {
        qWarning() << "Error while adding link:"
                   << "the database is not open";
        return false;
    }
    QSqlQuery query(m_database);
    if (rowExistsLocked(id)) {
        // The file follows the item too: a share registered anew for another
        // folder keeps its item paths, and a link left on the old file would
        // serve that file, or be dropped as soon as the old file is gone.
        query.prepare(QStringLiteral("UPDATE links SET %1 filepath = :filepath, writable = :writable, discuss = "
                                     ":discuss, expires = :expires, meet = :meet WHERE linkid = :linkid")
                          .arg(setKey ? QStringLiteral("link = :link,") : QString()));
        if (setKey)
            query.bindValue(QStringLiteral(":link"), link);
        query.bindValue(QStringLiteral(":filepath"), filePath);
        query.bindValue(QStringLiteral(":expires"),
                        setExpires ? boundDateTime(linkData, "expires") : QVariant(QDateTime()));
        query.bindValue(QStringLiteral(":meet"), setMeet ? boundDateTime(linkData, "meet") : QVariant(QDateTime()));
        query.bindValue(QStringLiteral(":writable"), writable);
        query.bindValue(QStringLiteral(":discuss"), discuss);
        query.bindValue(QStringLiteral(":linkid"), id);
        if (!query.exec()) {
            qWarning().noquote() << "Error while updating link:" << query.executedQuery() << query.lastError().text();
            return false;
        }
        return true;
    }

    query.prepare(
        QStringLiteral("INSERT INTO links (linkid, link, itempath, filepath, %1 %2 writable, discuss) "
                       "VALUES (:linkid, :link, :itempath, :filepath, %3 %4 :writable, :discuss)")
            .arg(setExpires ? QStringLiteral("expires,") : QString(), setMeet ? QStringLiteral("meet,") : QString(),
                 setExpires ? QStringLiteral(":expires,") : QString(), setMeet ? QStringLiteral(":meet,") : QString()));
    query.bindValue(QStringLiteral(":linkid"), id);
    query.bindValue(QStringLiteral(":link"), link);
    query.bindValue(QStringLiteral(":itempath"), itemPath);
    query.bindValue(QStringLiteral(":filepath"), filePath);
    if (setExpires)
        query.bindValue(QStringLiteral(":expires"), boundDateTime(linkData, "expires"));
    if (setMeet)
        query.bindValue(QStringLiteral(":meet"), boundDateTime(linkData, "meet"));
    query.bindValue(QStringLiteral(":writable"), writable);
    query.bindValue(QStringLiteral(":discuss"), discuss);
    if (!query.exec()) {
        qWarning().noquote() << "Error while adding link:" << query.lastError().text();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Lookups and listings

QString LocalDB::getPublicLinkForFile(const QString& itemPath, QVariantHash& linkData)
{
    QMutexLocker lock(&m_mutex);
    if (!m_database.isOpen()) {
        qCritical() << "Database error";
        return QString();
    }
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT link, expires, discuss, writable, meet from  links where linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), linkIdOf(itemPath));
    if (!query.exec()) {
        qDebug().noquote() << "Can't get link from db" << query.lastError().text();
        return QString();
    }
    if (!query.next())
        return QString();
    linkData.insert(QStringLiteral("expires"), formattedDateTime(query.value(1)));
    linkData.insert(QStringLiteral("discuss"), query.value(2).toBool());
    linkData.insert(QStringLiteral("writable"), query.value(3).toBool());
    linkData.insert(QStringLiteral("meet"), formattedDateTime(query.value(4)));
    return trimLink(query.value(0).toString());
}

QMap<QString, QString> LocalDB::publicLinkItems()
{
    QMutexLocker lock(&m_mutex);
    removeExpiredLinksLocked();
    return listLinksLocked(true);
}

QMap<QString, QString> LocalDB::publicLinkFiles()
{
    QMutexLocker lock(&m_mutex);
    return listLinksLocked(false);
}

QMap<QString, QString> LocalDB::listLinksLocked(bool itemPaths)
{
    QMap<QString, QString> result;
    QStringList goneItems;
    {
        QSqlQuery query(m_database);
        if (!m_database.isOpen() || !query.exec(QStringLiteral("SELECT link, itempath, filepath from links"))) {
            qDebug() << "Can't get links from db";
            return result;
        }
        while (query.next()) {
            const QString link = query.value(0).toString();
            const QString itemPath = query.value(1).toString();
            const QString filePath = query.value(2).toString();
            if (!filePath.isEmpty() && QFileInfo::exists(filePath)) {
                result.insert(link, itemPaths ? itemPath : filePath);
            } else {
                qDebug().noquote() << "Removing link for non-existing" << filePath << linkIdOf(itemPath);
                goneItems.append(itemPath);
            }
        }
    }
    // Deleted once the query is done: SQLite does not like rows vanishing
    // under a running SELECT on the same connection.
    for (const QString& itemPath : qAsConst(goneItems))
        deleteRowLocked(linkIdOf(itemPath));
    return result;
}

// ---------------------------------------------------------------------------
// The handshake with the link creator

void LocalDB::clientConnected()
{
    m_connected = true;
    removeExpiredLinks();
    qDebug() << "Shared links:" << publicLinkFiles().size();
}

LocalDB::Request* LocalDB::answerableLocked()
{
    // A request from this object's own thread runs to its end before any
    // other answer can come in on this thread.
    if (m_direct)
        return m_direct->answered ? nullptr : m_direct;
    const bool waiting = m_pendingRequest != 0 && m_pendingAsked && !m_pending.answered;
    return waiting ? &m_pending : nullptr;
}

quint64 LocalDB::beginRequestLocked(const QString& itemPath, const QString& filePath, const QVariantHash& linkData)
{
    m_pending = Request();
    m_pending.filePath = filePath;
    m_pending.itemPath = itemPath;
    m_pending.linkData = linkData;
    m_pendingRequest = ++m_lastRequest;
    m_pendingAsked = false;
    return m_pendingRequest;
}

bool LocalDB::waitForAnswerLocked(quint64 request, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Requests from the object's own thread wake us too; only an answer to
    // this request counts.
    while (!(m_pendingRequest == request && m_pending.answered)) {
        if (!m_waitCondition.wait(&m_mutex, deadline))
            return m_pendingRequest == request && m_pending.answered;
    }
    return true;
}

void LocalDB::endRequestLocked()
{
    m_pendingRequest = 0;
    m_pendingAsked = false;
    m_pending = Request();
}

void LocalDB::answerLocked(Request* request, const QString& link)
{
    request->link = link;
    request->filePath.clear();
    request->itemPath.clear();
    request->answered = true;
    m_waitCondition.wakeAll();
}

QString LocalDB::addPublicLinkForFile(const QString& itemPath, const QString& filePath, const QVariantHash& linkData)
{
    if (!m_connected) {
        qCritical() << "Not connected";
        emit error(itemPath);
        return QString();
    }
    const QString key = flag(linkData, "setKey") ? linkData.value(QStringLiteral("key")).toString() : QString();

    // Waiting here would block the very thread that has to answer.
    if (QThread::currentThread() == thread()) {
        Request direct;
        direct.itemPath = itemPath;
        direct.filePath = filePath;
        direct.linkData = linkData;
        if (!runDirectly(direct, [&] { emit addLink(itemPath, key); })) {
            qWarning().noquote() << "No public link made for" << itemPath;
            return QString();
        }
        return direct.link;
    }

    QMutexLocker request(&m_requestMutex);
    QMutexLocker lock(&m_mutex);
    const quint64 number = beginRequestLocked(itemPath, filePath, linkData);
    invokeAddLink(itemPath, key, number);
    const bool answered = waitForAnswerLocked(number, m_addTimeoutMs);
    if (!answered)
        qWarning().noquote() << "No public link made in time for" << itemPath;
    QString link = answered ? m_pending.link : QString();
    endRequestLocked();
    return link;
}

void LocalDB::removePublicLinkForFile(const QString& itemPath)
{
    if (!m_connected) {
        emit error(itemPath);
        return;
    }
    QVariantHash linkData;
    const QString link = getPublicLinkForFile(itemPath, linkData);

    if (QThread::currentThread() == thread()) {
        Request direct;
        direct.itemPath = itemPath;
        direct.link = link;
        direct.linkData = linkData;
        if (!runDirectly(direct, [&] { emit removeLink(link); })) {
            QMutexLocker lock(&m_mutex);
            deleteRowLocked(linkIdOf(itemPath));
        }
        return;
    }

    QMutexLocker request(&m_requestMutex);
    QMutexLocker lock(&m_mutex);
    const quint64 number = beginRequestLocked(itemPath, QString(), linkData);
    m_pending.link = link;
    invokeRemoveLink(link, number);
    if (!waitForAnswerLocked(number, m_removeTimeoutMs)) {
        // The cloud asked for the link to go; it goes here even if the
        // creator is stuck.
        qDebug().noquote() << "No answer to removing the link of" << itemPath << ", removing it here.";
        deleteRowLocked(linkIdOf(itemPath));
    }
    endRequestLocked();
}

bool LocalDB::runDirectly(Request& request, const std::function<void()>& ask)
{
    Request* outer;
    {
        QMutexLocker lock(&m_mutex);
        outer = m_direct;
        m_direct = &request;
    }
    // The creator's slot is connected directly and answers before this returns.
    ask();
    QMutexLocker lock(&m_mutex);
    m_direct = outer;
    return request.answered;
}

bool LocalDB::takeAsk(quint64 request, const char* dropText, const QString& subject)
{
    QMutexLocker lock(&m_mutex);
    if (m_pendingRequest != request || m_pendingAsked) {
        qDebug().noquote() << dropText << subject;
        return false;
    }
    m_pendingAsked = true;
    return true;
}

void LocalDB::invokeAddLink(const QString& fileName, const QString& key, quint64 request)
{
    // From another thread the ask is queued through the meta-object, which
    // copies the arguments inside Qt; the asking thread holds the mutex until
    // it waits for the answer, so everything it made is handed over by the
    // time takeAsk() has the mutex on this thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "invokeAddLink", Qt::QueuedConnection, Q_ARG(QString, fileName),
                                  Q_ARG(QString, key), Q_ARG(quint64, request));
        return;
    }
    if (takeAsk(request, "Dropping a link request that timed out:", fileName))
        emit addLink(fileName, key);
}

void LocalDB::invokeRemoveLink(const QString& linkId, quint64 request)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "invokeRemoveLink", Qt::QueuedConnection, Q_ARG(QString, linkId),
                                  Q_ARG(quint64, request));
        return;
    }
    if (takeAsk(request, "Dropping a link removal that timed out:", linkId))
        emit removeLink(linkId);
}

void LocalDB::linkAdded(const QString& strLink)
{
    QString itemPath;
    QString link;
    QVariantHash linkData;
    {
        QMutexLocker lock(&m_mutex);
        Request* pending = answerableLocked();
        if (!pending) {
            qDebug().noquote() << "Ignoring a link that came after its request ended:" << strLink;
            return;
        }
        link = trimLink(strLink);
        itemPath = pending->itemPath;
        linkData = pending->linkData;
        // A link that could not be stored is not a link: the caller gets none.
        if (!storeLinkLocked(link, itemPath, pending->filePath, linkData))
            link.clear();
        answerLocked(pending, link);
    }
    // Outside the lock: a receiver in this thread may well ask for links.
    if (!link.isEmpty())
        emit publicLinkAdded(itemPath, link, linkData);
}

void LocalDB::linkRemoved(const QString& link)
{
    Q_UNUSED(link)
    QMutexLocker lock(&m_mutex);
    Request* pending = answerableLocked();
    if (!pending) {
        qDebug() << "Ignoring a link removal that came after its request ended";
        return;
    }
    deleteRowLocked(linkIdOf(pending->itemPath));
    answerLocked(pending, QString());
}

void LocalDB::linkError(const QString& error)
{
    QMutexLocker lock(&m_mutex);
    Request* pending = answerableLocked();
    if (!pending) {
        qDebug().noquote() << "Ignoring a link error that came after its request ended:" << error;
        return;
    }
    qDebug().noquote() << "Error while adding" << pending->filePath << ", removing from db.";
    deleteRowLocked(linkIdOf(pending->itemPath));
    qDebug().noquote() << "Error:" << error;
    answerLocked(pending, QString());
}
