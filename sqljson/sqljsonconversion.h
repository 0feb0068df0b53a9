// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Conversion of SQL column values, as Qt SQL delivers them, into JSON values
// that keep numbers exact, and of JSON values back into item text.
#ifndef PSQL_SQLJSONCONVERSION_H
#define PSQL_SQLJSONCONVERSION_H

#include "psqlexport.h"

#include <QJsonValue>
#include <QString>
#include <QVariant>

namespace SqlJson {

// What the type code of a column means. The fixed underlying type keeps
// values outside the enumerators well defined; they select the conversion by
// the value's Qt type alone.
enum Dialect : int {
    Postgres = 0, // PostgreSQL type OIDs
    Mysql = 1, // MySQL field types, with the column length
    Odbc = 2 // ODBC SQL data types
};

PSQL_EXPORT QJsonValue valueToJson(
    const QVariant &value, Dialect dialect, int typeCode, int length);
// A PostgreSQL value as the QPSQL driver delivers it: the reference for the
// library's own writing of the server's text, which is checked against it
// byte for byte.
PSQL_EXPORT QJsonValue postgresValueToJson(const QVariant &value, int typeOid);
PSQL_EXPORT QJsonValue mysqlValueToJson(const QVariant &value, int fieldType, int length);
PSQL_EXPORT QJsonValue odbcValueToJson(const QVariant &value, int sqlType);

// Scalars lose their JSON quoting; objects and arrays stay compact JSON text.
PSQL_EXPORT QString jsonValueToItemString(const QJsonValue &value);

} // namespace SqlJson

#endif
