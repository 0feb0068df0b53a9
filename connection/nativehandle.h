// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The libpq handles under Qt's QPSQL driver: the one way the library reaches
// the native connection and result. Internal to the library.
#ifndef PSQL_NATIVEHANDLE_H
#define PSQL_NATIVEHANDLE_H

#include <libpq-fe.h>

class QSqlDatabase;
class QSqlDriver;
class QSqlQuery;

namespace PsqlConnection {

// The connection of a QPSQL driver, or null for another driver or none.
PGconn *nativeConnection(const QSqlDriver *driver);
PGconn *nativeConnection(const QSqlDatabase &database);
PGconn *nativeConnection(const QSqlQuery &query);
// The result that the query's QPSQL driver holds, or null.
PGresult *nativeResult(const QSqlQuery &query);

} // namespace PsqlConnection

#endif
