#include "twksettings.h"

#include "cloudendpoint.h"
#include "settingskeys.h"

#include <QJsonValue>
#include <QMetaProperty>
#include <QSettings>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// The record's own properties, in declaration order (QObject's objectName
// comes before them and is no setting).
template <typename Function>
void forEachProperty(Function function)
{
    const QMetaObject& meta = TarnwickSettings::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        function(meta.property(i));
}

// Converts a JSON member to the property's type when its JSON type fits;
// a null variant otherwise.
QVariant fromJson(const QJsonValue& value, int propertyType)
{
    switch (propertyType) {
    case QMetaType::QString:
        if (value.isString())
            return value.toString();
        break;
    case QMetaType::Bool:
        if (value.isBool())
            return value.toBool();
        break;
    case QMetaType::Int:
        if (value.isDouble()) {
            const double number = value.toDouble();
            // A fraction or a number out of range is no port or size.
            if (std::trunc(number) == number && number >= std::numeric_limits<int>::min()
                && number <= std::numeric_limits<int>::max())
                return int(number);
        }
        break;
    default:
        break;
    }
    return QVariant();
}

QJsonValue toJsonValue(const QVariant& value, int propertyType)
{
    switch (propertyType) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
        return value.toInt();
    default:
        return value.toString();
    }
}

} // namespace

TarnwickSettings::TarnwickSettings(QObject* parent)
    : QObject(parent)
{
    setDefaults();
}

TarnwickSettings::TarnwickSettings(const TarnwickSettings& other)
    : QObject(nullptr)
{
    setDefaults();
    copyFrom(other);
}

TarnwickSettings::TarnwickSettings(const QJsonObject& json, QObject* parent)
    : QObject(parent)
{
    setDefaults();
    assignJson(json);
}

TarnwickSettings::~TarnwickSettings() = default;

TarnwickSettings& TarnwickSettings::operator=(const TarnwickSettings& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

TarnwickSettings& TarnwickSettings::operator=(const QJsonObject& json)
{
    assignJson(json);
    return *this;
}

void TarnwickSettings::setDefaults()
{
    forEachProperty([this](const QMetaProperty& property) {
        property.write(this, SettingsKeys::settingsDefault(QString::fromLatin1(property.name())));
    });
    // The host the link talks to now, which is the table's default until
    // the configuration or an account names another.
    m_server = CloudEndpoint::cloudHost();
}

void TarnwickSettings::copyFrom(const TarnwickSettings& other)
{
    forEachProperty([this, &other](const QMetaProperty& property) { property.write(this, property.read(&other)); });
}

void TarnwickSettings::assignJson(const QJsonObject& json)
{
    forEachProperty([this, &json](const QMetaProperty& property) {
        const QVariant value = fromJson(json.value(QLatin1String(property.name())), property.userType());
        if (value.isValid())
            property.write(this, value);
    });
}

QJsonObject TarnwickSettings::toJson() const
{
    QJsonObject json;
    forEachProperty([this, &json](const QMetaProperty& property) {
        json.insert(QLatin1String(property.name()), toJsonValue(property.read(this), property.userType()));
    });
    return json;
}

void TarnwickSettings::readSettings(QSettings* store)
{
    forEachProperty([this, store](const QMetaProperty& property) {
        if (!property.isStored(this))
            return;
        QVariant value = store->value(QLatin1String(property.name()), property.read(this));
        // A value that doesn't convert leaves the type's empty value, which
        // is what the property then gets.
        value.convert(property.userType());
        property.write(this, value);
    });
}

void TarnwickSettings::writeSettings(QSettings* store) const
{
    forEachProperty([this, store](const QMetaProperty& property) {
        if (property.isStored(this))
            store->setValue(QLatin1String(property.name()), property.read(this));
    });
}

bool TarnwickSettings::operator==(const TarnwickSettings& other) const
{
    bool equal = true;
    forEachProperty([this, &other, &equal](const QMetaProperty& property) {
        equal = equal && property.read(this) == property.read(&other);
    });
    return equal;
}

void TarnwickSettings::registerMetaType()
{
    qRegisterMetaType<TarnwickSettings>("TarnwickSettings");
}
