#include "queryoutcome.h"

#include "clientcopy.h"
#include "driverresult.h"
#include "itemnames.h"
#include "logexcerpt.h"

#include <connection/connectioncache.h>
#include <connection/connectionloss.h>

#include <plugininterface.h>

#include <QSqlQuery>

namespace PsqlQuery {

QSqlError statementError(const QSqlQuery &query)
{
    QSqlError error = query.lastError();
    if (error.type() == QSqlError::NoError && !query.isActive() && !query.lastQuery().isEmpty()) {
        // Worded so that the connection-loss check marks the connection.
        error = QSqlError(QLatin1String("Statement was not executed: ")
                + QLatin1String(PsqlConnection::kNotConnectedPhrase)
                + QLatin1String(" to the database server"),
            QString(), QSqlError::ConnectionError);
    }
    return error;
}

StatementOutcome outcomeOf(const QSqlQuery &query)
{
    StatementOutcome outcome;
    outcome.error = statementError(query);
    outcome.statement = query.lastQuery();
    outcome.executed = query.executedQuery();
    resultSize(query, &outcome.columns, &outcome.rowsAffected);
    return outcome;
}

bool processQuery(
    QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item, PluginInterface &host)
{
    const bool result = processOutcome(outcomeOf(*query), device, item, host);
    query->next();
    return result;
}

bool processOutcome(const StatementOutcome &outcome, DeviceInstancePlugin *device,
    ItemInstancePlugin *item, PluginInterface &host)
{
    bool result = true;
    if (outcome.error.type() != QSqlError::NoError) {
        // The driver has no executed text for a statement that failed.
        host.logDebug(QStringLiteral("Error processing query. Query: ")
            + logExcerpt(outcome.executed.isEmpty() ? outcome.statement : outcome.executed)
            + QStringLiteral(" Error: ") + logExcerpt(outcome.error.text())
            + QStringLiteral(" (Process query)"));
        recordStatementError(outcome.error, outcome.statement, device, item, nullptr, host);
        result = false;
    }
    if (outcome.columns == 0 && outcome.rowsAffected == 0) {
        const QString prefix = QStringLiteral("Empty query. Query: ");
        host.logWarning(prefix + logExcerpt(outcome.executed));
        device->lastError = prefix + outcome.executed;
        result = false;
    }
    return result;
}

bool handleQueryError(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item,
    DataItem *entry, PluginInterface &host)
{
    return recordStatementError(
        statementError(*query), query->lastQuery(), device, item, entry, host);
}

bool recordStatementError(const QSqlError &error, const QString &statement,
    DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry, PluginInterface &host)
{
    const QString text = error.text();
    host.logDebug(QStringLiteral("Error query. Query: ") + logExcerpt(statement)
        + QStringLiteral(" Error: ") + logExcerpt(text));

    const QString deviceStatement = device->parameters[PsqlItems::kDeviceStatementKey];
    if (deviceStatement.length() >= 1 && deviceStatement == statement)
        device->lastError = text;
    else if (item)
        item->lastError = text;

    if (entry) {
        Mapping *mapping = nullptr;
        if (host.getMapping(entry, mapping) && mapping)
            mapping->lastError = text + QStringLiteral(" Query: ") + statement;
    }

    if (PsqlConnection::isLikelyConnectionError(error)) {
        device->lastError = text;
        host.logDebug(QStringLiteral("Detected SQL disconnect for device ") + device->name
            + QStringLiteral(" (") + QString::number(device->id)
            + QStringLiteral("). Marking cached Qt connection for reconnect. Error: ") + text);
        PsqlConnection::markQtConnectionForReconnect(device);
        return true;
    }
    return false;
}

QSqlError tornDownError()
{
    return QSqlError(QLatin1String("Statement was not executed: ") + PsqlConnection::kTornDownText,
        QString(), QSqlError::ConnectionError);
}

QSqlError clientCopyError()
{
    return QSqlError(QStringLiteral("Statement was not executed: COPY to or from the client "
                                    "(TO STDOUT, FROM STDIN) is not supported"),
        QString(), QSqlError::StatementError);
}

bool refuseClientCopy(const QString &statement, DeviceInstancePlugin *device,
    ItemInstancePlugin *item, DataItem *entry, PluginInterface &host)
{
    if (!hasClientCopy(statement))
        return false;
    host.logWarning(QStringLiteral(
        "A query cannot contain a COPY to or from the client (TO STDOUT, FROM STDIN)."));
    recordStatementError(clientCopyError(), statement, device, item, entry, host);
    return true;
}

void TransactionWatch::afterStatement(
    const QString &statement, ItemInstancePlugin *item, DataItem *entry)
{
    const bool inside = PsqlConnection::isInsideTransaction(m_database);
    if (inside && !m_inside) {
        m_statement = statement;
        m_item = item;
        m_entry = entry;
    }
    m_inside = inside;
}

void TransactionWatch::endOfCycle(DeviceInstancePlugin *device, PluginInterface &host)
{
    if (!PsqlConnection::isInsideTransaction(m_database))
        return;
    QSqlQuery rollback(m_database);
    rollback.exec(QStringLiteral("ROLLBACK"));
    rollback.clear();
    const QSqlError error(
        QStringLiteral("An open transaction was rolled back at the end of the cycle; "
                       "its statements did not take effect"),
        QString(), QSqlError::TransactionError);
    recordStatementError(error, m_statement, device, m_item, m_entry, host);
    // A transaction left open by no statement of this cycle is the device's.
    if (m_statement.isEmpty())
        device->lastError = error.text();
}

} // namespace PsqlQuery
