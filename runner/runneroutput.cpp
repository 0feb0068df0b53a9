#include "runneroutput.h"

#include "runnerconfig.h"

#include <query/itemnames.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

const QString kHidden = QStringLiteral("<hidden>");

// Values and errors stay on one line each.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    text.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    return text;
}

// Driver errors span lines (statement, caret, code); one line reads better.
QString errorLine(const QString &text)
{
    return text.simplified();
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

RunnerOutput::RunnerOutput(bool json, QStringList secrets) : m_json(json)
{
    // A very short secret would cut letters out of every line; those are
    // still masked wherever the configuration is shown.
    for (const QString &secret : secrets) {
        if (secret.size() >= 3 && !m_secrets.contains(secret))
            m_secrets.append(secret);
    }
}

QString RunnerOutput::scrub(QString text) const
{
    for (const QString &secret : m_secrets)
        text.replace(secret, kHidden);
    return text;
}

void RunnerOutput::line(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    // Readers follow the run as it goes, often through a pipe.
    std::fflush(stdout);
}

QString RunnerOutput::deviceLabel(const DeviceInstancePlugin &device) const
{
    return QStringLiteral("device %1 \"%2\"").arg(device.id).arg(device.name);
}

void RunnerOutput::plugin(const QString &file)
{
    if (m_json) {
        line(QString::fromUtf8(QJsonDocument(
            QJsonObject { { QStringLiteral("event"), QStringLiteral("plugin") },
                { QStringLiteral("file"),
                    file } }).toJson(QJsonDocument::Compact)));
        return;
    }
    line(QStringLiteral("plugin: ") + file);
}

void RunnerOutput::device(const DeviceInstancePlugin &device)
{
    QStringList shown;
    QJsonObject parameters;
    for (auto it = device.parameters.constBegin(); it != device.parameters.constEnd(); ++it) {
        const bool secret = RunnerConfig::isSecretParameter(it.key()) && !it.value().isEmpty();
        const QString value = secret ? kHidden : it.value();
        parameters.insert(it.key(), value);
        if (it.key() != PsqlItems::kDeviceStatementKey)
            shown.append(it.key() + QLatin1Char('=') + oneLine(value));
    }
    if (m_json) {
        QJsonArray items;
        for (const ItemInstancePlugin &item : device.items) {
            QJsonObject entry { { QStringLiteral("uid"), item.uid },
                { QStringLiteral("name"), item.name } };
            if (item.parameters.contains(PsqlItems::kItemStatementKey))
                entry.insert(PsqlItems::kItemStatementKey,
                    item.parameters.value(PsqlItems::kItemStatementKey));
            items.append(entry);
        }
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("device") },
            { QStringLiteral("id"), device.id }, { QStringLiteral("name"), device.name },
            { QStringLiteral("address"), device.address },
            { QStringLiteral("active"), device.active },
            { QStringLiteral("parameters"), parameters }, { QStringLiteral("items"), items } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    QString head = deviceLabel(device) + QStringLiteral(" at ") + device.address;
    if (!device.active)
        head += QStringLiteral(" (inactive: not initialised or read)");
    if (!shown.isEmpty())
        head += QStringLiteral(": ") + shown.join(QLatin1Char(' '));
    line(head);
    if (device.parameters.contains(PsqlItems::kDeviceStatementKey))
        line(QStringLiteral("  query: ")
            + oneLine(device.parameters.value(PsqlItems::kDeviceStatementKey)));
    for (const ItemInstancePlugin &item : device.items) {
        QString text = QStringLiteral("  item %1 \"%2\"").arg(item.uid, item.name);
        if (item.parameters.contains(PsqlItems::kItemStatementKey))
            text += QStringLiteral(": ")
                + oneLine(item.parameters.value(PsqlItems::kItemStatementKey));
        line(text);
    }
}

void RunnerOutput::provisioned(const ItemInstancePlugin &item, int times)
{
    if (m_json) {
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("provisioned") },
            { QStringLiteral("device"), item.deviceId }, { QStringLiteral("uid"), item.uid },
            { QStringLiteral("name"), item.name },
            { QStringLiteral("accessMode"), item.accessMode }, { QStringLiteral("times"), times } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    QString text = QStringLiteral("provisioned %1 \"%2\" for device %3")
                       .arg(item.uid, item.name)
                       .arg(item.deviceId);
    if (times > 1)
        text += QStringLiteral(" (added %1 times)").arg(times);
    line(text);
}

void RunnerOutput::note(const DeviceInstancePlugin &device, const QString &text)
{
    if (m_json) {
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("note") },
            { QStringLiteral("device"), device.id }, { QStringLiteral("text"), text } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    line(QStringLiteral("note: ") + deviceLabel(device) + QStringLiteral(": ") + text);
}

void RunnerOutput::note(const QString &text)
{
    if (m_json) {
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("note") },
            { QStringLiteral("text"), text } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    line(QStringLiteral("note: ") + text);
}

void RunnerOutput::write(const LogList &batch, const QString &mappingError)
{
    const QString error = scrub(mappingError);
    const QString deviceError = scrub(batch.device.lastError);
    if (m_json) {
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("write") },
            { QStringLiteral("device"), batch.device.id },
            { QStringLiteral("statements"), batch.items.size() },
            { QStringLiteral("error"), textOrNull(error) },
            { QStringLiteral("deviceError"), textOrNull(deviceError) } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    QString text = QStringLiteral("write to %1: %2 statement%3")
                       .arg(deviceLabel(batch.device))
                       .arg(batch.items.size())
                       .arg(batch.items.size() == 1 ? QString() : QStringLiteral("s"));
    if (error.isEmpty() && deviceError.isEmpty())
        text += QStringLiteral(", no error");
    if (!error.isEmpty())
        text += QStringLiteral(", error: ") + errorLine(error);
    if (!deviceError.isEmpty())
        text += QStringLiteral(", device error: ") + errorLine(deviceError);
    line(text);
}

void RunnerOutput::cycle(int number, const LogList &batch)
{
    const QString deviceError = scrub(batch.device.lastError);
    if (m_json) {
        QJsonArray items;
        for (const DataItem &entry : batch.items) {
            const auto value = entry.values.constFind(PsqlItems::kValueKey);
            items.append(QJsonObject { { QStringLiteral("uid"), entry.item.uid },
                { QStringLiteral("name"), entry.item.name },
                { QStringLiteral("value"),
                    value == entry.values.constEnd() ? QJsonValue() : QJsonValue(*value) },
                { QStringLiteral("error"), textOrNull(scrub(entry.item.lastError)) } });
        }
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("cycle") },
            { QStringLiteral("cycle"), number }, { QStringLiteral("device"), batch.device.id },
            { QStringLiteral("name"), batch.device.name },
            { QStringLiteral("error"), textOrNull(deviceError) },
            { QStringLiteral("items"), items } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    line(QStringLiteral("cycle %1, %2").arg(number).arg(deviceLabel(batch.device)));
    if (!deviceError.isEmpty())
        line(QStringLiteral("  device error: ") + errorLine(deviceError));
    int width = 0;
    for (const DataItem &entry : batch.items)
        width = qMax(width, entry.item.uid.size());
    for (const DataItem &entry : batch.items) {
        const auto value = entry.values.constFind(PsqlItems::kValueKey);
        QString text
            = QStringLiteral("  ") + entry.item.uid.leftJustified(width) + QStringLiteral(" = ");
        if (value == entry.values.constEnd())
            text += QStringLiteral("(no value)");
        else
            text += value->isEmpty() ? QStringLiteral("\"\"") : oneLine(*value);
        const QString error = scrub(entry.item.lastError);
        if (!error.isEmpty())
            text += QStringLiteral("  error: ") + errorLine(error);
        line(text);
    }
}

void RunnerOutput::stopped(int cycles, bool interrupted)
{
    if (m_json) {
        const QJsonObject object { { QStringLiteral("event"), QStringLiteral("stopped") },
            { QStringLiteral("cycles"), cycles }, { QStringLiteral("interrupted"), interrupted } };
        line(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        return;
    }
    line(QStringLiteral("%1after %2 cycle%3: plugin stopped")
             .arg(interrupted ? QStringLiteral("interrupted ") : QString())
             .arg(cycles)
             .arg(cycles == 1 ? QString() : QStringLiteral("s")));
}
