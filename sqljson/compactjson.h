// Writes the compact JSON text of result rows directly, without building a
// QJsonObject and a QJsonDocument per row. The text is the one that
// QJsonDocument::toJson(QJsonDocument::Compact) writes for the object that
// inserting the same members in column order would give, read from UTF-8;
// the differential tests (tests/query/tst_compactjson.cpp, tests/fuzz) hold
// it to that, byte for byte.
#ifndef PSQL_COMPACTJSON_H
#define PSQL_COMPACTJSON_H

#include <QJsonValue>
#include <QString>
#include <QVector>

namespace PsqlJson {

class ParsedJson;

// A growing text that is written in place: cheaper per piece than
// QString::append, and taken whole at the end without a copy.
class TextWriter {
public:
    void reserve(int units);
    int size() const
    {
        return m_size;
    }
    void append(char ascii)
    {
        if (m_size == m_capacity)
            grow(1);
        m_data[m_size++] = QChar(ushort(uchar(ascii)));
    }
    void appendAscii(const char *ascii, int length);
    void appendUtf16(const QChar *units, int length);

    // One value as the compact writer writes it inside an array or an object
    // (an undefined value as null, as in an array).
    void appendValue(const QJsonValue &value);
    // A string with its quotes and escapes.
    void appendString(const QString &text)
    {
        appendString(text.constData(), text.size());
    }
    void appendString(const QChar *units, int length);

    // The text written so far; the writer is empty afterwards.
    QString take();

private:
    void grow(int extra);

    QString m_text;
    QChar *m_data = nullptr;
    int m_size = 0;
    int m_capacity = 0;
};

// The row objects of one result: the column names are fixed, so the members'
// order (sorted by name, as QJsonObject keeps them), which column wins for a
// repeated name (the last), and the written names are worked out once.
class RowWriter {
public:
    explicit RowWriter(const QVector<QString> &columnNames);
    // Appends the object of one row; values are given in column order. A
    // member whose value is undefined is left out, as QJsonObject::insert
    // removes a member for an undefined value.
    void appendRow(TextWriter *out, const QVector<QJsonValue> &values) const;
    // The same, except that a column whose entry in json is set is written
    // from that value read from a json or jsonb column (ParsedJson::write),
    // which keeps the digits of its numbers; its entry in values is unused.
    void appendRow(TextWriter *out, const QVector<QJsonValue> &values,
        const QVector<const ParsedJson *> &json) const;

private:
    struct Member {
        int column;
        QString name; // the quoted, escaped name and the colon
    };
    QVector<Member> m_members;
};

} // namespace PsqlJson

#endif
