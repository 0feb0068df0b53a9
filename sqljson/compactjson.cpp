// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "compactjson.h"

#include "parsedjson.h"
#include "safeinteger.h"
#include "utf8sequence.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace PsqlJson {
namespace {

// 2^53: below it an integral double and its decimal digits are one to one.
constexpr double kExactIntegerLimit = double(SqlJson::kMaxSafeJsonInteger + 1);
// 2^64: Qt's writer uses fixed notation for integral values below it.
constexpr double kFixedNotationLimit = 18446744073709551616.0;

const char kHexDigits[] = "0123456789abcdef";

// A character that goes into the text as it is: printable ASCII other than
// the quote and the backslash, and every non-ASCII unit but surrogates,
// which are only taken in valid pairs.
inline bool isPlain(ushort u)
{
    return u < 0x80 ? (u >= 0x20 && u != '"' && u != '\\') : (u < 0xd800 || u > 0xdfff);
}

void appendUnicodeEscape(TextWriter *out, ushort unit)
{
    const char escape[6] = { '\\', 'u', kHexDigits[(unit >> 12) & 0xf],
        kHexDigits[(unit >> 8) & 0xf], kHexDigits[(unit >> 4) & 0xf], kHexDigits[unit & 0xf] };
    out->appendAscii(escape, 6);
}

// The two-character escape of a quote, a backslash or a control character
// that JSON names; false for any other unit.
inline bool appendNamedEscape(TextWriter *out, ushort unit)
{
    const char *escape;
    switch (unit) {
    case '"':
        escape = "\\\"";
        break;
    case '\\':
        escape = "\\\\";
        break;
    case '\b':
        escape = "\\b";
        break;
    case '\f':
        escape = "\\f";
        break;
    case '\n':
        escape = "\\n";
        break;
    case '\r':
        escape = "\\r";
        break;
    case '\t':
        escape = "\\t";
        break;
    default:
        return false;
    }
    out->appendAscii(escape, 2);
    return true;
}

} // namespace

void appendDecimal(
    TextWriter *out, bool negative, const char *digits, int count, int point, bool fixed)
{
    // Qt writes integral values below 2^64 in fixed notation and all others
    // in its shortest general form, which is fixed from 0.0001 on up to
    // five places beyond the digits.
    char text[400];
    int length = 0;
    if (negative)
        text[length++] = '-';
    if (!fixed && (point < -3 || point > count + 5)) {
        text[length++] = digits[0];
        if (count > 1) {
            text[length++] = '.';
            for (int i = 1; i < count; ++i)
                text[length++] = digits[i];
        }
        int exponent = point - 1;
        text[length++] = 'e';
        text[length++] = exponent < 0 ? '-' : '+';
        if (exponent < 0)
            exponent = -exponent;
        char reversed[8];
        int n = 0;
        do {
            reversed[n++] = char('0' + exponent % 10);
            exponent /= 10;
        } while (exponent);
        if (n < 2)
            reversed[n++] = '0';
        while (n)
            text[length++] = reversed[--n];
    } else if (point <= 0) {
        text[length++] = '0';
        text[length++] = '.';
        for (int i = 0; i < -point; ++i)
            text[length++] = '0';
        for (int i = 0; i < count; ++i)
            text[length++] = digits[i];
    } else {
        for (int i = 0; i < count || i < point; ++i) {
            if (i == point)
                text[length++] = '.';
            text[length++] = i < count ? digits[i] : '0';
        }
    }
    out->appendAscii(text, length);
}

