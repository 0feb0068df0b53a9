// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "sqljsonconversion.h"

#include "parsedjson.h"
#include "postgrestypes.h"
#include "safeinteger.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QStringView>
#include <QTime>

#include <cmath>

namespace {

// MySQL field types of the client protocol.
constexpr int kMysqlDecimalType = 0;
constexpr int kMysqlTinyType = 1;
constexpr int kMysqlShortType = 2;
constexpr int kMysqlLongType = 3;
constexpr int kMysqlFloatType = 4;
constexpr int kMysqlDoubleType = 5;
constexpr int kMysqlLongLongType = 8;
constexpr int kMysqlInt24Type = 9;
constexpr int kMysqlYearType = 13;
constexpr int kMysqlBitType = 16;
constexpr int kMysqlJsonType = 245;
constexpr int kMysqlNewDecimalType = 246;

// ODBC SQL data types.
constexpr int kOdbcBitType = -7;
constexpr int kOdbcTinyintType = -6;
constexpr int kOdbcBigintType = -5;
constexpr int kOdbcLongVarbinaryType = -4;
constexpr int kOdbcVarbinaryType = -3;
constexpr int kOdbcBinaryType = -2;
constexpr int kOdbcNumericType = 2;
constexpr int kOdbcDecimalType = 3;
constexpr int kOdbcIntegerType = 4;
constexpr int kOdbcSmallintType = 5;
constexpr int kOdbcFloatType = 6;
constexpr int kOdbcRealType = 7;
constexpr int kOdbcDoubleType = 8;

using SqlJson::kMaxSafeJsonInteger;

constexpr int kMaxExactDecimalDigits = 15;

// The number helpers answer Undefined where the value makes no such number;
// the converter then falls back to the value's text, built only then.
QJsonValue orValueText(const QJsonValue &number, const QVariant &value)
{
    return number.isUndefined() ? QJsonValue(value.toString()) : number;
}

bool isUnsignedIntegerVariant(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isFloatingPointVariant(const QVariant &value)
{
    const int type = value.userType();
    return type == QMetaType::Double || type == QMetaType::Float;
}

QJsonValue safeSignedNumber(qlonglong integer)
{
    if (integer < -kMaxSafeJsonInteger || integer > kMaxSafeJsonInteger)
        return QJsonValue(QJsonValue::Undefined);
    return QJsonValue(static_cast<double>(integer));
}

QJsonValue safeUnsignedNumber(qulonglong integer)
{
    if (integer > quint64(kMaxSafeJsonInteger))
        return QJsonValue(QJsonValue::Undefined);
    return QJsonValue(static_cast<double>(integer));
}

QJsonValue unsignedIntegerNumber(const QVariant &value)
{
    bool ok = false;
    const qulonglong integer = value.toULongLong(&ok);
    return ok ? safeUnsignedNumber(integer) : QJsonValue(QJsonValue::Undefined);
}

// QVariant rounds a double to the nearest integer (and NaN to 0); in an
// integer column only a whole double is that integer.
QJsonValue wholeFloatingPointNumber(const QVariant &value)
{
    const double number = value.toDouble();
    if (number >= static_cast<double>(-kMaxSafeJsonInteger)
        && number <= static_cast<double>(kMaxSafeJsonInteger) && std::trunc(number) == number)
        return QJsonValue(number);
    return QJsonValue(QJsonValue::Undefined);
}

QJsonValue signedIntegerNumber(const QVariant &value)
{
    // QVariant casts unsigned values to signed ones, so 2^64 - 1 would read as -1.
    if (isUnsignedIntegerVariant(value))
        return unsignedIntegerNumber(value);
    if (isFloatingPointVariant(value))
        return wholeFloatingPointNumber(value);
    bool ok = false;
    const qlonglong integer = value.toLongLong(&ok);
    return ok ? safeSignedNumber(integer) : QJsonValue(QJsonValue::Undefined);
}

QJsonValue signedIntegerToJson(const QVariant &value)
{
    return orValueText(signedIntegerNumber(value), value);
}

QJsonValue unsignedIntegerToJson(const QVariant &value)
{
    return orValueText(unsignedIntegerNumber(value), value);
}

QJsonValue integerToJson(const QVariant &value)
{
    if (isUnsignedIntegerVariant(value))
        return unsignedIntegerToJson(value);
    if (isFloatingPointVariant(value))
        return orValueText(wholeFloatingPointNumber(value), value);
    bool ok = false;
    const qlonglong integer = value.toLongLong(&ok);
    if (ok)
        return orValueText(safeSignedNumber(integer), value);
    // Text beyond the signed range may still be an unsigned 64-bit integer.
    const qulonglong unsignedInteger = value.toULongLong(&ok);
    if (ok)
        return orValueText(safeUnsignedNumber(unsignedInteger), value);
    return QJsonValue(value.toString());
}

QJsonValue floatingPointNumber(const QVariant &value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return QJsonValue(QJsonValue::Undefined);
    return QJsonValue(number);
}

QJsonValue floatingPointToJson(const QVariant &value)
{
    return orValueText(floatingPointNumber(value), value);
}

// Counted in place: the characters between the sign and the zeros around the
// digits count, the full stops among them aside, and the exponent not at all.
int decimalSignificantDigits(QString text)
{
    int end = text.size();
    const int lowerExponent = text.indexOf(QLatin1Char('e'));
    const int upperExponent = text.indexOf(QLatin1Char('E'));
    if (lowerExponent >= 0)
        end = lowerExponent;
    if (upperExponent >= 0 && upperExponent < end)
        end = upperExponent;

    const QChar *chars = text.constData();
    const auto isPoint = [](QChar c) { return c == QLatin1Char('.'); };
    const auto isZeroOrPoint
        = [](QChar c) { return c == QLatin1Char('0') || c == QLatin1Char('.'); };
    int begin = 0;
    while (begin < end && isPoint(chars[begin]))
        ++begin;
    if (begin < end && (chars[begin] == QLatin1Char('+') || chars[begin] == QLatin1Char('-')))
        ++begin;
    while (begin < end && isZeroOrPoint(chars[begin]))
        ++begin;
    while (end > begin && isZeroOrPoint(chars[end - 1]))
        --end;

    int count = 0;
    for (int i = begin; i < end; ++i) {
        if (!isPoint(chars[i]))
            ++count;
    }
    return count == 0 ? 1 : count;
}

QJsonValue numericToJson(const QVariant &value)
{
    const QString text = value.toString();
    const QString trimmed = text.trimmed();
    if (!trimmed.contains(QLatin1Char('.')) && !trimmed.contains(QLatin1Char('e'))
        && !trimmed.contains(QLatin1Char('E'))) {
        const QJsonValue number = signedIntegerNumber(value);
        return number.isUndefined() ? QJsonValue(text) : number;
    }
    // A double carries 15 significant decimal digits through any JSON reader.
    if (decimalSignificantDigits(trimmed) > kMaxExactDecimalDigits)
        return QJsonValue(trimmed);
    const QJsonValue number = floatingPointNumber(value);
    return number.isUndefined() ? QJsonValue(text) : number;
}

// Compared in place against the lower-case word: none of the words has a
// letter that a non-ASCII character lower-cases to.
bool equalsLowered(QStringView text, QLatin1String word)
{
    if (text.size() != word.size())
        return false;
    for (int i = 0; i < word.size(); ++i) {
        if (text.at(i).toLower() != word.at(i))
            return false;
    }
    return true;
}

QJsonValue postgresBooleanToJson(const QVariant &value)
{
    if (value.userType() == QMetaType::Bool)
        return QJsonValue(value.toBool());
    const QString text = value.toString();
    const QStringView word = QStringView(text).trimmed();
    if (equalsLowered(word, QLatin1String("t")) || equalsLowered(word, QLatin1String("true"))
        || equalsLowered(word, QLatin1String("1")))
        return QJsonValue(true);
    if (equalsLowered(word, QLatin1String("f")) || equalsLowered(word, QLatin1String("false"))
        || equalsLowered(word, QLatin1String("0")))
        return QJsonValue(false);
    return QJsonValue(value.toBool());
}

// The text of a json column, made into what QJsonDocument::fromJson made of
// it inside "[" and "]", without that reader and its leak (parsedjson.h).
// Text that is no single JSON value stays text.
QJsonValue parsedJsonToJson(const QVariant &value)
{
    PsqlJson::ParsedJson json;
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        if (json.read(bytes))
            return json.toJsonValue();
        return QJsonValue(QString::fromUtf8(bytes.constData(), bytes.size()));
    }
    const QString text = value.toString();
    if (json.read(text.toUtf8()))
        return json.toJsonValue();
    return QJsonValue(text);
}

bool isHexByteArray(const QByteArray &bytes)
{
    if (bytes.size() % 2 != 0)
        return false;
    for (const char byte : bytes) {
        const bool hex = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f')
            || (byte >= 'A' && byte <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

QJsonValue base64ToJson(const QByteArray &bytes)
{
    return QJsonValue(QString::fromLatin1(bytes.toBase64()));
}

QJsonValue binaryToJson(const QVariant &value, bool acceptHexText)
{
    if (value.userType() == QMetaType::QByteArray)
        return base64ToJson(value.toByteArray());
    const QString text = value.toString();
    // Latin-1 keeps one byte per character, so the prefix test can run on the
    // text itself; only a hex part is worth converting.
    if (acceptHexText && text.startsWith(QLatin1String("\\x"))) {
        const QByteArray hex = text.midRef(2).toLatin1();
        if (isHexByteArray(hex))
            return base64ToJson(QByteArray::fromHex(hex));
    }
    return base64ToJson(text.toUtf8());
}

QJsonValue mysqlBitToJson(const QVariant &value)
{
    const int type = value.userType();
    if (type == QMetaType::Bool)
        return QJsonValue(value.toBool());
    if (type != QMetaType::QByteArray)
        return integerToJson(value);
    const QByteArray bytes = value.toByteArray();
    if (bytes.size() <= 8) {
        quint64 integer = 0;
        for (const char byte : bytes)
            integer = (integer << 8) | static_cast<uchar>(byte);
        if (integer <= quint64(kMaxSafeJsonInteger))
            return QJsonValue(static_cast<double>(integer));
    }
    return base64ToJson(bytes);
}

// The date as ISO 8601 writes it. Qt writes the years 1 to 9999 and no text
// for any other; those take ISO 8601's signed years, numbered as astronomers
// do: Qt's year -1 (1 BC) is 0000, -44 (44 BC) is -0043, and years beyond
// 9999 carry a plus sign (+10000).
QString isoDate(const QDate &date)
{
    const int year = date.year();
    if (!date.isValid() || (year >= 1 && year <= 9999))
        return date.toString(Qt::ISODate);
    // Qt has no year 0: its years before 1 are one less than the astronomers'.
    const qint64 astronomical = year < 0 ? qint64(year) + 1 : year;
    QString text;
    if (astronomical < 0)
        text += QLatin1Char('-');
    else if (astronomical > 9999)
        text += QLatin1Char('+');
    text += QString::number(qAbs(astronomical)).rightJustified(4, QLatin1Char('0'));
    text += QString::asprintf("-%02d-%02d", date.month(), date.day());
    return text;
}

// The zone suffix that Qt::ISODateWithMs gives a date-time by its Qt::TimeSpec:
// none for local time, Z for UTC, else the offset in hours and minutes (the
// seconds of an offset dropped, as Qt drops them).
QString isoZoneSuffix(const QDateTime &dateTime)
{
    switch (dateTime.timeSpec()) {
    case Qt::LocalTime:
        return QString();
    case Qt::UTC:
        return QStringLiteral("Z");
    case Qt::OffsetFromUTC:
    case Qt::TimeZone:
        break;
    }
    const int offset = dateTime.offsetFromUtc();
    return QString::asprintf(
        "%c%02d:%02d", offset >= 0 ? '+' : '-', qAbs(offset) / 3600, (qAbs(offset) / 60) % 60);
}

// QDateTime::toString(Qt::ISODateWithMs) formats through QString::asprintf,
// which costs more than the rest of a row's conversion. The usual value, a
// valid local or UTC time of the years 1 to 9999, is written here to the same
// text; other years, for which Qt writes no text, take the signed years of
// isoDate() with the rest as Qt writes it; every other value is left to Qt.
QString isoDateTimeWithMs(const QDateTime &dateTime)
{
    if (!dateTime.isValid())
        return dateTime.toString(Qt::ISODateWithMs);
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    const int year = date.year();
    if (year < 1 || year > 9999)
        return isoDate(date) + QLatin1Char('T') + time.toString(Qt::ISODateWithMs)
            + isoZoneSuffix(dateTime);
    const Qt::TimeSpec timeSpec = dateTime.timeSpec();
    if ((timeSpec != Qt::LocalTime && timeSpec != Qt::UTC) || !time.isValid())
        return dateTime.toString(Qt::ISODateWithMs);
    char text[24];
    const auto put = [&text](int at, int number, int digits) {
        for (int i = digits - 1; i >= 0; --i, number /= 10)
            text[at + i] = char('0' + number % 10);
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, date.month(), 2);
    text[7] = '-';
    put(8, date.day(), 2);
    text[10] = 'T';
    put(11, time.hour(), 2);
    text[13] = ':';
    put(14, time.minute(), 2);
    text[16] = ':';
    put(17, time.second(), 2);
    text[19] = '.';
    put(20, time.msec(), 3);
    int length = 23;
    if (timeSpec == Qt::UTC)
        text[length++] = 'Z';
    return QString::fromLatin1(text, length);
}

QJsonValue variantValueToJson(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        return QJsonValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return signedIntegerToJson(value);
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return unsignedIntegerToJson(value);
    case QMetaType::Double:
    case QMetaType::Float:
        return floatingPointToJson(value);
    case QMetaType::QByteArray:
        return binaryToJson(value, false);
    case QMetaType::QDate:
        return QJsonValue(isoDate(value.toDate()));
    case QMetaType::QTime:
        return QJsonValue(value.toTime().toString(Qt::ISODateWithMs));
    case QMetaType::QDateTime:
        return QJsonValue(isoDateTimeWithMs(value.toDateTime()));
    default:
        return QJsonValue(value.toString());
    }
}

QJsonValue postgresValueToJsonImpl(const QVariant &value, int typeOid)
{
    using PostgresTypes::Reference;
    switch (PostgresTypes::typeFamily(typeOid).reference) {
    case Reference::Boolean:
        return postgresBooleanToJson(value);
    case Reference::Binary:
        return binaryToJson(value, true);
    case Reference::Integer:
        return integerToJson(value);
    case Reference::Json:
        return parsedJsonToJson(value);
    case Reference::FloatingPoint:
        return floatingPointToJson(value);
    case Reference::Numeric:
        return numericToJson(value);
    case Reference::ByQtType:
        break;
    }
    return variantValueToJson(value);
}

QJsonValue mysqlValueToJsonImpl(const QVariant &value, int fieldType, int length)
{
    if (value.userType() == QMetaType::Bool)
        return QJsonValue(value.toBool());
    switch (fieldType) {
    case kMysqlDecimalType:
    case kMysqlNewDecimalType:
        return numericToJson(value);
    case kMysqlTinyType: {
        const QJsonValue number = integerToJson(value);
        // TINY of length 1 is MySQL's boolean; other integers in it stay numbers.
        if (length == 1 && number.isDouble()) {
            if (number.toDouble() == 1)
                return QJsonValue(true);
            if (number.toDouble() == 0)
                return QJsonValue(false);
        }
        return number;
    }
    case kMysqlShortType:
    case kMysqlLongType:
    case kMysqlLongLongType:
    case kMysqlInt24Type:
    case kMysqlYearType:
        return integerToJson(value);
    case kMysqlFloatType:
    case kMysqlDoubleType:
        return floatingPointToJson(value);
    case kMysqlBitType:
        return mysqlBitToJson(value);
    case kMysqlJsonType:
        return parsedJsonToJson(value);
    default:
        return variantValueToJson(value);
    }
}

QJsonValue odbcValueToJsonImpl(const QVariant &value, int sqlType)
{
    switch (sqlType) {
    case kOdbcBitType:
        return postgresBooleanToJson(value);
    case kOdbcTinyintType:
    case kOdbcBigintType:
    case kOdbcIntegerType:
    case kOdbcSmallintType:
        return integerToJson(value);
    case kOdbcLongVarbinaryType:
    case kOdbcVarbinaryType:
    case kOdbcBinaryType:
        return binaryToJson(value, false);
    case kOdbcNumericType:
    case kOdbcDecimalType:
        return numericToJson(value);
    case kOdbcFloatType:
    case kOdbcRealType:
    case kOdbcDoubleType:
        return floatingPointToJson(value);
    default:
        return variantValueToJson(value);
    }
}

} // namespace

namespace SqlJson {

QJsonValue valueToJson(const QVariant &value, Dialect dialect, int typeCode, int length)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue(QJsonValue::Null);
    switch (dialect) {
    case Mysql:
        return mysqlValueToJsonImpl(value, typeCode, length);
    case Odbc:
        return odbcValueToJsonImpl(value, typeCode);
    case Postgres:
        return postgresValueToJsonImpl(value, typeCode);
    }
    return variantValueToJson(value);
}

QJsonValue postgresValueToJson(const QVariant &value, int typeOid)
{
    return valueToJson(value, Postgres, typeOid, -1);
}

QJsonValue mysqlValueToJson(const QVariant &value, int fieldType, int length)
{
    return valueToJson(value, Mysql, fieldType, length);
}

QJsonValue odbcValueToJson(const QVariant &value, int sqlType)
{
    return valueToJson(value, Odbc, sqlType, -1);
}

QString jsonValueToItemString(const QJsonValue &value)
{
    if (value.isUndefined() || value.isNull())
        return QString();
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool(false) ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A number is written as the JSON writer writes it inside compact JSON.
    const QByteArray json = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(json.constData() + 1, json.size() - 2);
}

} // namespace SqlJson
