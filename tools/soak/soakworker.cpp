/*
 * Drives one simulated client of a soak run: each step picks an operation at random, sends it
 * through the ApiClient and, in the reply callback, compares the answer and the files on disk with
 * the ShareModel, counting outcomes and faults in the shared SoakStats. Before a call the worker
 * marks the model entries it touches, a reader count for reads and a writer flag for changes, so
 * other workers' pickers leave them alone. Replies compare the remembered version with the current
 * one to tell whether the file changed meanwhile, and only untouched files are judged. Every step
 * ends in done(), which schedules the next step or, after stop(), emits stopped().
 */
#include "soakworker.h"

#include "content.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QTimer>

namespace {

// Everything before the last slash: "docs/a/x.bin" gives "docs/a".
QString parentOf(const QString& path)
{
    return path.section(QLatin1Char('/'), 0, -2);
}

// The last path segment: "docs/a/x.bin" gives "x.bin".
QString nameOf(const QString& path)
{
    return path.section(QLatin1Char('/'), -1);
}

// The first 12 hex digits of a SHA-1, a short form for fault messages.
QString hex(const QByteArray& sha1)
{
    return QString::fromLatin1(sha1.toHex().left(12));
}

} // namespace

// The generator seed mixes the run seed with the worker number, so workers of one run draw
// different sequences; the result is cut to 32 bits.
SoakWorker::SoakWorker(const Setup& setup, ApiClient* api, ShareModel* model, SoakStats* stats, QObject* parent)
    : QObject(parent)
    , m_setup(setup)
    , m_api(api)
    , m_model(model)
    , m_stats(stats)
    , m_random(quint32(setup.seed * 7919 + quint64(setup.number)))
{
}

// The first step runs later from the event loop, not inside start().
void SoakWorker::start()
{
    m_running = true;
    m_stopping = false;
    QTimer::singleShot(0, this, &SoakWorker::next);
}

// Only sets a flag: the operation in flight still finishes, and its done() emits stopped(), so
// stopped() can come one reply later.
void SoakWorker::stop()
{
    m_stopping = true;
}

// Reached once at the end of every operation, skipped ones included. The counter advances here,
// which keeps newName() results distinct between steps of one worker.
void SoakWorker::done(bool pause)
{
    ++m_counter;
    if (m_stopping) {
        m_running = false;
        emit stopped();
        return;
    }
    // A cloud that is down answers at once; don't spin on it.
    QTimer::singleShot(pause ? 200 : 0, this, &SoakWorker::next);
}

// Refusals meaning the cloud could not reach the node, not that the node denied the file; a 404
// carrying one of these texts is not held against the node.
bool SoakWorker::noSuchNode(const ApiResult& result)
{
    return result.refusal().contains(QLatin1String("no such node"))
        || result.refusal().contains(QLatin1String("no free data connection"))
        || result.refusal().contains(QLatin1String("no answer from the node"));
}

void SoakWorker::next()
{
    // A stop requested between steps ends here without another call.
    if (m_stopping) {
        done(false);
        return;
    }
    // The dice in 0..99 sets the mix: 14% list, 8% stat, 23% read, 16% write, 5% copy, 4% move, 4%
    // rename, 8% remove, 3% folder, 7% link and 8% preview, with remove turning into write while
    // the population is low.
    const int dice = int(m_random.bounded(100));
    if (dice < 14)
        list();
    else if (dice < 22)
        stat();
    else if (dice < 45)
        read();
    else if (dice < 61)
        write();
    else if (dice < 66)
        copy();
    else if (dice < 70)
        moveOrRename(false);
    else if (dice < 74)
        moveOrRename(true);
    else if (dice < 82)
        remove();
    else if (dice < 85)
        folder();
    else if (dice < 92)
        publicLink();
    else
        preview();
}

