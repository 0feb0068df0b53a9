// The item text of a result: a compact JSON array with one object per row.
// Internal to the library.
#ifndef PSQL_RESULTTEXT_H
#define PSQL_RESULTTEXT_H

class QSqlQuery;
class QString;

namespace PsqlQuery {

// The text of every row from the one the query stands on; a query that
// stands on no row gives one object whose members are empty texts.
QString toJson(QSqlQuery *query);

} // namespace PsqlQuery

#endif
