#include "cycles.h"

#include "itemnames.h"
#include "logexcerpt.h"
#include "queryoutcome.h"
#include "readstatementguard.h"
#include "streamedread.h"

#include <connection/connectioncache.h>
#include <connection/statementdeadline.h>

#include <plugininterface.h>

#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringBuilder>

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
        : m_batch(batch), m_device(&batch->device), m_lease(lease), m_database(lease.database()),
          m_host(host)
    {
    }

    void readItemStatements();
    // Store type 0: the device statement's first row, one column per item.
    void readColumnMode();
    // Store type 2: all rows of the device statement in the result item.
    void readResultMode();
    // Rolls back a transaction that the cycle's statements left open.
    void finish();

private:
    DataItem *entryWithUid(const QString &uid);

    LogList *m_batch;
    DeviceInstancePlugin *m_device;
    const PsqlConnection::ConnectionLease &m_lease;
    const QSqlDatabase &m_database;
    PluginInterface &m_host;
    TransactionWatch m_transaction { m_database };
};

void ReadCycle::readItemStatements()
{
    for (int i = 0; i < m_batch->items.size(); ++i) {
        DataItem &entry = m_batch->items[i];
        const QString statement = valueInserting(&entry.item.parameters, kItemStatementKey);
        m_host.logDebug(QStringLiteral("Reading SQL item: ") % entry.item.name
            % QStringLiteral(" Query: ") % logExcerpt(statement));
        if (!isValidReadStatement(statement, m_host))
            continue;
        if (statement.length() > 0 && m_lease.isTornDown()) {
            recordStatementError(
                tornDownError(), statement, m_device, &entry.item, nullptr, m_host);
        } else if (refuseClientCopy(statement, m_device, &entry.item, nullptr, m_host)) {
            // The item keeps its value.
        } else if (statement.length() > 0) {
            // The rows are read as they arrive, within the deadline, and
            // the query ends with them, before the session's state is read.
            PsqlConnection::StatementDeadline deadline(m_lease, m_device, m_host);
            StatementRead read = readStatement(statement, m_database);
            deadline.end();
            if (deadline.closedConnection())
                recordStatementError(
                    deadline.error(), statement, m_device, &entry.item, nullptr, m_host);
            else if (processOutcome(read.outcome, m_device, &entry.item, m_host))
                entry.values[kValueKey] = std::move(read.text);
            m_transaction.afterStatement(statement, &entry.item, nullptr);
        }
        m_host.logDebug(QStringLiteral("Done reading SQL item: ") % entry.item.name
            % QStringLiteral(" Value: ") % logExcerpt(valueInserting(&entry.values, kValueKey)));
    }
}

void ReadCycle::readColumnMode()
{
    const QString statement = m_device->parameters[kDeviceStatementKey];
    if (!isValidReadStatement(statement, m_host))
        return;
    if (m_lease.isTornDown()) {
        recordStatementError(tornDownError(), statement, m_device, nullptr, nullptr, m_host);
        return;
    }
    if (refuseClientCopy(statement, m_device, nullptr, nullptr, m_host))
        return;
    PsqlConnection::StatementDeadline deadline(m_lease, m_device, m_host);
    {
        QSqlQuery query = runStatement(statement, m_database);
        deadline.end();
        if (deadline.closedConnection()) {
            recordStatementError(deadline.error(), statement, m_device, nullptr, nullptr, m_host);
        } else if (processQuery(&query, m_device, nullptr, m_host)) {
            const QSqlRecord record = query.record();
            // Without a first row every column reads as empty text.
            const bool onRow = query.isValid();
            for (int c = 0; c < record.count(); ++c) {
                const QString uid = columnResultUid(m_device->id, record.fieldName(c));
                const QString text = onRow ? query.value(c).toString() : QString();
                for (int i = 0; i < m_batch->items.size(); ++i) {
                    if (m_batch->items[i].item.uid == uid)
                        m_batch->items[i].values[kValueKey] = text;
                }
            }
        } else if (statementError(query).type() != QSqlError::NoError) {
            // The outcome check already handled the error once; an empty
            // outcome is no error and keeps its device text.
            handleQueryError(&query, m_device, nullptr, nullptr, m_host);
        }
    } // the query and its result end before the session's state is read
    m_transaction.afterStatement(statement, nullptr, nullptr);
}

void ReadCycle::readResultMode()
{
    DataItem *resultEntry = entryWithUid(deviceResultUid(m_device->id));
    if (!resultEntry)
        return;
    const QString statement = m_device->parameters[kDeviceStatementKey];
    if (!isValidReadStatement(statement, m_host))
        return;
    if (m_lease.isTornDown()) {
        recordStatementError(
            tornDownError(), statement, m_device, &resultEntry->item, nullptr, m_host);
        return;
    }
    if (refuseClientCopy(statement, m_device, &resultEntry->item, nullptr, m_host))
        return;
    PsqlConnection::StatementDeadline deadline(m_lease, m_device, m_host);
    StatementRead read = readStatement(statement, m_database);
    deadline.end();
    if (deadline.closedConnection())
        recordStatementError(
            deadline.error(), statement, m_device, &resultEntry->item, nullptr, m_host);
    else if (processOutcome(read.outcome, m_device, &resultEntry->item, m_host)
        && (read.outcome.rowsAffected > 1 || read.outcome.columns > 1))
        resultEntry->values[kValueKey] = std::move(read.text);
    m_transaction.afterStatement(statement, &resultEntry->item, nullptr);
}

void ReadCycle::finish()
{
    if (!m_lease.isTornDown())
        m_transaction.endOfCycle(m_device, m_host);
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
