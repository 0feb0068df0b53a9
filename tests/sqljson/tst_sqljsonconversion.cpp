// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Column values to JSON values through the exported SqlJson functions, case
// by case for each converter, and once against what the real PostgreSQL
// driver delivers.
#include "testsupport.h"

#include <sqljson/sqljsonconversion.h>

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlField>
#include <QSqlRecord>
#include <QTime>
#include <QUuid>

#include <limits>

// Checks how database column values turn into JSON, mostly through tables of rows that name a
// dialect, a type code, a length, the incoming QVariant and the JSON expected. A _data slot fills
// such a table, and its partner slot hands the current row to a shared check that converts it
// twice and compares both results. The item string test has its own table, because it goes the
// other way, from JSON to text. The last test runs SQL expressions on a live server over one named
// connection, which its first row opens, later rows reuse and the cleanup slot removes. Dialect is
// declared as a metatype because Qt Test stores column values by metatype.
Q_DECLARE_METATYPE(SqlJson::Dialect)

namespace {

using SqlJson::Dialect;

// Shared by postgresValues, which opens or finds the connection under this name, and
// cleanupTestCase, which removes it. Both must use the same name, or the connection would outlive
// the test.
const char kConnectionName[] = "tst_sqljsonconversion";

// Written inside an array so that a failure shows the JSON type as well:
// ["1"] is not [1].
QString shown(const QJsonValue &value)
{
    // A QJsonDocument is built from an array or an object, so a bare value such as 5 needs the
    // array around it to be written at all.
    return QString::fromUtf8(QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact));
}

// Builds a JSON string. An empty literal gives the empty string, which is a different value from
// JSON null, and the rows depend on that difference.
QJsonValue text(const char *utf8)
{
    return QJsonValue(QString::fromUtf8(utf8));
}

// Parses through a one-element array so that bare values work as well as objects: 42 is read as
// [42] and its first element returned. Malformed input gives an empty array, whose first element
// is Undefined, so a typing error in a row shows up as a mismatch and not as a parse error.
QJsonValue parsed(const char *json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().first();
}

// Needed for contents with zero bytes: 00ff becomes the two bytes 0 and 255, while a QByteArray
// made from a plain C string would end at the first zero byte.
QVariant hexBytes(const char *hex)
{
    return QVariant(QByteArray::fromHex(hex));
}

// The variant holds a QString that is never null, even for an empty literal. Null text is written
// as QVariant(QVariant::String) in the rows instead.
QVariant string(const char *utf8)
{
    return QVariant(QString::fromUtf8(utf8));
}

// Chooses the function that belongs to the dialect. Only the MySQL one takes the length, so for
// the other two a length in the row reaches just the common function.
QJsonValue viaEntryPoint(const QVariant &value, Dialect dialect, int typeCode, int length)
{
    switch (dialect) {
    case SqlJson::Postgres:
        return SqlJson::postgresValueToJson(value, typeCode);
    case SqlJson::Mysql:
        return SqlJson::mysqlValueToJson(value, typeCode, length);
    case SqlJson::Odbc:
        return SqlJson::odbcValueToJson(value, typeCode);
    }
    // Reached by values cast to Dialect that are none of the three, such as 3, -1 or 100. For them
    // both checks in verifyConversion call this same function.
    return SqlJson::valueToJson(value, dialect, typeCode, length);
}

// Must run before the first row is added. The order here is the order in which rows stream their
// values. Qt Test compares the types at run time, but typeCode and length are both int, so
// swapping those two would go unnoticed.
void addColumns()
{
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("length");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QJsonValue>("expected");
}

// The length comes last among the parameters so that it can default to -1, though it is the third
// column. The body puts the values back into column order.
void addRow(const char *name, Dialect dialect, int typeCode, const QVariant &value,
    const QJsonValue &expected, int length = -1)
{
    QTest::newRow(name) << dialect << typeCode << length << value << expected;
}

// Takes no length, as postgresValueToJson has none. The row carries -1, which then reaches
// valueToJson.
void addPostgres(const char *name, int oid, const QVariant &value, const QJsonValue &expected)
{
    addRow(name, SqlJson::Postgres, oid, value, expected);
}

// The length matters for MyTiny, where 1 turns the values 0 and 1 into booleans. Rows for other
// field types leave it at -1.
void addMysql(const char *name, int fieldType, const QVariant &value, const QJsonValue &expected,
    int length = -1)
{
    addRow(name, SqlJson::Mysql, fieldType, value, expected, length);
}

void addOdbc(const char *name, int sqlType, const QVariant &value, const QJsonValue &expected)
{
    addRow(name, SqlJson::Odbc, sqlType, value, expected);
}

// Type codes as the three systems publish them.
enum : int {
    PgBool = 16,
    PgBytea = 17,
    PgInt8 = 20,
    PgInt2 = 21,
    PgInt4 = 23,
    PgText = 25,
    PgJson = 114,
    PgFloat4 = 700,
    PgFloat8 = 701,
    PgDate = 1082,
    PgNumeric = 1700,
    PgUuid = 2950,
    PgJsonb = 3802,
};
// The numbers of the three systems overlap: 16 is PgBool here and MyBit there, and 8 is both
// MyLongLong and OdbcDouble. A code therefore means something only together with its dialect.
enum : int {
    MyDecimal = 0,
    MyTiny = 1,
    MyShort = 2,
    MyLong = 3,
    MyFloat = 4,
    MyDouble = 5,
    MyLongLong = 8,
    MyInt24 = 9,
    MyYear = 13,
    MyBit = 16,
    MyJson = 245,
    MyNewDecimal = 246,
    MyVarString = 253,
};
// Negative numbers are ordinary codes here, so -1 is OdbcLongVarchar and cannot serve as a mark
// for a missing type code.
enum : int {
    OdbcBit = -7,
    OdbcTinyint = -6,
    OdbcBigint = -5,
    OdbcLongVarbinary = -4,
    OdbcVarbinary = -3,
    OdbcBinary = -2,
    OdbcLongVarchar = -1,
    OdbcNumeric = 2,
    OdbcDecimal = 3,
    OdbcInteger = 4,
    OdbcSmallint = 5,
    OdbcFloat = 6,
    OdbcReal = 7,
    OdbcDouble = 8,
    OdbcVarchar = 12,
};

} // namespace

// Qt Test runs the private slots in the order of their declaration and finds the table of a test
// by its name with _data added, so the two names must stay in step. As the class has Q_OBJECT and
// is defined in a source file, the moc output has to be included at the end of that file.
class TestSqlJsonConversion : public QObject {
    Q_OBJECT

private slots:
    // A name known to Qt Test: it is called once after the last test and is no test itself.
    void cleanupTestCase();

    void nullValues_data();
    void nullValues();
    void integers_data();
    void integers();
    void floatingPoint_data();
    void floatingPoint();
    void decimals_data();
    void decimals();
    void booleans_data();
    void booleans();
    void jsonTyped_data();
    void jsonTyped();
    void binary_data();
    void binary();
    void mysqlBit_data();
    void mysqlBit();
    void mysqlTiny_data();
    void mysqlTiny();
    void byQtType_data();
    void byQtType();
    void otherDialects_data();
    void otherDialects();
    void itemString_data();
    void itemString();

    void postgresValues_data();
    void postgresValues();

private:
    // Kept out of the slots on purpose of the framework's rule: as a slot it would be run as a
    // test of its own, without any row to fetch.
    void verifyConversion();
};

