// Writes the compact JSON text of result rows directly, without building a
// QJsonObject and a QJsonDocument per row. The bytes are the same as those of
// QJsonDocument::toJson(QJsonDocument::Compact) for the object that inserting
// the same members in column order would give; the differential tests
// (tests/query/tst_compactjson.cpp, tests/fuzz) hold it to that.
#ifndef PSQL_COMPACTJSON_H
#define PSQL_COMPACTJSON_H

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

namespace PsqlJson {

// Appends one value as the compact writer writes it inside an array or an
// object (an undefined value as null, as in an array).
void appendValue(QByteArray *out, const QJsonValue &value);
// Appends a string with its quotes and escapes.
void appendString(QByteArray *out, const QString &text);

// The row objects of one result: the column names are fixed, so the members'
// order (sorted by name, as QJsonObject keeps them), which column wins for a
// repeated name (the last), and the written names are worked out once.
class RowWriter
{
public:
    explicit RowWriter(const QVector<QString> &columnNames);
    // Appends the object of one row; values are given in column order. A
    // member whose value is undefined is left out, as QJsonObject::insert
    // removes a member for an undefined value.
    void appendRow(QByteArray *out, const QVector<QJsonValue> &values) const;

private:
    struct Member
    {
        int column;
        QByteArray name;  // the quoted, escaped name and the colon
    };
    QVector<Member> m_members;
};

} // namespace PsqlJson

#endif
