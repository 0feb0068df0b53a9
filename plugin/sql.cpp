// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "sql.h"

#include <connection/connectioncache.h>
#include <query/cycles.h>
#include <query/queryoutcome.h>
#include <query/readstatementguard.h>
#include <query/resulttext.h>
#include <query/statementfacts.h>

// Forwards the plugin's calls to free functions in PsqlConnection and PsqlQuery, passing
// pluginInterface to those that take it. The functions here keep no state between calls:
// connections and statement facts live behind the forwarded calls, and stopPlugin() drops both.
// The batch entry points return true unconditionally, while the direct operations hand back the
// result of the function they call.
const char *psqlPluginVersion()
{
    return PSQL_PLUGIN_VERSION;
}

// True means only that the cycle returned, not that its statements succeeded; writeData() answers
// the same way.
bool SQL::readData(LogList *batch)
{
    PsqlQuery::readData(batch, pluginInterface);
    return true;
}

// Batches of events and log callbacks carry nothing for a database device.
bool SQL::getEventData(LogList *)
{
    return true;
}

bool SQL::logCallback(LogList *)
{
    return true;
}

bool SQL::writeData(LogList *batch)
{
    PsqlQuery::writeData(batch, pluginInterface);
    return true;
}

bool SQL::stopPlugin()
{
    PsqlConnection::removeAllSQLdatabases(pluginInterface);
    // The threads' kept facts go with the connections: a next start reads
    // its statements afresh.
    PsqlQuery::dropStatementFacts();
    return true;
}

void SQL::logDebug(QString text)
{
    // text is this function's own copy, so moving it on leaves the caller's string untouched.
    pluginInterface.logDebug(std::move(text));
}

void SQL::logInfo(QString text)
{
    pluginInterface.logInfo(std::move(text));
}

void SQL::logWarning(QString text)
{
    pluginInterface.logWarning(std::move(text));
}

void SQL::logError(QString text)
{
    pluginInterface.logError(std::move(text));
}

bool SQL::connectToSQLdatabase(
    DeviceInstancePlugin *device, QSqlDatabase *database, QString &connectionName)
{
    return PsqlConnection::connectToSQLdatabase(device, database, connectionName, pluginInterface);
}

void SQL::removeSQLdatabase(DeviceInstancePlugin *device)
{
    PsqlConnection::removeSQLdatabase(device, pluginInterface);
}

void SQL::closeSQLdatabase(DeviceInstancePlugin *device)
{
    PsqlConnection::closeSQLdatabase(device, pluginInterface);
}

bool SQL::isValidReadStatement(QString statement)
{
    return PsqlQuery::isValidReadStatement(statement, pluginInterface);
}

// The error target is built from device and item only; handleQueryError() also takes the batch
// entry into account.
bool SQL::processQuery(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item)
{
    return PsqlQuery::processQuery(
        query, PsqlQuery::ErrorTarget::item(device, item), pluginInterface);
}

bool SQL::handleQueryError(
    QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry)
{
    return PsqlQuery::handleQueryError(
        query, PsqlQuery::ErrorTarget::ofRecords(device, item, entry), pluginInterface);
}

QString SQL::toJson(QSqlQuery *query)
{
    return PsqlQuery::toJson(query);
}
