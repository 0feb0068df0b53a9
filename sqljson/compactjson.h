// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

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
    // Drops what was written after the first size units.
    void truncate(int size)
    {
        if (size < m_size)
            m_size = size;
    }
    void append(char ascii)
    {
        if (m_size == m_capacity)
            grow(1);
        m_data[m_size++] = QChar(ushort(uchar(ascii)));
    }
    void appendAscii(const char *ascii, int length);
    void appendUtf16(const QChar *units, int length);

    // Room for at least units more, written straight through the pointer;
    // endWrite() then takes the text up to where the writing ended.
    QChar *beginWrite(int units)
    {
        ensure(units);
        return m_data + m_size;
    }
    void endWrite(const QChar *end)
    {
        m_size = int(end - m_data);
    }

    // One value as the compact writer writes it inside an array or an object
    // (an undefined value as null, as in an array).
    void appendValue(const QJsonValue &value);
    // A string with its quotes and escapes.
    void appendString(const QString &text)
    {
        appendString(text.constData(), text.size());
    }
    void appendString(const QChar *units, int length);
    // A number as the compact writer writes it.
    void appendNumber(double number);
    // The string that QString::fromUtf8 makes of the bytes, with its quotes
    // and escapes, decoded here when the bytes are well-formed UTF-8.
    void appendUtf8String(const char *text, int length);

    // The text written so far; the writer is empty afterwards.
    QString take();

private:
    // Makes room for at least extra more units.
    void ensure(int extra)
    {
        if (m_capacity - m_size < extra)
            grow(extra);
    }
    void grow(int extra);

    QString m_text;
    QChar *m_data = nullptr;
    int m_size = 0;
    int m_capacity = 0;
};

// The number +-0.D x 10^point, D the count significant digits (no leading or
// trailing zero) of a finite non-zero double, as the compact writer writes
// that double: fixed is whether it is integral and below 2^64.
void appendDecimal(
    TextWriter *out, bool negative, const char *digits, int count, int point, bool fixed);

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
    // The same with every value written by writeValue(column), none undefined.
    template<typename WriteValue> void appendRowWith(TextWriter *out, WriteValue &&writeValue) const
    {
        if (m_members.isEmpty()) {
            out->appendAscii("{}", 2);
            return;
        }
        for (const Member &member : m_members) {
            out->appendUtf16(member.lead.constData(), member.lead.size());
            writeValue(member.column);
        }
        out->append('}');
    }
    // The same, except that a column whose entry in json is set is written
    // from that value read from a json or jsonb column (ParsedJson::write),
    // which keeps the digits of its numbers; its entry in values is unused.
    void appendRow(TextWriter *out, const QVector<QJsonValue> &values,
        const QVector<const ParsedJson *> &json) const;

private:
    struct Member {
        int column;
        QString name; // the quoted, escaped name and the colon
        QString lead; // the same after the brace or comma that comes before it
    };
    QVector<Member> m_members;
};

} // namespace PsqlJson

#endif
