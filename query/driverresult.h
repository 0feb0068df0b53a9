// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What the read path reads of the QPSQL driver's own result and connection
// (connection/nativehandle.h), without the copies that Qt SQL's API makes.
// Internal to the library.
#ifndef PSQL_DRIVERRESULT_H
#define PSQL_DRIVERRESULT_H

#include <QSqlRecord>

#include <libpq-fe.h>

class QSqlQuery;

namespace PsqlQuery {

// Whether the driver decodes the connection's text as UTF-8: it does once
// its SET CLIENT_ENCODING to UTF8 succeeded.
bool decodesUtf8(const PGconn *connection);

// QSqlQuery::record().count() and QSqlQuery::numRowsAffected(), read from
// the driver's result: without building the record (a field per column,
// each with its table looked up) and without reading the values of the row
// that the query stands on.
void resultSize(const QSqlQuery &query, int *columns, int *rowsAffected);
// The driver's count of affected rows of the result, from libpq's digits;
// -2 for a text that is not digits alone.
int affectedRowsOf(const PGresult *result);

// QSqlQuery::record() without the values: the fields of the query's result,
// without reading every value of the row that the query stands on (a bytea's
// bytes whole, for one) as QSqlQuery::record() does.
QSqlRecord resultFields(const QSqlQuery &query);

} // namespace PsqlQuery

#endif
