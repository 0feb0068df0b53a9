// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "runnerconfig.h"

#include <query/itemnames.h>
#include <query/sqllexer.h>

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
#include <QTextCodec>
#include <QTextStream>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace RunnerConfig {
namespace {

const QString kStandardInput = QStringLiteral("-");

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

// Edits (insert, delete, replace, swap two neighbours) between two keys,
// ignoring case: "usrname" is one from "username", "ssl_mode" one from
// "sslmode".
int editDistance(const QString &from, const QString &to)
{
    const QString a = from.toLower();
    const QString b = to.toLower();
    const int n = b.size();
    QVector<int> before(n + 1);
    QVector<int> previous(n + 1);
    QVector<int> current(n + 1);
    for (int j = 0; j <= n; ++j)
        previous[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (int j = 1; j <= n; ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            current[j] = std::min({ previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost });
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

// The candidate closest to key; the first of equals, in the given order.
QString nearest(const QString &key, const QStringList &candidates)
{
    QString best;
    int bestDistance = std::numeric_limits<int>::max();
    for (const QString &candidate : candidates) {
        const int distance = editDistance(key, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

QString unknownKey(const QString &what, const QString &key, const QStringList &known)
{
    return QStringLiteral("unknown %1; did you mean \"%2\"? (known: %3)")
        .arg(what, nearest(key, known), known.join(QStringLiteral(", ")));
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
                return fail(
                    join(path, it.key()), unknownKey(QStringLiteral("field"), it.key(), known));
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
        return readParameterMap(object, path, &device->parameters);
    }

    // A "parameters" object of a device or an item: texts or whole numbers.
    bool readParameterMap(const QJsonObject &object, const QString &path, QorParameterMap *result)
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
                result->insert(it.key(), QString::number(parameter.toInt()));
                continue;
            }
            if (!expectType(parameter, field, parameter.isString(),
                    QStringLiteral("a string or a whole number")))
                return false;
            QString text;
            if (!expand(parameter.toString(), field, &text))
                return false;
            result->insert(it.key(), text);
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
                    QStringLiteral("parameters"), QStringLiteral("comment") }))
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
        if (!readParameterMap(object, path, &item->parameters))
            return false;
        if (hasStatement && item->parameters.contains(PsqlItems::kItemStatementKey))
            return fail(join(path, PsqlItems::kItemStatementKey),
                QStringLiteral("given twice (also among the parameters)"));
        if (hasStatement)
            item->parameters.insert(PsqlItems::kItemStatementKey, statement);
        return true;
    }

    QString m_file;
    QString m_error;
};

bool readFile(const QString &file, QByteArray *bytes, QString *error)
{
    QFile input;
    if (file == kStandardInput) {
        if (!input.open(stdin, QIODevice::ReadOnly)) {
            *error = fileLabel(file) + QStringLiteral(": cannot read: ") + input.errorString();
            return false;
        }
        *bytes = input.readAll();
        return true;
    }
    input.setFileName(file);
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

// The first line (from 1) that is not valid UTF-8, or 0.
int firstNonUtf8Line(const QByteArray &bytes)
{
    QTextCodec *const utf8 = QTextCodec::codecForName("UTF-8");
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QTextCodec::ConverterState state;
        utf8->toUnicode(lines.at(i).constData(), lines.at(i).size(), &state);
        if (state.invalidChars > 0 || state.remainingChars > 0)
            return i + 1;
    }
    return 0;
}

QString parametersPath(int device, int item = -1)
{
    QString path = QStringLiteral("devices[%1]").arg(device);
    if (item >= 0)
        path += QStringLiteral(".items[%1]").arg(item);
    return path + QStringLiteral(".parameters.");
}

// The first key of the map that is not among the known ones, or empty.
QString firstUnknown(const QorParameterMap &parameters, const QStringList &known)
{
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        if (!known.contains(it.key()))
            return it.key();
    }
    return QString();
}

} // namespace

QString fileLabel(const QString &file)
{
    return file == kStandardInput ? QStringLiteral("standard input") : file;
}

bool load(const QString &file, QList<DeviceInstancePlugin> *devices, QString *error)
{
    QByteArray bytes;
    if (!readFile(file, &bytes, error))
        return false;
    Reader reader(fileLabel(file));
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

bool checkParameterNames(const QString &file, const QList<DeviceInstancePlugin> &devices,
    const QStringList &deviceKeys, const QStringList &itemKeys, QString *error)
{
    // The host keeps its own device keys in the same map.
    const QStringList known
        = deviceKeys + QStringList { PsqlItems::kStoreTypeKey, PsqlItems::kDeviceStatementKey };
    for (int d = 0; d < devices.size(); ++d) {
        const DeviceInstancePlugin &device = devices.at(d);
        QString key = firstUnknown(device.parameters, known);
        if (!key.isEmpty()) {
            *error = fileLabel(file) + QStringLiteral(": ") + parametersPath(d) + key
                + QStringLiteral(": ") + unknownKey(QStringLiteral("parameter"), key, known);
            return false;
        }
        for (int i = 0; i < device.items.size(); ++i) {
            key = firstUnknown(device.items.at(i).parameters, itemKeys);
            if (!key.isEmpty()) {
                *error = fileLabel(file) + QStringLiteral(": ") + parametersPath(d, i) + key
                    + QStringLiteral(": ") + unknownKey(QStringLiteral("parameter"), key, itemKeys);
                return false;
            }
        }
    }
    return true;
}

bool loadStatements(const QString &file, QStringList *statements, QString *error)
{
    QByteArray bytes;
    if (!readFile(file, &bytes, error))
        return false;
    // Read as anything else, a byte would silently become another character.
    const int badLine = firstNonUtf8Line(bytes);
    if (badLine > 0) {
        *error = fileLabel(file) + QStringLiteral(": line %1: not UTF-8 text").arg(badLine);
        return false;
    }
    const QString text = QString::fromUtf8(bytes);
    const PsqlQuery::ScriptStatements script = PsqlQuery::splitStatements(text);
    if (script.unclosedAt >= 0) {
        // Run as it is, the rest of the file would be one statement.
        const int line = text.leftRef(script.unclosedAt).count(QLatin1Char('\n')) + 1;
        *error = fileLabel(file)
            + QStringLiteral(": line %1: %2 that is never closed")
                  .arg(line)
                  .arg(script.unclosedWhat);
        return false;
    }
    if (script.statements.isEmpty()) {
        *error = fileLabel(file) + QStringLiteral(": holds no statement");
        return false;
    }
    statements->append(script.statements);
    return true;
}

bool isSecretParameter(const QString &key)
{
    for (const char *word : { "password", "passwd", "pwd", "secret" }) {
        if (key.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace RunnerConfig
