// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "postgrestext.h"

#include "byteatext.h"
#include "parsedjson.h"
#include "postgrestypes.h"
#include "safeinteger.h"
#include "sqljsonconversion.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

// Qt's own reading of a C-locale number, which the QPSQL driver uses for
// float values; exported by QtCore, declared in a private header.
Q_CORE_EXPORT double qstrtod(const char *s00, char const **se, bool *ok);

namespace {

inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits that are the shortest of the double they read as, whatever
// they are: DBL_DIG.
constexpr int kShortestDigits = 15;

// An integer as the server writes it: an optional minus, then digits
// without a leading zero (or the single digit 0, never negative). The
// digits' count and value are given; false for any other text.
bool canonicalInteger(const char *text, int length, bool *negative, quint64 *magnitude, int *digits)
{
    int i = 0;
    *negative = length > 0 && text[0] == '-';
    if (*negative)
        i = 1;
    const int n = length - i;
    if (n < 1 || n > 19 || !isDigit(text[i]) || (text[i] == '0' && (n > 1 || *negative)))
        return false;
    quint64 value = 0;
    for (; i < length; ++i) {
        if (!isDigit(text[i]))
            return false;
        value = value * 10 + quint64(text[i] - '0');
    }
    *magnitude = value;
    *digits = n;
    return true;
}

inline int twoDigits(const char *p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

bool allDigits(const char *p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!isDigit(p[i]))
            return false;
    }
    return true;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month)
{
    static const int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// The digits of a date written "YYYY-MM-DD" at p, whatever they make.
bool readDateFields(const char *p, int *year, int *month, int *day)
{
    if (!allDigits(p, 4) || p[4] != '-' || !allDigits(p + 5, 2) || p[7] != '-'
        || !allDigits(p + 8, 2))
        return false;
    *year = twoDigits(p) * 100 + twoDigits(p + 2);
    *month = twoDigits(p + 5);
    *day = twoDigits(p + 8);
    return true;
}

// A date of the years 1 to 9999 as "YYYY-MM-DD" at p, valid in the
// proleptic Gregorian calendar that QDate and the server share.
bool readDate(const char *p, int *year, int *month, int *day)
{
    return readDateFields(p, year, month, day) && *year >= 1 && *month >= 1 && *month <= 12
        && *day >= 1 && *day <= daysInMonth(*year, *month);
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
qint64 daysFromCivil(int year, int month, int day)
{
    const qint64 y = year - (month <= 2 ? 1 : 0);
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yearOfEra = y - era * 400;
    const qint64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void putDigits(char *at, int number, int digits)
{
    for (int i = digits - 1; i >= 0; --i, number /= 10)
        at[i] = char('0' + number % 10);
}

// Qt keeps local times of 1970 to 2037 (the range of a 32-bit time_t) to the
// zone's rules; before and after it applies rules of its own. Those instants
// and the two days at either edge, where it mixes both, take Qt's own way.
constexpr qint64 kMsecsPerDay = 86400000;
constexpr qint64 kFastFirstMsecs = 2 * kMsecsPerDay;
constexpr qint64 kFastLastMsecs = 2145916799LL * 1000 - 2 * kMsecsPerDay;

// A zone offset as the server writes it, the whole of the length bytes at p:
// a sign, then hours, hours and minutes, or (for the local mean times of
// old zone rules) hours, minutes and seconds, "+00:53:28". The server's
// offsets stay within 15:59:59.
bool readOffset(const char *p, int length, int *seconds)
{
    if (length < 3 || (p[0] != '+' && p[0] != '-') || !allDigits(p + 1, 2))
        return false;
    const int hours = twoDigits(p + 1);
    int minutes = 0;
    int secs = 0;
    if (length >= 6) {
        if (p[3] != ':' || !allDigits(p + 4, 2))
            return false;
        minutes = twoDigits(p + 4);
    }
    if (length >= 9) {
        if (p[6] != ':' || !allDigits(p + 7, 2))
            return false;
        secs = twoDigits(p + 7);
    }
    if ((length != 3 && length != 6 && length != 9) || hours > 15 || minutes > 59 || secs > 59)
        return false;
    *seconds = (p[0] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60 + secs);
    return true;
}

// A date and time as the server writes them with DateStyle ISO, "YYYY-MM-DD
// HH:MM:SS" and an optional fraction, read as Qt reads them; *end is where
// the text goes on.
struct DateTimeFields {
    int year, month, day, hour, minute, second, msec;

    qint64 secondsFrom1970() const
    {
        return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    }
};

bool readDateTime(const char *text, int length, DateTimeFields *f, int *end)
{
    if (length < 19 || !readDate(text, &f->year, &f->month, &f->day) || text[10] != ' ')
        return false;
    const char *t = text + 11;
    if (!allDigits(t, 2) || t[2] != ':' || !allDigits(t + 3, 2) || t[5] != ':'
        || !allDigits(t + 6, 2))
        return false;
    f->hour = twoDigits(t);
    f->minute = twoDigits(t + 3);
    f->second = twoDigits(t + 6);
    if (f->hour > 23 || f->minute > 59 || f->second > 59)
        return false;
    int at = 19;
    f->msec = 0;
    if (at < length && text[at] == '.') {
        const int first = ++at;
        while (at < length && isDigit(text[at]))
            ++at;
        const int digits = at - first;
        if (digits == 0)
            return false;
        // Qt reads four digits of the fraction and rounds them to
        // milliseconds, in this very arithmetic.
        const int used = digits < 4 ? digits : 4;
        int fraction = 0;
        for (int i = 0; i < used; ++i)
            fraction = fraction * 10 + (text[first + i] - '0');
        // The powers of ten that std::pow() gives, exactly.
        static constexpr double kPowersOfTen[] = { 1, 10, 100, 1000, 10000 };
        const double secondFraction = fraction / kPowersOfTen[used];
        const double scaled = secondFraction * 1000.0;
        f->msec = qMin(qRound(scaled), 999);
    }
    *end = at;
    return true;
}

// Writes a local date and time as the item value gives it: Qt::ISODateWithMs
// of a local QDateTime, in quotes.
void appendLocalDateTime(PsqlJson::TextWriter *out, int year, int month, int day, int hour,
    int minute, int second, int msec)
{
    char written[25];
    written[0] = '"';
    putDigits(written + 1, year, 4);
    written[5] = '-';
    putDigits(written + 6, month, 2);
    written[8] = '-';
    putDigits(written + 9, day, 2);
    written[11] = 'T';
    putDigits(written + 12, hour, 2);
    written[14] = ':';
    putDigits(written + 15, minute, 2);
    written[17] = ':';
    putDigits(written + 18, second, 2);
    written[20] = '.';
    putDigits(written + 21, msec, 3);
    written[24] = '"';
    out->appendAscii(written, 25);
}

// The server's timestamptz text with DateStyle ISO, a date and time
// (readDateTime()) and a zone offset (readOffset()). Writes its local
// time as the item value gives it (postgresItemValue(): the instant in
// local time, by Qt's conversion, written with Qt::ISODateWithMs); false
// for any other text or instant, which then takes that way itself.
bool appendTimestamptz(
    PsqlJson::TextWriter *out, const char *text, int length, const PsqlJson::LocalTimeZone &zone)
{
    DateTimeFields f;
    int at = 0;
    if (!readDateTime(text, length, &f, &at))
        return false;
    if (at >= length || (text[at] != '+' && text[at] != '-'))
        return false;
    int offsetSeconds = 0;
    if (!readOffset(text + at, length - at, &offsetSeconds))
        return false;

    const qint64 utcMsecs = (f.secondsFrom1970() - offsetSeconds) * qint64(1000) + f.msec;
    if (utcMsecs < kFastFirstMsecs || utcMsecs > kFastLastMsecs)
        return false;
    std::tm local;
    if (!zone.localTime(utcMsecs / 1000, &local))
        return false;
    const int localYear = local.tm_year + 1900;
    if (localYear < 1 || localYear > 9999)
        return false;
    appendLocalDateTime(out, localYear, local.tm_mon + 1, local.tm_mday, local.tm_hour,
        local.tm_min, local.tm_sec, int(utcMsecs % 1000));
    return true;
}

// The server's timestamp text with DateStyle ISO, a date and time alone.
// Qt takes it as a local time, valid unless the zone skips it (a gap that a
// transition leaves, where the item value is an invalid date-time); a time
// that exists is written as it stands. False for any other text or time,
// and where the zone's table cannot tell.
bool appendTimestamp(
    PsqlJson::TextWriter *out, const char *text, int length, const PsqlJson::LocalTimeZone &zone)
{
    DateTimeFields f;
    int at = 0;
    if (!readDateTime(text, length, &f, &at) || at != length)
        return false;
    const qint64 localMsecs = f.secondsFrom1970() * qint64(1000) + f.msec;
    if (localMsecs < kFastFirstMsecs || localMsecs > kFastLastMsecs)
        return false;
    bool exists = false;
    if (!zone.localTimeExists(localMsecs / 1000, &exists) || !exists)
        return false;
    appendLocalDateTime(out, f.year, f.month, f.day, f.hour, f.minute, f.second, f.msec);
    return true;
}

// The plain text of a timestamptz or timestamp value, QVariant::toString()
// of the driver's local QDateTime: its item text without the quotes. The
// driver cannot read an offset with seconds, which the item text reads
// (postgresMisreadDateTime()); such a value, like every other that the item
// text does not write itself, takes the driver's way.
bool plainDateTime(
    int typeOid, const char *text, int length, const PsqlJson::LocalTimeZone &zone, QString *plain)
{
    PsqlJson::TextWriter out;
    if (typeOid == PostgresOids::kTimestamptzOid) {
        const bool secondsOffset = length >= 9
            && (text[length - 9] == '+' || text[length - 9] == '-') && text[length - 6] == ':'
            && text[length - 3] == ':';
        if (secondsOffset || !appendTimestamptz(&out, text, length, zone))
            return false;
    } else if (!appendTimestamp(&out, text, length, zone)) {
        return false;
    }
    const QString item = out.take();
    *plain = item.mid(1, item.size() - 2);
    return true;
}

// A numeric value as the server writes it: an optional minus, digits, and
// an optional fraction. Writes what SqlJson's numeric conversion makes of
// it: integers of the safe range and decimals of at most 15 significant
// digits as numbers, all others as their text. False for other texts.
bool appendNumeric(PsqlJson::TextWriter *out, const char *text, int length)
{
    int i = text[0] == '-' ? 1 : 0;
    const int intBegin = i;
    while (i < length && isDigit(text[i]))
        ++i;
    const int intEnd = i;
    if (intEnd == intBegin || (text[intBegin] == '0' && intEnd - intBegin > 1))
        return false;
    if (i == length) {
        bool negative;
        quint64 magnitude;
        int digits;
        if (!canonicalInteger(text, length, &negative, &magnitude, &digits)) {
            // Beyond 19 digits the value is no 64-bit integer: its text.
            if (length - intBegin > 19 && !(intBegin == 1 && text[1] == '0')) {
                out->appendUtf8String(text, length);
                return true;
            }
            return false;
        }
        if (magnitude <= quint64(SqlJson::kMaxSafeJsonInteger))
            out->appendAscii(text, length);
        else
            out->appendUtf8String(text, length);
        return true;
    }
    if (text[i] != '.')
        return false;
    const int fracBegin = ++i;
    while (i < length && isDigit(text[i]))
        ++i;
    if (i != length || i == fracBegin)
        return false;
    // Significant digits: from the first non-zero digit to the last one.
    int first = -1, last = -1;
    for (int k = intBegin; k < length; ++k) {
        if (text[k] >= '1' && text[k] <= '9') {
            if (first < 0)
                first = k;
            last = k;
        }
    }
    int significant = 1;
    if (first >= 0) {
        significant = last - first + 1;
        if (first < intEnd && last > intEnd)
            --significant; // the full stop between them
    }
    if (significant > 15) {
        out->appendUtf8String(text, length);
        return true;
    }
    // At most 15 digits read back from the double that they make, so its
    // shortest form has just these digits; the point's place then decides
    // the notation. Zero, with its sign, and extreme scales take the reading.
    const int point = first < intEnd ? intEnd - first : intEnd + 1 - first;
    // The notation without exponent, which is the text itself but for the
    // fraction's trailing zeros (and a point that they leave alone): an
    // integral value below 10^19, another from 0.0001 on.
    const bool integral = last < intEnd;
    if (first >= 0 && (integral ? point < 20 : point >= -3)) {
        out->appendAscii(text, integral ? intEnd : last + 1);
        return true;
    }
    if (first >= 0 && point >= -300 && point <= 300 && point != 20) {
        char digits[16];
        int count = 0;
        for (int k = first; k <= last; ++k) {
            if (text[k] != '.')
                digits[count++] = text[k];
        }
        PsqlJson::appendDecimal(out, intBegin == 1, digits, count, point, integral && point < 20);
        return true;
    }
    // The same reading as QString::toDouble for such a text, which is
    // NUL-terminated here.
    bool ok = false;
    const double number = qstrtod(text, nullptr, &ok);
    if (!ok || !std::isfinite(number))
        return false;
    out->appendNumber(number);
    return true;
}

// How a float's text stands to the one that appendNumber() writes of the
// double that it reads as.
enum class FloatText {
    AsItIs, // the same text
    AsItIsIfShortest, // the same text if its digits are the double's shortest
    Other
};

// The server writes the shortest digits that read back as the value (or at
// most 15 + extra_float_digits of them), and so does appendNumber(); with
// at most 15 of them, any text's digits are the shortest (DBL_DIG), as long
// as the value is a normal double; with 16 or 17 they may be. Then the
// notation decides: both write integers and numbers from 0.0001 on without
// exponent, and smaller numbers with one of at least two digits
// ("1.5e-07"); from 10^15 on the server writes an exponent, which
// appendNumber() writes only beyond 2^64 and five places beyond the digits
// ("1e+20", "1.2345678901234567e+22"). Minus zero it writes as its own.
// scientific tells whether the text has an exponent.
FloatText floatText(const char *text, int length, bool *scientific)
{
    const char *p = text;
    const char *const end = text + length;
    if (p < end && *p == '-')
        ++p;
    const char *const digits = p;
    while (p < end && isDigit(*p))
        ++p;
    const int integerDigits = int(p - digits);
    if (integerDigits == 0 || (*digits == '0' && integerDigits > 1))
        return FloatText::Other;
    const bool zero = *digits == '0';
    int significant = zero ? 0 : integerDigits;
    const auto bySignificant = [&significant] {
        return significant <= kShortestDigits    ? FloatText::AsItIs
            : significant <= kShortestDigits + 2 ? FloatText::AsItIsIfShortest
                                                 : FloatText::Other;
    };
    *scientific = false;
    if (p == end) {
        // An integer; the server writes those beyond 15 digits with an
        // exponent.
        return (zero && digits != text) || significant > kShortestDigits ? FloatText::Other
                                                                         : FloatText::AsItIs;
    }
    if (*p == '.') {
        const char *const fraction = ++p;
        while (p < end && isDigit(*p))
            ++p;
        // The server's fraction never ends in 0.
        if (p == fraction || p[-1] == '0')
            return FloatText::Other;
        int leadingZeros = 0;
        if (zero) {
            while (fraction[leadingZeros] == '0')
                ++leadingZeros;
        }
        significant += int(p - fraction) - leadingZeros;
        if (p == end)
            return zero && leadingZeros > 3 ? FloatText::Other : bySignificant();
    }
    // An exponent after one digit other than 0 and its fraction.
    if (p == end || *p != 'e' || zero || integerDigits != 1 || end - p < 4
        || (p[1] != '+' && p[1] != '-'))
        return FloatText::Other;
    const bool negative = p[1] == '-';
    const char *const exponentDigits = p + 2;
    if (end - exponentDigits > 3 || (end - exponentDigits == 3 && *exponentDigits == '0'))
        return FloatText::Other;
    int exponent = 0;
    for (const char *e = exponentDigits; e < end; ++e) {
        if (!isDigit(*e))
            return FloatText::Other;
        exponent = exponent * 10 + (*e - '0');
    }
    *scientific = true;
    const bool written = negative ? exponent >= 5 && exponent <= 300
                                  : exponent >= 20 && exponent > significant + 4 && exponent <= 300;
    return written ? bySignificant() : FloatText::Other;
}

// Whether the digits of a float's text in the given notation are the
// shortest that read back as its double, as std::to_chars() writes them.
bool shortestText(double number, const char *text, int length, bool scientific)
{
    char written[64];
    const std::to_chars_result result = std::to_chars(written, written + sizeof written, number,
        scientific ? std::chars_format::scientific : std::chars_format::fixed);
    return result.ec == std::errc() && result.ptr - written == length
        && std::memcmp(written, text, size_t(length)) == 0;
}

bool appendFloat(PsqlJson::TextWriter *out, const char *text, int length)
{
    bool scientific = false;
    const FloatText form = floatText(text, length, &scientific);
    if (form == FloatText::AsItIs) {
        out->appendAscii(text, length);
        return true;
    }
    // A plain decimal text that reads as a normal double reads the same in
    // Qt's reading, which is slower; all others take Qt's.
    double number = 0;
    const std::from_chars_result plain = std::from_chars(text, text + length, number);
    if (plain.ec == std::errc() && plain.ptr == text + length && std::isnormal(number)) {
        if (form == FloatText::AsItIsIfShortest && shortestText(number, text, length, scientific))
            out->appendAscii(text, length);
        else
            out->appendNumber(number);
        return true;
    }
    bool ok = false;
    number = qstrtod(text, nullptr, &ok);
    if (!ok || !std::isfinite(number))
        return false;
    out->appendNumber(number);
    return true;
}

} // namespace

namespace SqlJson {

QVariant postgresMisreadDateTime(int typeOid, const char *text)
{
    using PostgresTypes::DriverValue;
    const DriverValue way = PostgresTypes::typeFamily(typeOid).driverValue;
    if (way != DriverValue::Date && way != DriverValue::DateTime)
        return QVariant();
    const int length = int(std::strlen(text));
    const bool bc = length >= 3 && std::memcmp(text + length - 3, " BC", 3) == 0;
    // A date that the driver misreads is one before the year 1.
    if (way == DriverValue::Date && !bc)
        return QVariant();
    // Years after 9999 have more digits; p is where the rest would begin
    // after four.
    int yearDigits = 0;
    while (yearDigits < length && isDigit(text[yearDigits]))
        ++yearDigits;
    if (yearDigits < 4 || yearDigits > 7)
        return QVariant();
    const char *p = text + (yearDigits - 4);
    const int end = (bc ? length - 3 : length) - (yearDigits - 4);
    int year, month, day;
    if (end < 10 || !readDateFields(p, &year, &month, &day))
        return QVariant();
    year = 0;
    for (int i = 0; i < yearDigits; ++i)
        year = year * 10 + (text[i] - '0');
    // QDate counts the years before 1 as the server writes them, 44 BC as
    // -44, and shares its leap years with the server.
    const QDate date(bc ? -year : year, month, day);
    if (!date.isValid())
        return QVariant();
    // Dates and timestamps after 9999 keep the driver's reading, none: only a
    // timestamptz gets there by the session's zone.
    if (way == DriverValue::Date)
        return bc && end == 10 && yearDigits == 4 ? QVariant(date) : QVariant();

    const char *t = p + 11;
    if (end < 19 || p[10] != ' ' || !allDigits(t, 2) || t[2] != ':' || !allDigits(t + 3, 2)
        || t[5] != ':' || !allDigits(t + 6, 2))
        return QVariant();
    int at = 19;
    if (at < end && p[at] == '.') {
        const int first = ++at;
        while (at < end && isDigit(p[at]))
            ++at;
        if (at == first)
            return QVariant();
    }
    // The time as the driver reads it, fraction and all.
    const QTime time = QTime::fromString(QString::fromLatin1(t, at - 11), Qt::ISODate);
    if (!time.isValid())
        return QVariant();
    if (at == end)
        return bc && yearDigits == 4 ? QVariant(QDateTime(date, time)) : QVariant();
    int offsetSeconds = 0;
    if (!readOffset(p + at, end - at, &offsetSeconds))
        return QVariant();
    // The driver reads offsets of hours and minutes itself, in the years 1
    // to 9999. A timestamptz of 9999 may read as 10000 in the session's zone.
    if (!bc && yearDigits == 4 && end - at != 9)
        return QVariant();
    return QVariant(QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toLocalTime());
}

QVariant postgresItemValue(int typeOid, const char *text, bool utf8)
{
    const QVariant misread = postgresMisreadDateTime(typeOid, text);
    return misread.isValid() ? misread : postgresDriverValue(typeOid, text, utf8);
}

QVariant postgresDriverValue(int typeOid, const char *text, bool utf8)
{
    using PostgresTypes::DriverValue;
    switch (PostgresTypes::typeFamily(typeOid).driverValue) {
    case DriverValue::Bool:
        return QVariant(bool(text[0] == 't'));
    case DriverValue::String:
        return utf8 ? QString::fromUtf8(text) : QString::fromLatin1(text);
    case DriverValue::LongLong:
        if (text[0] == '-')
            return QByteArray::fromRawData(text, int(qstrlen(text))).toLongLong();
        return QByteArray::fromRawData(text, int(qstrlen(text))).toULongLong();
    case DriverValue::Int:
        // atoi, as the driver reads it.
        return int(std::strtol(text, nullptr, 10));
    case DriverValue::Numeric:
        return QString::fromLatin1(text);
    case DriverValue::Double: {
        bool ok = false;
        double number = qstrtod(text, nullptr, &ok);
        if (!ok) {
            if (qstricmp(text, "NaN") == 0)
                number = qQNaN();
            else if (qstricmp(text, "Infinity") == 0)
                number = qInf();
            else if (qstricmp(text, "-Infinity") == 0)
                number = -qInf();
            else
                return QVariant();
        }
        return number;
    }
    case DriverValue::Date:
        return QVariant(QDate::fromString(QString::fromLatin1(text), Qt::ISODate));
    case DriverValue::Time:
        return QVariant(QTime::fromString(QString::fromLatin1(text), Qt::ISODate));
    case DriverValue::DateTime:
        return QVariant(
            QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toLocalTime());
    case DriverValue::ByteArray: {
        size_t length = 0;
        unsigned char *bytes
            = PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &length);
        const QByteArray value(reinterpret_cast<const char *>(bytes), int(length));
        PQfreemem(bytes);
        return QVariant(value);
    }
    }
    return QVariant();
}

} // namespace SqlJson

namespace PsqlJson {

namespace {

// A json or jsonb value. A text that the reader takes as it stands is
// well-formed UTF-8 (the reader checks the strings, and nothing else in it
// may be other than ASCII) without a byte order mark, which it refuses: the
// UTF-8 of the string that the driver makes of it, which the reference
// reads. Any other text takes the reference way.
void appendJsonColumnValue(
    TextWriter *out, int typeOid, const char *text, int length, ParsedJson *json)
{
    if (json->read(QByteArray::fromRawData(text, length))) {
        json->write(out);
        return;
    }
    appendDriverValue(out, typeOid, text, json);
}

// The functions of the ways that most values take, one per way
// (PostgresColumn::appendFor()): each writes the texts that it knows, and
// leaves every other text to the driver's value and the reference.
void appendBool(const PostgresColumn &, TextWriter *out, const char *text, int, ResultState *)
{
    if (text[0] == 't')
        out->appendAscii("true", 4);
    else
        out->appendAscii("false", 5);
}

void appendInt4(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    bool negative;
    quint64 magnitude;
    int digits;
    if (canonicalInteger(text, length, &negative, &magnitude, &digits)
        && magnitude <= (negative ? 2147483648ULL : 2147483647ULL))
        out->appendAscii(text, length);
    else
        appendDriverValue(out, column.typeOid(), text, &state->json);
}

void appendInt8(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    bool negative;
    quint64 magnitude;
    int digits;
    if (!canonicalInteger(text, length, &negative, &magnitude, &digits)
        || (negative && magnitude > 9223372036854775808ULL))
        appendDriverValue(out, column.typeOid(), text, &state->json);
    else if (magnitude <= quint64(SqlJson::kMaxSafeJsonInteger))
        out->appendAscii(text, length);
    else
        // Beyond the safe range the conversion keeps the integer's text.
        out->appendUtf8String(text, length);
}

void appendFloatValue(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    if (!appendFloat(out, text, length))
        appendDriverValue(out, column.typeOid(), text, &state->json);
}

void appendNumericValue(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    if (!appendNumeric(out, text, length))
        appendDriverValue(out, column.typeOid(), text, &state->json);
}

// A json or jsonb text straight into the item text where its parts go in as
// they stand (the server's jsonb, but for its blanks and an order of names
// other than the reader's), else read and written again.
void appendJson(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    if (!writeJsonDirectly(text, length, out))
        appendJsonColumnValue(out, column.typeOid(), text, length, &state->json);
}

void appendText(
    const PostgresColumn &, TextWriter *out, const char *text, int length, ResultState *)
{
    out->appendUtf8String(text, length);
}

void appendBytea(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    if (!appendByteaBase64(out, text, length))
        appendDriverValue(out, column.typeOid(), text, &state->json);
}

} // namespace

PostgresColumn::PostgresColumn(int typeOid)
    : m_kind(PostgresTypes::typeFamily(typeOid).textWay), m_oid(typeOid),
      m_append(appendFor(m_kind))
{
}

PostgresColumn::Append PostgresColumn::appendFor(Kind kind)
{
    switch (kind) {
    case Kind::Bool:
        return &appendBool;
    case Kind::Int4:
        return &appendInt4;
    case Kind::Int8:
        return &appendInt8;
    case Kind::Float:
        return &appendFloatValue;
    case Kind::Numeric:
        return &appendNumericValue;
    case Kind::Json:
        return &appendJson;
    case Kind::Text:
        return &appendText;
    case Kind::Bytea:
        return &appendBytea;
    default:
        return &appendByKind;
    }
}

// The ways without a function of their own.
void PostgresColumn::appendByKind(
    const PostgresColumn &column, TextWriter *out, const char *text, int length, ResultState *state)
{
    switch (column.m_kind) {
    case Kind::Timestamptz:
        if (appendTimestamptz(out, text, length, state->zone))
            return;
        break;
    case Kind::Timestamp:
        if (appendTimestamp(out, text, length, state->zone))
            return;
        break;
    case Kind::Date: {
        int year, month, day;
        if (length == 10 && readDate(text, &year, &month, &day)) {
            out->append('"');
            out->appendAscii(text, 10);
            out->append('"');
            return;
        }
        break;
    }
    default:
        break;
    }
    appendDriverValue(out, column.m_oid, text, &state->json);
}

QString plainText(int typeOid, const char *text, const LocalTimeZone &zone)
{
    if (typeOid == PostgresOids::kTimestamptzOid || typeOid == PostgresOids::kTimestampOid) {
        QString plain;
        if (plainDateTime(typeOid, text, int(std::strlen(text)), zone, &plain))
            return plain;
    } else if (PostgresTypes::typeFamily(typeOid).driverValue
        == PostgresTypes::DriverValue::ByteArray) {
        return SqlJson::byteaPlainText(text);
    }
    return SqlJson::postgresDriverValue(typeOid, text, true).toString();
}

void appendDriverValue(TextWriter *out, int typeOid, const char *text, ParsedJson *json)
{
    const QVariant value = SqlJson::postgresItemValue(typeOid, text, true);
    // The text of a json value is written as it was read, keeping the digits
    // of its numbers; text that is no JSON value becomes a string.
    if (PostgresTypes::isJsonType(typeOid) && value.isValid() && !value.isNull()
        && json->read(value)) {
        json->write(out);
        return;
    }
    out->appendValue(SqlJson::postgresValueToJson(value, typeOid));
}

} // namespace PsqlJson