namespace {

void writeNumber(TextWriter *out, double d)
{
    if (!std::isfinite(d)) {
        out->appendAscii("null", 4);
        return;
    }
    const double magnitude = std::fabs(d);
    const bool integral = std::trunc(d) == d;
    if (integral && magnitude < kExactIntegerLimit && !(d == 0.0 && std::signbit(d))) {
        // The common case (integers of the safe range) without a detour
        // through QLocale: the shortest form is the integer's digits.
        char digits[24];
        char *end = digits + sizeof digits;
        char *p = end;
        unsigned long long n = static_cast<unsigned long long>(magnitude);
        do {
            *--p = char('0' + n % 10);
            n /= 10;
        } while (n);
        if (d < 0)
            *--p = '-';
        out->appendAscii(p, int(end - p));
        return;
    }
    if (d == 0.0) {
        // Negative zero, as Qt writes it.
        const QByteArray text = QByteArray::number(d, 'f', QLocale::FloatingPointShortest);
        out->appendAscii(text.constData(), text.size());
        return;
    }
    // The shortest digits that read back as the same double, as Qt's own
    // shortest form has them.
    char buffer[40];
    const std::to_chars_result scientific = std::to_chars(
        buffer, buffer + sizeof buffer - 1, magnitude, std::chars_format::scientific);
    char digits[24];
    int count = 0;
    const char *p = buffer;
    for (; p < scientific.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            digits[count++] = *p;
    }
    *scientific.ptr = '\0';
    const int exponent = std::atoi(p + 1);
    appendDecimal(
        out, d < 0, digits, count, exponent + 1, integral && magnitude < kFixedNotationLimit);
}

void appendObject(TextWriter *out, const QJsonObject &object)
{
    out->append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out->append(',');
        first = false;
        out->appendString(it.key());
        out->append(':');
        out->appendValue(it.value());
    }
    out->append('}');
}

void appendArray(TextWriter *out, const QJsonArray &array)
{
    out->append('[');
    bool first = true;
    for (const QJsonValue &element : array) {
        if (!first)
            out->append(',');
        first = false;
        out->appendValue(element);
    }
    out->append(']');
}

} // namespace

void TextWriter::reserve(int units)
{
    if (units > m_capacity)
        grow(units - m_size);
}

void TextWriter::grow(int extra)
{
    // Geometric growth; resize() keeps what is written and, the string not
    // being shared, does not copy when the block can grow in place.
    // The first block holds a typical one-row text whole.
    const qint64 needed = qint64(m_size) + extra;
    // Beyond what a QString can hold, fail as Qt's own containers fail.
    constexpr qint64 kMaxUnits = std::numeric_limits<int>::max() / 2 - 32;
    if (needed > kMaxUnits)
        qBadAlloc();
    const qint64 wanted
        = std::max<qint64>(needed, std::max<qint64>(qint64(m_capacity) + m_capacity / 2, 256));
    const int capacity = int(std::min<qint64>(wanted, kMaxUnits));
    m_text.resize(capacity);
    m_data = m_text.data();
    m_capacity = capacity;
}

void TextWriter::appendAscii(const char *ascii, int length)
{
    if (m_capacity - m_size < length)
        grow(length);
    QChar *dst = m_data + m_size;
    for (int i = 0; i < length; ++i)
        dst[i] = QChar(ushort(uchar(ascii[i])));
    m_size += length;
}

void TextWriter::appendUtf16(const QChar *units, int length)
{
    if (m_capacity - m_size < length)
        grow(length);
    std::memcpy(m_data + m_size, units, size_t(length) * sizeof(QChar));
    m_size += length;
}

QString TextWriter::take()
{
    m_text.resize(m_size);
    // Give back a large unused tail: the text may live long in the host.
    if (m_capacity - m_size > 4096 && m_capacity - m_size > m_size / 8)
        m_text.squeeze();
    QString text = std::move(m_text);
    m_text = QString();
    m_data = nullptr;
    m_size = m_capacity = 0;
    return text;
}

void TextWriter::appendString(const QChar *units, int length)
{
    const QChar *const begin = units;
    const QChar *const end = begin + length;
    const QChar *p = begin;
    append('"');
    while (p < end) {
        // Runs that need no escape go in one piece.
        const QChar *run = p;
        while (p < end && isPlain(p->unicode()))
            ++p;
        if (p != run)
            appendUtf16(run, int(p - run));
        if (p == end)
            break;
        const ushort u = (p++)->unicode();
        if (appendNamedEscape(this, u))
            continue;
        if (QChar::isHighSurrogate(u) && p < end && QChar::isLowSurrogate(p->unicode())) {
            // A valid pair: written as the character it encodes.
            appendUtf16(p - 1, 2);
            ++p;
        } else {
            // Control characters, and surrogates without their partner,
            // which UTF-8 cannot carry.
            appendUnicodeEscape(this, u);
        }
    }
    append('"');
}

void TextWriter::appendNumber(double number)
{
    writeNumber(this, number);
}

