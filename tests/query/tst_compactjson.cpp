// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The direct row writer against QJsonDocument's compact form: hostile rows,
// names, strings and numbers, a long run of pseudo-random rows, and whole
// item texts of real results compared with the QJsonObject way of building
// them.
#include "compactjsoncheck.h"
#include "testsupport.h"

#include <query/resulttext.h>
#include <sqljson/sqljsonconversion.h>

#include <QSqlField>
#include <QSqlRecord>

#include <limits>

using CompactJsonCheck::Row;

// QTest::addColumn and QFETCH carry QVector<Row> through QVariant. Declaring Row is enough, since
// Qt derives the metatype of a QVector from that of its element. The macro has to stand at global
// scope and before the first use.
Q_DECLARE_METATYPE(Row)

namespace {

Row row(const QVector<QString> &names, const QVector<QJsonValue> &values)
{
    return Row { names, values };
}

// Gives the value as Qt's own parser yields it, which can differ from a QJsonValue built in C++.
// The brackets let a bare scalar such as -0.0 through where a document must be an array or object.
// Malformed text gives an empty array, and so an undefined value rather than a failure.
QJsonValue parsed(const char *json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().first();
}

// The item text as building a QJsonObject per row and writing the whole
// array with QJsonDocument gives it.
QString referenceText(QSqlQuery *query)
{
    // The query must already have had next() called once. The loop then runs to the end of the
    // result, so the query can't be read again from its first row afterwards.
    const QSqlRecord record = query->record();
    QJsonArray array;
    // The body runs once even when the query stands on no row: each column then becomes an empty
    // string. A result with columns a and b but no rows gives [{"a":"","b":""}], not [].
    do {
        QJsonObject object;
        for (int c = 0; c < record.count(); ++c) {
            // A repeated column name overwrites the earlier member, so in x, y, x the last x
            // stays.
            object.insert(record.field(c).name(),
                query->isValid()
                    ? SqlJson::postgresValueToJson(query->value(c), record.field(c).typeID())
                    : QJsonValue(QString()));
        }
        array.append(object);
    } while (query->next());
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test calls each X_data slot first to build a table, then X once per row of it.
// pseudoRandomRows has no table and runs once. Only itemText asks for a server; the other tests
// work on rows made in memory.
class TestCompactJson : public QObject {
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
    void strings_data();
    void strings();
    void numbers_data();
    void numbers();
    void pseudoRandomRows();
    void itemText_data();
    void itemText();
};

void TestCompactJson::rows_data()
{
    QTest::addColumn<QVector<Row>>("input");
    QTest::addColumn<QByteArray>("expected");

    const QJsonValue undefined(QJsonValue::Undefined);
    QTest::newRow("no columns") << QVector<Row> { row({}, {}) } << QByteArray("[{}]");
    QTest::newRow("no rows") << QVector<Row> {} << QByteArray("[]");
    QTest::newRow("members sorted by name")
        << QVector<Row> { row({ "name", "id", "B", "a" }, { "x", 1, true, QJsonValue() }) }
        << QByteArray(R"([{"B":true,"a":null,"id":1,"name":"x"}])");
    QTest::newRow("repeated name, last wins")
        << QVector<Row> { row({ "x", "y", "x" }, { 1, 2, 3 }) } << QByteArray(R"([{"x":3,"y":2}])");
    QTest::newRow("repeated name three times")
        << QVector<Row> { row({ "x", "x", "x" }, { "first", "second", "third" }) }
        << QByteArray(R"([{"x":"third"}])");
    // Inserting an undefined value into a QJsonObject removes the key. Here x is set to 1 and then
    // taken out again, and y never gets in, so the object ends empty.
    QTest::newRow("undefined removes the member")
        << QVector<Row> { row({ "x", "x", "y" }, { 1, undefined, undefined }) }
        << QByteArray("[{}]");
    QTest::newRow("undefined then a value")
        << QVector<Row> { row({ "x", "x" }, { undefined, 7 }) } << QByteArray(R"([{"x":7}])");
    // A null and an empty QString are the same key, so the value 2 replaces 1.
    QTest::newRow("empty and null names")
        << QVector<Row> { row({ QString(), QStringLiteral(""), "a" }, { 1, 2, 3 }) }
        << QByteArray(R"([{"":2,"a":3}])");
    // The emoji starts with the unit 0xd83d, so it sorts before U+E000 and U+FFFD. Sorting by code
    // point or by UTF-8 bytes would put it last.
    QTest::newRow("non-ASCII names in UTF-16 order")
        << QVector<Row> { row(
               { QString::fromUtf8("€"), QString(QChar(0xe000)), QString::fromUtf8("😀"),
                   QString::fromUtf8("é"), QString(QChar(0xfffd)), "z" },
               { 1, 2, 3, 4, 5, 6 }) }
        << QByteArray("[{\"z\":6,\"\xc3\xa9\":4,\"\xe2\x82\xac\":1,\"\xf0\x9f\x98\x80\":3,"
                      "\"\xee\x80\x80\":2,"
                      "\"\xef\xbf\xbd\":5}]");
    QTest::newRow("names that need escapes") << QVector<Row> {
        row({ "a\"b", "back\\slash", "tab\tx", QString(QChar(0x1f)) }, { 1, 2, 3, 4 })
    } << QByteArray(R"([{"\u001f":4,"a\"b":1,"back\\slash":2,"tab\tx":3}])");
    QTest::newRow("name with a lone surrogate")
        << QVector<Row> { row({ QString(QChar(0xdc01)), "a" }, { 1, 2 }) }
        << QByteArray(R"([{"a":2,"\udc01":1}])");
    QTest::newRow("several rows") << QVector<Row> { row({ "id", "name" }, { 1, "a" }),
        row({ "id", "name" }, { 2, QJsonValue() }) }
                                  << QByteArray(R"([{"id":1,"name":"a"},{"id":2,"name":null}])");
    QTest::newRow("no valid row: empty strings")
        << QVector<Row> { row({ "b", "a" }, { QJsonValue(QString()), QJsonValue(QString()) }) }
        << QByteArray(R"([{"a":"","b":""}])");
    QTest::newRow("nested object and array") << QVector<Row> {
        row({ "doc" },
            { parsed(R"({"tag":"k5","n":5,"list":[1,"two",{"z":null,"a":false}],"e":{}})") })
    } << QByteArray(R"([{"doc":{"e":{},"list":[1,"two",{"a":false,"z":null}],"n":5,"tag":"k5"}}])");
    QTest::newRow("nested duplicates and escapes")
        << QVector<Row> { row(
               { "doc" }, { parsed(R"({"a":1,"a":2,"\u00e9\n":"\ud83d\ude00","\u0000":[]})") }) }
        << QJsonDocument(QJsonArray { QJsonObject { { "doc",
                             parsed(R"({"a":1,"a":2,"\u00e9\n":"\ud83d\ude00","\u0000":[]})") } } })
               .toJson(QJsonDocument::Compact);
    // Unlike in an object, an undefined element keeps its place and is written as null, so later
    // elements don't shift.
    QTest::newRow("undefined inside an array") << QVector<Row> {
        row({ "list" }, { QJsonArray { 1, QJsonValue(QJsonValue::Undefined), 2 } })
    } << QByteArray(R"([{"list":[1,null,2]}])");
    // The first number is above the qint64 range and becomes a double, written with zeros after
    // its significant digits. 2^53 + 1 comes out as 2^53, negative zero loses its sign, and the
    // exponent has at least two digits.
    QTest::newRow("parsed scalars")
        << QVector<Row> { row({ "a", "b", "c", "d", "e" },
               { parsed("12345678901234567890"), parsed("-0.0"), parsed("1e-7"),
                   parsed("\"\\u0000\""), parsed("9007199254740993") }) }
        << QByteArray(
               R"([{"a":12345678901234567000,"b":0,"c":1e-07,"d":"\u0000","e":9007199254740992}])");
}

