// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "cycles.h"

#include "itemnames.h"
#include "logexcerpt.h"
#include "pipeline.h"
#include "statementstep.h"

#include <connection/connectioncache.h>

#include <plugininterface.h>

#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringBuilder>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace PsqlQuery {
namespace {

using namespace PsqlItems;

// The map's value for the key, with an empty one inserted where it has
// none, as QMap::operator[] does, but without copying a shared map that has
// the key.
QString valueInserting(QorParameterMap *map, const QString &key)
{
    const auto found = map->constFind(key);
    return found != map->constEnd() ? found.value() : (*map)[key];
}

// One read cycle of a batch on an open connection.
class ReadCycle {
public:
    ReadCycle(LogList *batch, const PsqlConnection::ConnectionLease &lease, PluginInterface &host)
        : m_batch(batch), m_device(&batch->device), m_host(host), m_step(lease, m_device, host)
    {
    }

    // The item statements; with result mode's entry, also the device
    // statement where it can go with them.
    void readItemStatements(DataItem *resultEntry, bool columnMode);
    // One item's statement, run alone or taken from the pipeline it was
    // sent in.
    void readItem(DataItem &entry, bool sent);
    // Store type 0: the device statement's first row, one column per item.
    void readColumnMode();
    // Store type 2: all rows of the device statement in the result item.
    void readResultMode();
    // Rolls back a transaction that the cycle's statements left open.
    void finish()
    {
        m_step.finish();
    }

    DataItem *entryWithUid(const QString &uid);

private:
    StatementStep::TextSink resultModeSink(DataItem *resultEntry);
    // The first row's texts into the column result items.
    void storeColumns(const QVector<QPair<QString, QString>> &firstRow);

