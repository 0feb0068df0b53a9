// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "driverresult.h"

#include <connection/nativehandle.h>

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>

#include <limits>

namespace PsqlQuery {

bool decodesUtf8(const PGconn *connection)
{
    static const int utf8 = pg_char_to_encoding("UTF8");
    return PQclientEncoding(connection) == utf8;
}

int affectedRowsOf(const PGresult *result)
{
    const char *text = PQcmdTuples(const_cast<PGresult *>(result));
    qint64 count = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || count > std::numeric_limits<int>::max())
            return -2;
        count = count * 10 + (*p - '0');
    }
    return count > std::numeric_limits<int>::max() ? 0 : int(count);
}

namespace {

// The driver's count of affected rows, read by QByteArray::toInt(): 0 for
// an empty text and for one beyond an int; libpq's count is digits.
int affectedRows(const QSqlQuery &query, const PGresult *result)
{
    const int count = affectedRowsOf(result);
    return count == -2 ? query.numRowsAffected() : count;
}

// The result's own record() is protected, hence the pointer to member,
// which names it through a class of its own.
struct ResultFields : QSqlResult {
    static QSqlRecord of(const QSqlResult *result)
    {
        return (result->*&ResultFields::record)();
    }
};

} // namespace

QSqlRecord resultFields(const QSqlQuery &query)
{
    return ResultFields::of(query.result());
}

void resultSize(const QSqlQuery &query, int *columns, int *rowsAffected)
{
    if (!query.isActive()) {
        *columns = 0;
        *rowsAffected = -1;
        return;
    }
    const PGresult *result = PsqlConnection::nativeResult(query);
    if (!result) {
        *columns = query.record().count();
        *rowsAffected = query.numRowsAffected();
        return;
    }
    // The driver's record is empty unless the query is a select, and else
    // has one field per column of the result it holds.
    *columns = query.isSelect() ? PQnfields(result) : 0;
    *rowsAffected = affectedRows(query, result);
}

} // namespace PsqlQuery
