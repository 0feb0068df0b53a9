// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Column values as the PostgreSQL server sends them, in its text format,
// straight into the item text: the text that asking Qt SQL's QPSQL driver
// for each value (QSqlQuery::value() under QSql::HighPrecision, with the
// dates and times that it misreads read right) and converting it with
// SqlJson::postgresValueToJson, the reference, would give, without a
// QVariant or a QJsonValue per value. Both the column's way
// and the imitation of the driver's value are checked against the
// reference; postgrestypes.h tells each type's way and its checks.
// Internal to the library.
#ifndef PSQL_POSTGRESTEXT_H
#define PSQL_POSTGRESTEXT_H

#include "compactjson.h"
#include "localzone.h"
#include "parsedjson.h"
#include "postgrestypes.h"

#include <QVariant>

namespace SqlJson {

// What the QPSQL driver of Qt 5.15 makes of a non-null value in the server's
// text (NUL-terminated, as libpq hands it out), with high numerical
// precision; utf8 tells whether the driver's connection decodes text as
// UTF-8 (it does once its SET CLIENT_ENCODING succeeded). Reads the local
// time zone as the driver does.
QVariant postgresDriverValue(int typeOid, const char *text, bool utf8);

// The value of a date, timestamp or timestamptz text that the driver
// misreads: a BC date or time, which it reads in the AD year (a timestamptz
// not at all), as QDate's year before 1 (44 BC is -44); and a timestamptz
// whose offset has seconds, the local mean time of a zone's old rules
// ("0001-01-01 00:53:28+00:53:28" in Europe/Berlin), which it cannot read,
// as the same instant in local time. An invalid QVariant for every other
// text: the driver's own value is the value.
QVariant postgresMisreadDateTime(int typeOid, const char *text);

// The value that an item text holds: the driver's, or for a text that it
// misreads, postgresMisreadDateTime()'s.
QVariant postgresItemValue(int typeOid, const char *text, bool utf8);

} // namespace SqlJson

namespace PsqlJson {

// What the values of one result share: the local time zone, read once for
// the result, and the reader of json values, whose room serves one value
// after the other.
struct ResultState {
    LocalTimeZone zone;
    ParsedJson json;
};

// How the values of one column go into the text, chosen once by its type.
class PostgresColumn {
public:
    PostgresColumn() = default;
    explicit PostgresColumn(int typeOid);

    // Appends one non-null value; length is the text's length in bytes.
    void appendValue(TextWriter *out, const char *text, int length, ResultState *state) const
    {
        m_append(*this, out, text, length, state);
    }

    // The column's way, by its type's family.
    using Kind = PostgresTypes::TextWay;
    Kind kind() const
    {
        return m_kind;
    }
    int typeOid() const
    {
        return m_oid;
    }

private:
    // The function that writes the column's values, chosen with its way:
    // the ways of most values have one each, so a value costs no choice.
    using Append = void (*)(const PostgresColumn &column, TextWriter *out, const char *text,
        int length, ResultState *state);
    static Append appendFor(Kind kind);
    static void appendByKind(const PostgresColumn &column, TextWriter *out, const char *text,
        int length, ResultState *state);

    Kind m_kind = Kind::Other;
    int m_oid = 0;
    Append m_append = &appendByKind;
};

// The plain text of a non-null value, as column mode gives it: the driver's
// value's QVariant::toString() (SqlJson::postgresDriverValue()). A
// timestamptz or timestamp of the years that the zone's table covers is
// written from the table, without Qt's conversion (zone is refreshed); a
// bytea is read without its bytes made whole (SqlJson::byteaPlainText()).
QString plainText(int typeOid, const char *text, const LocalTimeZone &zone);

// The reference way for one value, as PsqlQuery::toJsonByValues() writes
// it: the item value (SqlJson::postgresItemValue), read as JSON for a json
// or jsonb column (ParsedJson) and else converted by
// SqlJson::postgresValueToJson; json is the reader to use.
void appendDriverValue(TextWriter *out, int typeOid, const char *text, ParsedJson *json);

} // namespace PsqlJson

#endif
