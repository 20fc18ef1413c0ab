#pragma once

#include "iresourcebackend.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QString>
#include <QVariant>

#include <atomic>

/**
 * Backend over one local file or directory. Besides byte I/O it performs the
 * file operations (remove, rename, copy, move, make directory), builds the
 * property records of local items and knows the file-type lists.
 *
 * Listings are built from one directory scan; the expensive part of each
 * entry's record (MIME type, description and audio tags, cover, public link)
 * is remembered in the RecordCache against the entry's identity, size and
 * times and the state of its companion files, so repeated listings of an
 * unchanged folder are cheap. The file operations make the cache forget what
 * they remove or move away.
 */
class LocalFileBackend : public IResourceBackend
{
    Q_OBJECT
public:
    /**
     * @p videoCovers is the setting that makes video frames count as covers
     * (read at each use; null means off). It belongs to the resource layer
     * and outlives the backend.
     */
    LocalFileBackend(const QString &localPath, const QString &remotePath,
                     const std::atomic<bool> *videoCovers = nullptr, QObject *parent = nullptr);
    ~LocalFileBackend() override;

    bool open(OpenMode mode) override;
    void close() override;
    /**
     * The size of the open file while one is open; otherwise the cached
     * size, refreshed by the refresh operations.
     */
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

    QByteArray readFromPosition(qint64 pos, qint64 len) override;
    bool RefreshInfo(CloudResource *resource) override;
    /**
     * Takes over what @p probe, a backend over the same path, read from the
     * disk (file information and its stamp), so that the reading can be done
     * without holding the lock that guards this backend.
     */
    void adoptState(const LocalFileBackend &probe);
    bool RefreshAllInfo(CloudResource *resource) override;
    QString storageID() override { return m_storageId; }
    int fileHandle() override { return m_handle; }
    /** What identifies the item's state on disk (see changedOnDisk()). */
    struct DiskStamp
    {
        bool exists = false;
        quint64 ino = 0;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        bool operator==(const DiskStamp &o) const
        {
            return exists == o.exists && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
        }
    };
    /**
     * The item is not what the last RefreshInfo() saw: it appeared, vanished
     * or changed its identity, size, modification or change time.
     */
    bool changedOnDisk() const;
    /** What the last RefreshInfo() saw. */
    DiskStamp stamp() const { return m_stamp; }
    /** What the disk says about @p path now (no lock of a backend needed). */
    static DiskStamp stampOf(const QString &path);
    /** The item is a FIFO, socket or device: nothing to serve bytes from. */
    bool isSpecialFile() const;
    /** Reloads only the custom attributes of @p resource. */
    virtual bool RefreshAttributes(CloudResource *resource);

    /** Absolute local path. */
    QString getFullPath() const;
    /** Last path element. */
    QString fileName() const;
    /** Absolute path of the child @p name. */
    QString childFilePath(const QString &name) const;
    QString remotePath() const { return m_remotePath; }
    /** Sets the item's path in the cloud's view (used for public links). */
    void setRemotePath(const QString &remotePath);
    bool isTopLevel() const { return m_isTopLevel; }
    bool wasWriting() const { return m_writing; }
    /** Video frames count as covers at the moment. */
    bool videoCovers() const;
    /** The cached file information. */
    QFileInfo info() const { return m_info; }

    bool isImage() const { return isImage(m_info); }
    bool isAudio() const { return isAudio(m_info); }
    bool isVideo() const { return isVideo(m_info); }
    bool isMarkdown() const { return isMarkdown(m_info); }
    bool isVector() const { return isVector(m_info); }
    static bool isImage(const QFileInfo &info);
    static bool isAudio(const QFileInfo &info);
    static bool isVideo(const QFileInfo &info);
    static bool isMarkdown(const QFileInfo &info);
    static bool isVector(const QFileInfo &info);

    /** The description file of an item (the item itself for Markdown/text). */
    static QString readMeFileName(const QFileInfo &info);
    /** The cover picture of an item (the item itself for an image). */
    static QString coverFileName(const QFileInfo &info);
    /** Entries of a directory without hidden entries, "." and "..". */
    static int getFileCount(const QFileInfo &info);

    /** One property record per visible, non-link entry of the directory. */
    QHash<QString, QHash<QString, QVariant>> getEntryData() const;
    /** The property record of the local item @p info. */
    QHash<QString, QVariant> genData(const QFileInfo &info) const;
    /** The "customAttributes" of the local item @p info. */
    static QHash<QString, QVariant> genCustomAttributes(const QFileInfo &info, int fileCount, bool videoCovers);
    /**
     * Reads at most @p maxBytes of @p path into @p bytes when it is a regular
     * file (never waiting on a FIFO); false otherwise.
     */
    static bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes);
    /** The MIME type name of a file, as the MIME database finds it; FIFOs, sockets and devices from their mode. */
    static QString mimeNameFor(const QFileInfo &info);

    /** Deletes the item with its companion files; @p force removes a non-empty directory. */
    bool rm(bool force);
    /** Renames the item to @p newPath; the companion files are copied to the new name. */
    bool rename(const QString &newPath);
    /** Copies the item (with its companions) to @p destination; an existing file is replaced. */
    bool cp(const QString &destination);
    /**
     * Moves the item to @p destination: within one volume a rename with the
     * companions following, across volumes a copy and then the removal of
     * the source once the copy is complete.
     */
    bool mv(const QString &destination);
    /** Creates the item as a directory inside its existing parent. */
    bool mkcol();

    /** Drops every cached entry record and MIME answer (tests, benchmarks, memory pressure). */
    static void clearRecordCache();
    /** Number of remembered entry records. */
    static int recordCacheSize();
    /** What the remembered entry records cost, in bytes (see RecordCache). */
    static qint64 recordCacheBytes();

    /** Canonical form of a path that may not exist yet (symbolic links of its existing part resolved). */
    static QString canonicalPath(const QString &path);
    /** @p path lies at or below @p canonicalRoot once symbolic links are resolved. */
    static bool isWithin(const QString &canonicalRoot, const QString &path);

    /** A destination that file operations accept: absolute, not the file-system root, no NUL. */
    static bool isUsableDestination(const QString &destination);

    static QMimeDatabase m_db;
    static const QString images;
    static const QString audio;
    static const QString video;
    static const QString markdownText;
    static const QString vectorformats;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    bool refusesTarget(const QString &destination) const;
    /** The checks a copy or move makes first, on a fresh look at the source; its path in @p source. */
    bool startTransfer(const QString &destination, QString *source);
    void copyCompanions(const QString &destination, bool moveThem) const;

    /** The absolute path, fixed for the backend's life: readable without any lock. */
    const QString m_path;
    QFile m_file;
    QFileInfo m_info;
    int m_handle = 0;
    bool m_writing = false;
    bool m_isTopLevel = false;
    QString m_storageId;
    QString m_remotePath;
    const std::atomic<bool> *m_videoCovers = nullptr;

    DiskStamp stampNow() const;
    DiskStamp m_stamp;
};

/**
 * Copies @p src to @p dst: a directory with everything in it (creating
 * missing folders), a file with QFile::copy (which fails when @p dst exists).
 * Stops with false at the first failure.
 */
bool copyRecursively(const QString &src, const QString &dst);
