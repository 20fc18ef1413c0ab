#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

class QSettings;

/**
 * The user-editable settings exchanged between the client controller and
 * the manager window. Plain data: copy it freely; copies carry no parent.
 *
 * Every operation goes over the properties in declaration order and
 * addresses them by name; the names are the keys in the user settings store
 * and in JSON. resetId, storageId, validTo and password are not stored:
 * readSettings() and writeSettings() skip them, so the account password
 * and the device's identity never reach the settings file through this
 * record. Defaults come from SettingsKeys::settingsDefaults(), except
 * "server", which is the cloud host the link talks to when the record is
 * made.
 */
class TarnwickSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString server READ server WRITE setServer)
    Q_PROPERTY(bool resetId READ resetId WRITE setResetId STORED false)
    Q_PROPERTY(QString storageId READ storageId WRITE setStorageId STORED false)
    Q_PROPERTY(QString validTo READ validTo WRITE setValidTo STORED false)
    Q_PROPERTY(QString user READ user WRITE setUser)
    Q_PROPERTY(QString password READ password WRITE setPassword STORED false)
    Q_PROPERTY(bool useProxy READ useProxy WRITE setUseProxy)
    Q_PROPERTY(QString proxyHost READ proxyHost WRITE setProxyHost)
    Q_PROPERTY(int proxyPort READ proxyPort WRITE setProxyPort)
    Q_PROPERTY(QString proxyUser READ proxyUser WRITE setProxyUser)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword)
    Q_PROPERTY(QString language READ language WRITE setLanguage)
    Q_PROPERTY(bool generateThumbs READ generateThumbs WRITE setGenerateThumbs)
    Q_PROPERTY(bool downscaleImages READ downscaleImages WRITE setDownscaleImages)
    Q_PROPERTY(int scaleTo READ scaleTo WRITE setScaleTo)
    Q_PROPERTY(bool generateIconsFromVideos READ generateIconsFromVideos WRITE setGenerateIconsFromVideos)
    Q_PROPERTY(int autostart READ autostart WRITE setAutostart)

public:
    /** All defaults; "server" is the current cloud host (CloudEndpoint::cloudHost()). */
    explicit TarnwickSettings(QObject* parent = nullptr);
    /** The defaults, then every property of @p other. */
    TarnwickSettings(const TarnwickSettings& other);
    /**
     * The defaults, then every property that @p json holds with a fitting
     * JSON type (a string for text, a boolean for bool, an integral number
     * for int). Other members are ignored.
     */
    explicit TarnwickSettings(const QJsonObject& json, QObject* parent = nullptr);
    ~TarnwickSettings() override;

    /** Copies every property of @p other; parent and object name stay. */
    TarnwickSettings& operator=(const TarnwickSettings& other);
    /** Sets the properties that @p json holds with a fitting type; the others keep their values. */
    TarnwickSettings& operator=(const QJsonObject& json);

    /** One member per property, named after it: text, bool or number. */
    QJsonObject toJson() const;

    /**
     * Reads every stored property from @p store, relative to the group the
     * caller has opened; a missing key keeps the current value, a value
     * that does not convert gives the type's empty value.
     */
    void readSettings(QSettings* store);
    /** Writes every stored property to @p store, relative to the group the caller has opened. */
    void writeSettings(QSettings* store) const;

    /** True when every property equals @p other's. */
    bool operator==(const TarnwickSettings& other) const;
    bool operator!=(const TarnwickSettings& other) const { return !(*this == other); }

    /** Registers the type under its class name, for queued signals. Safe to call more than once. */
    static void registerMetaType();

    QString server() const { return m_server; }
    void setServer(const QString& server) { m_server = server; }
    bool resetId() const { return m_resetId; }
    void setResetId(bool resetId) { m_resetId = resetId; }
    QString storageId() const { return m_storageId; }
    void setStorageId(const QString& storageId) { m_storageId = storageId; }
    QString validTo() const { return m_validTo; }
    void setValidTo(const QString& validTo) { m_validTo = validTo; }
    QString user() const { return m_user; }
    void setUser(const QString& user) { m_user = user; }
    QString password() const { return m_password; }
    void setPassword(const QString& password) { m_password = password; }
    bool useProxy() const { return m_useProxy; }
    void setUseProxy(bool useProxy) { m_useProxy = useProxy; }
    QString proxyHost() const { return m_proxyHost; }
    void setProxyHost(const QString& proxyHost) { m_proxyHost = proxyHost; }
    int proxyPort() const { return m_proxyPort; }
    void setProxyPort(int proxyPort) { m_proxyPort = proxyPort; }
    QString proxyUser() const { return m_proxyUser; }
    void setProxyUser(const QString& proxyUser) { m_proxyUser = proxyUser; }
    QString proxyPassword() const { return m_proxyPassword; }
    void setProxyPassword(const QString& proxyPassword) { m_proxyPassword = proxyPassword; }
    QString language() const { return m_language; }
    void setLanguage(const QString& language) { m_language = language; }
    bool generateThumbs() const { return m_generateThumbs; }
    void setGenerateThumbs(bool generateThumbs) { m_generateThumbs = generateThumbs; }
    bool downscaleImages() const { return m_downscaleImages; }
    void setDownscaleImages(bool downscaleImages) { m_downscaleImages = downscaleImages; }
    int scaleTo() const { return m_scaleTo; }
    void setScaleTo(int scaleTo) { m_scaleTo = scaleTo; }
    bool generateIconsFromVideos() const { return m_generateIconsFromVideos; }
    void setGenerateIconsFromVideos(bool generate) { m_generateIconsFromVideos = generate; }
    /** 0 or 1. */
    int autostart() const { return m_autostart ? 1 : 0; }
    /** Any non-zero value switches autostart on. */
    void setAutostart(int autostart) { m_autostart = autostart != 0; }

private:
    void setDefaults();
    void copyFrom(const TarnwickSettings& other);
    void assignJson(const QJsonObject& json);

    QString m_server;
    bool m_resetId = false;
    QString m_storageId;
    QString m_validTo;
    QString m_user;
    QString m_password;
    bool m_useProxy = false;
    QString m_proxyHost;
    int m_proxyPort = 0;
    QString m_proxyUser;
    QString m_proxyPassword;
    QString m_language;
    bool m_generateThumbs = false;
    bool m_downscaleImages = false;
    int m_scaleTo = 0;
    bool m_generateIconsFromVideos = false;
    bool m_autostart = false;
};

Q_DECLARE_METATYPE(TarnwickSettings)