void TestCompactJson::rows()
{
    QFETCH(QVector<Row>, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(CompactJsonCheck::qtText(input), expected); // the reference as this test expects it
    QCOMPARE(CompactJsonCheck::writerText(input).toUtf8(), expected);
    // Comparing UTF-16 as well matters because toUtf8() replaces an unpaired surrogate, which
    // could make two different strings look equal as bytes.
    QCOMPARE(CompactJsonCheck::writerText(input), QString::fromUtf8(expected));
}

void TestCompactJson::strings_data()
{
    QTest::addColumn<QString>("text");

    QString ascii;
    // Starts at 0, so the text begins with a NUL; appending QChar values keeps it, where a C
    // string would end there.
    for (ushort u = 0; u < 0x80; ++u)
        ascii.append(QChar(u));
    QTest::newRow("empty") << QString();
    QTest::newRow("every ASCII character") << ascii;
    QTest::newRow("quotes and backslashes") << QStringLiteral("\"\\\"\\\\/");
    QTest::newRow("control characters") << QStringLiteral("\b\f\n\r\t\x01\x1f\x7f");
    QTest::newRow("embedded NUL") << QString(QChar(0)) + QStringLiteral("x") + QChar(0);
    QTest::newRow("Latin-1") << QString::fromUtf8("Größe ÿ é ¿");
    QTest::newRow("BMP") << QString::fromUtf8("€ ✓ 日本語 \u2028\u2029");
    QTest::newRow("astral pair") << QString::fromUtf8("😀 𝄞");
    QTest::newRow("noncharacters and BOM")
        << QString(QChar(0xffff)) + QChar(0xfffe) + QChar(0xfeff);
    QTest::newRow("lone high surrogate") << QString(QChar(0xd800));
    QTest::newRow("lone low surrogate") << QString(QChar(0xdfff));
    QTest::newRow("reversed pair") << QString(QChar(0xdc00)) + QChar(0xd800);
    // The first unit stands alone and the next two form one character. Code that skipped a unit
    // after the lone 0xd800 would tear the valid pair apart.
    QTest::newRow("high, then pair") << QString(QChar(0xd800)) + QChar(0xd83d) + QChar(0xde00);
    QTest::newRow("pair split by text")
        << QString(QChar(0xd83d)) + QStringLiteral("x") + QChar(0xde00);
    QTest::newRow("high at the end") << QStringLiteral("abc") + QChar(0xdbff);
    // The piece is 27 UTF-16 units long, so the text has 5400 and mixes plain runs, escapes and
    // surrogate pairs throughout.
    QTest::newRow("long mixed") << QString::fromUtf8("label \"0123456789\" Größe\t😀").repeated(200);
}

void TestCompactJson::strings()
{
    QFETCH(QString, text);
    // As a value, as a member name, and inside an array.
    const QVector<Row> input { row(
        { text, "v" }, { text, QJsonArray { text, QJsonObject { { text, text } } } }) };
    const QByteArray diff = CompactJsonCheck::mismatch(input);
    QVERIFY2(diff.isEmpty(), diff.constData());
}

void TestCompactJson::numbers_data()
{
    QTest::addColumn<double>("number");
    // Seventeen significant digits tell any two different finite doubles apart, so their row names
    // differ too.
    for (double d : CompactJsonCheck::edgeNumbers())
        QTest::addRow("%.17g", d) << d;
    QTest::newRow("negative zero") << -0.0;
    // The literal lies midway between two doubles and rounds to the even one, 9007199254740992.
    QTest::newRow("2^53 + 1 as integer") << 9007199254740993.0;
    // This is 2^64 - 2048; doubles in this range are 2048 apart.
    QTest::newRow("largest below 2^64") << 18446744073709549568.0;
    QTest::newRow("negative 1e19") << -1e19;
    // 0.000125 and 1.25e-04 are both eight characters long, so length alone doesn't choose the
    // notation. For the next row, 9.99e-05 is one character shorter than 0.0000999.
    QTest::newRow("tie between notations") << 0.000125;
    QTest::newRow("just below 1e-4") << 0.0000999;
    QTest::newRow("negative fraction") << -1.5e-10;
}

void TestCompactJson::numbers()
{
    QFETCH(double, number);
    // The negated copy covers the other sign of every table row, including negative zero for a
    // zero.
    const QVector<Row> input { row(
        { "n", "i" }, { QJsonValue(number), QJsonArray { number, -number } }) };
    const QByteArray diff = CompactJsonCheck::mismatch(input);
    QVERIFY2(diff.isEmpty(), diff.constData());
}

void TestCompactJson::pseudoRandomRows()
{
    // The fuzz target's decoder fed from a fixed generator, so that every
    // build checks many odd rows, also one without a fuzzing compiler.
    quint64 state = 0x9e3779b97f4a7c15ULL;
    // A xorshift step: the state must not be zero, or it would stay zero for ever. It is captured
    // by reference so that each call moves the sequence on.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    QByteArray bytes;
    for (int i = 0; i < 30000; ++i) {
        // Lengths run from 0 to 159, so empty input is covered. Every draw shifts the whole
        // sequence after it, so changing the number or order of draws changes all later inputs.
        bytes.resize(int(next() % 160));
        for (char &b : bytes)
            b = char(next() >> 56);
        const QByteArray diff = CompactJsonCheck::mismatch(CompactJsonCheck::rows(
            reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())));
        // QFAIL returns at the first difference. The hex dump holds the complete decoder input, so
        // a failing case can be replayed without running the generator up to it.
        if (!diff.isEmpty())
            QFAIL(qPrintable(
                QStringLiteral("input %1 (%2): ").arg(i).arg(QString::fromLatin1(bytes.toHex()))
                + QString::fromUtf8(diff)));
    }
}

