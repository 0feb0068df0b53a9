// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Arbitrary bytes, as UTF-8 text and as a byte array (and, where there are
// eight of them, as 64-bit integers and a double), through every dialect and
// every type code of the conversion tables and some outside them.
//
// Besides not crashing, every result must keep the promises of its type code:
// integer codes give numbers only for whole values within +-(2^53 - 1), and so
// do decimal codes for whole-number text; every number is finite; boolean codes
// give booleans; binary codes give Base64 that decodes to the bytes. Floating
// codes and JSON-typed columns may give any finite number: a large double is
// exact as it is. JSON-typed columns are read without Qt's JSON parser,
// which leaked on repeated keys: the leak check covers them too. A valid
// date or date-time of any year, converted by its Qt type, gives a text
// whose ISO 8601 date, signed outside the years 0 to 9999, reads back as
// its date.
#include <sqljson/safeinteger.h>
#include <sqljson/sqljsonconversion.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class Promise { Integer, Decimal, Boolean, Binary, Json, Any };

struct TypeCode {
    int code;
    Promise promise;
};

const TypeCode kPostgresCodes[] = {
    { 16, Promise::Boolean },
    { 17, Promise::Binary },
    { 20, Promise::Integer },
    { 21, Promise::Integer },
    { 23, Promise::Integer },
    { 114, Promise::Json },
    { 700, Promise::Any },
    { 701, Promise::Any },
    { 1700, Promise::Decimal },
    { 3802, Promise::Json },
    { 25, Promise::Any },
    { 1082, Promise::Any },
    { 2950, Promise::Any },
    { 0, Promise::Any },
    { -1, Promise::Any },
    { 15, Promise::Any },
    { 1701, Promise::Any },
};

const TypeCode kMysqlCodes[] = {
    { 0, Promise::Decimal },
    { 1, Promise::Integer },
    { 2, Promise::Integer },
    { 3, Promise::Integer },
    { 4, Promise::Any },
    { 5, Promise::Any },
    { 8, Promise::Integer },
    { 9, Promise::Integer },
    { 13, Promise::Integer },
    { 16, Promise::Integer },
    { 245, Promise::Json },
    { 246, Promise::Decimal },
    { 6, Promise::Any },
    { 7, Promise::Any },
    { 12, Promise::Any },
    { 253, Promise::Any },
    { 254, Promise::Any },
    { -1, Promise::Any },
};

const TypeCode kOdbcCodes[] = {
    { -7, Promise::Boolean },
    { -6, Promise::Integer },
    { -5, Promise::Integer },
    { -4, Promise::Binary },
    { -3, Promise::Binary },
    { -2, Promise::Binary },
    { 2, Promise::Decimal },
    { 3, Promise::Decimal },
    { 4, Promise::Integer },
    { 5, Promise::Integer },
    { 6, Promise::Any },
    { 7, Promise::Any },
    { 8, Promise::Any },
    { -8, Promise::Any },
    { -1, Promise::Any },
    { 0, Promise::Any },
    { 1, Promise::Any },
    { 9, Promise::Any },
    { 12, Promise::Any },
    { 93, Promise::Any },
};

[[noreturn]] void broken(
    const char *what, const QVariant &value, int dialect, int code, const QJsonValue &result)
{
    std::fprintf(stderr,
        "%s: dialect %d, type code %d, value of type %s [%s], result type %d %.17g\n", what,
        dialect, code, value.typeName(), value.toString().toUtf8().constData(), int(result.type()),
        result.toDouble());
    std::abort();
}

bool isWholeNumberText(const QVariant &value)
{
    const QString trimmed = value.toString().trimmed();
    return !trimmed.contains(QLatin1Char('.')) && !trimmed.contains(QLatin1Char('e'))
        && !trimmed.contains(QLatin1Char('E'));
}

