#include "runnerconfig.h"

#include <query/itemnames.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <cmath>
#include <limits>

namespace RunnerConfig {
namespace {

QString typeName(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

bool isWholeInt(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::floor(number) == number
        && number >= double(std::numeric_limits<int>::min())
        && number <= double(std::numeric_limits<int>::max());
}

// Line and column (both from 1) of a byte offset in the file's text.
QString position(const QByteArray &bytes, int offset)
{
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes.at(i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

class Reader {
public:
    explicit Reader(QString file) : m_file(std::move(file))
    {
    }

    QString error() const
    {
        return m_error;
    }

    bool fail(const QString &field, const QString &problem)
    {
        m_error = field.isEmpty()
            ? m_file + QStringLiteral(": ") + problem
            : m_file + QStringLiteral(": ") + field + QStringLiteral(": ") + problem;
        return false;
    }

    bool unknownFields(const QJsonObject &object, const QString &path, const QStringList &known)
    {
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!known.contains(it.key()))
                return fail(join(path, it.key()),
                    QStringLiteral("unknown field (known: %1)")
                        .arg(known.join(QStringLiteral(", "))));
        }
        return true;
    }

    bool expectType(const QJsonValue &value, const QString &field, bool ok, const QString &wanted)
    {
        if (ok)
            return true;
        return fail(field, QStringLiteral("expected %1, found %2").arg(wanted, typeName(value)));
    }

    // ${NAME} and ${NAME:-default} take values from the environment, so that
    // a configuration file need not hold a password or a port of the day.
    bool expand(const QString &text, const QString &field, QString *result)
    {
        static const QRegularExpression reference(
            QStringLiteral("\\$\\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\\}"));
        QString out;
        int last = 0;
        auto it = reference.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            out += text.midRef(last, match.capturedStart() - last);
            const QString name = match.captured(1);
            const QByteArray key = name.toLocal8Bit();
            const bool hasDefault = match.capturedStart(2) >= 0;
            const QString value = qEnvironmentVariable(key.constData());
            if (hasDefault && value.isEmpty()) {
                out += match.captured(2);
            } else if (!hasDefault && !qEnvironmentVariableIsSet(key.constData())) {
                return fail(field, QStringLiteral("environment variable %1 is not set").arg(name));
            } else {
                out += value;
            }
            last = match.capturedEnd();
        }
        out += text.midRef(last);
        *result = out;
        return true;
    }

    static QString join(const QString &path, const QString &key)
    {
        return path.isEmpty() ? key : path + QLatin1Char('.') + key;
    }

    static QString index(const QString &path, int i)
    {
        return path + QLatin1Char('[') + QString::number(i) + QLatin1Char(']');
    }

    bool readDevices(const QJsonDocument &document, QList<DeviceInstancePlugin> *devices)
    {
        if (!document.isObject())
            return fail(QString(),
                QStringLiteral("expected an object with a \"devices\" array at the top"));
        const QJsonObject top = document.object();
        if (!unknownFields(
                top, QString(), { QStringLiteral("devices"), QStringLiteral("comment") }))
            return false;
        const QJsonValue list = top.value(QStringLiteral("devices"));
        if (list.isUndefined())
            return fail(QStringLiteral("devices"), QStringLiteral("missing"));
        if (!expectType(
                list, QStringLiteral("devices"), list.isArray(), QStringLiteral("an array")))
            return false;
        const QJsonArray array = list.toArray();
        if (array.isEmpty())
            return fail(QStringLiteral("devices"), QStringLiteral("holds no device"));

        QHash<int, QString> deviceIds;
        QHash<QString, QString> itemUids;
        for (int i = 0; i < array.size(); ++i) {
            DeviceInstancePlugin device;
            const QString path = index(QStringLiteral("devices"), i);
            if (!readDevice(array.at(i), path, &device))
                return false;
            if (deviceIds.contains(device.id))
                return fail(join(path, QStringLiteral("id")),
                    QStringLiteral("%1 is also the id of %2")
                        .arg(device.id)
                        .arg(deviceIds.value(device.id)));
            deviceIds.insert(device.id, path);
            for (int j = 0; j < device.items.size(); ++j) {
                const QString uid = device.items.at(j).uid;
                const QString itemPath = index(join(path, QStringLiteral("items")), j);
                if (itemUids.contains(uid))
                    return fail(join(itemPath, QStringLiteral("uid")),
                        QStringLiteral("\"%1\" is also the uid of %2")
                            .arg(uid, itemUids.value(uid)));
                itemUids.insert(uid, itemPath);
            }
            devices->append(device);
        }
        return true;
    }

private:
    bool readString(const QJsonObject &object, const QString &path, const QString &key,
        bool required, QString *result, bool *present = nullptr)
    {
        const QJsonValue value = object.value(key);
        const QString field = join(path, key);
        if (present)
            *present = !value.isUndefined();
        if (value.isUndefined())
            return required ? fail(field, QStringLiteral("missing")) : true;
        if (!expectType(value, field, value.isString(), QStringLiteral("a string")))
            return false;
        *result = value.toString();
        return true;
    }

    // Each field in turn, so that the first wrong one is the one named.
    bool readDevice(const QJsonValue &value, const QString &path, DeviceInstancePlugin *device)
    {
        if (!expectType(value, path, value.isObject(), QStringLiteral("an object")))
            return false;
        const QJsonObject object = value.toObject();
        if (!unknownFields(object, path,
                { QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("address"),
                    QStringLiteral("active"), QStringLiteral("parameters"),
                    PsqlItems::kStoreTypeKey, PsqlItems::kDeviceStatementKey,
                    QStringLiteral("items"), QStringLiteral("comment") }))
            return false;
        return readId(object, path, device) && readName(object, path, device)
            && readAddress(object, path, device) && readActive(object, path, device)
            && readParameters(object, path, device) && readStoreType(object, path, device)
            && readDeviceStatement(object, path, device) && readItems(object, path, device);
    }

    bool readId(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        const QJsonValue id = object.value(QStringLiteral("id"));
        const QString idField = join(path, QStringLiteral("id"));
        if (id.isUndefined())
            return fail(idField, QStringLiteral("missing"));
        if (!expectType(id, idField, isWholeInt(id), QStringLiteral("a whole number")))
            return false;
        device->id = id.toInt();
        return true;
    }

    bool readName(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        QString name = QStringLiteral("device %1").arg(device->id);
        if (!readString(object, path, QStringLiteral("name"), false, &name))
            return false;
        device->name = name;
        return true;
    }

    bool readAddress(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        QString address;
        return readString(object, path, QStringLiteral("address"), true, &address)
            && expand(address, join(path, QStringLiteral("address")), &device->address);
    }

    bool readActive(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        device->active = true;
        const QJsonValue active = object.value(QStringLiteral("active"));
        if (active.isUndefined())
            return true;
        if (!expectType(active, join(path, QStringLiteral("active")), active.isBool(),
                QStringLiteral("true or false")))
            return false;
        device->active = active.toBool();
        return true;
    }

    bool readParameters(
        const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        const QJsonValue parameters = object.value(QStringLiteral("parameters"));
        const QString parametersPath = join(path, QStringLiteral("parameters"));
        if (parameters.isUndefined())
            return true;
        if (!expectType(
                parameters, parametersPath, parameters.isObject(), QStringLiteral("an object")))
            return false;
        const QJsonObject map = parameters.toObject();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            const QString field = join(parametersPath, it.key());
            const QJsonValue parameter = it.value();
            if (isWholeInt(parameter)) {
                device->parameters.insert(it.key(), QString::number(parameter.toInt()));
                continue;
            }
            if (!expectType(parameter, field, parameter.isString(),
                    QStringLiteral("a string or a whole number")))
                return false;
            QString text;
            if (!expand(parameter.toString(), field, &text))
                return false;
            device->parameters.insert(it.key(), text);
        }
        return true;
    }

