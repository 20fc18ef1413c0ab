#pragma once

#include <QString>
#include <QtGlobal>

/** What a request of the cloud did to an item. */
enum class ActivityOperation : quint8 { Read, Write, Create, Copy, Move, Rename, Remove, Publish, Unpublish };

/** Number of ActivityOperation values. */
constexpr int ActivityOperationCount = 9;

/**
 * One request of the cloud that touched an item in a share, or one handle
 * from FileOpen to FileClose with the bytes that moved through it.
 *
 * Holds names and numbers only: never file contents, never credentials.
 * Paths are below the host ("/Share/folder/file"), without a query.
 */
struct ActivityEntry
{
    /** Increases by one per entry of a journal; never 0. */
    quint64 id = 0;
    /** When the request arrived, milliseconds since the epoch. */
    qint64 startedMs = 0;
    /** When bytes last moved or the entry ended. */
    qint64 updatedMs = 0;
    /** The journal's number of the data connection, from 1. */
    int connection = 0;
    ActivityOperation operation = ActivityOperation::Read;
    QString path;
    /** Where a copy, move or rename went; empty otherwise. */
    QString destination;
    /** Bytes read or written so far. */
    qint64 bytes = 0;
    /** The item's size when it was opened; -1 when not known. */
    qint64 size = -1;
    /** False while a handle is still open. */
    bool finished = true;
    /** Empty when everything went well; otherwise the error the cloud was given. */
    QString error;

    bool ok() const { return error.isEmpty(); }
    /** Bytes per second over the entry's life so far; 0 before any time has passed. */
    qint64 averageRate() const;
    /** Percent of the size moved (0-100), or -1 without a known size. */
    int percent() const;

    /** "read", "write", "create", "copy", "move", "rename", "remove", "publish", "unpublish". */
    static QString operationName(ActivityOperation operation);
};