// Every row runs through its dialect's own entry point and through the common
// one; both must give the expected value, JSON type included.
void TestSqlJsonConversion::verifyConversion()
{
    // QFETCH looks a column up by the name of the variable, so these five names and types have to
    // match addColumns.
    QFETCH(Dialect, dialect);
    QFETCH(int, typeCode);
    QFETCH(int, length);
    QFETCH(QVariant, value);
    QFETCH(QJsonValue, expected);

    const QJsonValue actual = viaEntryPoint(value, dialect, typeCode, length);
    // QJsonValue compares the type along with the value, so 1, true and the string 1 all differ,
    // and numbers must be equal exactly, without tolerance. A failed QVERIFY2 leaves only this
    // method, so a calling slot that did more after the call would carry on.
    QVERIFY2(actual == expected,
        qPrintable(QStringLiteral("got %1, expected %2").arg(shown(actual), shown(expected))));
    // Runs only if the first check passed. It catches a common function that passes the wrong code
    // or length on to the dialect's converter.
    const QJsonValue common = SqlJson::valueToJson(value, dialect, typeCode, length);
    QVERIFY2(
        common == expected, qPrintable(QStringLiteral("valueToJson gave %1").arg(shown(common))));
}

void TestSqlJsonConversion::cleanupTestCase()
{
    const QString name = QString::fromLatin1(kConnectionName);
    // The connection exists only if a row of postgresValues got as far as adding it.
    if (QSqlDatabase::contains(name)) {
        // The false keeps a closed connection from being opened just to be closed. The
        // QSqlDatabase returned is a temporary that is gone at the end of the statement, as
        // removeDatabase wants no copy still in use.
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

// Null comes in two forms, an invalid QVariant and a typed variant without a value, and both must
// give JSON null before the type code is looked at. Converted by its code, a null bool would
// become false, a null longlong 0 and null bytes an empty string.
void TestSqlJsonConversion::nullValues_data()
{
    addColumns();
    const QJsonValue null(QJsonValue::Null);
    addPostgres("invalid, bool", PgBool, QVariant(), null);
    addPostgres("null bool, bool", PgBool, QVariant(QVariant::Bool), null);
    addPostgres("null bytes, bytea", PgBytea, QVariant(QVariant::ByteArray), null);
    addPostgres("null text, bytea", PgBytea, QVariant(QVariant::String), null);
    addPostgres("null longlong, int8", PgInt8, QVariant(QVariant::LongLong), null);
    addPostgres("null text, json", PgJson, QVariant(QVariant::String), null);
    addPostgres("null text, numeric", PgNumeric, QVariant(QVariant::String), null);
    addPostgres("null date, date", PgDate, QVariant(QVariant::Date), null);
    // With length 1 a value of 0 would become false, so this row shows that null is recognised
    // before the boolean rule.
    addMysql("invalid, tiny(1)", MyTiny, QVariant(), null, 1);
    addMysql("null bool, long", MyLong, QVariant(QVariant::Bool), null);
    addMysql("null bytes, bit", MyBit, QVariant(QVariant::ByteArray), null);
    addMysql("null text, json", MyJson, QVariant(QVariant::String), null);
    addOdbc("invalid, bit", OdbcBit, QVariant(), null);
    addOdbc("null bytes, binary", OdbcBinary, QVariant(QVariant::ByteArray), null);
    addOdbc("null double, double", OdbcDouble, QVariant(QVariant::Double), null);
    addRow("invalid, other dialect", static_cast<Dialect>(3), PgBool, QVariant(), null);
    // Empty is not null.
    addPostgres("empty text, text", PgText, string(""), text(""));
    // QByteArray made from an empty literal is empty but not null, unlike a default QByteArray.
    // The Base64 text of no bytes is the empty string.
    addPostgres("empty bytes, bytea", PgBytea, QVariant(QByteArray("")), text(""));
}

void TestSqlJsonConversion::nullValues()
{
    verifyConversion();
}

// A JSON number is a double, which holds each integer exactly only up to a magnitude of 2^53 - 1.
// Up to there the rows expect a number, beyond it the decimal digits as a string: 9007199254740991
// stays a number, 9007199254740992 becomes text. The limit is the same for signed, unsigned and
// textual input.
void TestSqlJsonConversion::integers_data()
{
    addColumns();
    // The driver hands out a positive int8 as qulonglong, a negative one as qlonglong.
    addPostgres("int8 ulonglong 2^53-1", PgInt8, QVariant(qulonglong(9007199254740991ULL)),
        QJsonValue(9007199254740991.0));
    // 2^53 itself fits a double, but 2^53 + 1 rounds to the same double, so a reader could not
    // tell the two apart. That puts 2^53 on the text side already.
    addPostgres("int8 ulonglong 2^53", PgInt8, QVariant(qulonglong(9007199254740992ULL)),
        text("9007199254740992"));
    addPostgres("int8 ulonglong 2^64-1", PgInt8, QVariant(std::numeric_limits<qulonglong>::max()),
        text("18446744073709551615"));
    addPostgres("int8 ulonglong 0", PgInt8, QVariant(qulonglong(0)), QJsonValue(0));
    addPostgres("int8 longlong 2^53-1", PgInt8, QVariant(qlonglong(9007199254740991LL)),
        QJsonValue(9007199254740991.0));
    addPostgres("int8 longlong -(2^53-1)", PgInt8, QVariant(qlonglong(-9007199254740991LL)),
        QJsonValue(-9007199254740991.0));
    addPostgres("int8 longlong 2^53", PgInt8, QVariant(qlonglong(9007199254740992LL)),
        text("9007199254740992"));
    addPostgres("int8 longlong -2^53", PgInt8, QVariant(qlonglong(-9007199254740992LL)),
        text("-9007199254740992"));
    // The smallest qlonglong has no positive counterpart, so a range check that negated the value
    // first would overflow. This row guards against such a check.
    addPostgres("int8 longlong min", PgInt8, QVariant(std::numeric_limits<qlonglong>::min()),
        text("-9223372036854775808"));
    addPostgres("int4 max", PgInt4, QVariant(2147483647), QJsonValue(2147483647));
    // Written as a difference because 2147483648 does not fit an int: the plain literal would have
    // a wider type and the variant would hold no int.
    addPostgres("int4 min", PgInt4, QVariant(int(-2147483647 - 1)), QJsonValue(-2147483648.0));
    addPostgres("int2 min", PgInt2, QVariant(-32768), QJsonValue(-32768));

    // Text under an integer code is parsed and then held to the same limit as a native integer.
    addPostgres("int8 text 42", PgInt8, string("42"), QJsonValue(42));
    addPostgres("int8 text -(2^53-1)", PgInt8, string("-9007199254740991"),
        QJsonValue(-9007199254740991.0));
    addPostgres("int8 text 2^53", PgInt8, string("9007199254740992"), text("9007199254740992"));
    addPostgres("int8 text -2^53", PgInt8, string("-9007199254740992"), text("-9007199254740992"));
    // 2^63 is one more than the largest qlonglong and fits qulonglong only, while 2^64 further
    // down fits neither. Both must come back digit for digit, neither wrapped to a negative number
    // nor cut to the largest value.
    addPostgres("int8 text 2^63, unsigned only", PgInt8, string("9223372036854775808"),
        text("9223372036854775808"));
    addPostgres("int8 text 2^64-1, unsigned only", PgInt8, string("18446744073709551615"),
        text("18446744073709551615"));
    addPostgres("int8 text 2^64, neither", PgInt8, string("18446744073709551616"),
        text("18446744073709551616"));
    addPostgres("int8 text 12abc", PgInt8, string("12abc"), text("12abc"));
    // When parsing fails the original text is returned, its blanks included, and not a trimmed
    // copy.
    addPostgres("int4 text with blanks keeps its text", PgInt4, string(" 1x "), text(" 1x "));
    // Empty text is no integer and must not turn into 0.
    addPostgres("int4 empty text", PgInt4, string(""), text(""));

    // Text that is a number but no integer keeps its text under every
    // integer code: read as a double and cut or rounded it would become
    // another number (1, 2 or 1000), with nothing to show for it.
    {
        // Pairs the type code with the word that goes into the row names.
        struct IntegerCode {
            const char *name;
            int oid;
        };
        const IntegerCode codes[] = { { "int2", PgInt2 }, { "int4", PgInt4 }, { "int8", PgInt8 } };
        // 1.0, 1e3 and 1.5e1 are whole in value, yet they count as non-integers because of how
        // they are written. 1e400 is also beyond the range of a double.
        const char *const notIntegers[] = { "1.5", "-1.5", "1.0", "1e3", "1E3", "1.5e1", "1e400" };
        // Three codes, seven texts and two forms, as QString and as QByteArray, make 42 rows.
        for (const IntegerCode &code : codes) {
            for (const char *number : notIntegers) {
                // This is the function of Qt Test and not the helper of the same name: it builds
                // the row name from a printf format. The five values are streamed by hand and must
                // follow the order of addColumns.
                QTest::addRow("%s text %s keeps its text", code.name, number) << Dialect(
                    SqlJson::Postgres) << code.oid << -1 << string(number) << text(number);
                // Bytes under an integer code are read as text, so the result is the number's own
                // characters and not Base64, which bytes under a text code give.
                QTest::addRow("%s bytes %s keep their text", code.name, number)
                    << Dialect(SqlJson::Postgres) << code.oid << -1 << QVariant(QByteArray(number))
                    << text(number);
            }
        }
    }
    // An integer written with a sign or blanks around it is still that integer.
    addPostgres("int4 text +7", PgInt4, string("+7"), QJsonValue(7));
    addPostgres("int4 text with blanks around", PgInt4, string(" -12 "), QJsonValue(-12));
    addPostgres("int2 text -0", PgInt2, string("-0"), QJsonValue(0));

    // QVariant(short) would promote the value to int. fromValue keeps the narrow type, so that the
    // converter really meets a short, and the same goes for the uchar, ushort, float and char
    // rows.
    addMysql("short", MyShort, QVariant::fromValue(short(-32768)), QJsonValue(-32768));
    addMysql("long text", MyLong, string("-7"), QJsonValue(-7));
    addMysql("longlong ulonglong 2^64-1", MyLongLong,
        QVariant(std::numeric_limits<qulonglong>::max()), text("18446744073709551615"));
    addMysql("int24", MyInt24, QVariant(8388607), QJsonValue(8388607));
    addMysql("year", MyYear, QVariant(2024), QJsonValue(2024));
    addMysql("long not a number", MyLong, string("abc"), text("abc"));
    addOdbc("tinyint uchar", OdbcTinyint, QVariant::fromValue(uchar(255)), QJsonValue(255));
    addOdbc("smallint ushort", OdbcSmallint, QVariant::fromValue(ushort(65535)), QJsonValue(65535));
    // 4294967295 does not fit a signed int, where it would read as -1, but it is far below 2^53
    // and so stays a number.
    addOdbc("integer uint max", OdbcInteger, QVariant(4294967295u), QJsonValue(4294967295.0));
    addOdbc("bigint -2^53", OdbcBigint, QVariant(qlonglong(-9007199254740992LL)),
        text("-9007199254740992"));
    addOdbc("bigint text 2^53-1", OdbcBigint, string("9007199254740991"),
        QJsonValue(9007199254740991.0));

    // Under an integer code a double counts only when it is whole: QVariant
    // alone would round 3.7 to 4 and NaN to 0.
    addPostgres("int8 whole double", PgInt8, QVariant(5.0), QJsonValue(5));
    addPostgres("int4 fractional double", PgInt4, QVariant(3.7), text("3.7"));
    addPostgres(
        "int8 double NaN", PgInt8, QVariant(std::numeric_limits<double>::quiet_NaN()), text("nan"));
    // 1e300 is a whole number but outside the exact range. It becomes the text Qt writes for the
    // double, with its exponent, and not 301 digits.
    addPostgres("int8 double beyond 2^53", PgInt8, QVariant(1e300), text("1e+300"));
    addOdbc("integer fractional float", OdbcInteger, QVariant::fromValue(2.5f), text("2.5"));

    // By Qt type alone, outside any integer code.
    addPostgres("text oid, longlong 2^53", PgText, QVariant(qlonglong(9007199254740992LL)),
        text("9007199254740992"));
    addPostgres("text oid, longlong -(2^53-1)", PgText, QVariant(qlonglong(-9007199254740991LL)),
        QJsonValue(-9007199254740991.0));
    addPostgres("text oid, ulonglong 2^53", PgText, QVariant(qulonglong(9007199254740992ULL)),
        text("9007199254740992"));
    // The expected text is 2^64 - 1, the largest unsigned long of 64 bits.
    addPostgres("text oid, ulong max", PgText,
        QVariant::fromValue(std::numeric_limits<unsigned long>::max()),
        text("18446744073709551615"));
    addPostgres("text oid, long", PgText, QVariant::fromValue(long(-7)), QJsonValue(-7));
    addPostgres("text oid, short", PgText, QVariant::fromValue(short(-7)), QJsonValue(-7));
    addPostgres("text oid, signed char", PgText, QVariant::fromValue(qint8(-5)), QJsonValue(-5));
    addPostgres("text oid, uchar", PgText, QVariant::fromValue(uchar(200)), QJsonValue(200));
    // A char is the integer of its code, not its character.
    addPostgres("text oid, char", PgText, QVariant::fromValue(char('A')), QJsonValue(65));
}

void TestSqlJsonConversion::integers()
{
    verifyConversion();
}

// Finite values become numbers. JSON has no notation for NaN or the infinities, so those become
// strings, and the spelling tells where they came from: a double gives Qt's nan, inf or -inf,
// while text that already says NaN or Infinity is kept as it was.
void TestSqlJsonConversion::floatingPoint_data()
{
    addColumns();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    addPostgres("float8 2.5", PgFloat8, QVariant(2.5), QJsonValue(2.5));
    addPostgres("float8 largest", PgFloat8, QVariant(std::numeric_limits<double>::max()),
        QJsonValue(std::numeric_limits<double>::max()));
    addPostgres("float8 smallest subnormal", PgFloat8,
        QVariant(std::numeric_limits<double>::denorm_min()),
        QJsonValue(std::numeric_limits<double>::denorm_min()));
    // The limit of 2^53 is for integer types. 1e20 under a float code is beyond it and still
    // becomes a number.
    addPostgres("float8 1e20 stays a number", PgFloat8, QVariant(1e20), QJsonValue(1e20));
    addPostgres("float8 NaN", PgFloat8, QVariant(nan), text("nan"));
    addPostgres("float8 +infinity", PgFloat8, QVariant(infinity), text("inf"));
    addPostgres("float8 -infinity", PgFloat8, QVariant(-infinity), text("-inf"));
    // Widening 0.1f gives about 0.10000000149, not 0.1, and the expected value is widened the same
    // way because the comparison is exact.
    addPostgres("float4 float 0.1", PgFloat4, QVariant::fromValue(0.1f),
        QJsonValue(static_cast<double>(0.1f)));
    addPostgres("float4 float NaN", PgFloat4,
        QVariant::fromValue(std::numeric_limits<float>::quiet_NaN()), text("nan"));
    addPostgres("float8 text", PgFloat8, string("-2.5e-3"), QJsonValue(-0.0025));
    // Blanks around a number are ignored when it parses: the text 1e3 between blanks gives 1000.
    addPostgres("float8 text with blanks", PgFloat8, string(" 1e3 "), QJsonValue(1000));
    addPostgres("float8 text NaN", PgFloat8, string("NaN"), text("NaN"));
    addPostgres("float8 text Infinity", PgFloat8, string("Infinity"), text("Infinity"));
    addPostgres("float8 text -Infinity", PgFloat8, string("-Infinity"), text("-Infinity"));
    // The text is well formed but exceeds a double. Its characters are kept, as the parsed value
    // would be infinite.
    addPostgres("float8 text overflow", PgFloat8, string("1e400"), text("1e400"));
    addPostgres("float8 text no number", PgFloat8, string("abc"), text("abc"));
    addMysql("float", MyFloat, QVariant::fromValue(1.5f), QJsonValue(1.5));
    addMysql("double NaN", MyDouble, QVariant(nan), text("nan"));
    addOdbc("float", OdbcFloat, QVariant(-1.25), QJsonValue(-1.25));
    addOdbc("real infinity", OdbcReal, QVariant(infinity), text("inf"));
    addOdbc("double text", OdbcDouble, string("6.02214076e23"), QJsonValue(6.02214076e23));
    addPostgres("text oid, double", PgText, QVariant(0.5), QJsonValue(0.5));
    addPostgres("text oid, float NaN", PgText,
        QVariant::fromValue(std::numeric_limits<float>::quiet_NaN()), text("nan"));
}

void TestSqlJsonConversion::floatingPoint()
{
    verifyConversion();
}

// A decimal with up to 15 significant digits survives the trip through a double and back, so it
// becomes a number; with more it stays text. 1234567890.12345 has 10 + 5 = 15 digits and is a
// number, while 1234567890.123456 has 16 and is a string. Whole numbers without point or exponent
// follow the 2^53 limit of the integers instead.
void TestSqlJsonConversion::decimals_data()
{
    addColumns();
    addPostgres("15 significant digits", PgNumeric, string("1234567890.12345"),
        QJsonValue(1234567890.12345));
    addPostgres(
        "16 significant digits", PgNumeric, string("1234567890.123456"), text("1234567890.123456"));
    addPostgres("negative, 15 digits", PgNumeric, string("-123456789.012345"),
        QJsonValue(-123456789.012345));
    addPostgres(
        "negative, 16 digits", PgNumeric, string("-123456789.0123456"), text("-123456789.0123456"));
    addPostgres("15 digits with a fraction of zeros", PgNumeric, string("123456789012345.0"),
        QJsonValue(123456789012345.0));
    // The value is below 2^53, but the point makes it a decimal, so its digits are counted: 16
    // remain without the zero of the fraction, one too many. The same digits without the point
    // would be judged as an integer.
    addPostgres("16 digits with a fraction of zeros", PgNumeric, string("1234567890123456.0"),
        text("1234567890123456.0"));
    // Sixteen decimals are written, but only the 1 is significant, so the count is one and the
    // value becomes 0.1.
    addPostgres(
        "trailing zeros do not count", PgNumeric, string("0.1000000000000000"), QJsonValue(0.1));
    addPostgres(
        "zeros of the integer part do not count", PgNumeric, string("1200.0"), QJsonValue(1200));
    addPostgres("leading zeros do not count", PgNumeric, string("-0.00120"), QJsonValue(-0.0012));
    addPostgres("scale zeros", PgNumeric, string("123.4500"), QJsonValue(123.45));
    addPostgres("zero with scale", PgNumeric, string("0.000"), QJsonValue(0));
    // The mantissa has exactly 15 digits. Counting the 5 of the exponent would make 16 and wrongly
    // turn the value into text.
    addPostgres("exponent digits do not count", PgNumeric, string("1.23456789012345e-5"),
        QJsonValue(1.23456789012345e-5));
    addPostgres("16 digits before an upper-case exponent", PgNumeric, string("1.234567890123456E5"),
        text("1.234567890123456E5"));
    addPostgres("exponent, no point", PgNumeric, string("1E3"), QJsonValue(1000));
    addPostgres("lower-case exponent", PgNumeric, string("1.5e10"), QJsonValue(1.5e10));
    // One significant digit passes the count, but the value is beyond a double, so the text is
    // kept here too.
    addPostgres("exponent beyond a double", PgNumeric, string("1e400"), text("1e400"));
    addPostgres("whole number", PgNumeric, string("123"), QJsonValue(123));
    // Sixteen digits and still a number, because a whole number is judged by its size and not by
    // its count of digits.
    addPostgres(
        "whole 2^53-1", PgNumeric, string("9007199254740991"), QJsonValue(9007199254740991.0));
    addPostgres("whole -2^53", PgNumeric, string("-9007199254740992"), text("-9007199254740992"));
    addPostgres("whole beyond 64 bits", PgNumeric, string("12345678901234567890"),
        text("12345678901234567890"));
    addPostgres("NaN", PgNumeric, string("NaN"), text("NaN"));
    addPostgres("Infinity", PgNumeric, string("Infinity"), text("Infinity"));
    addPostgres("fraction that is no number", PgNumeric, string("0.5abc"), text("0.5abc"));
    // Judged on the trimmed text; only the string of too many digits is the trimmed text.
    addPostgres(
        "blanks, 16 digits", PgNumeric, string(" 1234567890.123456 "), text("1234567890.123456"));
    addPostgres("blanks, 3 digits", PgNumeric, string("\t12.5 "), QJsonValue(12.5));
    addPostgres("blanks, whole", PgNumeric, string(" 42 "), QJsonValue(42));
    // A whole number beyond the limit comes back with its blanks, as under the integer codes,
    // unlike the 16-digit fraction above, whose blanks are dropped.
    addPostgres("blanks, whole beyond 2^53", PgNumeric, string(" 9007199254740992 "),
        text(" 9007199254740992 "));
    addPostgres("blanks, fraction that is no number", PgNumeric, string(" 1.5x "), text(" 1.5x "));

    addMysql("decimal", MyDecimal, string("-0.5"), QJsonValue(-0.5));
    addMysql("newdecimal 16 digits", MyNewDecimal, string("0.1234567890123456"),
        text("0.1234567890123456"));
    // A decimal code does not guarantee text. A value that is already a double is handled as one,
    // with no digits to count.
    addMysql("newdecimal as double", MyNewDecimal, QVariant(2.5), QJsonValue(2.5));
    addOdbc("numeric as longlong", OdbcNumeric, QVariant(qlonglong(42)), QJsonValue(42));
    addOdbc(
        "decimal 15 digits", OdbcDecimal, string("99999.9999999999"), QJsonValue(99999.9999999999));
    // QVariant's signed conversion would read 2^64 - 1 as -1 and NaN as 0.
    addOdbc("numeric as ulonglong 2^64-1", OdbcNumeric,
        QVariant(std::numeric_limits<qulonglong>::max()), text("18446744073709551615"));
    addOdbc("numeric as ulonglong 2^53-1", OdbcNumeric, QVariant(qulonglong(9007199254740991ULL)),
        QJsonValue(9007199254740991.0));
    addOdbc("numeric as double NaN", OdbcNumeric,
        QVariant(std::numeric_limits<double>::quiet_NaN()), text("nan"));
}

void TestSqlJsonConversion::decimals()
{
    verifyConversion();
}

// Six words are recognised after trimming and lower-casing: t, true and 1, and f, false and 0.
// They need handling of their own because QVariant::toBool takes the text f for true, as it is
// neither empty nor 0 nor false.
void TestSqlJsonConversion::booleans_data()
{
    addColumns();
    addPostgres("bool true", PgBool, QVariant(true), QJsonValue(true));
    addPostgres("bool false", PgBool, QVariant(false), QJsonValue(false));
    addPostgres("TRUE", PgBool, string("TRUE"), QJsonValue(true));
    addPostgres("blank-padded t", PgBool, string(" \tt\n"), QJsonValue(true));
    addPostgres("text 1", PgBool, string("1"), QJsonValue(true));
    addPostgres("False", PgBool, string("False"), QJsonValue(false));
    addPostgres("F", PgBool, string("F"), QJsonValue(false));
    addPostgres("text 0", PgBool, string("0"), QJsonValue(false));
    // Outside the six texts QVariant::toBool decides: only empty, 0 and false are false.
    addPostgres("yes", PgBool, string("yes"), QJsonValue(true));
    // Surprising but intended by the rule above: the text is not empty and not one of the false
    // words, so it is true.
    addPostgres("no", PgBool, string("no"), QJsonValue(true));
    addPostgres("empty text", PgBool, string(""), QJsonValue(false));
    addPostgres("00 is none of the words", PgBool, string("00"), QJsonValue(true));
    // Lower-casing, not case folding: a long s is no s.
    addPostgres("false with a long s", PgBool, string("fal\u017Fe"), QJsonValue(true));
    // Under a boolean code a number other than 0 is true. MySQL's tiny with length 1 differs:
    // there a 2 stays the number 2.
    addPostgres("int 5", PgBool, QVariant(5), QJsonValue(true));
    addPostgres("int 0", PgBool, QVariant(0), QJsonValue(false));
    addOdbc("bit int 1", OdbcBit, QVariant(1), QJsonValue(true));
    addOdbc("bit text f", OdbcBit, string("f"), QJsonValue(false));
    addOdbc("bit bool", OdbcBit, QVariant(true), QJsonValue(true));
    addOdbc("bit text true", OdbcBit, string(" true "), QJsonValue(true));
}

void TestSqlJsonConversion::booleans()
{
    verifyConversion();
}

// Text under a JSON code is parsed and must hold exactly one value, be it an object, an array or a
// bare one. Text that does not qualify is returned unchanged as a string, so nothing is lost when
// the parsing fails.
void TestSqlJsonConversion::jsonTyped_data()
{
    addColumns();
    addPostgres("object", PgJson, string("{\"a\": 1, \"b\": [true, null]}"),
        parsed("{\"a\":1,\"b\":[true,null]}"));
    addPostgres("array", PgJsonb, string("[1, \"x\"]"), parsed("[1,\"x\"]"));
    addPostgres("bare number", PgJson, string("42"), QJsonValue(42));
    addPostgres("bare string", PgJson, string("\"grüß\""), text("grüß"));
    addPostgres("bare escaped string", PgJsonb, string("\"\\u00fc\\n\""), text("ü\n"));
    addPostgres("bare true", PgJsonb, string("true"), QJsonValue(true));
    // The JSON literal null gives the same result as a column that is null, so the two cannot be
    // told apart afterwards.
    addPostgres("bare null", PgJson, string("null"), QJsonValue(QJsonValue::Null));
    addPostgres("blanks around a value", PgJson, string(" 7 "), QJsonValue(7));
    // In brackets this would be the valid array [1,2], so a successful parse is not enough: the
    // number of elements must be one as well.
    addPostgres("several values", PgJson, string("1,2"), text("1,2"));
    // In brackets nothing at all is a valid empty array. With no element to return, the text
    // itself is the result, and the same holds for the row with blanks only.
    addPostgres("empty", PgJson, string(""), text(""));
    addPostgres("only blanks", PgJson, string("  "), text("  "));
    addPostgres("invalid", PgJson, string("{\"a\":"), text("{\"a\":"));
    addPostgres("closing the wrapper early", PgJson, string("1]"), text("1]"));
    // In brackets this reads [1],[2], two arrays side by side, which is not one document. Looking
    // only at the first bracket and the last would let it through.
    addPostgres("two arrays through the wrapper", PgJsonb, string("1],[2"), text("1],[2"));
    // A value that is not text has nothing to parse and is converted by its Qt type.
    addPostgres("int value", PgJsonb, QVariant(5), QJsonValue(5));
    addPostgres("bytes", PgJsonb, QVariant(QByteArray("{\"k\":\"v\"}")), parsed("{\"k\":\"v\"}"));
    // The byte ff is not valid in UTF-8. The expected string is made with the same fromUtf8 call,
    // so the row asks for Qt's decoding of the bytes without spelling out the replacement
    // character.
    addPostgres("invalid bytes", PgJsonb, QVariant(QByteArray("{\xff")),
        QJsonValue(QString::fromUtf8("{\xff")));
    addMysql("json object", MyJson, string("{\"a\":[]}"), parsed("{\"a\":[]}"));
    addMysql("json invalid", MyJson, string("nope"), text("nope"));
}

void TestSqlJsonConversion::jsonTyped()
{
    verifyConversion();
}

// Binary content becomes Base64. Text under PgBytea is decoded first if it is a lower-case \x
// followed by complete pairs of hex digits: \x48656c6c6f gives the five bytes of Hello and then
// SGVsbG8=. Other text is encoded as its own UTF-8 bytes.
void TestSqlJsonConversion::binary_data()
{
    addColumns();
    addPostgres("bytea hex text", PgBytea, string("\\x48656c6c6f"), text("SGVsbG8="));
    addPostgres("bytea hex text, both cases", PgBytea, string("\\xaBCd"), text("q80="));
    // The prefix with no digits is the hex form of empty content, so the result is empty and not
    // the encoding of the two characters.
    addPostgres("bytea prefix alone", PgBytea, string("\\x"), text(""));
    // A single digit is half a byte, so the text is not taken as hex and its three characters are
    // encoded instead.
    addPostgres("bytea odd hex digits", PgBytea, string("\\x4"), text("XHg0"));
    addPostgres("bytea non-hex digit", PgBytea, string("\\x4g"), text("XHg0Zw=="));
    addPostgres("bytea upper-case X", PgBytea, string("\\X4142"), text("XFg0MTQy"));
    addPostgres("bytea no prefix", PgBytea, string("48656c6c6f"), text("NDg2NTZjNmM2Zg=="));
    // The letter is outside ASCII, so the text is no hex form, and it must be encoded as the two
    // UTF-8 bytes c3 a9 and not as the single Latin-1 byte e9.
    addPostgres("bytea Latin-1 letter after hex", PgBytea, string("\\x41\u00e9"), text("XHg0McOp"));
    addPostgres(
        "bytea non-Latin-1 letter after hex", PgBytea, string("\\x41\u20ac"), text("XHg0MeKCrA=="));
    addPostgres("bytea bytes", PgBytea, hexBytes("00ff"), text("AP8="));
    // A QByteArray already is the content. Decoding it again would shrink these four bytes to the
    // single byte 41 and damage data that merely looks like hex text.
    addPostgres("bytea bytes that look like hex text", PgBytea, QVariant(QByteArray("\\x41")),
        text("XHg0MQ=="));
    // The hex form belongs to PostgreSQL, so under an ODBC code the same characters are encoded as
    // they stand.
    addOdbc("binary hex text not decoded", OdbcBinary, string("\\x4142"), text("XHg0MTQy"));
    addOdbc("varbinary bytes", OdbcVarbinary, QVariant(QByteArray("\\x4142")), text("XHg0MTQy"));
    addOdbc(
        "longvarbinary bytes", OdbcLongVarbinary, QVariant(QByteArray("Hello")), text("SGVsbG8="));
    addPostgres("text oid, bytes that look like hex text", PgText, QVariant(QByteArray("\\x41")),
        text("XHg0MQ=="));
}

void TestSqlJsonConversion::binary()
{
    verifyConversion();
}

// Up to eight bytes are read as one unsigned number, highest byte first: 01 00 is 1 * 256 + 0 =
// 256. A result above 2^53 - 1 falls back to the Base64 text of the bytes, not to decimal digits
// as with the integer types.
void TestSqlJsonConversion::mysqlBit_data()
{
    addColumns();
    // No bytes count as the number 0, while under a binary code the same value gives an empty
    // string.
    addMysql("0 bytes", MyBit, QVariant(QByteArray("")), QJsonValue(0));
    addMysql("1 byte", MyBit, hexBytes("05"), QJsonValue(5));
    addMysql("2 bytes, big-endian", MyBit, hexBytes("0100"), QJsonValue(256));
    addMysql(
        "8 bytes, 2^53-1", MyBit, hexBytes("001fffffffffffff"), QJsonValue(9007199254740991.0));
    addMysql("8 bytes, 2^53", MyBit, hexBytes("0020000000000000"), text("ACAAAAAAAAA="));
    addMysql("8 bytes, all ones", MyBit, hexBytes("ffffffffffffffff"), text("//////////8="));
    // The value is only 1, but nine bytes are more than a 64-bit number holds, so the length alone
    // decides for Base64.
    addMysql("9 bytes, small value", MyBit, hexBytes("000000000000000001"), text("AAAAAAAAAAAB"));
    addMysql("int", MyBit, QVariant(5), QJsonValue(5));
    // Values that are not bytes follow the ordinary rules of their type, so 2^53 as text gives its
    // digits and not Base64.
    addMysql("text 2^53", MyBit, string("9007199254740992"), text("9007199254740992"));
    addMysql("bool", MyBit, QVariant(true), QJsonValue(true));
}

void TestSqlJsonConversion::mysqlBit()
{
    verifyConversion();
}

// The last argument is the length. With 1 the column counts as a boolean, but only for the values
// 0 and 1; a 2 or -1 stays a number so that no stored value is lost.
void TestSqlJsonConversion::mysqlTiny_data()
{
    addColumns();
    addMysql("length 1, 1", MyTiny, QVariant(1), QJsonValue(true), 1);
    addMysql("length 1, 0", MyTiny, QVariant(0), QJsonValue(false), 1);
    addMysql("length 1, 2", MyTiny, QVariant(2), QJsonValue(2), 1);
    addMysql("length 1, -1", MyTiny, QVariant(-1), QJsonValue(-1), 1);
    addMysql("length 1, text 1", MyTiny, string("1"), QJsonValue(true), 1);
    addMysql("length 1, whole double 0", MyTiny, QVariant(0.0), QJsonValue(false), 1);
    // Neither 0 nor 1: no boolean, whatever QVariant would round or default it to.
    addMysql("length 1, text no number", MyTiny, string("abc"), text("abc"), 1);
    // Rounded to an integer, 0.6 would be 1 and come out as true. In the row before, abc would
    // default to 0 and come out as false.
    addMysql("length 1, fractional double", MyTiny, QVariant(0.6), text("0.6"), 1);
    addMysql("length 4, 1", MyTiny, QVariant(1), QJsonValue(1), 4);
    addMysql("length 4, 0", MyTiny, QVariant(0), QJsonValue(0), 4);
    // A length of -1 is what addMysql passes when none is given, and it must not be taken for 1.
    addMysql("length -1, 1", MyTiny, QVariant(1), QJsonValue(1), -1);
    // A bool is a boolean under every field type.
    addMysql("bool under long", MyLong, QVariant(true), QJsonValue(true));
    addMysql("bool under json", MyJson, QVariant(false), QJsonValue(false));
    addMysql("bool under tiny length 4", MyTiny, QVariant(true), QJsonValue(true), 4);
    addMysql("bool under var string", MyVarString, QVariant(true), QJsonValue(true));
}

void TestSqlJsonConversion::mysqlTiny()
{
    verifyConversion();
}

// For codes without a rule of their own the type held by the variant decides. Dates and times
// become ISO 8601 text with three digits of milliseconds, and a date-time shows its offset only if
// it is in UTC or has a fixed offset.
void TestSqlJsonConversion::byQtType_data()
{
    addColumns();
    const QDate date(2024, 3, 5);
    const QTime time(13, 4, 5, 6);
    addPostgres("date", PgDate, QVariant(date), text("2024-03-05"));
    addPostgres("time", PgText, QVariant(time), text("13:04:05.006"));
    // Midnight is a valid time and not a null one, and the milliseconds are written even when they
    // are zero.
    addPostgres("time, whole seconds", PgText, QVariant(QTime(0, 0)), text("00:00:00.000"));
    addPostgres("date-time local", PgText, QVariant(QDateTime(date, time)),
        text("2024-03-05T13:04:05.006"));
    addPostgres("date-time UTC", PgText, QVariant(QDateTime(date, time, Qt::UTC)),
        text("2024-03-05T13:04:05.006Z"));
    addPostgres("date-time +02:00", PgText,
        QVariant(QDateTime(date, time, Qt::OffsetFromUTC, 2 * 3600)),
        text("2024-03-05T13:04:05.006+02:00"));
    // Qt writes no ISO text for the years before 1 and after 9999: ISO 8601's
    // signed years, 1 BC (Qt's -1) being 0000.
    addPostgres("date, 44 BC", PgDate, QVariant(QDate(-44, 3, 15)), text("-0043-03-15"));
    addPostgres("date, 1 BC", PgDate, QVariant(QDate(-1, 12, 31)), text("0000-12-31"));
    // Years of more than four digits carry a plus sign, which ISO 8601 asks for so that the longer
    // year can be recognised.
    addPostgres("date, year 10000", PgDate, QVariant(QDate(10000, 1, 1)), text("+10000-01-01"));
    addPostgres("date-time local, 44 BC", PgText,
        QVariant(QDateTime(QDate(-44, 3, 15), QTime(12, 0, 0, 500))),
        text("-0043-03-15T12:00:00.500"));
    addPostgres("date-time UTC, 1 BC", PgText,
        QVariant(QDateTime(QDate(-1, 12, 31), QTime(19, 0), Qt::UTC)),
        text("0000-12-31T19:00:00.000Z"));
    addPostgres("date-time +02:00, year 10000", PgText,
        QVariant(QDateTime(QDate(10000, 1, 1), QTime(1, 0), Qt::OffsetFromUTC, 2 * 3600)),
        text("+10000-01-01T01:00:00.000+02:00"));
    addPostgres("text", PgText, string("abc"), text("abc"));
    // Text is not inspected for what it might mean. The same two digits under PgInt8 give the
    // number 42.
    addPostgres("digits as text stay text", PgText, string("42"), text("42"));
    addPostgres("t as text stays text", PgText, string("t"), text("t"));
    addPostgres("json as text stays text", PgText, string("{}"), text("{}"));
    addPostgres("uuid text", PgUuid, string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
        text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"));
    // A QUuid is written in Qt's own form with braces, while a uuid that arrives as text passes
    // through unchanged.
    addPostgres("QUuid", PgUuid, QVariant(QUuid("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}")),
        text("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"));
    addPostgres("bool", PgText, QVariant(true), QJsonValue(true));
    addPostgres("int", PgText, QVariant(-3), QJsonValue(-3));
    addMysql("var string, text", MyVarString, string("x"), text("x"));
    addMysql("var string, date", MyVarString, QVariant(date), text("2024-03-05"));
    addOdbc("varchar, digits", OdbcVarchar, string("1"), text("1"));
    addOdbc("longvarchar, int", OdbcLongVarchar, QVariant(7), QJsonValue(7));
    addOdbc("code 0, int", 0, QVariant(7), QJsonValue(7));
    addOdbc("code 1 (char), text t", 1, string("t"), text("t"));
    // Looks like the hex form of bytea but is text under a character code, so it is neither
    // decoded nor encoded.
    addOdbc("code -8 (wchar), text", -8, string("\\x41"), text("\\x41"));
    addOdbc("code 9 (date), date", 9, QVariant(date), text("2024-03-05"));
    addMysql(
        "var string, date of 44 BC", MyVarString, QVariant(QDate(-44, 3, 15)), text("-0043-03-15"));
    addOdbc("code 93 (timestamp), year 10000", 93,
        QVariant(QDateTime(QDate(10000, 1, 1), QTime(0, 0))), text("+10000-01-01T00:00:00.000"));
}

void TestSqlJsonConversion::byQtType()
{
    verifyConversion();
}

// For an unknown dialect the type code has no agreed meaning and is ignored, and only the Qt type
// counts. The codes used here would each change the result under their own dialect: t would be
// true under PgBool, and 1.5 a number under PgNumeric.
void TestSqlJsonConversion::otherDialects_data()
{
    addColumns();
    addRow("dialect 3, int under bool code", static_cast<Dialect>(3), PgBool, QVariant(7),
        QJsonValue(7));
    addRow("dialect -1, text under bool code", static_cast<Dialect>(-1), PgBool, string("t"),
        text("t"));
    addRow("dialect 3, hex text under bytea code", static_cast<Dialect>(3), PgBytea,
        string("\\x4142"), text("\\x4142"));
    addRow("dialect 100, json text under json code", static_cast<Dialect>(100), PgJson,
        string("{\"a\":1}"), text("{\"a\":1}"));
    addRow("dialect 3, numeric text under numeric code", static_cast<Dialect>(3), PgNumeric,
        string("1.5"), text("1.5"));
    // Under MySQL these bytes and this code give 256. Here they are plain bytes and become Base64.
    addRow("dialect 3, bytes", static_cast<Dialect>(3), MyBit, hexBytes("0100"), text("AQA="));
    addRow("dialect 3, null", static_cast<Dialect>(3), PgInt4, QVariant(QVariant::Int),
        QJsonValue(QJsonValue::Null));
}

void TestSqlJsonConversion::otherDialects()
{
    verifyConversion();
}

// This table has columns of its own, so addColumns is not used. The third column is needed because
// QCOMPARE treats a null QString and an empty one as equal. False there means only that the result
// is not tested for null.
void TestSqlJsonConversion::itemString_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("mustBeNull");

    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString() << true;
    QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << QString() << true;
    // A string on its own is returned without quotes or escapes, while strings inside an object or
    // array keep their JSON quotes, as the rows further down show.
    QTest::newRow("string") << text("a \"quoted\" word") << QStringLiteral("a \"quoted\" word")
                            << false;
    QTest::newRow("empty string") << text("") << QString() << false;
    QTest::newRow("true") << QJsonValue(true) << QStringLiteral("true") << false;
    QTest::newRow("false") << QJsonValue(false) << QStringLiteral("false") << false;
    QTest::newRow("integer") << QJsonValue(42) << QStringLiteral("42") << false;
    QTest::newRow("fraction") << QJsonValue(1.5) << QStringLiteral("1.5") << false;
    QTest::newRow("negative fraction") << QJsonValue(-0.25) << QStringLiteral("-0.25") << false;
    // All sixteen digits must appear. Formatted with six significant digits, a common default, the
    // number would turn into 9.0072e+15.
    QTest::newRow("2^53-1") << QJsonValue(9007199254740991.0) << QStringLiteral("9007199254740991")
                            << false;
    QTest::newRow("large") << QJsonValue(1e20) << QStringLiteral("1e+20") << false;
    QTest::newRow("small") << QJsonValue(1.5e-7) << QStringLiteral("1.5e-07") << false;
    // The parsed object has blanks after its colons and commas, the expected text none, so the row
    // asks for the compact form.
    QTest::newRow("object") << parsed("{\"a\": 1, \"b\": \"x y\"}")
                            << QStringLiteral("{\"a\":1,\"b\":\"x y\"}") << false;
    QTest::newRow("object, non-ASCII")
        << parsed("{\"k\": \"grüß\"}") << QStringLiteral("{\"k\":\"grüß\"}") << false;
    QTest::newRow("empty object") << QJsonValue(QJsonObject()) << QStringLiteral("{}") << false;
    QTest::newRow("array") << parsed("[1, \"x\", null, [true], {}]")
                           << QStringLiteral("[1,\"x\",null,[true],{}]") << false;
    QTest::newRow("empty array") << QJsonValue(QJsonArray()) << QStringLiteral("[]") << false;
}

void TestSqlJsonConversion::itemString()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, expected);
    QFETCH(bool, mustBeNull);

    const QString actual = SqlJson::jsonValueToItemString(value);
    QCOMPARE(actual, expected);
    // The comparison above would also accept an empty string, so null is checked separately.
    if (mustBeNull)
        QVERIFY(actual.isNull());
}

