/*
 * Turns Qt JSON values into compact UTF-8 text, appended to a byte array that the caller owns;
 * nothing here clears what it already holds. appendValue() dispatches on the value's type, and
 * arrays and objects call it again for their elements, so the recursion is as deep as the nesting.
 * RowWriter does the work that depends only on the column names in its constructor. appendRow()
 * then joins the prepared names with one row's values and changes no member of the writer.
 */
#include "compactjson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace PsqlJson {
namespace {

// 2^53: below it an integral double and its decimal digits are one to one.
constexpr double kExactIntegerLimit = 9007199254740992.0;
// 2^64: Qt's writer uses fixed notation for integral values below it.
constexpr double kFixedNotationLimit = 18446744073709551616.0;

const char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(QByteArray *out, ushort unit)
{
    const char escape[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xf], kHexDigits[(unit >> 8) & 0xf],
                            kHexDigits[(unit >> 4) & 0xf], kHexDigits[unit & 0xf]};
    out->append(escape, 6);
}

void appendNumber(QByteArray *out, double d)
{
    // JSON has no spelling for NaN or an infinity. This comes first because an infinity would pass
    // the integral test below.
    if (!std::isfinite(d)) {
        out->append("null", 4);
        return;
    }
    const double magnitude = std::fabs(d);
    const bool integral = std::trunc(d) == d;
    // Negative zero is kept out: its magnitude is 0, and as d < 0 is false for it, the digit loop
    // would lose its sign.
    if (integral && magnitude < kExactIntegerLimit && !(d == 0.0 && std::signbit(d))) {
        // The common case (integers of the safe range) without a detour
        // through QLocale: the shortest form is the integer's digits.
        char digits[24];
        // Filled from the back, since the lowest digit comes first. Below 2^53 there are at most
        // 16 digits and a sign, so 24 bytes suffice.
        char *end = digits + sizeof digits;
        char *p = end;
        unsigned long long n = static_cast<unsigned long long>(magnitude);
        // The test comes last so that 0 still yields one digit.
        do {
            *--p = char('0' + n % 10);
            n /= 10;
        } while (n);
        if (d < 0)
            *--p = '-';
        out->append(p, int(end - p));
        return;
    }
    // Qt writes integral values below 2^64 in fixed notation and all others
    // in its shortest general form.
    const char format = integral && magnitude < kFixedNotationLimit ? 'f' : 'g';
    // So 2^53 is written as 9007199254740992, while 1e20, beyond 2^64, becomes 1e+20.
    out->append(QByteArray::number(d, format, QLocale::FloatingPointShortest));
}

void appendObject(QByteArray *out, const QJsonObject &object);
void appendArray(QByteArray *out, const QJsonArray &array);

} // namespace

