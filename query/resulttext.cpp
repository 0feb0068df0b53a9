#include "resulttext.h"

#include <sqljson/compactjson.h>
#include <sqljson/parsedjson.h>
#include <sqljson/sqljsonconversion.h>

#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVector>

namespace PsqlQuery {
namespace {

// QSqlQuery::record() also reads every value of the row that the query
// stands on, and toJson() reads that row again; the result's own record()
// has the same fields without the values. It is protected, hence the
// pointer to member, which names it through a class of its own.
struct ResultFields : QSqlResult {
    static QSqlRecord of(const QSqlResult *result)
    {
        return (result->*&ResultFields::record)();
    }
};

// PostgreSQL's json and jsonb type OIDs.
bool isJsonType(int typeOid)
{
    return typeOid == 114 || typeOid == 3802;
}

} // namespace

// The item text is the compact JSON array of all rows, one object per row.
// The rows are written straight into the text by PsqlJson::RowWriter, which
// gives the text that a QJsonObject per row written by QJsonDocument would
// give, without building either. The values of json and jsonb columns are
// written from their own text, so that a number keeps the digits that the
// server sent where a double would change it.
QString toJson(QSqlQuery *query)
{
    // The column set does not change within one result, so take names and
    // type codes once rather than once per value.
    const QSqlRecord record = ResultFields::of(query->result());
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
            const QVariant value = query->value(c);
            // Text that is no JSON value goes the common way, which makes it a string.
            if (isJsonType(types[c]) && value.isValid() && !value.isNull() && json[c].read(value)) {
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

} // namespace PsqlQuery
