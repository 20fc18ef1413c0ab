#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <sys/stat.h>

/**
 * What the sources of LocalFileBackend share among themselves: one stat of
 * an item, path pieces, companion files, the MIME type and the custom
 * attributes. Not part of the backend's interface.
 */
namespace LocalFiles {

/** The content type of a folder. */
extern const QString kFolder;

/** What one stat call tells about an item. */
struct ItemStat
{
    bool exists = false;
    bool isDir = false;
    bool isFile = false;
    bool isLink = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    qint64 atimeMs = 0;
    qint64 btimeMs = 0;
    quint32 mode = 0;
    quint32 uid = 0;
    quint32 gid = 0;
    quint64 dev = 0;
    quint64 ino = 0;
};

/** A path into the program's embedded resources (":/..."). */
bool isResourcePath(const QString &path);
bool statAt(int dirfd, const QByteArray &name, bool follow, ItemStat &out);
/** statAt() of a NUL-terminated name. */
bool statAt(int dirfd, const char *name, bool follow, ItemStat &out);
/** Stat of a path; Qt resource paths are read through QFileInfo. */
bool statPath(const QString &path, bool follow, ItemStat &out);
/** The type of a FIFO, socket or device, from its mode alone ("inode/fifo", ...). */
QString specialType(quint32 mode);
/**
 * Opens @p path for reading (following links, as reads do) when it is a
 * regular file, without ever waiting on a FIFO; -1 otherwise.
 */
int openRegularForReading(const QString &path);
/**
 * Keeps @p fd, opened with O_NONBLOCK, when it is a regular file (its stat
 * in @p st) and makes it blocking again; otherwise closes it. The
 * descriptor, or -1.
 */
int keepIfRegular(int fd, struct ::stat *st);

QString baseNameOf(const QString &fileName);
QString suffixOf(const QString &fileName);
bool suffixInList(const QString &fileName, const QString &list);
QString dirOf(const QString &absPath);
QString nameOf(const QString &absPath);
QString joinPath(const QString &dir, const QString &name);

/** The description file and cover picture of an item, and their states. */
struct Companions
{
    QString readMe;
    qint64 readMeStamp = -1;
    QString cover;
    qint64 coverStamp = -1;
};

/** State of a companion file: its modification time, -1 when absent. */
qint64 companionStamp(const ItemStat &st);
qint64 companionStampOf(const QString &path);
Companions companionsOf(const QString &absPath, const QString &fileName, bool isDir);
/** A description file or cover picture beside another item ("x.Readme.md", "x.cover.jpg"). */
bool isCompanionName(const QString &fileName);
/** isCompanionName() of a name as the disk has it (@p size bytes). */
bool isCompanionName(const char *name, int size);

/** Canonical form of a path that may not exist yet: the nearest existing ancestor, resolved, plus the rest. */
QString canonicalForm(const QString &path);
/** The storage id of the volume that holds @p path. */
QString storageIdFor(const QString &path);

/** The MIME type name of a regular file, from its name and, where that leaves it open, its content. */
QString lookupMime(const QString &absPath, const QString &fileName);
/** The content type of an item: "folder", a special file's type, or the MIME type of a file. */
QString typeOf(const QString &absPath, const QString &fileName, const ItemStat &st);
/** Forgets the MIME answers kept per suffix. */
void clearMimeCache();
/** The "customAttributes" of an item (description, tags, cover). */
QHash<QString, QVariant> customAttributes(const QString &absPath, const QString &fileName, const ItemStat &st,
                                          const QString &mimeName, const Companions &c, bool videoCovers);

} // namespace LocalFiles
