// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The item text of a result: a compact JSON array with one object per row.
// Internal to the library.
#ifndef PSQL_RESULTTEXT_H
#define PSQL_RESULTTEXT_H

#include <sqljson/compactjson.h>
#include <sqljson/postgrestext.h>

#include <QString>

#include <memory>

#include <libpq-fe.h>

class QSqlQuery;

namespace PsqlQuery {

struct RowLayout;

// The item text of rows written from the server's text as they come, a
// result of all rows or of one row at a time (the driver's single-row
// mode), as toJson() writes them.
class RowTextWriter {
public:
    // Whether the rows of the result can be written so: rows of a select,
    // on a connection that decodes text as UTF-8 as the driver does.
    static bool canWrite(const PGresult *result, const PGconn *connection);

    // For rows with the columns of the result; textSize, where known (the
    // size of the text that the same statement gave last time), is the room
    // made for the text at once.
    explicit RowTextWriter(const PGresult *columns, int textSize = 0);
    ~RowTextWriter();
    RowTextWriter(const RowTextWriter &) = delete;
    RowTextWriter &operator=(const RowTextWriter &) = delete;

    // The result's rows from the first; expectedRows, when more than one,
    // lets the text's room be made once.
    void appendRows(const PGresult *result, int first = 0, int expectedRows = 0);
    int rows() const
    {
        return m_rows;
    }
    // The text; without a row, one object whose members are empty texts.
    QString finish();

private:
    std::shared_ptr<const RowLayout> m_layout;
    PsqlJson::ResultState m_state;
    PsqlJson::TextWriter m_text;
    int m_rows = 0;
    bool m_zoneRead = false;
};

// The plain text of a column of the row that the query stands on, as column
// mode gives it: the driver's value's QVariant::toString(), its date-times
// and bytea values read from the text of its result (PsqlJson::plainText());
// type is the column's type OID, zone refreshed.
QString plainTextOf(
    const QSqlQuery &query, int column, int type, const PsqlJson::LocalTimeZone &zone);

// The text of every row from the one the query stands on; a query that
// stands on no row gives one object whose members are empty texts. The
// values are read from the driver's result as the server sent them.
QString toJson(QSqlQuery *query);

// The same text built from the driver's values (QSqlQuery::value(), but
// for the dates and times that it misreads, which are read from the text of
// its result), each converted by SqlJson::postgresValueToJson: the
// reference for toJson(), and its way for a result that it cannot read
// itself.
QString toJsonByValues(QSqlQuery *query);

} // namespace PsqlQuery

#endif
