// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "cycles.h"

#include "batchplan.h"
#include "executor.h"
#include "itemnames.h"
#include "logexcerpt.h"

#include <connection/connectioncache.h>
#include <connection/logwords.h>

#include <plugininterface.h>
#include <sqljson/compactjson.h>

#include <QPair>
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

// Column mode's first row as its log line shows it: each column's name and
// plain text, in order, as a JSON object, which no text can make ambiguous.
QString firstRowForLog(const FirstRow &firstRow)
{
    PsqlJson::TextWriter text;
    text.append('{');
    for (int i = 0; i < firstRow.size(); ++i) {
        if (i > 0)
            text.append(',');
        text.appendString(firstRow.at(i).first);
        text.append(':');
        text.appendString(firstRow.at(i).second);
    }
    text.append('}');
    return text.take();
}

// The statements of one read cycle, in the order they run: each item's
// statement, then the device statement for the result items.
class ReadCycle {
public:
    ReadCycle(LogList *batch, PluginInterface &host)
        : m_batch(batch), m_device(&batch->device), m_host(host)
    {
    }

    void planItems();
    // Store type 0: the device statement's first row, one column per item.
    void planColumnMode();
    // Store type 2: all rows of the device statement in the result item.
    void planResultMode();

    QVector<PlannedStatement> &statements()
    {
        return m_statements;
    }

private:
    // The first row's texts into the column result items.
    void storeColumns(const FirstRow &firstRow);
    // The debug lines around the device statement, as items have them.
    std::function<void()> announceDeviceStatement(const StatementFacts &facts);
    void logDeviceValue(const QString &value);
    DataItem *entryWithUid(const QString &uid);

    LogList *m_batch;
    DeviceInstancePlugin *m_device;
    PluginInterface &m_host;
    QVector<PlannedStatement> m_statements;
};

void ReadCycle::planItems()
{
    m_statements.reserve(m_batch->items.size() + 1);
    for (int i = 0; i < m_batch->items.size(); ++i) {
        DataItem *entry = &m_batch->items[i];
        PlannedStatement statement;
        statement.facts
            = StatementFacts::of(valueInserting(&entry->item.parameters, kItemStatementKey));
        statement.use = StatementUse::ItemText;
        statement.target = ErrorTarget::item(m_device, &entry->item);
        statement.guarded = true;
        statement.skipEmpty = true;
        const QString forLog = statement.facts.forLog();
        statement.announce = [this, entry, forLog]() {
            m_host.logDebug(
                PsqlLog::kReadingItem % entry->item.name % PsqlLog::kQuery % logExcerpt(forLog));
        };
        statement.done = [this, entry](StepResult result, StatementRead &read, const FirstRow &) {
            if (result == StepResult::Refused)
                return;
            if (result == StepResult::Done)
                entry->values[kValueKey] = std::move(read.text);
            m_host.logDebug(PsqlLog::kDoneReadingItem % entry->item.name % PsqlLog::kValue
                % logExcerpt(valueInserting(&entry->values, kValueKey)));
        };
        m_statements.append(std::move(statement));
    }
}

void ReadCycle::planColumnMode()
{
    PlannedStatement statement;
    statement.facts = StatementFacts::of(m_device->parameters[kDeviceStatementKey]);
    statement.use = StatementUse::FirstRow;
    statement.target = ErrorTarget::device(m_device);
    statement.guarded = true;
    statement.announce = announceDeviceStatement(statement.facts);
    // The first row's names and texts, stored once the whole text is known
    // to have run.
    statement.done = [this](StepResult result, StatementRead &, const FirstRow &firstRow) {
        if (result != StepResult::Done)
            return;
        storeColumns(firstRow);
        logDeviceValue(firstRowForLog(firstRow));
    };
    m_statements.append(std::move(statement));
}

std::function<void()> ReadCycle::announceDeviceStatement(const StatementFacts &facts)
{
    const QString forLog = facts.forLog();
    return [this, forLog]() {
        m_host.logDebug(PsqlLog::kReadingDeviceStatement % m_device->name % PsqlLog::kQuery
            % logExcerpt(forLog));
    };
}

void ReadCycle::logDeviceValue(const QString &value)
{
    m_host.logDebug(PsqlLog::kDoneReadingDeviceStatement % m_device->name % PsqlLog::kValue
        % logExcerpt(value));
}

void ReadCycle::storeColumns(const FirstRow &firstRow)
{
    for (const QPair<QString, QString> &column : firstRow) {
        const QString uid = columnResultUid(m_device->id, column.first);
        for (int i = 0; i < m_batch->items.size(); ++i) {
            if (m_batch->items[i].item.uid == uid)
                m_batch->items[i].values[kValueKey] = column.second;
        }
    }
}

void ReadCycle::planResultMode()
{
    // The item statements do not change the batch's entries: the result
    // item is found before they run.
    DataItem *resultEntry = entryWithUid(deviceResultUid(m_device->id));
    if (!resultEntry)
        return;
    PlannedStatement statement;
    statement.facts = StatementFacts::of(m_device->parameters[kDeviceStatementKey]);
    statement.use = StatementUse::ItemText;
    statement.target = ErrorTarget::item(m_device, &resultEntry->item);
    statement.guarded = true;
    statement.announce = announceDeviceStatement(statement.facts);
    statement.done = [this, resultEntry](StepResult result, StatementRead &read, const FirstRow &) {
        if (result != StepResult::Done)
            return;
        // One value alone stays as the item has it.
        if (read.outcome.rowsAffected > 1 || read.outcome.columns > 1)
            resultEntry->values[kValueKey] = std::move(read.text);
        logDeviceValue(valueInserting(&resultEntry->values, kValueKey));
    };
    m_statements.append(std::move(statement));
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
        ReadCycle cycle(batch, host);
        cycle.planItems();
        if (hasDeviceStatement && storeType == kColumnMode)
            cycle.planColumnMode();
        else if (hasDeviceStatement && storeType == kResultMode)
            cycle.planResultMode();
        Executor executor(lease, device, host);
        executor.execute(cycle.statements());
        executor.finish();
    }
    host.logDebug(QStringLiteral("Reading done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
}

} // namespace PsqlQuery
