// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "resulttext.h"

#include "driverresult.h"

#include <connection/nativehandle.h>
#include <sqljson/compactjson.h>
#include <sqljson/parsedjson.h>
#include <sqljson/postgrestext.h>
#include <sqljson/postgrestypes.h>
#include <sqljson/sqljsonconversion.h>

#include <QSqlDriver>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVarLengthArray>
#include <QVector>

#include <array>
#include <cstring>
#include <memory>

#include <libpq-fe.h>

namespace PsqlQuery {

// What writing the rows of one column set needs: the columns' conversions
// and the row writer, which sorts the names once. A thread keeps the last
// few, since a device reads the same statements cycle after cycle.
struct RowLayout {
    QByteArray key; // the column names and type OIDs as the result has them
    QVector<PsqlJson::PostgresColumn> columns;
    std::unique_ptr<PsqlJson::RowWriter> writer;
    bool readsZone = false; // a column is written in the local time zone
};

namespace {

// The server's text of a column of the row that the query stands on; null
// for a NULL and where the driver holds no result of its own. A
// forward-only query's result holds that row alone.
const char *nativeText(const QSqlQuery &query, int column)
{
    const PGresult *result = PsqlConnection::nativeResult(query);
    const int row = result && PQresultStatus(result) == PGRES_SINGLE_TUPLE ? 0 : query.at();
    if (result && row >= 0 && row < PQntuples(result) && column < PQnfields(result)
        && !PQgetisnull(result, row, column))
        return PQgetvalue(result, row, column);
    return nullptr;
}

// The value that the item text holds for a column of the row that the query
// stands on: the driver's, but for the dates and times that the driver
// misreads (SqlJson::postgresMisreadDateTime), which are read from the
// text of its result.
QVariant itemValue(const QSqlQuery &query, int column, int type)
{
    using PostgresTypes::DriverValue;
    const DriverValue way = PostgresTypes::typeFamily(type).driverValue;
    if (way == DriverValue::Date || way == DriverValue::DateTime) {
        if (const char *text = nativeText(query, column)) {
            const QVariant misread = SqlJson::postgresMisreadDateTime(type, text);
            if (misread.isValid())
                return misread;
        }
    }
    return query.value(column);
}

using LayoutKey = QVarLengthArray<char, 512>;

LayoutKey layoutKey(const PGresult *result)
{
    LayoutKey key;
    const int columns = PQnfields(result);
    for (int c = 0; c < columns; ++c) {
        const char *name = PQfname(result, c);
        key.append(name, int(std::strlen(name)) + 1);
        const Oid oid = PQftype(result, c);
        key.append(reinterpret_cast<const char *>(&oid), int(sizeof oid));
    }
    return key;
}

std::shared_ptr<const RowLayout> layoutOf(const PGresult *result)
{
    constexpr int kKept = 4;
    thread_local std::array<std::shared_ptr<const RowLayout>, kKept> layouts;
    thread_local int next = 0;
    const LayoutKey key = layoutKey(result);
    for (const std::shared_ptr<const RowLayout> &layout : layouts) {
        if (layout && layout->key.size() == key.size()
            && std::memcmp(layout->key.constData(), key.constData(), size_t(key.size())) == 0)
            return layout;
    }
    auto layout = std::make_shared<RowLayout>();
    layout->key = QByteArray(key.constData(), key.size());
    const int columns = PQnfields(result);
    QVector<QString> names(columns);
    layout->columns.resize(columns);
    for (int c = 0; c < columns; ++c) {
        // As the driver names the fields of a connection that decodes UTF-8.
        names[c] = QString::fromUtf8(PQfname(result, c));
        layout->columns[c] = PsqlJson::PostgresColumn(int(PQftype(result, c)));
        const PostgresTypes::TextWay way = layout->columns[c].kind();
        if (way == PostgresTypes::TextWay::Timestamptz || way == PostgresTypes::TextWay::Timestamp)
            layout->readsZone = true;
    }
    layout->writer = std::make_unique<PsqlJson::RowWriter>(names);
    layouts[next] = layout;
    next = (next + 1) % kKept;
    return layout;
}

} // namespace

// The item text is the compact JSON array of all rows, one object per row.
// The rows are written straight into the text by PsqlJson::RowWriter, which
// gives the text that a QJsonObject per row written by QJsonDocument would
// give, without building either. The values of json and jsonb columns are
// written from their own text, so that a number keeps the digits that the
// server sent where a double would change it.
QString toJsonByValues(QSqlQuery *query)
{
    // The column set does not change within one result, so take names and
    // type codes once rather than once per value.
    // QSqlQuery::record() would also read the row that the query stands on,
    // which is read below.
    const QSqlRecord record = resultFields(*query);
    const int columns = record.count();
    QVector<QString> names(columns);
    QVector<int> types(columns);
    for (int c = 0; c < columns; ++c) {
        const QSqlField field = record.field(c);
        names[c] = field.name();
        types[c] = field.typeID();
    }
    const PsqlJson::RowWriter writer(names);
    QVector<QJsonValue> values(columns);
    QVector<PsqlJson::ParsedJson> json(columns);
    QVector<const PsqlJson::ParsedJson *> jsonValues(columns);
    // The driver knows the number of rows of a buffered result (-1 when it
    // does not): after the first row the text's size can be foreseen, which
    // spares growing it step by step.
    const int rows = query->size();

    PsqlJson::TextWriter text;
    text.append('[');
    int row = 0;
    do {
        const bool valid = query->isValid();
        for (int c = 0; c < columns; ++c) {
            jsonValues[c] = nullptr;
            if (!valid) {
                values[c] = QJsonValue(QString());
                continue;
            }
            const QVariant value = itemValue(*query, c, types[c]);
            // Text that is no JSON value goes the common way, which makes it a string.
            if (PostgresTypes::isJsonType(types[c]) && value.isValid() && !value.isNull()
                && json[c].read(value)) {
                jsonValues[c] = &json[c];
                values[c] = QJsonValue();
            } else {
                values[c] = SqlJson::postgresValueToJson(value, types[c]);
            }
        }
        if (row)
            text.append(',');
        writer.appendRow(&text, values, jsonValues);
        if (++row == 1 && rows > 1)
            text.reserve(
                int(qMin<qint64>(qint64(text.size() + 1) * rows + rows / 8 + 64, 1 << 26)));
    } while (query->next());
    text.append(']');
    return text.take();
}

bool RowTextWriter::canWrite(const PGresult *result, const PGconn *connection)
{
    // Text of a connection that the driver does not decode as UTF-8 is left
    // to its values.
    if (!result || !connection || !decodesUtf8(connection))
        return false;
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

RowTextWriter::RowTextWriter(const PGresult *columns, int textSize) : m_layout(layoutOf(columns))
{
    // A little more than last time, for a result that grew a little.
    if (textSize > 0)
        m_text.reserve(int(qMin<qint64>(qint64(textSize) + textSize / 32 + 64, 1 << 26)));
    m_text.append('[');
}

RowTextWriter::~RowTextWriter() = default;

// The values are the text that the server sent, written straight into the
// item text as SqlJson::postgresValueToJson would convert the driver's
// values of it.
void RowTextWriter::appendRows(const PGresult *result, int first, int expectedRows)
{
    const int rows = PQntuples(result);
    if (first >= rows)
        return;
    if (!m_zoneRead && m_layout->readsZone) {
        // The zone as it is now, for all rows of the result.
        m_state.zone.refresh();
        m_zoneRead = true;
    }
    const PsqlJson::PostgresColumn *columns = m_layout->columns.constData();
    for (int r = first; r < rows; ++r) {
        if (m_rows)
            m_text.append(',');
        m_layout->writer->appendRowWith(&m_text, [&](int c) {
            // libpq gives a NULL as an empty text: only an empty one needs
            // asking.
            const char *value = PQgetvalue(result, r, c);
            if (*value == '\0' && PQgetisnull(result, r, c))
                m_text.appendAscii("null", 4);
            else
                columns[c].appendValue(&m_text, value, PQgetlength(result, r, c), &m_state);
        });
        // Room for the whole text once the first row's size is known.
        if (++m_rows == 1 && expectedRows > 1)
            m_text.reserve(int(qMin<qint64>(
                qint64(m_text.size() + 1) * expectedRows + expectedRows / 8 + 64, 1 << 26)));
    }
}

QString RowTextWriter::finish()
{
    // No row: one object whose members are empty texts.
    if (m_rows == 0)
        m_layout->writer->appendRowWith(&m_text, [&](int) { m_text.appendAscii("\"\"", 2); });
    m_text.append(']');
    return m_text.take();
}

QString plainTextOf(
    const QSqlQuery &query, int column, int type, const PsqlJson::LocalTimeZone &zone)
{
    // Date-times from the zone's table; a bytea's bytes are not made whole.
    using PostgresTypes::DriverValue;
    const DriverValue way = PostgresTypes::typeFamily(type).driverValue;
    if (way == DriverValue::DateTime || way == DriverValue::ByteArray) {
        if (const char *text = nativeText(query, column))
            return PsqlJson::plainText(type, text, zone);
    }
    return query.value(column).toString();
}

QString toJson(QSqlQuery *query)
{
    const PGresult *result = PsqlConnection::nativeResult(*query);
    if (!RowTextWriter::canWrite(result, PsqlConnection::nativeConnection(*query))
        || PQresultStatus(result) != PGRES_TUPLES_OK)
        return toJsonByValues(query);
    const int rows = PQntuples(result);
    const int first = query->at();
    const bool onRow = first >= 0 && first < rows;
    // Before the first row the reference would write an empty row and then
    // all rows; no caller asks for that, and it is left to the reference.
    if (!onRow && first != QSql::AfterLastRow)
        return toJsonByValues(query);
    RowTextWriter writer(result);
    if (onRow)
        writer.appendRows(result, first, rows - first);
    return writer.finish();
}

} // namespace PsqlQuery