// A file nobody writes, and either settled in the model or read by nobody, since an uncertain pick
// is resynced from disk here before use. If the resync drops the path, the empty result makes the
// caller skip its step.
QString SoakWorker::pickReadable(bool imagesOnly)
{
    QString path = m_model->pick(m_random, [imagesOnly](const QString&, const ModelFile& file) {
        return !file.writer && (file.certain || file.readers == 0) && ShareModel::usable(file)
            && (!imagesOnly || file.image);
    });
    if (path.isEmpty())
        return path;
    if (!m_model->file(path).certain) {
        m_model->resync(path);
        if (!m_model->contains(path))
            return QString();
    }
    return path;
}

// Stricter than pickReadable: no readers at all and no image files, so images are never
// overwritten, moved or removed by these steps. With a share given, only paths under "share/"
// qualify.
QString SoakWorker::pickWritable(const QString& share)
{
    QString path = m_model->pick(m_random, [&share](const QString& candidate, const ModelFile& file) {
        return !file.writer && file.readers == 0 && !file.image && ShareModel::usable(file)
            && (share.isEmpty() || candidate.startsWith(share + QLatin1Char('/')));
    });
    if (path.isEmpty())
        return path;
    if (!m_model->file(path).certain) {
        m_model->resync(path);
        if (!m_model->contains(path))
            return QString();
    }
    return path;
}

// Worker number and step counter make the name: worker 2 at step 40 with ".bin" in "docs" gives
// "docs/w2-40.bin".
QString SoakWorker::newName(const QString& folder, const QString& suffix)
{
    return QStringLiteral("%1/w%2-%3%4").arg(folder).arg(m_setup.number).arg(m_counter).arg(suffix);
}

void SoakWorker::list()
{
    // The folder may come from any share.
    const QString folder = m_model->randomFolder(m_random, QString());
    struct Expected
    {
        QString path;
        qint64 size;
        quint64 version;
    };
    // Only files settled in the model and not being written are judged; each gets a reader mark so
    // no writer picks it while the listing is under way.
    QList<Expected> expected;
    for (const QString& path : m_model->paths()) {
        if (parentOf(path) != folder)
            continue;
        ModelFile& file = m_model->file(path);
        if (file.writer || !file.certain)
            continue;
        expected.append({path, file.size, file.version});
        ++file.readers;
    }
    m_api->call(
        "GET", QStringLiteral("/list"), {{QStringLiteral("path"), apiPath(folder)}}, {}, false,
        [this, folder, expected](const ApiResult& result) {
            m_stats->count(QStringLiteral("list"), result);
            const QJsonObject entries = result.json().value(QStringLiteral("entries")).toObject();
            // Every reader mark is released even when the call failed; paths gone from the model
            // meanwhile are skipped, and a file whose version moved or that became uncertain is
            // not judged.
            for (const Expected& item : expected) {
                if (!m_model->contains(item.path))
                    continue;
                ModelFile& file = m_model->file(item.path);
                --file.readers;
                if (!result.ok() || file.version != item.version || !file.certain)
                    continue;
                // Entries are keyed by file name and the size arrives as a JSON number; a missing
                // or differently sized entry for an untouched file is a wrong answer.
                const QJsonObject entry = entries.value(nameOf(item.path)).toObject();
                if (entry.isEmpty()) {
                    ++m_stats->wrongAnswers;
                    m_stats->problem(
                        QStringLiteral("list %1: %2 (unchanged, on disk) is missing").arg(folder, nameOf(item.path)));
                } else if (qint64(entry.value(QStringLiteral("size")).toDouble()) != item.size) {
                    ++m_stats->wrongAnswers;
                    m_stats->problem(QStringLiteral("list %1: %2 has size %3, on disk %4")
                                         .arg(folder, nameOf(item.path))
                                         .arg(qint64(entry.value(QStringLiteral("size")).toDouble()))
                                         .arg(item.size));
                }
            }
            // A 404 for the folder itself is a wrong answer unless the cloud could not reach the
            // node.
            if (result.outcome == ApiResult::Answered && !result.ok() && !noSuchNode(result) && result.status == 404) {
                ++m_stats->wrongAnswers;
                m_stats->problem(QStringLiteral("list %1: refused: %2").arg(folder, result.refusal()));
            }
            // A failed call delays the next step by 200 ms.
            done(!result.ok());
        });
}

