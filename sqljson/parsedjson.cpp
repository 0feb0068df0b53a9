// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "parsedjson.h"

#include "compactjson.h"
#include "safeinteger.h"
#include "utf8sequence.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace PsqlJson {
namespace {

// Qt's reader refused a 1,024th level, counting the array that the value
// was wrapped in.
constexpr size_t kMaxDepth = 1023;

// 2^53: an integer up to it in size is its double.
constexpr qint64 kExactIntegerLimit = SqlJson::kMaxSafeJsonInteger + 1;

// The mark that stands for a lone surrogate in the text given to the
// parser, which refuses those: U+FFFF, then U+E000 + (surrogate - U+D800).
// A U+FFFF of the text itself is given as two of them.
constexpr ushort kMark = 0xffff;
constexpr ushort kMarkedSurrogateBase = 0xe000;

inline bool isHighSurrogate(uint unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

inline bool isLowSurrogate(uint unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The unit of the escape "\uXXXX" at p, or -1 when there is none.
int escapedUnit(const char *p, const char *end)
{
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
        return -1;
    int unit = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0)
            return -1;
        unit = unit << 4 | digit;
    }
    return unit;
}

void appendEscape(QByteArray *out, uint unit)
{
    static const char kHex[] = "0123456789abcdef";
    const char escape[6] = { '\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
        kHex[(unit >> 4) & 0xf], kHex[unit & 0xf] };
    out->append(escape, 6);
}

// Walks the strings of a text as a JSON reader delimits them (from a quote
// to the next one that no backslash takes along), which is how the parser
// delimits them whenever it takes the text: notes for each string whether
// it has an escape, and answers whether any escape stands for a lone
// surrogate. With out given, writes the text with those escapes as marks
// instead, and each U+FFFF inside a string as two marks.
bool scanStrings(const char *p, const char *const end, std::vector<bool> *escaped, QByteArray *out)
{
    bool lone = false;
    const char *copied = p;
    const auto replace = [&](const char *at, int length, uint first, uint second) {
        out->append(copied, int(at - copied));
        appendEscape(out, first);
        appendEscape(out, second);
        copied = at + length;
    };
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
        if (!p)
            break;
        ++p;
        bool hasEscape = false;
        while (p < end && *p != '"') {
            if (*p == '\\') {
                hasEscape = true;
                const int unit = escapedUnit(p, end);
                if (unit < 0) {
                    p += std::min<ptrdiff_t>(2, end - p);
                    continue;
                }
                if (isHighSurrogate(uint(unit)) && isLowSurrogate(uint(escapedUnit(p + 6, end)))) {
                    p += 12;
                    continue;
                }
                if (isHighSurrogate(uint(unit)) || isLowSurrogate(uint(unit))) {
                    lone = true;
                    if (out)
                        replace(p, 6, kMark, kMarkedSurrogateBase + uint(unit) - 0xd800);
                } else if (unit == kMark && out) {
                    replace(p, 6, kMark, kMark);
                }
                p += 6;
                continue;
            }
            if (out && end - p >= 3 && uchar(p[0]) == 0xef && uchar(p[1]) == 0xbf
                && uchar(p[2]) == 0xbf) {
                replace(p, 3, kMark, kMark);
                p += 3;
                continue;
            }
            ++p;
        }
        if (p < end)
            ++p;
        if (escaped)
            escaped->push_back(hasEscape);
    }
    if (out)
        out->append(copied, int(end - copied));
    return lone;
}

// A decimal number as 0.D x 10^scale, D its significant digits (none for
// zero), read from a JSON number. Only the first digits are kept: no
// shortest text of a double has more than 17.
struct Decimal {
    static constexpr int kKept = 20;
    char digits[kKept];
    int count = 0;
    qint64 scale = 0;

