#include "twknode.h"

#include "settingskeys.h"
#include "twksettings.h"

#include <QHostInfo>
#include <QMetaType>

const QString TarnwickNode::DefaultTheme = QString::fromLatin1(SettingsKeys::DefaultTheme);
const QString TarnwickNode::DefaultDocRoot = QString::fromLatin1(SettingsKeys::DefaultDocRoot);

namespace {

QString configValue(const QString& configPath, SettingsKeys::System key)
{
    // The host root is a member built before the constructor body runs, so
    // it reads the configuration through a store of its own.
    QSettings config(configPath, QSettings::IniFormat);
    config.setIniCodec("UTF-8");
    return SettingsKeys::value(config, key).toString();
}

struct ThemeItem
{
    const char* name;
    const char* path;
};

// The order is the order in which the host lists them.
constexpr ThemeItem kThemeItems[] = {
    {"colors", ":/filemanager/customtheme/colors"},
    {"mainlogo", ":/filemanager/customtheme/mainlogo.svg"},
    {"loginbackground", ":/filemanager/customtheme/loginbackground.jpg"},
    {"logo", ":/filemanager/customtheme/logo.svg"},
    {"logo.css", ":/filemanager/customtheme/logo.css"},
    {"favicon.ico", ":/filemanager/customtheme/favicon.ico"},
};

} // namespace

TarnwickNode::TarnwickNode(const QString& configPath, QObject* parent)
    : QObject(parent)
    , systemConfig(configPath, QSettings::IniFormat)
    , userSettings()
    , hostResource(QHostInfo::localHostName(), configValue(configPath, SettingsKeys::System::FileNodeDocRoot),
                   configValue(configPath, SettingsKeys::System::FileNodeTheme))
{
    qRegisterMetaType<TarnwickSettings>("TarnwickSettings");
    Tarnwick::registerConnectionStateMetaType();
    systemConfig.setIniCodec("UTF-8");
    userSettings.setIniCodec("UTF-8");

    for (const ThemeItem& item : kThemeItems)
        hostResource.addCustomThemeItem(QString::fromLatin1(item.name), QString::fromLatin1(item.path));
}

TarnwickNode::~TarnwickNode() = default;