    // The host's own device parameters sit beside the plugin's in one map.
    bool readStoreType(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        const QJsonValue storeType = object.value(PsqlItems::kStoreTypeKey);
        const QString storeTypeField = join(path, PsqlItems::kStoreTypeKey);
        if (storeType.isUndefined())
            return true;
        if (device->parameters.contains(PsqlItems::kStoreTypeKey))
            return fail(storeTypeField, QStringLiteral("given twice (also among the parameters)"));
        if (!expectType(storeType, storeTypeField, isWholeInt(storeType) || storeType.isString(),
                QStringLiteral("a whole number (0 column mode, 2 result mode)")))
            return false;
        device->parameters.insert(PsqlItems::kStoreTypeKey,
            storeType.isString() ? storeType.toString() : QString::number(storeType.toInt()));
        return true;
    }

    bool readDeviceStatement(
        const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        QString query;
        bool hasQuery = false;
        if (!readString(object, path, PsqlItems::kDeviceStatementKey, false, &query, &hasQuery))
            return false;
        if (!hasQuery)
            return true;
        if (device->parameters.contains(PsqlItems::kDeviceStatementKey))
            return fail(join(path, PsqlItems::kDeviceStatementKey),
                QStringLiteral("given twice (also among the parameters)"));
        device->parameters.insert(PsqlItems::kDeviceStatementKey, query);
        return true;
    }