void SoakWorker::stat()
{
    const QString path = pickReadable();
    if (path.isEmpty()) {
        done(false);
        return;
    }
    // The version is kept so the reply can tell whether a write, copy or move touched the file
    // meanwhile.
    ModelFile& file = m_model->file(path);
    ++file.readers;
    const quint64 version = file.version;
    m_api->call(
        "GET", QStringLiteral("/stat"), {{QStringLiteral("path"), apiPath(path)}}, {}, false,
        [this, path, version](const ApiResult& result) {
            m_stats->count(QStringLiteral("stat"), result);
            ModelFile& file = m_model->file(path);
            --file.readers;
            // Only a file with the same version and still settled is judged; anything else passes
            // without a verdict.
            const bool unchanged = file.version == version && file.certain;
            if (unchanged && result.ok()) {
                const qint64 size = qint64(
                    result.json().value(QStringLiteral("data")).toObject().value(QStringLiteral("size")).toDouble());
                if (size != file.size) {
                    ++m_stats->wrongAnswers;
                    m_stats->problem(QStringLiteral("stat %1: size %2, on disk %3").arg(path).arg(size).arg(file.size));
                }
            } else if (unchanged && result.outcome == ApiResult::Answered && result.status == 404
                       && !noSuchNode(result)) {
                ++m_stats->wrongAnswers;
                m_stats->problem(QStringLiteral("stat %1: refused: %2").arg(path, result.refusal()));
            }
            done(!result.ok());
        });
}

// Downloads a readable file and compares the hash and byte count the ApiClient reports with the
// model.
void SoakWorker::read()
{
    const QString path = pickReadable();
    if (path.isEmpty()) {
        done(false);
        return;
    }
    ModelFile& file = m_model->file(path);
    ++file.readers;
    const quint64 version = file.version;
    m_api->call("GET", QStringLiteral("/download"), {{QStringLiteral("path"), apiPath(path)}}, {}, true,
                [this, path, version](const ApiResult& result) {
                    m_stats->count(QStringLiteral("read"), result);
                    ModelFile& file = m_model->file(path);
                    --file.readers;
                    const bool unchanged = file.version == version && file.certain;
                    // A good download of a file that changed during it is only counted; a mismatch
                    // adds the larger size to the corrupted bytes, so 10000 expected against 4096
                    // received adds 10000.
                    if (result.ok()) {
                        if (!unchanged) {
                            ++m_stats->changedUnderneath;
                        } else if (result.sha1 == file.sha1 && result.bytes == file.size) {
                            m_stats->bytesVerified += result.bytes;
                        } else {
                            m_stats->corruptedBytes += qMax(file.size, result.bytes);
                            m_stats->problem(QStringLiteral("read %1: %2 bytes %3, on disk %4 bytes %5")
                                                 .arg(path)
                                                 .arg(result.bytes)
                                                 .arg(hex(result.sha1))
                                                 .arg(file.size)
                                                 .arg(hex(file.sha1)));
                        }
                    } else if (unchanged && result.outcome == ApiResult::Answered && result.status == 404
                               && !noSuchNode(result)) {
                        ++m_stats->wrongAnswers;
                        m_stats->problem(QStringLiteral("read %1: refused: %2").arg(path, result.refusal()));
                    }
                    done(!result.ok());
                });
}

