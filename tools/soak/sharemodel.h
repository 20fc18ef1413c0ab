#pragma once

#include <QByteArray>
#include <QHash>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

/** What the driver knows of one file in the shares. */
struct ModelFile
{
    qint64 size = 0;
    QByteArray sha1;
    quint64 version = 0;       ///< grows with every change, so a reader sees whether the file changed under it
    int readers = 0;           ///< requests reading it now
    bool writer = false;       ///< one request or fault changes it now
    bool certain = true;       ///< content known; false after a change that may or may not have happened
    bool acknowledged = false; ///< last content came from a write the node acknowledged
    bool image = false;
    /**
     * When an uncertain file may be read from disk again: a request the
     * cloud gave up on can still be carried out by the node a moment later.
     */
    qint64 settledAt = 0;
};

/**
 * The shared folders as the driver expects them: every file with size and
 * checksum, who is using it, and whether its content is known. Paths are
 * the cloud's ("share/folder/name"); diskPath() maps them to the disk.
 */
class ShareModel
{
public:
    void addShare(const QString& name, const QString& diskRoot);
    QString diskPath(const QString& path) const;
    QStringList shareNames() const { return m_roots.keys(); }

    bool contains(const QString& path) const { return m_files.contains(path); }
    ModelFile& file(const QString& path) { return m_files[path]; }
    void insert(const QString& path, const ModelFile& file);
    void remove(const QString& path);
    int fileCount() const { return m_paths.size(); }
    const QVector<QString>& paths() const { return m_paths; }

    void addFolder(const QString& path);
    const QStringList& folders() const { return m_folders; }
    QString randomFolder(QRandomGenerator& random, const QString& share) const;

    /** A random file that @p usable accepts; empty when none is found in a bounded number of tries. */
    QString pick(QRandomGenerator& random, const std::function<bool(const QString&, const ModelFile&)>& usable) const;

    /** Reads the file from disk again: its new size and checksum, or drops it when it is gone. */
    void resync(const QString& path);
    /** Marks the file's content unknown until it has settled. */
    void unsettle(const QString& path);
    /** True when the file's content is known, or unknown long enough to be read from disk. */
    static bool usable(const ModelFile& file);

    /** Checksum and size of a file on disk; false when it can't be read. */
    static bool hashFile(const QString& diskPath, QByteArray* sha1, qint64* size);

private:
    QHash<QString, QString> m_roots;
    QHash<QString, ModelFile> m_files;
    QVector<QString> m_paths;
    QHash<QString, int> m_index;
    QStringList m_folders;
};
