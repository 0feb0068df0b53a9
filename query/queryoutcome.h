// The outcome of an executed statement as the read and write cycles judge
// it, and the one place that records and logs a statement's error.
// Internal to the library.
#ifndef PSQL_QUERYOUTCOME_H
#define PSQL_QUERYOUTCOME_H

#include <qorrecords.h>

#include <QSqlError>

class PluginInterface;
class QSqlQuery;

namespace PsqlQuery {

// The query's own error; for a non-empty statement that never became active
// although the driver reports no error (it refuses to run statements once
// the server has ended the session), an error that says so.
QSqlError statementError(const QSqlQuery &query);

// Handles an error and an empty outcome of a read and moves to the first
// row; false when the result must not be stored.
bool processQuery(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item,
    PluginInterface &host);
// Logs the query's error and records its text on the device, the item or
// the entry's mapping; marks the connection on a lost one (answer true).
bool handleQueryError(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item,
    DataItem *entry, PluginInterface &host);

} // namespace PsqlQuery

#endif