// Writes random content to an existing writable file or a new one and, after an acknowledgement,
// hashes the file on disk itself.
void SoakWorker::write()
{
    // About 30% of writes go to the full-disk share when there is one.
    const bool toFull = !m_setup.fullShare.isEmpty() && m_random.bounded(100) < 30;
    const QString share = toFull ? m_setup.fullShare : m_setup.mainShare;
    // New files as often as files go away, so that the shares neither grow
    // nor shrink over a long run and memory figures compare.
    QString path;
    // Below the target population half the writes make new files; at or above it a new file is
    // made only when no writable file is found.
    const bool grow = m_model->fileCount() < m_setup.population;
    if (!grow || m_random.bounded(100) < 50)
        path = pickWritable(share);
    if (path.isEmpty())
        path = newName(m_model->randomFolder(m_random, share), QStringLiteral(".bin"));
    // A new path enters the model uncertain, and the writer mark below keeps other workers off it
    // until the reply.
    if (!m_model->contains(path)) {
        ModelFile fresh;
        fresh.certain = false;
        m_model->insert(path, fresh);
    }
    m_model->file(path).writer = true;
    const qint64 size = Content::randomSize(m_random, m_setup.maxSize);
    const QByteArray body = Content::bytes(m_random.generate64(), size);
    m_api->call("PUT", QStringLiteral("/upload"), {{QStringLiteral("path"), apiPath(path)}}, body, false,
                [this, path, body](const ApiResult& result) {
                    // Writes under the full-disk share are counted as their own kind.
                    m_stats->count(toFullKind(path), result);
                    ModelFile& file = m_model->file(path);
                    file.writer = false;
                    // The version advances whatever the outcome, so reads started before the write
                    // are not judged against the new content.
                    ++file.version;
                    const qint64 written = qint64(result.json().value(QStringLiteral("bytesWritten")).toDouble());
                    // Acknowledged means ok, status 201 and bytesWritten equal to the body size;
                    // only then is the disk checked.
                    if (result.ok() && result.status == 201 && written == body.size()) {
                        ++m_stats->acknowledgedWrites;
                        QByteArray sha1;
                        qint64 size = -1;
                        const QByteArray expected = QCryptographicHash::hash(body, QCryptographicHash::Sha1);
                        if (!ShareModel::hashFile(m_model->diskPath(path), &sha1, &size)) {
                            m_stats->lostBytes += body.size();
                            m_stats->problem(QStringLiteral("write %1: acknowledged, not on disk").arg(path));
                        } else if (sha1 != expected || size != body.size()) {
                            m_stats->corruptedBytes += body.size();
                            m_stats->problem(
                                QStringLiteral("write %1: acknowledged %2 bytes, on disk %3 bytes %4")
                                    .arg(path)
                                    .arg(body.size())
                                    .arg(size)
                                    .arg(sha1 == expected ? QStringLiteral("same") : QStringLiteral("different")));
                        } else {
                            m_stats->bytesVerified += size;
                        }
                        // The model first takes the acknowledged content; any mismatch then
                        // resyncs the entry from disk.
                        file.size = body.size();
                        file.sha1 = expected;
                        file.certain = true;
                        file.acknowledged = true;
                        if (size != body.size() || sha1 != expected) {
                            // Counted once: from here on the disk is what the node will be asked about.
                            m_model->resync(path);
                        }
                    } else {
                        // A refusal or a lost connection leaves the entry to unsettle(), since the
                        // write may or may not have reached the disk; only answered refusals count
                        // as refused writes.
                        if (result.outcome == ApiResult::Answered && !result.ok())
                            ++m_stats->refusedWrites;
                        m_model->unsettle(path);
                    }
                    done(!result.ok());
                });
}

// The trailing slash keeps a share whose name merely starts with the full share's name from
// matching.
QString SoakWorker::toFullKind(const QString& path) const
{
    return !m_setup.fullShare.isEmpty() && path.startsWith(m_setup.fullShare + QLatin1Char('/'))
             ? QStringLiteral("write (full disk)")
             : QStringLiteral("write");
}

