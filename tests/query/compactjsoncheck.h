// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The differential check of the direct row writer against QJsonDocument,
// shared by its test program and its fuzz target: rows are decoded from
// arbitrary bytes, written both ways, and the texts compared byte for byte.
#ifndef PSQL_COMPACTJSONCHECK_H
#define PSQL_COMPACTJSONCHECK_H

#include <sqljson/compactjson.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <cstdint>
#include <cstring>
#include <limits>

namespace CompactJsonCheck {

struct Row {
    QVector<QString> names;
    QVector<QJsonValue> values;
};

// The reference: the members inserted in column order into a QJsonObject,
// written by QJsonDocument in compact form.
inline QByteArray qtText(const QVector<Row> &rows)
{
    QJsonArray array;
    for (const Row &row : rows) {
        QJsonObject object;
        for (int c = 0; c < row.names.size(); ++c)
            object.insert(row.names.at(c), row.values.at(c));
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The same rows through the direct writer, joined as the item text joins them.
// All rows of one result share their column names, so the writer is made
// from the first row's names.
inline QString writerText(const QVector<Row> &rows)
{
    PsqlJson::TextWriter text;
    text.append('[');
    const PsqlJson::RowWriter writer(rows.isEmpty() ? QVector<QString>() : rows.first().names);
    for (int r = 0; r < rows.size(); ++r) {
        if (r)
            text.append(',');
        writer.appendRow(&text, rows.at(r).values);
    }
    text.append(']');
    return text.take();
}

// Reads the fuzz bytes; past the end every read gives 0.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size)
    {
    }
    uint8_t byte()
    {
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }
    uint16_t unit()
    {
        const uint16_t high = byte();
        return uint16_t(high << 8 | byte());
    }
    uint64_t word()
    {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w = w << 8 | byte();
        return w;
    }
    bool atEnd() const
    {
        return m_pos >= m_size;
    }
    QByteArray rest(int max)
    {
        const int n = int(std::min<size_t>(size_t(max), m_size - std::min(m_pos, m_size)));
        QByteArray bytes(reinterpret_cast<const char *>(m_data + m_pos), n);
        m_pos += size_t(n);
        return bytes;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

inline const QVector<QString> &namePool()
{
    static const QVector<QString> pool {
        QStringLiteral("a"),
        QStringLiteral("b"),
        QStringLiteral("A"),
        QStringLiteral("id"),
        QString(),
        QStringLiteral("aa"),
        QStringLiteral("x y"),
        QString::fromUtf8("ä"),
        QString::fromUtf8("é"),
        QString::fromUtf8("€"),
        QString::fromUtf8("😀"),
        QString(QChar(0xfffd)),
        QString(QChar(0xe000)),
        QStringLiteral("\"q\""),
        QStringLiteral("tab\tnew\nline"),
        QString(QChar(0xd800)),
    };
    return pool;
}

inline const QVector<double> &edgeNumbers()
{
    static const QVector<double> numbers {
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.1,
        0.5,
        1e5,
        1e-5,
        1e-7,
        1.25e-4,
        123456.789,
        1.0 / 3.0,
        9007199254740991.0,
        9007199254740992.0,
        9007199254740994.0,
        -9007199254740992.0,
        4611686018427387904.0,
        9223372036854774784.0,
        9223372036854775808.0,
        -9223372036854775808.0,
        1e19,
        2e19,
        18446744073709551616.0,
        18446744073709549568.0,
        1e20,
        1e21,
        1e300,
        -1e300,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        1e15,
        1e16,
        1e17,
        123456789012345680000.0,
        2.5e-300,
        271828.183,
        142857.14285714287,
    };
    return numbers;
}

inline QString text(Reader &in, int maxLength)
{
    const int length = in.byte() % (maxLength + 1);
    QString s;
    for (int i = 0; i < length; ++i) {
        const uint8_t kind = in.byte();
        switch (kind % 4) {
        case 0:
        case 1:
            s.append(QChar(ushort(kind >> 1))); // ASCII, control characters included
            break;
        case 2:
            // High and low surrogates, in pairs or alone.
            s.append(QChar(ushort((kind & 0x80 ? 0xdc00 : 0xd800) + ((kind >> 2) & 0x1f))));
            break;
        default:
            s.append(QChar(in.unit()));
        }
    }
    return s;
}

inline QJsonValue value(Reader &in, int depth);

inline QJsonObject object(Reader &in, int depth)
{
    QJsonObject o;
    const int members = in.byte() % 5;
    for (int i = 0; i < members; ++i) {
        const QString key
            = in.byte() % 2 ? namePool().at(in.byte() % namePool().size()) : text(in, 4);
        o.insert(key, value(in, depth + 1));
    }
    return o;
}

inline QJsonValue value(Reader &in, int depth)
{
    const uint8_t kind = in.byte() % 13;
    switch (kind) {
    case 0:
        return QJsonValue(QJsonValue::Null);
    case 1:
        return QJsonValue(QJsonValue::Undefined);
    case 2:
        return QJsonValue(bool(in.byte() & 1));
    case 3: {
        const uint64_t bits = in.word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return QJsonValue(d);
    }
    case 4:
        return QJsonValue(edgeNumbers().at(in.byte() % edgeNumbers().size()));
    case 5: {
        // Integral doubles of every magnitude.
        const int64_t n = int64_t(in.word());
        return QJsonValue(
            double(n) / double(int64_t(1) << (in.byte() % 64)) * (in.byte() % 2 ? 1 : -1));
    }
    case 6:
        return QJsonValue(qint64(in.word()));
    case 7:
        return QJsonValue(text(in, 24));
    case 8:
        return QJsonValue(namePool().at(in.byte() % namePool().size()));
    case 9:
        return depth < 3 ? QJsonValue(object(in, depth)) : QJsonValue(QString());
    case 10: {
        if (depth >= 3)
            return QJsonValue(QJsonArray());
        QJsonArray a;
        const int elements = in.byte() % 5;
        for (int i = 0; i < elements; ++i)
            a.append(value(in, depth + 1));
        return a;
    }
    case 11: {
        // Whatever Qt's parser makes of the next bytes, wrapped as the value
        // conversion wraps JSON columns.
        const QByteArray json = "[" + in.rest(in.byte() % 32) + "]";
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        return doc.isArray() && doc.array().size() == 1 ? doc.array().first()
                                                        : QJsonValue(QString::fromUtf8(json));
    }
    default:
        return QJsonValue(double(int32_t(in.word())));
    }
}

// Rows with a common set of column names, as one result has.
inline QVector<Row> rows(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    Row shape;
    const int columns = in.byte() % 9;
    for (int c = 0; c < columns; ++c)
        shape.names.append(
            in.byte() % 3 ? namePool().at(in.byte() % namePool().size()) : text(in, 6));
    QVector<Row> result;
    const int count = 1 + in.byte() % 3;
    for (int r = 0; r < count; ++r) {
        Row row = shape;
        for (int c = 0; c < columns; ++c)
            row.values.append(value(in, 0));
        result.append(row);
    }
    return result;
}

// Empty when both writers agree: the writer's text is the reference's bytes
// read from UTF-8, and written back as UTF-8 it gives the same bytes.
// Otherwise both texts, for the report.
inline QByteArray mismatch(const QVector<Row> &input)
{
    const QByteArray expected = qtText(input);
    const QString actual = writerText(input);
    if (actual == QString::fromUtf8(expected) && actual.toUtf8() == expected)
        return QByteArray();
    return "QJsonDocument: " + expected + "\nwriter:        " + actual.toUtf8();
}

} // namespace CompactJsonCheck

#endif