    Decimal(const char *p, const char *end)
    {
        if (p < end && *p == '-')
            ++p;
        qint64 integerDigits = 0;
        qint64 leadingZeros = 0;
        qint64 pendingZeros = 0; // after the last digit other than 0
        bool point = false;
        for (; p < end && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
            if (*p == '.') {
                point = true;
                continue;
            }
            if (!point)
                ++integerDigits;
            if (*p == '0') {
                if (count == 0)
                    ++leadingZeros;
                else
                    ++pendingZeros;
                continue;
            }
            for (; pendingZeros > 0; --pendingZeros)
                append('0');
            append(*p);
        }
        qint64 exponent = 0;
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool negative = false;
            if (p < end && (*p == '+' || *p == '-'))
                negative = *p++ == '-';
            // Far beyond any double's exponent, a larger one changes nothing.
            for (; p < end && *p >= '0' && *p <= '9'; ++p) {
                if (exponent < 1000000000000000LL)
                    exponent = exponent * 10 + (*p - '0');
            }
            if (negative)
                exponent = -exponent;
        }
        scale = integerDigits - leadingZeros + exponent;
    }

    void append(char digit)
    {
        if (count < kKept)
            digits[count] = digit;
        ++count;
    }

    bool operator==(const Decimal &other) const
    {
        return count == other.count && scale == other.scale && count <= kKept
            && std::equal(digits, digits + count, other.digits);
    }
};

// Whether the number that today's text of d denotes is the one that the
// number's own text denotes. Today's text is the shortest that reads back as
// d (QLocale::FloatingPointShortest; for integers below 2^53 in size their
// digits, which that shortest text denotes as well). So a number counts as
// exact when its text, read as a double, gives a double whose shortest
// round-trip text is the same number: 0.1, 1.0, 1e21 and 2^53 - 1 are, but
// 2^53 + 1, 2^60, 0.12345678901234567 and a 30-digit integer are not.
bool writtenAsRead(const char *text, int size, double d)
{
    const Decimal read(text, text + size);
    if (read.count == 0)
        return true;
    // A decimal of at most 15 significant digits in the normal range is the
    // shortest text of its double (DBL_DIG).
    if (read.count <= 15 && read.scale >= -306 && read.scale <= 308)
        return true;
    const QByteArray shortest = QByteArray::number(d, 'e', QLocale::FloatingPointShortest);
    return Decimal(shortest.constData(), shortest.constData() + shortest.size()) == read;
}

// Code point by code point, a lone surrogate counting as U+FFFD, as Qt's
// QStringIterator reads it; first a U+FEFF where mark is set.
class CodePoints {
public:
    CodePoints(const ushort *begin, int size, bool mark)
        : m_p(begin), m_end(begin + size), m_mark(mark)
    {
    }
    bool atEnd() const
    {
        return !m_mark && m_p == m_end;
    }
    uint next()
    {
        if (m_mark) {
            m_mark = false;
            return 0xfeff;
        }
        const uint unit = *m_p++;
        if (isHighSurrogate(unit) && m_p < m_end && isLowSurrogate(*m_p))
            return 0x10000 + ((unit - 0xd800) << 10) + (*m_p++ - 0xdc00);
        if (isHighSurrogate(unit) || isLowSurrogate(unit))
            return 0xfffd;
        return unit;
    }

private:
    const ushort *m_p;
    const ushort *const m_end;
    bool m_mark;
};

int compareCodePoints(CodePoints a, CodePoints b)
{
    while (!a.atEnd() && !b.atEnd()) {
        const uint x = a.next();
        const uint y = b.next();
        if (x != y)
            return x < y ? -1 : 1;
    }
    return int(!a.atEnd()) - int(!b.atEnd());
}

int compareUnits(const ushort *a, const ushort *aEnd, const ushort *b, const ushort *bEnd)
{
    for (; a < aEnd && b < bEnd; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
    }
    return int(a < aEnd) - int(b < bEnd);
}

// JSON's blanks.
inline const char *skipBlanks(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
        ++p;
    return p;
}

// The end, after its closing quote, of a string without escapes that starts
// at p with its opening quote, or null for any other text.
const char *plainStringEnd(const char *p, const char *end)
{
    const auto *u = reinterpret_cast<const uchar *>(p + 1);
    const auto *const uend = reinterpret_cast<const uchar *>(end);
    while (u < uend) {
        const uint b = *u;
        if (b == '"')
            return reinterpret_cast<const char *>(u + 1);
        if (b < 0x20 || b == '\\')
            return nullptr;
        if (b < 0x80) {
            ++u;
            continue;
        }
        uint codePoint = 0;
        const int length = utf8Sequence(u, uend, &codePoint);
        if (length == 0)
            return nullptr;
        u += length;
    }
    return nullptr;
}

} // namespace

