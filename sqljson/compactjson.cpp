#include "compactjson.h"

#include "parsedjson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace PsqlJson {
namespace {

// 2^53: below it an integral double and its decimal digits are one to one.
constexpr double kExactIntegerLimit = 9007199254740992.0;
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

void appendNumber(TextWriter *out, double d)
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
    // Qt writes integral values below 2^64 in fixed notation and all others
    // in its shortest general form.
    const char format = integral && magnitude < kFixedNotationLimit ? 'f' : 'g';
    const QByteArray text = QByteArray::number(d, format, QLocale::FloatingPointShortest);
    out->appendAscii(text.constData(), text.size());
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
        switch (u) {
        case '"':
            appendAscii("\\\"", 2);
            break;
        case '\\':
            appendAscii("\\\\", 2);
            break;
        case '\b':
            appendAscii("\\b", 2);
            break;
        case '\f':
            appendAscii("\\f", 2);
            break;
        case '\n':
            appendAscii("\\n", 2);
            break;
        case '\r':
            appendAscii("\\r", 2);
            break;
        case '\t':
            appendAscii("\\t", 2);
            break;
        default:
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
        appendNumber(this, value.toDouble());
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
        m_members.append(Member { c, written });
    }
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