// Copies a readable file to a new name in a random folder of the same share, keeping the old name
// after a dash, and checks the copy on disk against the source's entry.
void SoakWorker::copy()
{
    const QString source = pickReadable();
    if (source.isEmpty()) {
        done(false);
        return;
    }
    // The share is the first path segment.
    const QString share = source.section(QLatin1Char('/'), 0, 0);
    const QString dest = newName(m_model->randomFolder(m_random, share), QLatin1Char('-') + nameOf(source));
    ModelFile& file = m_model->file(source);
    ++file.readers;
    const quint64 version = file.version;
    // The destination is reserved uncertain and written, so no other step picks it before the
    // reply; it keeps the source's image flag.
    ModelFile reserved;
    reserved.certain = false;
    reserved.writer = true;
    reserved.image = file.image;
    m_model->insert(dest, reserved);
    m_api->call("POST", QStringLiteral("/copy"),
                {{QStringLiteral("path"), apiPath(source)}, {QStringLiteral("dest"), apiPath(dest)}}, {}, false,
                [this, source, dest, version](const ApiResult& result) {
                    m_stats->count(QStringLiteral("copy"), result);
                    ModelFile& from = m_model->file(source);
                    --from.readers;
                    ModelFile& to = m_model->file(dest);
                    to.writer = false;
                    ++to.version;
                    // The copy is judged only when the source did not change during the call;
                    // otherwise, or on failure, the destination is unsettled.
                    if (result.ok() && from.version == version && from.certain) {
                        QByteArray sha1;
                        qint64 size = -1;
                        if (!ShareModel::hashFile(m_model->diskPath(dest), &sha1, &size)) {
                            m_stats->lostBytes += from.size;
                            m_stats->problem(
                                QStringLiteral("copy %1 to %2: acknowledged, copy not on disk").arg(source, dest));
                            // An acknowledged copy missing from disk leaves the model.
                            m_model->remove(dest);
                        } else {
                            if (sha1 != from.sha1 || size != from.size) {
                                m_stats->corruptedBytes += from.size;
                                m_stats->problem(QStringLiteral("copy %1 to %2: copy differs (%3 of %4 bytes)")
                                                     .arg(source, dest)
                                                     .arg(size)
                                                     .arg(from.size));
                            } else {
                                m_stats->bytesVerified += size;
                            }
                            // The destination records the disk's content even after a mismatch.
                            to.sha1 = sha1;
                            to.size = size;
                            to.certain = true;
                        }
                    } else {
                        m_model->unsettle(dest);
                    }
                    done(!result.ok());
                });
}

// Moves a writable file to a random folder of its share or, for a rename, within its folder. The
// new name keeps the part after the old name's last dash: worker 2 at step 9 moves "docs/w1-5.bin"
// to "docs/w2-9-5.bin".
void SoakWorker::moveOrRename(bool rename)
{
    const QString source = pickWritable();
    if (source.isEmpty()) {
        done(false);
        return;
    }
    const QString share = source.section(QLatin1Char('/'), 0, 0);
    const QString folder = rename ? parentOf(source) : m_model->randomFolder(m_random, share);
    const QString dest = newName(folder, QStringLiteral("-") + nameOf(source).section(QLatin1Char('-'), -1));
    ModelFile& file = m_model->file(source);
    file.writer = true;
    // A copy of the entry taken after the writer mark; the reply compares the destination with it
    // and carries it over on success.
    const ModelFile before = file;
    ModelFile reserved;
    reserved.certain = false;
    reserved.writer = true;
    m_model->insert(dest, reserved);
    const QString kind = rename ? QStringLiteral("rename") : QStringLiteral("move");
    // A rename sends the destination as newName, a move as dest, both as full API paths.
    const QueryItems query = rename ? QueryItems{{QStringLiteral("path"), apiPath(source)},
                                                 {QStringLiteral("newName"), apiPath(dest)}}
                                    : QueryItems{{QStringLiteral("path"), apiPath(source)},
                                                 {QStringLiteral("dest"), apiPath(dest)}};
    m_api->call(
        "POST", QLatin1Char('/') + kind, query, {}, false, [this, source, dest, before, kind](const ApiResult& result) {
            m_stats->count(kind, result);
            if (result.ok()) {
                QByteArray sha1;
                qint64 size = -1;
                // A source still on disk after an acknowledged move is a wrong answer, yet the
                // destination is still checked.
                if (QFileInfo::exists(m_model->diskPath(source))) {
                    ++m_stats->wrongAnswers;
                    m_stats->problem(
                        QStringLiteral("%1 %2 to %3: acknowledged, the source is still there").arg(kind, source, dest));
                }
                if (!ShareModel::hashFile(m_model->diskPath(dest), &sha1, &size)) {
                    m_stats->lostBytes += before.size;
                    m_stats->problem(QStringLiteral("%1 %2 to %3: acknowledged, nothing at the destination")
                                         .arg(kind, source, dest));
                    m_model->remove(dest);
                } else {
                    if (sha1 != before.sha1 || size != before.size) {
                        m_stats->corruptedBytes += before.size;
                        m_stats->problem(QStringLiteral("%1 %2 to %3: content differs").arg(kind, source, dest));
                    }
                    // The moved entry keeps the old flags with the disk's hash and size, a new
                    // version and no marks; the source entry goes either way.
                    ModelFile moved = before;
                    moved.writer = false;
                    moved.readers = 0;
                    moved.sha1 = sha1;
                    moved.size = size;
                    ++moved.version;
                    m_model->insert(dest, moved);
                }
                m_model->remove(source);
            } else {
                // It may have happened or not; the disk will tell.
                m_model->file(source).writer = false;
                m_model->unsettle(source);
                ModelFile& to = m_model->file(dest);
                to.writer = false;
                to.image = before.image;
                m_model->unsettle(dest);
            }
            done(!result.ok());
        });
}

