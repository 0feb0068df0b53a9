#include "itemnames.h"
#include "queryerror.h"

#include <sql.h>

#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

// The host's watchdog hears from a long batch before every tenth statement.
constexpr int kStatementsPerHeartbeat = 10;

} // namespace

bool SQL::writeData(LogList *batch)
{
    if (!batch)
        return true;
    DeviceInstancePlugin *device = &batch->device;
    QString connectionName;
    QSqlDatabase database;
    if (connectToSQLdatabase(device, &database, connectionName)) {
        int sinceHeartbeat = 0;
        for (int i = 0; i < batch->items.size(); ++i) {
            DataItem &entry = batch->items[i];
            const QString statement = entry.values[PsqlItems::kValueKey];
            logDebug(QStringLiteral("Write query to ") + entry.item.name
                + QStringLiteral(" Query: ") + statement);
            if (++sinceHeartbeat >= kStatementsPerHeartbeat) {
                pluginInterface.watchdogAddHeartbeat(device);
                sinceHeartbeat = 0;
            }
            QSqlQuery query(statement, database);
            if (PsqlQuery::statementError(query).type() != QSqlError::NoError)
                handleQueryError(&query, device, nullptr, &entry);
            query.clear();
        }
    }
    logDebug(QStringLiteral("Writing done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
    return true;
}
