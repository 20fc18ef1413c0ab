/*
 * Turns a typed --add-share or --remove-share value into request text and a clean absolute path,
 * resolving relative paths against the caller's working folder. forAdding splits off a NAME:
 * prefix only when the whole value is not itself an existing folder, requires the folder to exist,
 * and writes a name in front when the bare path could be misread. forRemoving passes share names
 * through and resolves anything path-like. Failures come back inside the result, so callers check
 * isValid() before using request().
 */
#include "shareargument.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

QString text(const char* source)
{
    return QCoreApplication::translate("main", source);
}

} // namespace

QString ShareArgument::absoluteCleanPath(const QString& path, const QString& workingDirectory)
{
    return QDir::cleanPath(QDir(workingDirectory).absoluteFilePath(path));
}

ShareArgument ShareArgument::forAdding(const QString& value, const QString& workingDirectory)
{
    ShareArgument result;
    if (value.isEmpty()) {
        result.m_error = text("No folder given to share.");
        return result;
    }
    // A folder whose own name holds a colon is still just a folder.
    QString name;
    QString pathText = value;
    const int colon = value.indexOf(QLatin1Char(':'));
    // The whole value is tried as a folder first. Example: in /home/a, "work:src" with no folder
    // "/home/a/work:src" gives name "work" and pathText "src". Requiring colon >= 1 means a
    // leading colon never yields an empty name.
    if (colon >= 1 && !QFileInfo(absoluteCleanPath(value, workingDirectory)).isDir()) {
        name = value.left(colon);
        pathText = value.mid(colon + 1);
    }
    const QString path = pathText.isEmpty() ? QString() : absoluteCleanPath(pathText, workingDirectory);
    if (path.isEmpty() || !QFileInfo(path).isDir()) {
        result.m_error = text("Not sharing %1: there is no folder of that name.").arg(pathText);
        return result;
    }
    const bool named = !name.isEmpty();
    if (!named) {
        // The name the service gives a share of this path; a hidden folder
        // has no base name, so its whole name stands in.
        const QFileInfo info(path);
        // completeBaseName drops only the last suffix: "/home/a/photos.old" gives "photos", while
        // "/home/a/.config" has an empty base name and gives ".config".
        name = info.completeBaseName().isEmpty() ? info.fileName() : info.completeBaseName();
        // A derived name holding a colon could not be told apart from the NAME:PATH form, so the
        // user must give one.
        if (name.isEmpty() || name.contains(QLatin1Char(':'))) {
            result.m_error = text("Not sharing %1: give it a name as NAME:%1.").arg(path);
            return result;
        }
    }
    result.m_path = path;
    // The name is spelled out whenever the path holds a colon or its base name is empty. Example:
    // "/home/a/.config" is sent as ".config:/home/a/.config".
    const bool readAsNamed = path.contains(QLatin1Char(':')) || QFileInfo(path).completeBaseName().isEmpty();
    result.m_request = (named || readAsNamed) ? name + QLatin1Char(':') + path : path;
    return result;
}

ShareArgument ShareArgument::forRemoving(const QString& value, const QString& workingDirectory)
{
    ShareArgument result;
    if (value.isEmpty()) {
        result.m_error = text("No share given to remove.");
        return result;
    }
    // Example: "photos" is sent as a share name; "./photos", "/mnt/x", "." and ".." are resolved
    // to absolute paths without checking that they exist.
    const bool isPath = value.contains(QLatin1Char('/')) || value == QLatin1String(".") || value == QLatin1String("..");
    if (!isPath) {
        result.m_request = value;
        return result;
    }
    result.m_path = absoluteCleanPath(value, workingDirectory);
    result.m_request = result.m_path;
    return result;
}