// Below 90% of the target population a remove turns into a write so the shares don't drain: with
// 1000 that means under 900 files.
void SoakWorker::remove()
{
    if (m_model->fileCount() < m_setup.population * 9 / 10) {
        write();
        return;
    }
    const QString path = pickWritable();
    if (path.isEmpty()) {
        done(false);
        return;
    }
    // The writer mark keeps other workers off the file during the call.
    m_model->file(path).writer = true;
    m_api->call("POST", QStringLiteral("/remove"), {{QStringLiteral("path"), apiPath(path)}}, {}, false,
                [this, path](const ApiResult& result) {
                    m_stats->count(QStringLiteral("remove"), result);
                    if (result.ok()) {
                        // An acknowledged remove with the file still on disk is a wrong answer;
                        // the model drops the path either way.
                        if (QFileInfo::exists(m_model->diskPath(path))) {
                            ++m_stats->wrongAnswers;
                            m_stats->problem(QStringLiteral("remove %1: acknowledged, still on disk").arg(path));
                        }
                        m_model->remove(path);
                    } else {
                        m_model->file(path).writer = false;
                        m_model->unsettle(path);
                    }
                    done(!result.ok());
                });
}

void SoakWorker::folder()
{
    // A scratch folder of this worker: made, filled through the node, removed with what it holds.
    const QString folder
        = QStringLiteral("%1/scratch-w%2-%3").arg(m_setup.mainShare).arg(m_setup.number).arg(m_counter);
    // The three calls chain through their reply callbacks; the upload and the forced remove go
    // ahead even when mkdir failed, and only the last reply ends the step.
    m_api->call(
        "POST", QStringLiteral("/mkdir"), {{QStringLiteral("path"), apiPath(folder)}}, {}, false,
        [this, folder](const ApiResult& made) {
            m_stats->count(QStringLiteral("mkdir"), made);
            if (made.ok() && !QFileInfo(m_model->diskPath(folder)).isDir()) {
                ++m_stats->wrongAnswers;
                m_stats->problem(QStringLiteral("mkdir %1: acknowledged, no folder on disk").arg(folder));
            }
            // Nothing of the scratch folder enters the model, so no other step picks its file.
            const QString inside = folder + QStringLiteral("/inner.bin");
            m_api->call(
                "PUT", QStringLiteral("/upload"), {{QStringLiteral("path"), apiPath(inside)}},
                Content::bytes(m_counter, 4096), false, [this, folder](const ApiResult& written) {
                    m_stats->count(QStringLiteral("write"), written);
                    m_api->call(
                        "POST", QStringLiteral("/remove"),
                        {{QStringLiteral("path"), apiPath(folder)}, {QStringLiteral("forced"), QStringLiteral("1")}},
                        {}, false, [this, folder](const ApiResult& removed) {
                            m_stats->count(QStringLiteral("remove folder"), removed);
                            if (removed.ok() && QFileInfo::exists(m_model->diskPath(folder))) {
                                ++m_stats->wrongAnswers;
                                m_stats->problem(
                                    QStringLiteral("remove %1 (forced): acknowledged, still on disk").arg(folder));
                            }
                            // A failed forced remove is cleaned up straight on disk.
                            if (!removed.ok())
                                QDir(m_model->diskPath(folder)).removeRecursively();
                            done(!removed.ok());
                        });
                });
        });
}