    LogList *m_batch;
    DeviceInstancePlugin *m_device;
    PluginInterface &m_host;
    StatementStep m_step;
    bool m_deviceStatementRead = false;
};

StatementOptions readOptions(StatementUse use, bool skipEmpty)
{
    StatementOptions options;
    options.use = use;
    options.guarded = true;
    options.skipEmpty = skipEmpty;
    return options;
}

void ReadCycle::readItemStatements(DataItem *resultEntry, bool columnMode)
{
    // The device statement goes with the last run, if it can.
    const QString deviceStatement
        = resultEntry || columnMode ? m_device->parameters.value(kDeviceStatementKey) : QString();
    int next = 0;
    while (next < m_batch->items.size()) {
        // A run of statements that can go together is sent at once: one
        // round trip for all of them.
        int end = next;
        QStringList statements;
        while (end < m_batch->items.size()) {
            const QString statement = m_batch->items[end].item.parameters.value(kItemStatementKey);
            if (!pipelinableRead(statement))
                break;
            statements.append(statement);
            ++end;
        }
        const bool withDevice = end == m_batch->items.size() && (resultEntry || columnMode)
            && pipelinableRead(deviceStatement);
        if (withDevice)
            statements.append(deviceStatement);
        if (statements.size() >= 2 && m_step.sendTogether(statements)) {
            for (; next < end; ++next)
                readItem(m_batch->items[next], true);
            if (withDevice && columnMode) {
                QVector<QPair<QString, QString>> firstRow;
                if (m_step.runSent(deviceStatement, ErrorTarget::device(m_device),
                        StatementUse::FirstRow, {}, &firstRow)
                    == StepResult::Done)
                    storeColumns(firstRow);
                m_deviceStatementRead = true;
            } else if (withDevice) {
                m_step.runSent(deviceStatement, ErrorTarget::item(m_device, &resultEntry->item),
                    StatementUse::ItemText, resultModeSink(resultEntry));
                m_deviceStatementRead = true;
            }
            m_step.endPipeline();
            continue;
        }
        readItem(m_batch->items[next], false);
        ++next;
    }
}

void ReadCycle::readItem(DataItem &entry, bool sent)
{
    const QString statement = valueInserting(&entry.item.parameters, kItemStatementKey);
    m_host.logDebug(QStringLiteral("Reading SQL item: ") % entry.item.name
        % QStringLiteral(" Query: ") % logExcerpt(statementForLog(statement)));
    const auto store
        = [&entry](StatementRead &read) { entry.values[kValueKey] = std::move(read.text); };
    const ErrorTarget target = ErrorTarget::item(m_device, &entry.item);
    const StepResult result = sent
        ? m_step.runSent(statement, target, StatementUse::ItemText, store)
        : m_step.run(statement, target, readOptions(StatementUse::ItemText, true), store);
    if (result == StepResult::Refused)
        return;
    m_host.logDebug(QStringLiteral("Done reading SQL item: ") % entry.item.name
        % QStringLiteral(" Value: ") % logExcerpt(valueInserting(&entry.values, kValueKey)));
}

void ReadCycle::readColumnMode()
{
    if (m_deviceStatementRead)
        return;
    const QString statement = m_device->parameters[kDeviceStatementKey];
    // The first row's names and texts, stored once the whole text is known
    // to have run.
    QVector<QPair<QString, QString>> firstRow;
    const StepResult result = m_step.run(statement, ErrorTarget::device(m_device),
        readOptions(StatementUse::FirstRow, false), {}, [&firstRow](QSqlQuery &query) {
            const QSqlRecord record = query.record();
            // Without a first row every column reads as empty text.
            const bool onRow = query.isValid();
            for (int c = 0; c < record.count(); ++c)
                firstRow.append(
                    { record.fieldName(c), onRow ? query.value(c).toString() : QString() });
        });
    if (result == StepResult::Done)
        storeColumns(firstRow);
}

void ReadCycle::storeColumns(const QVector<QPair<QString, QString>> &firstRow)
{
    for (const QPair<QString, QString> &column : firstRow) {
        const QString uid = columnResultUid(m_device->id, column.first);
        for (int i = 0; i < m_batch->items.size(); ++i) {
            if (m_batch->items[i].item.uid == uid)
                m_batch->items[i].values[kValueKey] = column.second;
        }
    }
}

StatementStep::TextSink ReadCycle::resultModeSink(DataItem *resultEntry)
{
    return [resultEntry](StatementRead &read) {
        // One value alone stays as the item has it.
        if (read.outcome.rowsAffected > 1 || read.outcome.columns > 1)
            resultEntry->values[kValueKey] = std::move(read.text);
    };
}

void ReadCycle::readResultMode()
{
    DataItem *resultEntry = entryWithUid(deviceResultUid(m_device->id));
    if (!resultEntry || m_deviceStatementRead)
        return;
    const QString statement = m_device->parameters[kDeviceStatementKey];
    m_step.run(statement, ErrorTarget::item(m_device, &resultEntry->item),
        readOptions(StatementUse::ItemText, false), resultModeSink(resultEntry));
}

DataItem *ReadCycle::entryWithUid(const QString &uid)
{
    for (int i = 0; i < m_batch->items.size(); ++i) {
        if (m_batch->items[i].item.uid == uid)
            return &m_batch->items[i];
    }
    return nullptr;
}

} // namespace

void readData(LogList *batch, PluginInterface &host)
{
    if (!batch)
        return;
    host.logDebug(QStringLiteral("Read SQL"));
    DeviceInstancePlugin *device = &batch->device;
    PsqlConnection::ConnectionLease lease(device, host);
    if (lease.isOpen()) {
        const int storeType = device->parameters[kStoreTypeKey].toInt();
        const bool hasDeviceStatement = device->parameters[kDeviceStatementKey].length() > 0;
        ReadCycle cycle(batch, lease, host);
        // Result mode's entry is looked for after the item statements ran:
        // they do not change the batch's entries.
        cycle.readItemStatements(hasDeviceStatement && storeType == kResultMode
                ? cycle.entryWithUid(deviceResultUid(device->id))
                : nullptr,
            hasDeviceStatement && storeType == kColumnMode);
        if (hasDeviceStatement && storeType == kColumnMode)
            cycle.readColumnMode();
        else if (hasDeviceStatement && storeType == kResultMode)
            cycle.readResultMode();
        cycle.finish();
    }
    host.logDebug(QStringLiteral("Reading done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
}

} // namespace PsqlQuery