// Alternates between copying a run of units that need no change and handling the one unit that
// ended it. An empty text gives just the two quotes.
void appendString(QByteArray *out, const QString &text)
{
    const ushort *p = text.utf16();
    const ushort *const end = p + text.size();
    out->append('"');
    while (p < end) {
        // Runs of plain ASCII go in one piece.
        const ushort *run = p;
        while (p < end && *p < 0x80 && *p >= 0x20 && *p != '"' && *p != '\\')
            ++p;
        if (p != run) {
            char *dst = nullptr;
            const int n = int(p - run);
            // An offset, not a pointer, is kept across resize(), which may move the buffer.
            const int at = out->size();
            out->resize(at + n);
            dst = out->data() + at;
            for (int i = 0; i < n; ++i)
                dst[i] = char(run[i]);
        }
        // Without this, a text ending in a plain run would have its terminating zero read as a
        // character and escaped.
        if (p == end)
            break;
        const ushort u = *p++;
        if (u < 0x80) {
            switch (u) {
            case '"':
                out->append("\\\"", 2);
                break;
            case '\\':
                out->append("\\\\", 2);
                break;
            case '\b':
                out->append("\\b", 2);
                break;
            case '\f':
                out->append("\\f", 2);
                break;
            case '\n':
                out->append("\\n", 2);
                break;
            case '\r':
                out->append("\\r", 2);
                break;
            case '\t':
                out->append("\\t", 2);
                break;
            // The remaining control characters, a zero inside the text among them.
            default:
                appendUnicodeEscape(out, u);
            }
        } else if (u < 0x800) {
            // Two bytes: U+00E9 gives c3 a9.
            const char bytes[2] = {char(0xc0 | (u >> 6)), char(0x80 | (u & 0x3f))};
            out->append(bytes, 2);
        } else if (QChar::isHighSurrogate(u) && p < end && QChar::isLowSurrogate(*p)) {
            // Takes the second half of the pair too, so the next round starts after it.
            const uint code = QChar::surrogateToUcs4(u, *p++);
            const char bytes[4] = {char(0xf0 | (code >> 18)), char(0x80 | ((code >> 12) & 0x3f)),
                                   char(0x80 | ((code >> 6) & 0x3f)), char(0x80 | (code & 0x3f))};
            out->append(bytes, 4);
        } else if (QChar::isSurrogate(u)) {
            // A surrogate without its partner cannot be UTF-8: escaped.
            appendUnicodeEscape(out, u);
        } else {
            // Three bytes: U+20AC gives e2 82 ac. Surrogates never get here, as both branches
            // above take them.
            const char bytes[3] = {char(0xe0 | (u >> 12)), char(0x80 | ((u >> 6) & 0x3f)),
                                   char(0x80 | (u & 0x3f))};
            out->append(bytes, 3);
        }
    }
    out->append('"');
}

namespace {

void appendObject(QByteArray *out, const QJsonObject &object)
{
    out->append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out->append(',');
        first = false;
        appendString(out, it.key());
        out->append(':');
        appendValue(out, it.value());
    }
    out->append('}');
}

void appendArray(QByteArray *out, const QJsonArray &array)
{
    out->append('[');
    bool first = true;
    for (const QJsonValue &element : array) {
        if (!first)
            out->append(',');
        first = false;
        appendValue(out, element);
    }
    out->append(']');
}

} // namespace

void appendValue(QByteArray *out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        if (value.toBool())
            out->append("true", 4);
        else
            out->append("false", 5);
        break;
    case QJsonValue::Double:
        appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array:
        appendArray(out, value.toArray());
        break;
    case QJsonValue::Object:
        appendObject(out, value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out->append("null", 4);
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
    // The sort must be stable: equal names stay in column order, so the last of a group is the
    // highest column. Names b, a, b give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return columnNames.at(a) < columnNames.at(b); });
    for (int i = 0; i < order.size(); ++i) {
        const int c = order.at(i);
        // Equal names are neighbours now, so looking one ahead is enough. In that example column 0
        // is dropped, leaving a from column 1 and b from column 2.
        if (i + 1 < order.size() && columnNames.at(order.at(i + 1)) == columnNames.at(c))
            continue;
        Member member;
        member.column = c;
        appendString(&member.name, columnNames.at(c));
        member.name.append(':');
        m_members.append(member);
    }
}

// The values must reach at least the highest column kept by the constructor, as at() does not
// allow an index past the end.
void RowWriter::appendRow(QByteArray *out, const QVector<QJsonValue> &values) const
{
    out->append('{');
    bool first = true;
    for (const Member &member : m_members) {
        const QJsonValue &value = values.at(member.column);
        // An earlier column of the same name does not step in: it was dropped in the constructor.
        if (value.isUndefined())
            continue;
        // The comma depends on what was written, not on the position, since leading members may
        // have been skipped.
        if (!first)
            out->append(',');
        first = false;
        out->append(member.name);
        appendValue(out, value);
    }
    out->append('}');
}

} // namespace PsqlJson
