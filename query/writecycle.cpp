#include "cycles.h"

#include "itemnames.h"
#include "logexcerpt.h"
#include "queryoutcome.h"

#include <connection/connectioncache.h>
#include <connection/statementdeadline.h>

#include <plugininterface.h>

#include <QSqlDatabase>
#include <QSqlQuery>

namespace PsqlQuery {
namespace {

// The host's watchdog hears from a long batch before every tenth statement.
constexpr int kStatementsPerHeartbeat = 10;

// Without a connection no statement of the batch runs: each write's mapping
// says so, with the device's connection error, as a failed statement's
// would, so that no write looks written.
void reportUnwritten(LogList *batch, PluginInterface &host)
{
    for (int i = 0; i < batch->items.size(); ++i) {
        DataItem &entry = batch->items[i];
        Mapping *mapping = nullptr;
        if (host.getMapping(&entry, mapping) && mapping)
            mapping->lastError = batch->device.lastError + QStringLiteral(" Query: ")
                + entry.values[PsqlItems::kValueKey];
    }
}

} // namespace

void writeData(LogList *batch, PluginInterface &host)
{
    if (!batch)
        return;
    DeviceInstancePlugin *device = &batch->device;
    PsqlConnection::ConnectionLease lease(device, host);
    if (lease.isOpen()) {
        TransactionWatch transaction(lease.database());
        int sinceHeartbeat = 0;
        for (int i = 0; i < batch->items.size(); ++i) {
            DataItem &entry = batch->items[i];
            const QString statement = entry.values[PsqlItems::kValueKey];
            host.logDebug(QStringLiteral("Write query to ") + entry.item.name
                + QStringLiteral(" Query: ") + logExcerpt(statement));
            if (++sinceHeartbeat >= kStatementsPerHeartbeat) {
                host.watchdogAddHeartbeat(device);
                sinceHeartbeat = 0;
            }
            if (lease.isTornDown()) {
                recordStatementError(tornDownError(), statement, device, nullptr, &entry, host);
                continue;
            }
            if (refuseClientCopy(statement, device, nullptr, &entry, host))
                continue;
            PsqlConnection::StatementDeadline deadline(lease, device, host);
            {
                QSqlQuery query(statement, lease.database());
                deadline.end();
                if (deadline.closedConnection())
                    recordStatementError(
                        deadline.error(), statement, device, nullptr, &entry, host);
                else if (statementError(query).type() != QSqlError::NoError)
                    handleQueryError(&query, device, nullptr, &entry, host);
            } // the query and its result end before the session's state is read
            transaction.afterStatement(statement, nullptr, &entry);
        }
        if (!lease.isTornDown())
            transaction.endOfCycle(device, host);
    } else {
        reportUnwritten(batch, host);
    }
    host.logDebug(QStringLiteral("Writing done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
}

} // namespace PsqlQuery
