#include "itemnames.h"
#include "queryerror.h"

#include <connection/connectionloss.h>
#include <sql.h>

#include <QSqlQuery>
#include <QSqlRecord>

namespace PsqlQuery {

QSqlError statementError(const QSqlQuery &query)
{
    QSqlError error = query.lastError();
    if (error.type() == QSqlError::NoError && !query.isActive() && !query.lastQuery().isEmpty()) {
        // The phrase "not connected" marks the connection for reconnect.
        error = QSqlError(
            QStringLiteral("Statement was not executed: not connected to the database server"),
            QString(), QSqlError::ConnectionError);
    }
    return error;
}

} // namespace PsqlQuery

bool SQL::processQuery(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item)
{
    bool result = true;
    const QSqlError error = PsqlQuery::statementError(*query);
    if (error.type() != QSqlError::NoError) {
        logDebug(QStringLiteral("Error processing query. Query: ") + query->executedQuery()
            + QStringLiteral(" Error: ") + error.text() + QStringLiteral(" (Process query)"));
        handleQueryError(query, device, item, nullptr);
        result = false;
    }
    if (query->record().count() == 0 && query->numRowsAffected() == 0) {
        const QString text = QStringLiteral("Empty query. Query: ") + query->executedQuery();
        logWarning(text);
        device->lastError = text;
        result = false;
    }
    query->next();
    return result;
}

bool SQL::handleQueryError(
    QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry)
{
    const QSqlError error = PsqlQuery::statementError(*query);
    const QString text = error.text();
    const QString statement = query->lastQuery();
    logDebug(
        QStringLiteral("Error query. Query: ") + statement + QStringLiteral(" Error: ") + text);

    const QString deviceStatement = device->parameters[PsqlItems::kDeviceStatementKey];
    if (deviceStatement.length() >= 1 && deviceStatement == statement)
        device->lastError = text;
    else if (item)
        item->lastError = text;

    if (entry) {
        Mapping *mapping = nullptr;
        if (pluginInterface.getMapping(entry, mapping) && mapping)
            mapping->lastError = text + QStringLiteral(" Query: ") + statement;
    }

    if (PsqlConnection::isLikelyConnectionError(error)) {
        device->lastError = text;
        logDebug(QStringLiteral("Detected SQL disconnect for device ") + device->name
            + QStringLiteral(" (") + QString::number(device->id)
            + QStringLiteral("). Marking cached Qt connection for reconnect. Error: ") + text);
        PsqlConnection::markQtConnectionForReconnect(device);
        return true;
    }
    return false;
}