void TestCompactJson::itemText_data()
{
    QTest::addColumn<QString>("statement");

    QTest::newRow("repeated names") << QStringLiteral("SELECT 1 AS x, 'two' AS y, 3 AS x");
    QTest::newRow("names out of order") << QStringLiteral(
        "SELECT 1 AS b, 'v' AS a, 2 AS \"B\", 3 AS \"ä\", 4 AS U&\"\\+01F600\", 5 AS U&\"\\E000\", "
        "6 AS \" \"");
    // Escapes are resolved twice: C++ turns \\0009 into \0009, and PostgreSQL then reads that as a
    // tab inside the U& name. The doubled quote in the first name is SQL's own escape.
    QTest::newRow("names with escapes") << QStringLiteral(
        "SELECT 1 AS \"a\"\"b\", 2 AS \"back\\slash\", 3 AS U&\"tab\\0009x\", 4 AS U&\"\\001f\"");
    // The two int8 values lie on either side of a limit: 2^53 + 1 has no exact double, while
    // -(2^53 - 1) has one.
    QTest::newRow("every bulk type") << QStringLiteral(
        "SELECT 7::int4 AS i4, 9007199254740993::int8 AS i8, -9007199254740991::int8 AS n8, "
        "0.1::float8 AS f8, 1.5::float4 AS f4, 271828.183::numeric(12,3) AS num, "
        "'label \"x\"'::text AS t, true AS b, "
        "timestamptz '2024-01-02 03:04:05.25+00' AS ts, '{\"n\": 5, \"tag\": \"k5\"}'::jsonb AS j, "
        "'\\x00ff10'::bytea AS raw, NULL::text AS nothing, 3::int2 AS i2, DATE '2024-03-05' AS d");
    QTest::newRow("numbers at the edges") << QStringLiteral(
        "SELECT '1e19'::float8 AS a, '2e19'::float8 AS b, '1e21'::float8 AS c, '-0'::float8 AS d, "
        "'1e-7'::float8 AS e, 'NaN'::float8 AS f, 'Infinity'::float8 AS g, '5e-324'::float8 AS h, "
        "'1.7976931348623157e308'::float8 AS i, 123456789012345678901234567890::numeric AS j, "
        "0.1000000000000000::numeric AS k, 1E3::numeric AS l, 9007199254740992::int8 AS m, "
        "0.000125::float8 AS n, 100000::float8 AS o");
    // The item text keeps the digits of a json number that a double would
    // change, which the QJsonObject way cannot (tests/sqljson/tst_parsedjson):
    // the big integer here is one that a double holds.
    QTest::newRow("JSON columns") << QStringLiteral(
        "SELECT '{\"b\":1,\"a\":[1,2,{\"z\":null}],\"a\":3}'::json AS j1, "
        "'{\"b\":1,\"a\":[1,2,{\"z\":null}]}'::jsonb AS j2, '\"\\ud800\"'::json AS j3, "
        "'\"\\u0000\"'::json AS j4, '1e400'::json AS j5, '[1,2]'::json AS j6, 'null'::json AS j7, "
        "'-0.0'::json AS j8, '10000000000000000000'::jsonb AS j9, '1,2' AS j10");
    QTest::newRow("strings") << QStringLiteral(
        "SELECT E'\\x01\\x1f\\t\\n\\r\\b\\f' AS c, 'quote \" and back\\slash /' AS q, "
        "'Größe € 日本' AS u, U&'\\+01F600 \\FFFF \\FEFF' AS astral, '' AS empty");
    // next() fails at once here, so this takes the path that writes one object of empty strings.
    QTest::newRow("no rows") << QStringLiteral("SELECT 1 AS a, 'x' AS b WHERE false");
    // Three rows without columns: the column loop never runs, and the reference is [{},{},{}].
    QTest::newRow("no columns") << QStringLiteral("SELECT FROM generate_series(1, 3)");
    // Every fifth label is NULL, 400 of the 2000, so null and text alternate within one column.
    QTest::newRow("many rows") << QStringLiteral(
        "SELECT i AS id, i / 7.0::float8 AS ratio, CASE WHEN i % 5 = 0 THEN NULL ELSE "
        "'row ' || i END AS label, i % 2 = 0 AS even FROM generate_series(1, 2000) i");
}

void TestCompactJson::itemText()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QFETCH(QString, statement);
    QSqlDatabase db = TestSupport::adminConnection();
    QVERIFY2(db.isOpen(), qPrintable(TestSupport::describe(db.lastError())));

    // Read as the plugin's connections read, under high precision.
    QSqlQuery reference(db);
    reference.setNumericalPrecisionPolicy(QSql::HighPrecision);
    QVERIFY2(reference.exec(statement), qPrintable(TestSupport::describe(reference.lastError())));
    // The result is ignored on purpose, since a statement without rows must still reach the
    // conversion.
    reference.next();
    const QString expected = referenceText(&reference);

    // The statement runs a second time because the reference has used up its query. Both need the
    // same precision policy, set before exec(), or numeric values could reach the two conversions
    // in different forms.
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    QVERIFY(query.exec(statement));
    query.next();
    QCOMPARE(PsqlQuery::toJson(&query), expected);
}

// The class is declared in a source file, so its moc output has to be included after it.
PSQL_TEST_MAIN(TestCompactJson)
#include "tst_compactjson.moc"