// The expression is the SQL placed after SELECT. The oid has two uses: it states which type the
// server must report for the expression, and so which rule of the converter the row exercises.
void TestSqlJsonConversion::postgresValues_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("oid");
    QTest::addColumn<QJsonValue>("expected");

    const auto add
        = [](const char *name, const char *expression, int oid, const QJsonValue &expected) {
              QTest::newRow(name) << QString::fromUtf8(expression) << oid << expected;
          };
    const QJsonValue null(QJsonValue::Null);

    add("bool true", "true", PgBool, QJsonValue(true));
    add("bool false", "false", PgBool, QJsonValue(false));
    add("bool null", "null::bool", PgBool, null);

    // The server must receive the backslash as an ordinary character, which it does with
    // standard_conforming_strings on. The cast then reads the hex form.
    add("bytea", "'\\x48656c6c6f'::bytea", PgBytea, text("SGVsbG8="));
    add("bytea zero and ff", "'\\x00ff'::bytea", PgBytea, text("AP8="));
    // The driver delivers the bytes themselves, so a content of \x41 stays as it is.
    add("bytea holding hex text", "'\\x5c783431'::bytea", PgBytea, text("XHg0MQ=="));
    add("bytea empty", "''::bytea", PgBytea, text(""));
    add("bytea null", "null::bytea", PgBytea, null);

    add("int2 max", "32767::int2", PgInt2, QJsonValue(32767));
    // The parentheses are needed because the cast binds tighter than the minus sign: without them
    // 32768 would be cast first, and that is out of range for int2. The other negative limits are
    // written this way for the same reason.
    add("int2 min", "(-32768)::int2", PgInt2, QJsonValue(-32768));
    add("int2 null", "null::int2", PgInt2, null);
    add("int4 max", "2147483647::int4", PgInt4, QJsonValue(2147483647));
    add("int4 min", "(-2147483648)::int4", PgInt4, QJsonValue(-2147483648.0));
    add("int4 null", "null::int4", PgInt4, null);
    add("int8 2^53-1", "9007199254740991::int8", PgInt8, QJsonValue(9007199254740991.0));
    add("int8 -(2^53-1)", "(-9007199254740991)::int8", PgInt8, QJsonValue(-9007199254740991.0));
    add("int8 2^53", "9007199254740992::int8", PgInt8, text("9007199254740992"));
    add("int8 -2^53", "(-9007199254740992)::int8", PgInt8, text("-9007199254740992"));
    add("int8 max", "9223372036854775807::int8", PgInt8, text("9223372036854775807"));
    add("int8 min", "(-9223372036854775808)::int8", PgInt8, text("-9223372036854775808"));
    add("int8 zero", "0::int8", PgInt8, QJsonValue(0));
    add("int8 null", "null::int8", PgInt8, null);

    add("json object", "'{\"a\": [1, \"x\"]}'::json", PgJson, parsed("{\"a\":[1,\"x\"]}"));
    add("json number", "'42'::json", PgJson, QJsonValue(42));
    add("json string", "'\"\\u00fc\"'::json", PgJson, text("ü"));
    add("json null", "null::json", PgJson, null);
    // jsonb does not keep the order of the keys. Comparing parsed objects makes the order
    // irrelevant.
    add("jsonb object", "'{\"b\": true, \"a\": null}'::jsonb", PgJsonb,
        parsed("{\"a\":null,\"b\":true}"));
    add("jsonb array", "'[1, 2.5, \"x\"]'::jsonb", PgJsonb, parsed("[1,2.5,\"x\"]"));
    // Not a null column: the server delivers the JSON text null, which parses to the same result.
    add("jsonb JSON null", "'null'::jsonb", PgJsonb, null);
    add("jsonb null", "null::jsonb", PgJsonb, null);

    // Non-finite doubles arrive as doubles and keep Qt's text for them.
    add("float4 1.5", "1.5::float4", PgFloat4, QJsonValue(1.5));
    // Expected is the double 0.1 itself, unlike the row with a C++ float, whose widened value is
    // slightly larger.
    add("float4 0.1", "0.1::float4", PgFloat4, QJsonValue(0.1));
    add("float4 max", "3.4028235e38::float4", PgFloat4, QJsonValue(3.4028235e38));
    add("float4 NaN", "'NaN'::float4", PgFloat4, text("nan"));
    add("float4 Infinity", "'Infinity'::float4", PgFloat4, text("inf"));
    add("float4 null", "null::float4", PgFloat4, null);
    add("float8 -2.5", "(-2.5)::float8", PgFloat8, QJsonValue(-2.5));
    add("float8 max", "1.7976931348623157e308::float8", PgFloat8,
        QJsonValue(std::numeric_limits<double>::max()));
    add("float8 smallest subnormal", "5e-324::float8", PgFloat8,
        QJsonValue(std::numeric_limits<double>::denorm_min()));
    add("float8 NaN", "'NaN'::float8", PgFloat8, text("nan"));
    add("float8 Infinity", "'Infinity'::float8", PgFloat8, text("inf"));
    add("float8 -Infinity", "'-Infinity'::float8", PgFloat8, text("-inf"));
    add("float8 null", "null::float8", PgFloat8, null);

    // With high precision numeric arrives as its text.
    add("numeric 15 digits", "1234567890.12345::numeric", PgNumeric, QJsonValue(1234567890.12345));
    add("numeric 16 digits", "1234567890.123456::numeric", PgNumeric, text("1234567890.123456"));
    add("numeric 15-digit integer", "123456789012345::numeric", PgNumeric,
        QJsonValue(123456789012345.0));
    add("numeric integer 2^53", "9007199254740992::numeric", PgNumeric, text("9007199254740992"));
    add("numeric beyond 64 bits", "123456789012345678901234567890::numeric", PgNumeric,
        text("123456789012345678901234567890"));
    add("numeric scale", "1.50::numeric", PgNumeric, QJsonValue(1.5));
    add("numeric small", "(-0.00120)::numeric", PgNumeric, QJsonValue(-0.0012));
    add("numeric trailing zeros", "0.1000000000000000::numeric", PgNumeric, QJsonValue(0.1));
    add("numeric NaN", "'NaN'::numeric", PgNumeric, text("NaN"));
    add("numeric Infinity", "'Infinity'::numeric", PgNumeric, text("Infinity"));
    add("numeric null", "null::numeric", PgNumeric, null);

    add("text", "'grüße'::text", PgText, text("grüße"));
    add("text digits", "'42'::text", PgText, text("42"));
    add("text empty", "''::text", PgText, text(""));
    add("text null", "null::text", PgText, null);
    // The server writes a uuid in lower case whatever the case of the input, so the expected text
    // differs from the literal.
    add("uuid", "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", PgUuid,
        text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"));
    add("uuid null", "null::uuid", PgUuid, null);
    add("date", "'2024-03-05'::date", PgDate, text("2024-03-05"));
    add("date null", "null::date", PgDate, null);
    // The years 1 and 9999 are the ends of the range for which Qt writes ISO text itself, so no
    // sign may appear yet.
    add("date, year 1", "'0001-01-01'::date", PgDate, text("0001-01-01"));
    add("date, year 9999", "'9999-12-31'::date", PgDate, text("9999-12-31"));
    // 1083 is the type code of time, and 1114 and 1184 below are those of timestamp and
    // timestamptz.
    add("time", "'13:04:05.006'::time", 1083, text("13:04:05.006"));
    // The driver rounds to the milliseconds that QTime holds.
    add("time microseconds", "'13:04:05.006789'::time", 1083, text("13:04:05.007"));
    add("time null", "null::time", 1083, null);
    add("timestamp", "'2024-03-05 13:04:05.006'::timestamp", 1114, text("2024-03-05T13:04:05.006"));
    // An infinite timestamp reaches the conversion as a null date-time.
    add("timestamp infinity", "'infinity'::timestamp", 1114, null);
    add("timestamp null", "null::timestamp", 1114, null);
    add("timestamp, year 1", "'0001-01-01 00:00:00'::timestamp", 1114,
        text("0001-01-01T00:00:00.000"));
    add("timestamp, year 9999", "'9999-12-31 23:59:59.999'::timestamp", 1114,
        text("9999-12-31T23:59:59.999"));
    // The driver hands a timestamptz out in local time, without a zone suffix.
    add("timestamptz", "'2024-03-05 13:04:05.006+02'::timestamptz", 1184,
        QJsonValue(QDateTime(QDate(2024, 3, 5), QTime(11, 4, 5, 6), Qt::UTC)
                       .toLocalTime()
                       .toString(Qt::ISODateWithMs)));
    add("timestamptz null", "null::timestamptz", 1184, null);
}

