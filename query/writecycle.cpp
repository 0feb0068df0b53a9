#include "cycles.h"

#include "itemnames.h"
#include "queryoutcome.h"

#include <connection/connectioncache.h>

#include <plugininterface.h>

#include <QSqlDatabase>
#include <QSqlQuery>

namespace PsqlQuery {
namespace {

// The host's watchdog hears from a long batch before every tenth statement.
constexpr int kStatementsPerHeartbeat = 10;

} // namespace

void writeData(LogList *batch, PluginInterface &host)
{
    if (!batch)
        return;
    DeviceInstancePlugin *device = &batch->device;
    QString connectionName;
    QSqlDatabase database;
    if (PsqlConnection::connectToSQLdatabase(device, &database, connectionName, host)) {
        int sinceHeartbeat = 0;
        for (int i = 0; i < batch->items.size(); ++i) {
            DataItem &entry = batch->items[i];
            const QString statement = entry.values[PsqlItems::kValueKey];
            host.logDebug(QStringLiteral("Write query to ") + entry.item.name
                + QStringLiteral(" Query: ") + statement);
            if (++sinceHeartbeat >= kStatementsPerHeartbeat) {
                host.watchdogAddHeartbeat(device);
                sinceHeartbeat = 0;
            }
            QSqlQuery query(statement, database);
            if (statementError(query).type() != QSqlError::NoError)
                handleQueryError(&query, device, nullptr, &entry, host);
            query.clear();
        }
    }
    host.logDebug(QStringLiteral("Writing done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
}

} // namespace PsqlQuery
