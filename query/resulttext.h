// The item text of a result: a compact JSON array with one object per row.
// Internal to the library.
#ifndef PSQL_RESULTTEXT_H
#define PSQL_RESULTTEXT_H

class QSqlQuery;
class QString;

namespace PsqlQuery {

// The text of every row from the one the query stands on; a query that
// stands on no row gives one object whose members are empty texts. The
// values are read from the driver's result as the server sent them.
QString toJson(QSqlQuery *query);

// The same text built from the driver's values (QSqlQuery::value()), each
// converted by SqlJson::postgresValueToJson: the reference for toJson(),
// and its way for a result that it cannot read itself.
QString toJsonByValues(QSqlQuery *query);

} // namespace PsqlQuery

#endif
