#pragma once

#include <QString>

/**
 * The value of --add-share or --remove-share, resolved where the command
 * was typed: a controller's working folder is not the service's, so a
 * relative path means nothing once it has crossed the socket.
 *
 * Adding takes "PATH" or "NAME:PATH" and needs an existing folder; the
 * request names it by its clean absolute path (no trailing slash, no "."
 * or ".." parts), with the name in front when one was given or when the
 * path alone would be read as "NAME:PATH". Removing takes a share name, or a
 * path (anything with a "/" in it, and "." and ".."), which is sent as a
 * clean absolute path and need not exist any more.
 */
class ShareArgument
{
public:
    /** Resolves an --add-share value against @p workingDirectory. */
    static ShareArgument forAdding(const QString& value, const QString& workingDirectory);
    /** Resolves a --remove-share value against @p workingDirectory. */
    static ShareArgument forRemoving(const QString& value, const QString& workingDirectory);

    bool isValid() const { return m_error.isEmpty(); }
    /** Why the value cannot be used, for the user; empty when it can. */
    QString error() const { return m_error; }
    /** The text of the AddShare or RemoveShare request. */
    QString request() const { return m_request; }
    /** The folder's clean absolute path; empty when a share was named by its name. */
    QString path() const { return m_path; }

private:
    static QString absoluteCleanPath(const QString& path, const QString& workingDirectory);

    QString m_request;
    QString m_path;
    QString m_error;
};