void SoakWorker::publicLink()
{
    // With links made, one call in three unlinks one of them instead; only a call that got no
    // answer delays the next step, a refusal doesn't.
    if (!m_linked.isEmpty() && m_random.bounded(3) == 0) {
        const QString path = *m_linked.begin();
        m_linked.remove(path);
        m_api->call("POST", QStringLiteral("/unlink"), {{QStringLiteral("path"), apiPath(path)}}, {}, false,
                    [this](const ApiResult& result) {
                        m_stats->count(QStringLiteral("unlink"), result);
                        done(result.outcome != ApiResult::Answered);
                    });
        return;
    }
    // Otherwise a readable file gets a link valid for 7 days; a success without a link in its data
    // is a wrong answer, and the path is kept for a later unlink either way.
    const QString path = pickReadable();
    if (path.isEmpty()) {
        done(false);
        return;
    }
    ++m_model->file(path).readers;
    m_api->call(
        "POST", QStringLiteral("/link"), {{QStringLiteral("path"), apiPath(path)}}, QByteArrayLiteral("{\"days\":7}"),
        false, [this, path](const ApiResult& result) {
            m_stats->count(QStringLiteral("link"), result);
            --m_model->file(path).readers;
            if (result.ok()) {
                const QString link
                    = result.json().value(QStringLiteral("data")).toObject().value(QStringLiteral("link")).toString();
                if (link.isEmpty()) {
                    ++m_stats->wrongAnswers;
                    m_stats->problem(QStringLiteral("link %1: acknowledged without a link").arg(path));
                }
                m_linked.insert(path);
            }
            done(!result.ok());
        });
}

// Asks for a 64 px icon of an image file; for an unchanged file the reply must decode as a picture
// whose longer side is 64.
void SoakWorker::preview()
{
    const QString path = pickReadable(true);
    if (path.isEmpty()) {
        done(false);
        return;
    }
    ModelFile& file = m_model->file(path);
    ++file.readers;
    const quint64 version = file.version;
    m_api->call("GET", QStringLiteral("/preview"),
                {{QStringLiteral("path"), apiPath(path)}, {QStringLiteral("query"), QStringLiteral("getIcon=64")}}, {},
                false, [this, path, version](const ApiResult& result) {
                    m_stats->count(QStringLiteral("preview"), result);
                    ModelFile& file = m_model->file(path);
                    --file.readers;
                    if (result.ok() && file.version == version && file.certain) {
                        const QImage icon = QImage::fromData(result.body);
                        if (icon.isNull() || qMax(icon.width(), icon.height()) != 64) {
                            ++m_stats->wrongAnswers;
                            m_stats->problem(QStringLiteral("preview %1: %2 bytes, not a 64 px picture (%3x%4)")
                                                 .arg(path)
                                                 .arg(result.body.size())
                                                 .arg(icon.width())
                                                 .arg(icon.height()));
                        }
                    }
                    done(!result.ok());
                });
}
