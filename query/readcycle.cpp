#include "cycles.h"

#include "itemnames.h"
#include "logexcerpt.h"
#include "statementstep.h"

#include <connection/connectioncache.h>

#include <plugininterface.h>

#include <QPair>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringBuilder>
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

    void readItemStatements();
    // Store type 0: the device statement's first row, one column per item.
    void readColumnMode();
    // Store type 2: all rows of the device statement in the result item.
    void readResultMode();
    // Rolls back a transaction that the cycle's statements left open.
    void finish()
    {
        m_step.finish();
    }

private:
    DataItem *entryWithUid(const QString &uid);

    LogList *m_batch;
    DeviceInstancePlugin *m_device;
    PluginInterface &m_host;
    StatementStep m_step;
};

StatementOptions readOptions(StatementUse use, bool skipEmpty)
{
    StatementOptions options;
    options.use = use;
    options.guarded = true;
    options.skipEmpty = skipEmpty;
    return options;
}

void ReadCycle::readItemStatements()
{
    const StatementOptions options = readOptions(StatementUse::ItemText, true);
    for (int i = 0; i < m_batch->items.size(); ++i) {
        DataItem &entry = m_batch->items[i];
        const QString statement = valueInserting(&entry.item.parameters, kItemStatementKey);
        m_host.logDebug(QStringLiteral("Reading SQL item: ") % entry.item.name
            % QStringLiteral(" Query: ") % logExcerpt(statementForLog(statement)));
        const StepResult result
            = m_step.run(statement, ErrorTarget::item(m_device, &entry.item), options,
                [&entry](StatementRead &read) { entry.values[kValueKey] = std::move(read.text); });
        if (result == StepResult::Refused)
            continue;
        m_host.logDebug(QStringLiteral("Done reading SQL item: ") % entry.item.name
            % QStringLiteral(" Value: ") % logExcerpt(valueInserting(&entry.values, kValueKey)));
    }
}

void ReadCycle::readColumnMode()
{
    const QString statement = m_device->parameters[kDeviceStatementKey];
    // The first row's texts by item UID, stored once the whole text is known
    // to have run.
    QVector<QPair<QString, QString>> columns;
    const StepResult result = m_step.run(statement, ErrorTarget::device(m_device),
        readOptions(StatementUse::FirstRow, false), {}, [this, &columns](QSqlQuery &query) {
            const QSqlRecord record = query.record();
            // Without a first row every column reads as empty text.
            const bool onRow = query.isValid();
            for (int c = 0; c < record.count(); ++c)
                columns.append({ columnResultUid(m_device->id, record.fieldName(c)),
                    onRow ? query.value(c).toString() : QString() });
        });
    if (result != StepResult::Done)
        return;
    for (const QPair<QString, QString> &column : qAsConst(columns)) {
        for (int i = 0; i < m_batch->items.size(); ++i) {
            if (m_batch->items[i].item.uid == column.first)
                m_batch->items[i].values[kValueKey] = column.second;
        }
    }
}

void ReadCycle::readResultMode()
{
    DataItem *resultEntry = entryWithUid(deviceResultUid(m_device->id));
    if (!resultEntry)
        return;
    const QString statement = m_device->parameters[kDeviceStatementKey];
    m_step.run(statement, ErrorTarget::item(m_device, &resultEntry->item),
        readOptions(StatementUse::ItemText, false), [resultEntry](StatementRead &read) {
            // One value alone stays as the item has it.
            if (read.outcome.rowsAffected > 1 || read.outcome.columns > 1)
                resultEntry->values[kValueKey] = std::move(read.text);
        });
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
        cycle.readItemStatements();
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