void check(const QVariant &value, SqlJson::Dialect dialect, int code, int length, Promise promise)
{
    const QJsonValue result = SqlJson::valueToJson(value, dialect, code, length);
    if (value.isNull()) {
        if (!result.isNull())
            broken("null value not JSON null", value, dialect, code, result);
        return;
    }
    if (result.isDouble()) {
        const double number = result.toDouble();
        if (!std::isfinite(number))
            broken("number not finite", value, dialect, code, result);
        const bool integer = promise == Promise::Integer
            || (promise == Promise::Decimal && isWholeNumberText(value));
        if (integer
            && (std::trunc(number) != number
                || std::fabs(number) > double(SqlJson::kMaxSafeJsonInteger)))
            broken("integer number beyond +-(2^53 - 1)", value, dialect, code, result);
    }
    if (promise == Promise::Boolean && !result.isBool())
        broken("no boolean", value, dialect, code, result);
    if (promise == Promise::Binary) {
        if (!result.isString())
            broken("binary not a string", value, dialect, code, result);
        if (value.userType() == QMetaType::QByteArray
            && QByteArray::fromBase64(result.toString().toLatin1()) != value.toByteArray())
            broken("Base64 does not decode to the bytes", value, dialect, code, result);
    }
    // The way back must take whatever came out.
    SqlJson::jsonValueToItemString(result);
}

void convertEverywhere(const QVariant &value)
{
    for (const TypeCode &type : kPostgresCodes)
        check(value, SqlJson::Postgres, type.code, -1, type.promise);
    for (const TypeCode &type : kMysqlCodes) {
        check(value, SqlJson::Mysql, type.code, -1, type.promise);
        if (type.code == 1) {
            check(value, SqlJson::Mysql, type.code, 1, type.promise);
            check(value, SqlJson::Mysql, type.code, 4, type.promise);
        }
    }
    for (const TypeCode &type : kOdbcCodes)
        check(value, SqlJson::Odbc, type.code, -1, type.promise);
    // Outside the enumerators only the Qt type counts.
    for (const int dialect : { 3, -1 }) {
        check(value, static_cast<SqlJson::Dialect>(dialect), 16, -1, Promise::Any);
        check(value, static_cast<SqlJson::Dialect>(dialect), 20, -1, Promise::Any);
    }
}

// The date at the start of an ISO 8601 text: an optional sign, four or more
// digits of the astronomers' year (0 is 1 BC, Qt's -1), the month and day.
QDate leadingIsoDate(const QString &text)
{
    int at = 0;
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative || text.startsWith(QLatin1Char('+')))
        at = 1;
    const int dash = text.indexOf(QLatin1Char('-'), at);
    bool ok = false;
    const qint64 year = text.mid(at, dash - at).toLongLong(&ok);
    if (!ok || dash - at < 4 || text.size() < dash + 6)
        return QDate();
    const qint64 astronomical = negative ? -year : year;
    const qint64 qtYear = astronomical <= 0 ? astronomical - 1 : astronomical;
    return QDate(int(qtYear), text.midRef(dash + 1, 2).toInt(), text.midRef(dash + 4, 2).toInt());
}

void checkDateText(const QVariant &value, const QDate &date)
{
    // Dialect 3 converts by the Qt type alone.
    const QJsonValue result = SqlJson::valueToJson(value, static_cast<SqlJson::Dialect>(3), 0, -1);
    if (!date.isValid())
        return;
    if (!result.isString() || leadingIsoDate(result.toString()) != date)
        broken("date text does not read back as the date", value, 3, 0, result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const int length = static_cast<int>(size);
    convertEverywhere(QVariant(QString::fromUtf8(bytes, length)));
    convertEverywhere(QVariant(QByteArray(bytes, length)));
    if (size >= 8) {
        qint64 integer;
        std::memcpy(&integer, data, sizeof integer);
        convertEverywhere(QVariant(qlonglong(integer)));
        convertEverywhere(QVariant(qulonglong(integer)));
        double number;
        std::memcpy(&number, data, sizeof number);
        convertEverywhere(QVariant(number));
        // A day within some eleven million years of today's era, and an
        // instant within some 140 000 years of 1970.
        const QDate date = QDate::fromJulianDay(integer % 4000000000LL);
        convertEverywhere(QVariant(date));
        checkDateText(QVariant(date), date);
        const QDateTime instant
            = QDateTime::fromMSecsSinceEpoch(integer % (qint64(1) << 52), Qt::UTC);
        convertEverywhere(QVariant(instant));
        checkDateText(QVariant(instant), instant.date());
    }
    return 0;
}
