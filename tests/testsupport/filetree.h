#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace TestSupport {

/**
 * A temporary folder that tests fill with files and sub-folders by relative
 * path. Removed with everything in it when the object goes away.
 */
class FileTree
{
public:
    FileTree();

    bool isValid() const { return m_dir.isValid(); }
    /** Absolute path of the tree's root, without a trailing slash. */
    QString root() const { return m_dir.path(); }
    /** Absolute path of @p relative inside the tree. */
    QString path(const QString& relative) const;

    /** Writes @p content to @p relative, creating parent folders. Returns the absolute path. */
    QString addFile(const QString& relative, const QByteArray& content = QByteArray());
    /** Creates the folder @p relative with its parents. Returns the absolute path. */
    QString addDir(const QString& relative);
    /** Reads the file @p relative; a null array when it can't be read. */
    QByteArray read(const QString& relative) const;

private:
    QTemporaryDir m_dir;
};

/**
 * Every entry below @p folder, hidden and special files included, as paths
 * relative to it, sorted: what a test compares to see that nothing there
 * changed.
 */
QStringList entriesBelow(const QString& folder);

} // namespace TestSupport
