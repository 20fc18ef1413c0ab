#pragma once

#include "apiclient.h"
#include "sharemodel.h"
#include "soakstats.h"

#include <QObject>
#include <QRandomGenerator>
#include <QSet>

/**
 * One stream of file requests through the cloud: it picks a request at
 * random (from its own seed), sends it, checks the answer against the model
 * and the disk, and goes on with the next until it is told to stop.
 */
class SoakWorker : public QObject
{
    Q_OBJECT

public:
    struct Setup
    {
        int number = 0;
        quint64 seed = 0;
        qint64 maxSize = 0;
        QString mainShare;
        QString fullShare;  ///< empty when there is no full-disk share
        int population = 0; ///< files the shares hold at the start
    };

    SoakWorker(const Setup& setup, ApiClient* api, ShareModel* model, SoakStats* stats, QObject* parent = nullptr);

    void start();
    /** Finishes the request under way, then emits stopped(). */
    void stop();
    bool isRunning() const { return m_running; }

signals:
    void stopped();

private:
    void next();
    void done(bool pause);

    void list();
    void stat();
    void read();
    void write();
    void copy();
    void moveOrRename(bool rename);
    void remove();
    void folder();
    void publicLink();
    void preview();

    /** A usable file for reading (no writer); resyncs uncertain files first. */
    QString pickReadable(bool imagesOnly = false);
    QString pickWritable(const QString& share = QString());
    QString newName(const QString& folder, const QString& suffix);
    static QString apiPath(const QString& path) { return QLatin1Char('/') + path; }
    static bool noSuchNode(const ApiResult& result);
    QString toFullKind(const QString& path) const;

    Setup m_setup;
    ApiClient* m_api;
    ShareModel* m_model;
    SoakStats* m_stats;
    QRandomGenerator m_random;
    quint64 m_counter = 0;
    bool m_running = false;
    bool m_stopping = false;
    QSet<QString> m_linked;
};
