#include <sql.h>
#include <sqljson/sqljsonconversion.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVector>

// The item text is the compact JSON array of all rows, one object per row.
// Rows are written one object at a time and joined with commas: that is
// byte for byte the compact form of the whole array, without holding every
// row as JSON at once.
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

    QByteArray text;
    text.append('[');
    bool first = true;
    do {
        QJsonObject row;
        const bool valid = query->isValid();
        for (int c = 0; c < columns; ++c) {
            row.insert(names[c], valid ? SqlJson::postgresValueToJson(query->value(c), types[c])
                                       : QJsonValue(QString()));
        }
        if (!first)
            text.append(',');
        first = false;
        text.append(QJsonDocument(row).toJson(QJsonDocument::Compact));
    } while (query->next());
    text.append(']');
    return QString::fromUtf8(text);
}
