// The outcome of an executed statement as the read and write cycles judge
// it, and the one place that records and logs a statement's error.
// Internal to the library.
#ifndef PSQL_QUERYOUTCOME_H
#define PSQL_QUERYOUTCOME_H

#include <qorrecords.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

class PluginInterface;
class QSqlQuery;

namespace PsqlQuery {

// The query's own error; for a non-empty statement that never became active
// although the driver reports no error (it refuses to run statements once
// the server has ended the session), an error that says so.
QSqlError statementError(const QSqlQuery &query);

// What the outcome check and the error records read of an executed
// statement's query.
struct StatementOutcome {
    QSqlError error; // statementError()
    QString statement; // QSqlQuery::lastQuery()
    QString executed; // QSqlQuery::executedQuery()
    int columns = 0; // QSqlQuery::record().count()
    int rowsAffected = -1; // QSqlQuery::numRowsAffected()
};
StatementOutcome outcomeOf(const QSqlQuery &query);

// Handles an error and an empty outcome of a read and moves to the first
// row; false when the result must not be stored.
bool processQuery(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item,
    PluginInterface &host);
// The same for an outcome taken from a query that is gone.
bool processOutcome(const StatementOutcome &outcome, DeviceInstancePlugin *device,
    ItemInstancePlugin *item, PluginInterface &host);
// Logs the query's error and records its text on the device, the item or
// the entry's mapping; marks the connection on a lost one (answer true).
bool handleQueryError(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item,
    DataItem *entry, PluginInterface &host);
// The same for an error that no query holds: a statement that did not run,
// or whose effect was undone.
bool recordStatementError(const QSqlError &error, const QString &statement,
    DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry, PluginInterface &host);

// The error of a statement that a cycle did not run because the device's
// connections were torn down meanwhile.
QSqlError tornDownError();

// The error of a statement that a cycle does not run because it would copy
// to or from the client (see clientcopy.h).
QSqlError clientCopyError();
// True when the statement would copy to or from the client: it then gets
// clientCopyError() as recordStatementError() records and logs an error,
// with a warning, and the cycle must not run it.
bool refuseClientCopy(const QString &statement, DeviceInstancePlugin *device,
    ItemInstancePlugin *item, DataItem *entry, PluginInterface &host);

// Which statement of a cycle left the session inside a transaction block;
// at the cycle's end such a transaction is rolled back and that statement
// gets the error, so that no later statement of the thread's session runs
// unseen inside it.
class TransactionWatch {
public:
    explicit TransactionWatch(const QSqlDatabase &database) : m_database(database)
    {
    }
    void afterStatement(const QString &statement, ItemInstancePlugin *item, DataItem *entry);
    void endOfCycle(DeviceInstancePlugin *device, PluginInterface &host);

private:
    const QSqlDatabase &m_database;
    bool m_inside = false;
    QString m_statement;
    ItemInstancePlugin *m_item = nullptr;
    DataItem *m_entry = nullptr;
};

} // namespace PsqlQuery

#endif
