// The error of an executed statement, as the read and write cycles judge it.
#ifndef PSQL_QUERYERROR_H
#define PSQL_QUERYERROR_H

#include <QSqlError>

class QSqlQuery;

namespace PsqlQuery {

// The query's own error; for a non-empty statement that never became active
// although the driver reports no error (it refuses to run statements once
// the server has ended the session), an error that says so.
QSqlError statementError(const QSqlQuery &query);

} // namespace PsqlQuery

#endif