    bool readItems(const QJsonObject &object, const QString &path, DeviceInstancePlugin *device)
    {
        const QJsonValue items = object.value(QStringLiteral("items"));
        const QString itemsPath = join(path, QStringLiteral("items"));
        if (items.isUndefined())
            return true;
        if (!expectType(items, itemsPath, items.isArray(), QStringLiteral("an array")))
            return false;
        const QJsonArray array = items.toArray();
        for (int i = 0; i < array.size(); ++i) {
            ItemInstancePlugin item;
            if (!readItem(array.at(i), index(itemsPath, i), &item))
                return false;
            item.deviceId = device->id;
            device->items.append(item);
        }
        return true;
    }

    bool readItem(const QJsonValue &value, const QString &path, ItemInstancePlugin *item)
    {
        if (!expectType(value, path, value.isObject(), QStringLiteral("an object")))
            return false;
        const QJsonObject object = value.toObject();
        if (!unknownFields(object, path,
                { QStringLiteral("uid"), QStringLiteral("name"), PsqlItems::kItemStatementKey,
                    QStringLiteral("comment") }))
            return false;
        if (!readString(object, path, QStringLiteral("uid"), true, &item->uid))
            return false;
        if (item->uid.isEmpty())
            return fail(join(path, QStringLiteral("uid")), QStringLiteral("empty"));
        item->name = item->uid;
        if (!readString(object, path, QStringLiteral("name"), false, &item->name))
            return false;
        QString statement;
        bool hasStatement = false;
        if (!readString(
                object, path, PsqlItems::kItemStatementKey, false, &statement, &hasStatement))
            return false;
        if (hasStatement)
            item->parameters.insert(PsqlItems::kItemStatementKey, statement);
        return true;
    }

    QString m_file;
    QString m_error;
};

bool readFile(const QString &file, QByteArray *bytes, QString *error)
{
    QFile input(file);
    if (QFileInfo(file).isDir()) {
        *error = file + QStringLiteral(": cannot read: is a folder");
        return false;
    }
    if (!input.open(QIODevice::ReadOnly)) {
        *error = file + QStringLiteral(": cannot read: ") + input.errorString();
        return false;
    }
    *bytes = input.readAll();
    return true;
}

} // namespace

bool load(const QString &file, QList<DeviceInstancePlugin> *devices, QString *error)
{
    QByteArray bytes;
    if (!readFile(file, &bytes, error))
        return false;
    Reader reader(file);
    if (bytes.trimmed().isEmpty()) {
        reader.fail(QString(),
            QStringLiteral("empty file; expected a JSON object with a \"devices\" array"));
        *error = reader.error();
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        reader.fail(QString(),
            QStringLiteral("invalid JSON at %1: %2")
                .arg(position(bytes, parseError.offset), parseError.errorString()));
        *error = reader.error();
        return false;
    }
    QList<DeviceInstancePlugin> result;
    if (!reader.readDevices(document, &result)) {
        *error = reader.error();
        return false;
    }
    *devices = result;
    return true;
}

bool loadStatements(const QString &file, QStringList *statements, QString *error)
{
    QByteArray bytes;
    if (!readFile(file, &bytes, error))
        return false;
    QStringList found;
    QString current;
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("--")))
            continue;
        if (!current.isEmpty())
            current += QLatin1Char('\n');
        current += line.trimmed();
        if (trimmed.endsWith(QLatin1Char(';'))) {
            found.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        found.append(current);
    if (found.isEmpty()) {
        *error = file + QStringLiteral(": holds no statement");
        return false;
    }
    statements->append(found);
    return true;
}

bool isSecretParameter(const QString &key)
{
    return key.contains(QLatin1String("password"), Qt::CaseInsensitive)
        || key.compare(QLatin1String("pwd"), Qt::CaseInsensitive) == 0;
}

} // namespace RunnerConfig