void TestSqlJsonConversion::postgresValues()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QFETCH(QString, expression);
    QFETCH(int, oid);
    QFETCH(QJsonValue, expected);

    const QString name = QString::fromLatin1(kConnectionName);
    QSqlDatabase db;
    // The rows share one connection, since opening one for each would be slow. Looking it up first
    // also matters because addDatabase with a name already in use replaces the existing
    // connection.
    if (QSqlDatabase::contains(name)) {
        db = QSqlDatabase::database(name);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setDatabaseName(settings.database);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
        // As the plugin reads: numeric as its text, not rounded to a double.
        db.setNumericalPrecisionPolicy(QSql::HighPrecision);
        // The result is not looked at here because the check below covers both a new connection
        // and one found by name.
        db.open();
    }
    QVERIFY2(db.isOpen(), qPrintable(TestSupport::describe(db.lastError())));

    QSqlQuery query(db);
    QVERIFY2(query.exec(QStringLiteral("SELECT ") + expression),
        qPrintable(TestSupport::describe(query.lastError())));
    QVERIFY(query.next());
    // The type code is read from the result's record, as it belongs to the column and is not part
    // of the QVariant.
    const QSqlField field = query.record().field(0);
    // Fails if the expression yields another type than the row claims, in which case the
    // conversion would be tested under the wrong rule.
    QCOMPARE(field.typeID(), oid);
    const QVariant value = query.value(0);
    const QJsonValue actual = SqlJson::postgresValueToJson(value, field.typeID());
    // Releases the result before the check, which returns early on a failure. The value and its
    // conversion are independent of the query by now.
    query.clear();
    // The message names the Qt type the driver delivered, because a mismatch may come from the
    // driver's choice of type as well as from the conversion.
    QVERIFY2(actual == expected,
        qPrintable(QStringLiteral("the driver delivered %1 %2; got %3, expected %4")
                       .arg(QString::fromLatin1(value.typeName()), value.toString(), shown(actual),
                           shown(expected))));
}

PSQL_TEST_MAIN(TestSqlJsonConversion)

#include "tst_sqljsonconversion.moc"
