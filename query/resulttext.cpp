#include "compactjson.h"

#include <sql.h>
#include <sqljson/sqljsonconversion.h>

#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVector>

// The item text is the compact JSON array of all rows, one object per row.
// The rows are written straight into the text by PsqlJson::RowWriter, which
// gives the bytes that a QJsonObject per row written by QJsonDocument would
// give, without building either.
QString SQL::toJson(QSqlQuery *query)
{
    // The column set does not change within one result, so take names and
    // type codes once rather than once per value.
    const QSqlRecord record = query->record();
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

    QByteArray text;
    text.append('[');
    bool first = true;
    do {
        const bool valid = query->isValid();
        for (int c = 0; c < columns; ++c) {
            values[c] = valid ? SqlJson::postgresValueToJson(query->value(c), types[c]) : QJsonValue(QString());
        }
        if (!first)
            text.append(',');
        first = false;
        writer.appendRow(&text, values);
    } while (query->next());
    text.append(']');
    return QString::fromUtf8(text);
}