void TextWriter::appendUtf8String(const char *text, int length)
{
    const uchar *p = reinterpret_cast<const uchar *>(text);
    const uchar *const end = p + length;
    // QString::fromUtf8 drops a byte order mark at the start.
    if (length >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf) {
        appendString(QString::fromUtf8(text, length));
        return;
    }
    const int start = m_size;
    append('"');
    while (p < end) {
        // A run of plain ASCII goes in one piece.
        const uchar *run = p;
        while (p < end && *p < 0x80 && *p >= 0x20 && *p != '"' && *p != '\\')
            ++p;
        if (p != run) {
            const int n = int(p - run);
            ensure(n);
            QChar *dst = m_data + m_size;
            for (int i = 0; i < n; ++i)
                dst[i] = QChar(ushort(run[i]));
            m_size += n;
        }
        if (p == end)
            break;
        const uchar b = *p;
        if (b < 0x80) {
            ++p;
            if (!appendNamedEscape(this, b))
                appendUnicodeEscape(this, b);
            continue;
        }
        // A well-formed sequence in its shortest form, no surrogate, at most
        // U+10FFFF: the character itself. Anything else is left to Qt's
        // decoder, whose replacement characters this does not copy.
        uint cp = 0;
        const int n = utf8Sequence(p, end, &cp);
        if (n == 0) {
            m_size = start;
            appendString(QString::fromUtf8(text, length));
            return;
        }
        p += n;
        ensure(2);
        if (cp < 0x10000) {
            m_data[m_size++] = QChar(ushort(cp));
        } else {
            m_data[m_size++] = QChar(QChar::highSurrogate(cp));
            m_data[m_size++] = QChar(QChar::lowSurrogate(cp));
        }
    }
    append('"');
}

void TextWriter::appendValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        if (value.toBool())
            appendAscii("true", 4);
        else
            appendAscii("false", 5);
        break;
    case QJsonValue::Double:
        appendNumber(value.toDouble());
        break;
    case QJsonValue::String:
        appendString(value.toString());
        break;
    case QJsonValue::Array:
        appendArray(this, value.toArray());
        break;
    case QJsonValue::Object:
        appendObject(this, value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        appendAscii("null", 4);
        break;
    }
}

RowWriter::RowWriter(const QVector<QString> &columnNames)
{
    // Sorted by name as QJsonObject orders its keys (UTF-16 code units); of
    // columns sharing a name only the last one counts.
    QVector<int> order(columnNames.size());
    for (int c = 0; c < order.size(); ++c)
        order[c] = c;
    std::stable_sort(order.begin(), order.end(),
        [&](int a, int b) { return columnNames.at(a) < columnNames.at(b); });
    for (int i = 0; i < order.size(); ++i) {
        const int c = order.at(i);
        if (i + 1 < order.size() && columnNames.at(order.at(i + 1)) == columnNames.at(c))
            continue;
        const QString &name = columnNames.at(c);
        QString written;
        if (std::all_of(name.begin(), name.end(), [](QChar ch) { return isPlain(ch.unicode()); })) {
            // The usual name needs no escape: quotes and colon around it.
            written.reserve(name.size() + 3);
            written.append(QLatin1Char('"')).append(name).append(QLatin1String("\":"));
        } else {
            TextWriter escaped;
            escaped.appendString(name);
            escaped.append(':');
            written = escaped.take();
        }
        m_members.append(Member { c, written, QString() });
    }
    for (int i = 0; i < m_members.size(); ++i)
        m_members[i].lead = QLatin1Char(i == 0 ? '{' : ',') + m_members.at(i).name;
}

void RowWriter::appendRow(TextWriter *out, const QVector<QJsonValue> &values) const
{
    appendRow(out, values, QVector<const ParsedJson *>());
}

void RowWriter::appendRow(TextWriter *out, const QVector<QJsonValue> &values,
    const QVector<const ParsedJson *> &json) const
{
    out->append('{');
    bool first = true;
    for (const Member &member : m_members) {
        const ParsedJson *parsed = member.column < json.size() ? json.at(member.column) : nullptr;
        const QJsonValue &value = values.at(member.column);
        if (!parsed && value.isUndefined())
            continue;
        if (!first)
            out->append(',');
        first = false;
        out->appendUtf16(member.name.constData(), member.name.size());
        if (parsed)
            parsed->write(out);
        else
            out->appendValue(value);
    }
    out->append('}');
}

} // namespace PsqlJson