// The parser's events, made into nodes. Returning false stops the parser,
// and read() refuses the text.
struct ParsedJson::Reader {
    ParsedJson &json;

    bool null()
    {
        return json.addValue(json.addNode(Null));
    }
    bool boolean(bool value)
    {
        return json.addValue(json.addNode(value ? True : False));
    }
    bool number_integer(std::int64_t value)
    {
        char digits[24];
        const int size = int(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
        const int node = json.addNode(Number);
        Node &number = json.m_nodes.back();
        number.begin = json.m_numbers.size();
        number.size = size;
        number.integer = true;
        number.integerValue = value;
        number.number = double(value);
        json.m_numbers.append(digits, size);
        return json.addValue(node);
    }
    bool number_unsigned(std::uint64_t value)
    {
        if (value <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return number_integer(std::int64_t(value));
        // Beyond a qint64 Qt read the integer as a double.
        char digits[24];
        const int size
            = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
        return number_float(double(value), std::string(digits, size_t(size)));
    }
    bool number_float(double value, const std::string &text)
    {
        const int node = json.addNode(Number);
        Node &number = json.m_nodes.back();
        number.begin = json.m_numbers.size();
        number.size = int(text.size());
        number.number = value;
        // The parser gives the text with the C library locale's decimal
        // point in place of the point.
        for (const char c : text) {
            const bool kept
                = (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '+' || c == '-';
            json.m_numbers.append(kept ? c : '.');
        }
        // Qt refused a number that is too small for a double, whose double
        // would be 0 (the parser refuses one that is too large).
        if (value == 0.0) {
            bool ok = false;
            number.number = json.m_numbers.mid(number.begin, number.size).toDouble(&ok);
            if (!ok)
                return false;
        }
        return json.addValue(node);
    }
    bool string(std::string &text)
    {
        return string(text.data(), text.size());
    }
    bool string(const char *text, size_t size)
    {
        const int node = json.addNode(String);
        const int begin = int(json.m_units.size());
        json.addUtf8(text, size, json.escaped());
        json.m_nodes.back().begin = begin;
        json.m_nodes.back().size = int(json.m_units.size()) - begin;
        return json.addValue(node);
    }
    bool binary(nlohmann::json::binary_t &)
    {
        return false;
    }
    bool start_object(std::size_t)
    {
        return open(true);
    }
    bool key(std::string &text)
    {
        return key(text.data(), text.size());
    }
    bool key(const char *text, size_t size)
    {
        Open &open = json.m_open.back();
        open.keyBegin = int(json.m_units.size());
        open.keyEscaped = json.escaped();
        open.keyMark = json.addUtf8(text, size, open.keyEscaped);
        open.keySize = int(json.m_units.size()) - open.keyBegin;
        return true;
    }
    bool end_object()
    {
        return json.addValue(json.closeContainer());
    }
    bool start_array(std::size_t)
    {
        return open(false);
    }
    bool end_array()
    {
        return json.addValue(json.closeContainer());
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }

    // A text without escapes, read here with the same events that the
    // parser would give for it, in the same order; false for a text that
    // this does not read, or that the events refuse, which the parser then
    // reads. It takes JSON of objects, arrays, strings of well-formed UTF-8
    // without escapes, the three words, integers of up to 18 digits and
    // other numbers whose value is a normal double, which it reads as the
    // parser's strtod() does (std::from_chars is correctly rounded as well,
    // and minds no locale).
    bool readPlain(const char *p, const char *const end)
    {
        for (;;) {
            p = skipBlanks(p, end);
            if (p == end)
                return false;
            const char c = *p;
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                if (!open(object))
                    return false;
                p = skipBlanks(p + 1, end);
                if (p < end && *p == (object ? '}' : ']')) {
                    ++p;
                    if (!(object ? end_object() : end_array()))
                        return false;
                } else {
                    if (object && !readKey(&p, end))
                        return false;
                    continue;
                }
            } else if (c == '"') {
                const char *const stringEnd = plainStringEnd(p, end);
                if (!stringEnd || !string(p + 1, size_t(stringEnd - p - 2)))
                    return false;
                p = stringEnd;
            } else if (c == 't' || c == 'f' || c == 'n') {
                const char *word = c == 't' ? "true" : c == 'f' ? "false" : "null";
                const size_t length = std::strlen(word);
                if (size_t(end - p) < length || std::memcmp(p, word, length) != 0)
                    return false;
                p += length;
                if (!(c == 'n' ? null() : boolean(c == 't')))
                    return false;
            } else if (!readNumber(&p, end)) {
                return false;
            }
            // After a value: the end of the text, the next member, or the
            // ends of containers.
            for (;;) {
                p = skipBlanks(p, end);
                if (json.m_open.empty())
                    return p == end && json.m_root >= 0;
                if (p == end)
                    return false;
                const bool object = json.m_open.back().object;
                if (*p == ',') {
                    ++p;
                    if (object && !readKey(&p, end))
                        return false;
                    break;
                }
                if (*p != (object ? '}' : ']'))
                    return false;
                ++p;
                if (!(object ? end_object() : end_array()))
                    return false;
            }
        }
    }

    bool readKey(const char **at, const char *end)
    {
        const char *p = skipBlanks(*at, end);
        const char *const keyEnd = p < end && *p == '"' ? plainStringEnd(p, end) : nullptr;
        if (!keyEnd)
            return false;
        key(p + 1, size_t(keyEnd - p - 2));
        p = skipBlanks(keyEnd, end);
        if (p == end || *p != ':')
            return false;
        *at = p + 1;
        return true;
    }

    bool readNumber(const char **at, const char *end)
    {
        const char *const begin = *at;
        const char *p = begin;
        const bool negative = p < end && *p == '-';
        if (negative)
            ++p;
        const char *const digits = p;
        if (p == end || *p < '0' || *p > '9')
            return false;
        if (*p == '0')
            ++p;
        else
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
        const char *const integerEnd = p;
        bool integer = true;
        if (p < end && *p == '.') {
            integer = false;
            const char *const fraction = ++p;
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
            if (p == fraction)
                return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            integer = false;
            ++p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            const char *const exponent = p;
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
            if (p == exponent)
                return false;
        }
        *at = p;
        if (integer && integerEnd - digits <= 18) {
            std::int64_t value = 0;
            for (const char *d = digits; d < integerEnd; ++d)
                value = value * 10 + (*d - '0');
            return number_integer(negative ? -value : value);
        }
        if (integer || p - begin > 64)
            return false;
        double value = 0;
        const std::from_chars_result read = std::from_chars(begin, p, value);
        if (read.ec != std::errc() || read.ptr != p || !std::isnormal(value))
            return false;
        return number_float(value, std::string(begin, size_t(p - begin)));
    }

    bool open(bool object)
    {
        if (json.m_open.size() >= kMaxDepth)
            return false;
        const int node = json.addNode(object ? Object : Array);
        json.m_open.push_back(
            Open { node, int(json.m_pending.size()), object, 0, 0, false, false });
        return true;
    }
};

bool ParsedJson::read(const QVariant &value)
{
    return read(value.userType() == QMetaType::QByteArray ? value.toByteArray()
                                                          : value.toString().toUtf8());
}

void ParsedJson::clear()
{
    m_numbers.clear();
    m_nodes.clear();
    m_members.clear();
    m_units.clear();
    m_pending.clear();
    m_open.clear();
    m_escaped.clear();
    m_strings = 0;
    m_marked = false;
    m_root = -1;
}

bool ParsedJson::read(const QByteArray &utf8)
{
    return read(utf8, true);
}

bool ParsedJson::readWithParser(const QByteArray &utf8)
{
    return read(utf8, false);
}

bool ParsedJson::read(const QByteArray &utf8, bool plainFirst)
{
    clear();
    const char *begin = utf8.constData();
    const char *end = begin + utf8.size();
    // The parser passes over a byte order mark at the start and ends the
    // text at a NUL byte, neither of which JSON has; nor did Qt's reader take
    // either.
    if (utf8.startsWith("\xef\xbb\xbf") || std::memchr(begin, 0, size_t(utf8.size())))
        return false;
    // Without a backslash no string has an escape, and none stands for a
    // lone surrogate: the common text, which needs no parser.
    if (plainFirst && !std::memchr(begin, '\\', size_t(utf8.size()))) {
        Reader reader { *this };
        if (reader.readPlain(begin, end))
            return true;
        clear();
    }
    m_marked = scanStrings(begin, end, &m_escaped, nullptr);
    if (m_marked) {
        m_rewritten.clear();
        scanStrings(begin, end, nullptr, &m_rewritten);
        begin = m_rewritten.constData();
        end = begin + m_rewritten.size();
    }
    Reader reader { *this };
    if (nlohmann::json::sax_parse(begin, end, &reader) && m_root >= 0)
        return true;
    m_root = -1;
    return false;
}

int ParsedJson::addNode(Kind kind)
{
    m_nodes.push_back(Node { kind, false, 0, 0, 0, 0.0 });
    return int(m_nodes.size() - 1);
}

// A value is complete: the root, or the next member of the innermost open
// container.
bool ParsedJson::addValue(int node)
{
    if (m_open.empty()) {
        m_root = node;
        return true;
    }
    const Open &open = m_open.back();
    m_pending.push_back(
        Member { node, open.keyBegin, open.keySize, open.keyEscaped, open.keyMark });
    return true;
}

// Whether the next string of the text had an escape.
bool ParsedJson::escaped()
{
    const size_t string = size_t(m_strings++);
    return string < m_escaped.size() && m_escaped[string];
}

// Validated UTF-8, as the parser gives strings, appended as UTF-16. Qt's
// reader kept a string without escapes as UTF-8, and QString::fromUtf8
// drops a byte order mark that stands first: so does this, and answers
// whether it did.
bool ParsedJson::addUtf8(const char *utf8, size_t size, bool escaped)
{
    const auto *p = reinterpret_cast<const uchar *>(utf8);
    const auto *const end = p + size;
    const bool mark = !escaped && size >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf;
    if (mark)
        p += 3;
    const size_t first = m_units.size();
    while (p < end) {
        const uint lead = *p;
        if (lead < 0x80) {
            m_units.push_back(ushort(lead));
            ++p;
            continue;
        }
        const int length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        if (end - p < length)
            break;
        uint codePoint = lead & (0x7f >> length);
        for (int i = 1; i < length; ++i)
            codePoint = codePoint << 6 | (p[i] & 0x3f);
        p += length;
        if (codePoint >= 0x10000) {
            m_units.push_back(ushort(0xd800 + ((codePoint - 0x10000) >> 10)));
            m_units.push_back(ushort(0xdc00 + ((codePoint - 0x10000) & 0x3ff)));
        } else {
            m_units.push_back(ushort(codePoint));
        }
    }
    if (!m_marked)
        return mark;
    // Back from the marks to what they stand for.
    auto out = m_units.begin() + std::ptrdiff_t(first);
    for (auto in = out; in != m_units.end(); ++in, ++out) {
        if (*in == kMark && in + 1 != m_units.end()) {
            ++in;
            *out = *in == kMark ? kMark : ushort(*in - kMarkedSurrogateBase + 0xd800);
        } else {
            *out = *in;
        }
    }
    m_units.erase(out, m_units.end());
    return mark;
}

// Qt's reader kept a name as UTF-16 when its text had an escape, as UTF-8
// otherwise, and compared two names by their UTF-16 units when both were
// UTF-16, by code points otherwise (a byte order mark that the name's
// QString lacks included).
int ParsedJson::compareKeys(const Member &a, const Member &b) const
{
    const ushort *x = m_units.data() + a.keyBegin;
    const ushort *y = m_units.data() + b.keyBegin;
    if (a.keyEscaped && b.keyEscaped)
        return compareUnits(x, x + a.keySize, y, y + b.keySize);
    return compareCodePoints(
        CodePoints(x, a.keySize, a.keyMark), CodePoints(y, b.keySize, b.keyMark));
}

// The innermost open container ends: its members move to m_members. Those
// of an object are sorted and a repeated name kept once as Qt's reader did
// it: std::sort, which need not keep the order of equal names, then of each
// run of equal names the last. So for an object of up to 16 members, where
// std::sort sorts by insertion, the last of a repeated name wins.
int ParsedJson::closeContainer()
{
    const Open open = m_open.back();
    m_open.pop_back();
    const auto first = m_pending.begin() + open.firstPending;
    const auto last = m_pending.end();
    Node &node = m_nodes[size_t(open.node)];
    node.begin = int(m_members.size());
    if (open.object) {
        std::sort(first, last,
            [this](const Member &a, const Member &b) { return compareKeys(a, b) < 0; });
        const auto kept = std::unique(std::make_reverse_iterator(last),
            std::make_reverse_iterator(first), [this](const Member &a, const Member &b) {
                return compareKeys(a, b) == 0;
            }).base();
        m_members.insert(m_members.end(), kept, last);
    } else {
        m_members.insert(m_members.end(), first, last);
    }
    node.size = int(m_members.size()) - node.begin;
    m_pending.erase(first, last);
    return open.node;
}

QString ParsedJson::units(int begin, int size) const
{
    return QString(reinterpret_cast<const QChar *>(m_units.data() + begin), size);
}

QJsonValue ParsedJson::toJsonValue() const
{
    return m_root < 0 ? QJsonValue(QJsonValue::Undefined) : valueAt(m_root);
}

QJsonValue ParsedJson::valueAt(int index) const
{
    const Node &node = m_nodes[size_t(index)];
    switch (node.kind) {
    case Null:
        return QJsonValue(QJsonValue::Null);
    case False:
        return QJsonValue(false);
    case True:
        return QJsonValue(true);
    case Number:
        return node.integer ? QJsonValue(node.integerValue) : QJsonValue(node.number);
    case String:
        return QJsonValue(units(node.begin, node.size));
    case Array: {
        QJsonArray array;
        for (int i = node.begin; i < node.begin + node.size; ++i)
            array.append(valueAt(m_members[size_t(i)].node));
        return array;
    }
    case Object: {
        QJsonObject object;
        for (int i = node.begin; i < node.begin + node.size; ++i) {
            const Member &member = m_members[size_t(i)];
            object.insert(units(member.keyBegin, member.keySize), valueAt(member.node));
        }
        return object;
    }
    }
    return QJsonValue(QJsonValue::Undefined);
}

void ParsedJson::write(TextWriter *out) const
{
    if (m_root < 0)
        out->appendAscii("null", 4);
    else
        writeAt(out, m_root);
}

void ParsedJson::writeAt(TextWriter *out, int index) const
{
    const Node &node = m_nodes[size_t(index)];
    switch (node.kind) {
    case Null:
        out->appendAscii("null", 4);
        break;
    case False:
        out->appendAscii("false", 5);
        break;
    case True:
        out->appendAscii("true", 4);
        break;
    case Number:
        writeNumber(out, node);
        break;
    case String:
        out->appendString(reinterpret_cast<const QChar *>(m_units.data() + node.begin), node.size);
        break;
    case Array:
        out->append('[');
        for (int i = node.begin; i < node.begin + node.size; ++i) {
            if (i != node.begin)
                out->append(',');
            writeAt(out, m_members[size_t(i)].node);
        }
        out->append(']');
        break;
    case Object:
        out->append('{');
        for (int i = node.begin; i < node.begin + node.size; ++i) {
            const Member &member = m_members[size_t(i)];
            if (i != node.begin)
                out->append(',');
            out->appendString(
                reinterpret_cast<const QChar *>(m_units.data() + member.keyBegin), member.keySize);
            out->append(':');
            writeAt(out, member.node);
        }
        out->append('}');
        break;
    }
}

void ParsedJson::writeNumber(TextWriter *out, const Node &node) const
{
    const char *text = m_numbers.constData() + node.begin;
    // An integer below 2^53 in size is written as its digits, which are
    // those it was read into (Reader::number_integer).
    if (node.integer && node.integerValue > -kExactIntegerLimit
        && node.integerValue < kExactIntegerLimit) {
        out->appendAscii(text, node.size);
        return;
    }
    const bool exact = node.integer
        ? (node.integerValue >= -kExactIntegerLimit && node.integerValue <= kExactIntegerLimit)
            || writtenAsRead(text, node.size, node.number)
        : writtenAsRead(text, node.size, node.number);
    if (exact) {
        out->appendValue(node.integer ? QJsonValue(node.integerValue) : QJsonValue(node.number));
        return;
    }
    // The digits as read: the parser took them as JSON has them.
    out->appendAscii(text, node.size);
}

namespace {

// How deep writeJsonDirectly() follows containers; deeper texts take the
// reader.
constexpr int kDirectDepth = 32;
// The most significant digits of a number that it copies: up to 15 they
// are the shortest digits of the double that they make (DBL_DIG).
constexpr int kDirectDigits = 15;

class DirectWriter {
public:
    DirectWriter(const char *text, int size, QChar *out)
        : m_p(reinterpret_cast<const uchar *>(text)), m_end(m_p + size), m_out(out)
    {
    }

    // The whole text; false at the first part that write() would write
    // otherwise.
    bool run()
    {
        for (;;) {
            skipBlanks();
            if (!value())
                return false;
            // After a value: the end of the text, the next member, or the
            // ends of containers.
            for (;;) {
                skipBlanks();
                if (m_depth == 0)
                    return m_p == m_end;
                if (m_p == m_end)
                    return false;
                const bool object = m_levels[m_depth - 1].object;
                if (*m_p == ',') {
                    ++m_p;
                    *m_out++ = QLatin1Char(',');
                    if (object && !key())
                        return false;
                    break;
                }
                if (*m_p != (object ? '}' : ']'))
                    return false;
                *m_out++ = QLatin1Char(char(*m_p++));
                --m_depth;
            }
        }
    }

    QChar *end() const
    {
        return m_out;
    }

private:
    struct Level {
        bool object;
        const uchar *lastKey; // the name of the member before, in the text
        int lastKeySize;
    };

    void skipBlanks()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // One value, or the opening of a container and, for an object, its
    // first name.
    bool value()
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
        case '[': {
            const bool object = *m_p == '{';
            if (m_depth == kDirectDepth)
                return false;
            *m_out++ = QLatin1Char(char(*m_p++));
            skipBlanks();
            if (m_p < m_end && *m_p == (object ? '}' : ']')) {
                *m_out++ = QLatin1Char(char(*m_p++));
                return true;
            }
            m_levels[m_depth++] = Level { object, nullptr, 0 };
            return object ? key() && value() : value();
        }
        case '"':
            return string(false);
        case 't':
            return word("true", 4);
        case 'f':
            return word("false", 5);
        case 'n':
            return word("null", 4);
        default:
            return number();
        }
    }

    bool word(const char *text, int length)
    {
        if (m_end - m_p < length || std::memcmp(m_p, text, size_t(length)) != 0)
            return false;
        for (int i = 0; i < length; ++i)
            *m_out++ = QLatin1Char(text[i]);
        m_p += length;
        return true;
    }

    // A member's name and its colon. The reader orders names by their code
    // points, which for names without escapes is the order of their UTF-8
    // bytes: a name must come after the one before it.
    bool key()
    {
        skipBlanks();
        if (m_p == m_end || *m_p != '"')
            return false;
        const uchar *const name = m_p + 1;
        if (!string(true))
            return false;
        const int size = int(m_p - 1 - name);
        Level &level = m_levels[m_depth - 1];
        if (level.lastKey) {
            const int common = std::min(size, level.lastKeySize);
            const int order = std::memcmp(level.lastKey, name, size_t(common));
            if (order > 0 || (order == 0 && level.lastKeySize >= size))
                return false;
        }
        level.lastKey = name;
        level.lastKeySize = size;
        skipBlanks();
        if (m_p == m_end || *m_p != ':')
            return false;
        ++m_p;
        *m_out++ = QLatin1Char(':');
        skipBlanks();
        return true;
    }

    // A string with its quotes, as write() writes the units it stands for.
    // A name may have no escape; neither may begin with a byte order mark,
    // which the reader drops from a string without escapes.
    bool string(bool name)
    {
        ++m_p;
        if (m_end - m_p >= 3 && m_p[0] == 0xef && m_p[1] == 0xbb && m_p[2] == 0xbf)
            return false;
        *m_out++ = QLatin1Char('"');
        while (m_p < m_end) {
            const uint b = *m_p;
            if (b == '"') {
                ++m_p;
                *m_out++ = QLatin1Char('"');
                return true;
            }
            if (b < 0x20)
                return false;
            if (b < 0x80 && b != '\\') {
                *m_out++ = QChar(ushort(b));
                ++m_p;
                continue;
            }
            if (b == '\\') {
                if (name || !escape())
                    return false;
                continue;
            }
            uint codePoint = 0;
            const int length = utf8Sequence(m_p, m_end, &codePoint);
            if (length == 0)
                return false;
            m_p += length;
            if (codePoint < 0x10000) {
                *m_out++ = QChar(ushort(codePoint));
            } else {
                *m_out++ = QChar(QChar::highSurrogate(codePoint));
                *m_out++ = QChar(QChar::lowSurrogate(codePoint));
            }
        }
        return false;
    }

    // An escape, written as write() writes the unit it stands for: quote,
    // backslash and the named control characters with their own escapes,
    // the other control characters as \u00xx, everything else as it is.
    bool escape()
    {
        if (m_end - m_p < 2)
            return false;
        uint unit;
        switch (m_p[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            *m_out++ = QLatin1Char('\\');
            *m_out++ = QLatin1Char(char(m_p[1]));
            m_p += 2;
            return true;
        case '/':
            *m_out++ = QLatin1Char('/');
            m_p += 2;
            return true;
        case 'u':
            if (m_end - m_p < 6)
                return false;
            unit = 0;
            for (int i = 2; i < 6; ++i) {
                const int digit = hexValue(char(m_p[i]));
                if (digit < 0)
                    return false;
                unit = unit << 4 | uint(digit);
            }
            break;
        default:
            return false;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit))
            return false;
        m_p += 6;
        static const char kNamed[] = "btn\0fr"; // the units 8 to 13
        if (unit == '"' || unit == '\\') {
            *m_out++ = QLatin1Char('\\');
            *m_out++ = QChar(ushort(unit));
        } else if (unit >= 8 && unit <= 13 && unit != 11) {
            *m_out++ = QLatin1Char('\\');
            *m_out++ = QLatin1Char(kNamed[unit - 8]);
        } else if (unit < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            for (const char c : { '\\', 'u', '0', '0' })
                *m_out++ = QLatin1Char(c);
            *m_out++ = QLatin1Char(kHex[unit >> 4]);
            *m_out++ = QLatin1Char(kHex[unit & 0xf]);
        } else {
            *m_out++ = QChar(ushort(unit));
        }
        return true;
    }

    // A number that write() writes as the text it was read from, up to the
    // fraction's trailing zeros: an integer of up to 15 digits but -0, or a
    // decimal without exponent of up to 15 significant digits and at most
    // three zeros after the point before the first of them (write() gives
    // smaller numbers an exponent). The reader's double of a decimal whose
    // fraction is all zeros is an integer, which write() writes without
    // the fraction; zero itself so written ("0.0", "-0.0") is left to it.
    bool number()
    {
        const uchar *const begin = m_p;
        if (*m_p == '-')
            ++m_p;
        const uchar *const digits = m_p;
        if (m_p == m_end || *m_p < '0' || *m_p > '9')
            return false;
        const bool zero = *m_p == '0';
        if (zero)
            ++m_p;
        else
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        const uchar *const integerEnd = m_p;
        const uchar *written = integerEnd;
        int significant = zero ? 0 : int(integerEnd - digits);
        if (m_p < m_end && *m_p == '.') {
            const uchar *const fraction = ++m_p;
            const uchar *firstDigit = nullptr;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
                if (*m_p != '0') {
                    if (!firstDigit)
                        firstDigit = m_p;
                    written = m_p + 1;
                }
                ++m_p;
            }
            if (m_p == fraction)
                return false;
            if (firstDigit) {
                if (zero && firstDigit - fraction > 3)
                    return false;
                significant
                    = zero ? int(written - firstDigit) : significant + int(written - fraction);
            } else if (zero) {
                return false;
            }
        } else if (zero && digits != begin) {
            return false;
        }
        if ((m_p < m_end && (*m_p == 'e' || *m_p == 'E')) || significant > kDirectDigits)
            return false;
        for (const uchar *p = begin; p < written; ++p)
            *m_out++ = QLatin1Char(char(*p));
        return true;
    }

    const uchar *m_p;
    const uchar *const m_end;
    QChar *m_out;
    Level m_levels[kDirectDepth];
    int m_depth = 0;
};

} // namespace

bool writeJsonDirectly(const char *utf8, int size, TextWriter *out)
{
    // What is written is never longer than the text: blanks are dropped,
    // escapes keep or lose length, and no UTF-8 sequence makes more UTF-16
    // units than it has bytes.
    DirectWriter writer(utf8, size, out->beginWrite(size));
    const int start = out->size();
    if (!writer.run()) {
        out->truncate(start);
        return false;
    }
    out->endWrite(writer.end());
    return true;
}

} // namespace PsqlJson
