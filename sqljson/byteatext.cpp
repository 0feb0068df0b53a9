// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "byteatext.h"

#include "compactjson.h"

#include <QByteArray>

#include <array>
#include <cstring>
#include <limits>

#include <libpq-fe.h>

namespace {

// Bytes read and encoded at a time: whole groups of three, so that only the
// last block of a value ends in padding, and few enough for the bytes and
// their digits to stay in the first-level cache.
constexpr int kBlockBytes = 768;
constexpr int kBlockDigits = kBlockBytes / 3 * 4;

const char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> hexDigitValues()
{
    std::array<signed char, 256> values {};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            values[size_t(c)] = static_cast<signed char>(c - '0');
        else if (c >= 'a' && c <= 'f')
            values[size_t(c)] = static_cast<signed char>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            values[size_t(c)] = static_cast<signed char>(c - 'A' + 10);
        else
            values[size_t(c)] = -1;
    }
    return values;
}

// Each character's value as a hex digit, in either case as PQunescapeBytea
// reads them; -1 for any other.
constexpr std::array<signed char, 256> kHexDigitValues = hexDigitValues();

inline bool isOctalDigit(uchar c)
{
    return c >= '0' && c <= '7';
}

// The length of the escape form's piece at p, before end: 1 for a byte as it
// is, 2 for a doubled backslash, 4 for a backslash and the three octal digits
// of a byte (PQunescapeBytea's, whose first is at most 3); 0 for any other
// text, which PQunescapeBytea reads in ways of its own, and for a NUL, where
// it stops.
inline int escapePieceLength(const uchar *p, const uchar *end)
{
    if (*p != '\\')
        return *p ? 1 : 0;
    if (end - p >= 2 && p[1] == '\\')
        return 2;
    if (end - p >= 4 && p[1] >= '0' && p[1] <= '3' && isOctalDigit(p[2]) && isOctalDigit(p[3]))
        return 4;
    return 0;
}

// The bytes of a bytea text in a form that the server writes, read in order.
class ByteaReader {
public:
    // False for a text in neither form. The hex digits are checked as they
    // are read; an escape text is read through once here, for its size.
    bool open(const char *text, int length)
    {
        m_at = reinterpret_cast<const uchar *>(text);
        // PQunescapeBytea's own test for the hex form.
        m_hex = length >= 2 && text[0] == '\\' && text[1] == 'x';
        if (m_hex) {
            m_at += 2;
            m_size = (length - 2) / 2;
            return (length - 2) % 2 == 0;
        }
        m_size = 0;
        const uchar *const end = m_at + length;
        for (const uchar *p = m_at; p < end; ++m_size) {
            const int piece = escapePieceLength(p, end);
            if (piece == 0)
                return false;
            p += piece;
        }
        return true;
    }

    // The value's size in bytes.
    int size() const
    {
        return m_size;
    }

    // The next count bytes; false where a hex digit is none.
    bool read(uchar *bytes, int count)
    {
        if (m_hex) {
            const uchar *p = m_at;
            for (int i = 0; i < count; ++i, p += 2) {
                const int high = kHexDigitValues[p[0]];
                const int low = kHexDigitValues[p[1]];
                if ((high | low) < 0)
                    return false;
                bytes[i] = uchar(high << 4 | low);
            }
            m_at = p;
            return true;
        }
        for (int i = 0; i < count; ++i) {
            if (m_at[0] != '\\') {
                bytes[i] = *m_at++;
            } else if (m_at[1] == '\\') {
                bytes[i] = '\\';
                m_at += 2;
            } else {
                bytes[i] = uchar((m_at[1] - '0') << 6 | (m_at[2] - '0') << 3 | (m_at[3] - '0'));
                m_at += 4;
            }
        }
        return true;
    }

private:
    const uchar *m_at = nullptr;
    int m_size = 0;
    bool m_hex = false;
};

// The Base64 digits of count bytes, as QByteArray::toBase64() writes them:
// its standard alphabet, the last group padded with '='. Returns the number
// of digits.
int encodeBase64(const uchar *bytes, int count, char *digits)
{
    char *p = digits;
    int i = 0;
    for (; i + 3 <= count; i += 3, p += 4) {
        const uint group = uint(bytes[i]) << 16 | uint(bytes[i + 1]) << 8 | bytes[i + 2];
        p[0] = kBase64Digits[group >> 18];
        p[1] = kBase64Digits[(group >> 12) & 0x3f];
        p[2] = kBase64Digits[(group >> 6) & 0x3f];
        p[3] = kBase64Digits[group & 0x3f];
    }
    if (i < count) {
        const bool two = i + 1 < count;
        const uint group = uint(bytes[i]) << 16 | (two ? uint(bytes[i + 1]) << 8 : 0);
        p[0] = kBase64Digits[group >> 18];
        p[1] = kBase64Digits[(group >> 12) & 0x3f];
        p[2] = two ? kBase64Digits[(group >> 6) & 0x3f] : '=';
        p[3] = '=';
        p += 4;
    }
    return int(p - digits);
}

} // namespace

namespace PsqlJson {

bool appendByteaBase64(TextWriter *out, const char *text, int length)
{
    ByteaReader reader;
    if (!reader.open(text, length))
        return false;
    // The quotes and four digits for each three bytes or fewer. Base64's
    // digits need no escape.
    const int start = out->size();
    const qint64 end = start + 2 + (qint64(reader.size()) + 2) / 3 * 4;
    if (end > std::numeric_limits<int>::max())
        return false;
    out->reserve(int(end));
    out->append('"');
    uchar bytes[kBlockBytes];
    char digits[kBlockDigits];
    for (int left = reader.size(); left > 0;) {
        const int count = qMin(left, kBlockBytes);
        if (!reader.read(bytes, count)) {
            out->truncate(start);
            return false;
        }
        out->appendAscii(digits, encodeBase64(bytes, count, digits));
        left -= count;
    }
    out->append('"');
    return true;
}

} // namespace PsqlJson

namespace SqlJson {

QString byteaPlainText(const char *text)
{
    // QVariant::toString() reads the bytes as a NUL-terminated UTF-8 text:
    // they are read up to the first zero byte alone.
    ByteaReader reader;
    if (reader.open(text, int(qstrlen(text)))) {
        QByteArray plain;
        uchar bytes[kBlockBytes];
        int left = reader.size();
        while (left > 0) {
            const int count = qMin(left, kBlockBytes);
            if (!reader.read(bytes, count))
                break;
            const void *zero = std::memchr(bytes, 0, size_t(count));
            const int kept = zero ? int(static_cast<const uchar *>(zero) - bytes) : count;
            plain.append(reinterpret_cast<const char *>(bytes), kept);
            left = zero ? 0 : left - count;
        }
        if (left == 0)
            return QString::fromUtf8(plain.constData(), plain.size());
    }
    size_t size = 0;
    unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &size);
    if (!bytes)
        return QString();
    // PQunescapeBytea does not end its bytes with a NUL.
    const char *plainBytes = reinterpret_cast<const char *>(bytes);
    const QString plain = QString::fromUtf8(plainBytes, int(qstrnlen(plainBytes, uint(size))));
    PQfreemem(bytes);
    return plain;
}

} // namespace SqlJson
