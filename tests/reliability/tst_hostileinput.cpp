// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Hostile statements and values through the real server: quotes and
// semicolons in strings, comments and names, very long statements, NUL bytes
// and non-ASCII text, huge numerics, deep JSON. Nothing may crash, every item
// text must be valid JSON, and every number in it must be exact: integers
// within +-(2^53 - 1), decimals with at most 15 significant digits.
#include "cyclecheck.h"

#include <QJsonDocument>
#include <QJsonParseError>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

// The number tokens of a JSON text, outside its strings.
QStringList numberTokens(const QString &text)
{
    // A single pass that only tracks whether it is inside a string. It relies on the text being
    // JSON and does not check it; readValue() parses the text first.
    QStringList tokens;
    bool inString = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inString = true;
        } else if (c == QLatin1Char('-') || c.isDigit()) {
            // Takes the longest run of characters that can occur in a number: [{"n":-1.5e3}]
            // yields the one token -1.5e3.
            int end = i;
            while (end < text.size() && QStringLiteral("-+.eE0123456789").contains(text.at(end)))
                ++end;
            tokens.append(text.mid(i, end - i));
            // One before the end, because the loop's own increment then lands on the first
            // character after the token.
            i = end - 1;
        }
    }
    return tokens;
}

// Empty when the token keeps the exactness rules, else why not.
QString inexactness(const QString &token)
{
    // Reduced step by step to the bare significant digits; the sign and the exponent do not count
    // towards precision. For 1e-15 only the 1 remains.
    QString digits = token;
    digits.remove(QLatin1Char('-'));
    const int exponent = digits.indexOf(QLatin1Char('e'), 0, Qt::CaseInsensitive);
    if (exponent >= 0)
        digits.truncate(exponent);
    // Without a decimal point the token is a plain integer or a form such as 1e15. Only the plain
    // integer is held to the integer range; the other goes on to the digit count.
    if (!digits.contains(QLatin1Char('.'))) {
        bool ok = false;
        const qlonglong value = token.toLongLong(&ok);
        // A value beyond 64 bits makes toLongLong() fail, so it is reported by the next check just
        // like one that is merely above 2^53 - 1.
        if (exponent < 0 && ok && qAbs(value) <= 9007199254740991LL)
            return QString();
        if (exponent < 0)
            return token + QStringLiteral(" is an integer beyond +-(2^53 - 1)");
    }
    // Once the point is gone, zeros at either end only place the value: 0.000120 becomes 0000120
    // and then 12, two significant digits. A zero ends up empty and passes.
    digits.remove(QLatin1Char('.'));
    while (digits.startsWith(QLatin1Char('0')))
        digits.remove(0, 1);
    while (digits.endsWith(QLatin1Char('0')))
        digits.chop(1);
    // A double keeps any decimal of up to 15 significant digits through a round trip; with 16 that
    // is no longer certain.
    if (digits.size() > 15)
        return token + QStringLiteral(" has more than 15 significant digits");
    return QString();
}

// Builds the long literals and deep nestings of the data rows; with zero times the result is
// empty.
QString repeated(const QString &piece, int times)
{
    QString text;
    // Some rows ask for hundreds of thousands of pieces; reserving once avoids growing the string
    // over and over.
    text.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

} // namespace

// Qt Test runs the slots in the order of declaration, and storedValues() reads the rows that
// hostileWrites() has left in the table. Moving it up, or running it alone, would find no rows.
class TestHostileInput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void readValue_data();
    void readValue();
    void refusedOrFailing_data();
    void refusedOrFailing();
    void hostileWrites();
    void storedValues();

private:
    // Returns the item's text after reading one statement; itemError may be null when the caller
    // does not care.
    QString readOne(const QString &statement, QString *itemError = nullptr);

    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

// The table is created once for the class and not for each row, because rows must outlive the test
// that writes them. Apart from the key its columns are nullable, so each insert fills only the
// type it is about.
void TestHostileInput::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS hostile_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral(
            "CREATE TABLE hostile_rows (id int PRIMARY KEY, t text, b bytea, n numeric, j jsonb)")),
        QString());
}

// refusedOrFailing() expects exactly one warning in the host's log, so warnings of earlier rows
// must not be left in it.
void TestHostileInput::init()
{
    QorHost::reset();
}

// Only the plugin is stopped; the table keeps its rows for the tests that follow.
void TestHostileInput::cleanup()
{
    m_plugin.stopPlugin();
}

void TestHostileInput::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS hostile_rows"));
}

// Sends a batch of one item that starts with kOldValue, so a caller can tell a replaced value from
// an untouched one.
QString TestHostileInput::readOne(const QString &statement, QString *itemError)
{
    LogList list = batch(TestSupport::serverDevice(201),
        { readEntry(QStringLiteral("hostile"), statement, kOldValue) });
    m_plugin.readData(&list);
    // Both levels are joined, so an empty text means that neither the statement nor the connection
    // reported anything.
    if (itemError)
        *itemError = list.items.at(0).item.lastError + list.device.lastError;
    return value(list, 0);
}

void TestHostileInput::readValue_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("expected"); // empty: only valid and exact

    // The doubled '' is one quote in SQL and needs no escape in JSON, while the double quotes and
    // the backslash each gain one.
    QTest::newRow("quotes and semicolon in a string") << R"(SELECT 'it''s; "quoted"; \ back' AS t)"
                                                      << R"([{"t":"it's; \"quoted\"; \\ back"}])";
    // The newline at the end closes the line comment, so anything put after the statement would
    // not become part of the comment.
    QTest::newRow("semicolon and quotes in a line comment") << "SELECT 1 AS n -- '; \" ; select 2\n"
                                                            << R"([{"n":1}])";
    QTest::newRow("semicolon and quotes in a block comment") << "SELECT /* ; ' \" ; */ 2 AS n"
                                                             << R"([{"n":2}])";
    QTest::newRow("dollar quoting with semicolons") << "SELECT $q$a;b'c\"d$q$ AS t"
                                                    << R"([{"t":"a;b'c\"d"}])";
    QTest::newRow("quotes and semicolon in a column name") << R"(SELECT 1 AS "we""ird;name\")"
                                                           << R"([{"we\"ird;name\\":1}])";
    QTest::newRow("control characters") << "SELECT E'\\x01\\x1f\\u2028\\t' AS t"
                                        << QStringLiteral("[{\"t\":\"\\u0001\\u001f\u2028\\t\"}]");
    QTest::newRow("non-ASCII text") << QStringLiteral("SELECT 'Grüße 温度 😀 עברית é' AS t")
                                    << QStringLiteral("[{\"t\":\"Grüße 温度 😀 עברית é\"}]");
    // The bytes 00 ff 00 41 come back as base64: the first three give AP8A and the last gives
    // QQ==.
    QTest::newRow("NUL and high bytes in bytea") << R"(SELECT '\x00ff0041'::bytea AS b)"
                                                 << R"([{"b":"AP8AQQ=="}])";
    QTest::newRow("non-ASCII text as bytea")
        << QStringLiteral("SELECT convert_to('Grüße 😀', 'UTF8') AS b")
        << QStringLiteral("[{\"b\":\"%1\"}]")
               .arg(QString::fromLatin1(QStringLiteral("Grüße 😀").toUtf8().toBase64()));
    // The piece has 3 characters, so 350000 of them make a length of 1050000. The quotes are
    // doubled for SQL only, which makes the statement longer than the value the server counts.
    QTest::newRow("long statement: 1 MB literal")
        << QStringLiteral("SELECT length('%1') AS n")
               .arg(repeated(QStringLiteral("x;'"), 350000)
                        .replace(QStringLiteral("'"), QStringLiteral("''")))
        << R"([{"n":1050000}])";
    // The 99999 repeated values follow the leading (0), which makes 100000 rows.
    QTest::newRow("long statement: 100000 values in a list")
        << QStringLiteral("SELECT count(*) AS n FROM (VALUES (0)%1) v")
               .arg(repeated(QStringLiteral(",(1)"), 99999))
        << R"([{"n":100000}])";
    // The long text is built and measured on the server; only its length and its hash come back.
    // The digits of the hash are inside a string and so are not taken for numbers.
    QTest::newRow("long text value: 10 MB")
        << "SELECT length(repeat('\"\\', 5000000)) AS n, md5(repeat('\"\\', 5000000)) AS h"
        << "";
    // 2^53 - 1 and its negative stay numbers; the next integer, 2^53, must arrive as a string.
    QTest::newRow("max safe integers")
        << "SELECT 9007199254740991::numeric AS a, -9007199254740991::numeric AS b, "
           "9007199254740992::numeric AS c"
        << R"([{"a":9007199254740991,"b":-9007199254740991,"c":"9007199254740992"}])";
    // Too many digits for an exact number, so both come as strings with every digit written out:
    // 1e1000 is a 1 and 1000 zeros. JSON has no NaN, hence the string.
    QTest::newRow("huge numerics")
        << "SELECT 1e1000::numeric AS a, -123456789012345678901234567890.5::numeric AS b, "
           "'NaN'::numeric AS c"
        << QStringLiteral(
               "[{\"a\":\"1%1\",\"b\":\"-123456789012345678901234567890.5\",\"c\":\"NaN\"}]")
               .arg(QString(1000, QLatin1Char('0')));
    // 8 digits before the point and 7 after make 15, still a number; one more makes 16 and turns
    // it into a string. The third has 15 decimals but a single significant digit.
    QTest::newRow("15 and 16 significant digits")
        << "SELECT 12345678.1234567::numeric AS a, 12345678.12345678::numeric AS b, "
           "0.000000000000001::numeric AS c"
        << R"([{"a":12345678.1234567,"b":"12345678.12345678","c":1e-15}])";
    QTest::newRow("numeric with 1000 decimals")
        << "SELECT round(pi()::numeric, 1000) AS a, (1::numeric / 3)::numeric(1000, 999) AS b"
        << "";
    // As a bare number the int8 would be refused by inexactness(), and so would the 30-digit
    // integer nested in the jsonb.
    QTest::newRow("huge int8 and numbers in jsonb")
        << "SELECT 9223372036854775807::int8 AS a, '{\"x\":123456789012345678901234567890, "
           "\"y\":1e400}'::jsonb AS j"
        << "";
    // With the outer array and the row object this makes 202 levels, well within the parser's
    // limit, so both the parser and the exact text are checked.
    QTest::newRow("deep JSON in jsonb: 200 levels")
        << QStringLiteral("SELECT '%1%2'::jsonb AS j")
               .arg(repeated(QStringLiteral("["), 200), repeated(QStringLiteral("]"), 200))
        << QStringLiteral("[{\"j\":%1%2}]")
               .arg(repeated(QStringLiteral("["), 200), repeated(QStringLiteral("]"), 200));
    // Two more levels come from the array and the row, 1002 in all, so the parser can still check
    // this one.
    QTest::newRow("deep JSON in jsonb: 1000 levels of objects")
        << QStringLiteral("SELECT '%1%2'::jsonb AS j")
               .arg(repeated(QStringLiteral("{\"a\":"), 1000) + QStringLiteral("1"),
                   repeated(QStringLiteral("}"), 1000))
        << "";
    // Past the parser's limit, and the nesting holds no numbers. What this row asks is that the
    // value arrives without an error and replaces the old one.
    QTest::newRow("deep JSON in jsonb: 5000 levels")
        << QStringLiteral("SELECT '%1%2'::jsonb AS j")
               .arg(repeated(QStringLiteral("["), 5000), repeated(QStringLiteral("]"), 5000))
        << "";
    // The json type keeps the text as it was given, with the duplicate key and the two odd
    // escapes, which jsonb would not store like that. The item text has to be valid JSON all the
    // same.
    QTest::newRow("deep JSON in json: duplicate keys and odd text")
        << "SELECT '{\"a\":[1],\"a\":{\"b\":\"\\u0000\"},\"c\":\"\\ud800\"}'::json AS j"
        << "";
    QTest::newRow("JSON with a NUL escape in jsonb") << "SELECT '{\"a\":\"x\\u0041\"}'::jsonb AS j"
                                                     << R"([{"j":{"a":"xA"}}])";
}

void TestHostileInput::readValue()
{
    QFETCH(QString, statement);
    QFETCH(QString, expected);
    QString error;
    const QString text = readOne(statement, &error);
    // The texts of some rows are huge, so what goes into a failure message is cut here and below.
    QVERIFY2(error.isEmpty(), qPrintable(error.left(500)));
    QVERIFY2(text != kOldValue, "the item kept its old value");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // Qt's parser stops at 1024 levels; deeper texts are checked by the
    // exact text the statement promises or by their tokens alone.
    if (parseError.error != QJsonParseError::DeepNesting) {
        QVERIFY2(parseError.error == QJsonParseError::NoError,
            qPrintable(parseError.errorString() + QStringLiteral(" at ")
                + QString::number(parseError.offset) + QStringLiteral(": ") + text.left(300)));
        QVERIFY(document.isArray());
    }
    // Runs for deeply nested texts as well, since it does not depend on the parsed document.
    for (const QString &token : numberTokens(text)) {
        const QString problem = inexactness(token);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    // QVERIFY2 with shortened texts, so that a mismatch in a long row stays readable.
    if (!expected.isEmpty())
        QVERIFY2(text == expected,
            qPrintable(text.left(400) + QStringLiteral(" != ") + expected.left(400)));
}

// Refused or failing statements keep the old value and say why.
void TestHostileInput::refusedOrFailing_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("errorPart"); // empty: refused by the guard

    // The guard refuses this although the keyword is only data: it does not tell a semicolon
    // inside a string from one that separates statements. The next row shows the same for a
    // comment.
    QTest::newRow("keyword after a semicolon in a string") << "SELECT ';update'"
                                                           << "";
    QTest::newRow("keyword after a semicolon in a comment") << "SELECT 1 /* ;drop */"
                                                            << "";
    QTest::newRow("NUL byte in text") << "SELECT E'a\\000b' AS t"
                                      << "invalid";
    QTest::newRow("NUL code point in text") << "SELECT chr(0) AS t"
                                            << "null character not permitted";
    // Unlike json, jsonb has to decode the escape into text, and PostgreSQL text cannot hold a
    // NUL.
    QTest::newRow("NUL escape in jsonb text") << "SELECT '{\"a\":\"\\u0000\"}'::jsonb AS j"
                                              << "unsupported Unicode escape";
    QTest::newRow("invalid UTF-8 in a literal")
        << "SELECT convert_from('\\xff'::bytea, 'UTF8') AS t"
        << "invalid byte sequence";
    QTest::newRow("numeric overflow") << "SELECT 1e131072::numeric * 10 AS n"
                                      << "overflow";
    QTest::newRow("unterminated string") << "SELECT 'abc AS t"
                                         << "unterminated";
    // The first statement alone would succeed; its result must not show up when the second one is
    // broken.
    QTest::newRow("two statements, one a syntax error") << "SELECT 1 AS n; SELEC 2"
                                                        << "syntax error";
}

void TestHostileInput::refusedOrFailing()
{
    QFETCH(QString, statement);
    QFETCH(QString, errorPart);
    QString error;
    const QString text = readOne(statement, &error);
    QCOMPARE(text, kOldValue);
    // The two kinds of refusal report differently: the guard leaves the errors empty and logs one
    // warning, while a failure in the server is recorded as an error.
    if (errorPart.isEmpty()) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY2(QorHost::logTexts(QorHost::LogLevel::Warning).size() == 1, "no guard warning");
    } else {
        QVERIFY2(!error.isEmpty(), "no error recorded");
        QVERIFY2(error.contains(errorPart, Qt::CaseInsensitive), qPrintable(error));
    }
    // The session survives the error.
    QCOMPARE(readOne(QStringLiteral("SELECT 1 AS n")), QStringLiteral("[{\"n\":1}]"));
}

// Written values round-trip through the table unchanged.
void TestHostileInput::hostileWrites()
{
    // Seven entries for the ids 1 to 8: the last entry holds two inserts, and the one with the NUL
    // byte is meant to fail.
    const QList<DataItem> entries {
        writeEntry(QStringLiteral("quotes"),
            QStringLiteral("INSERT INTO hostile_rows (id, t) VALUES (1, 'a''b;\"c'' -- /*')")),
        writeEntry(QStringLiteral("bytea"),
            QStringLiteral("INSERT INTO hostile_rows (id, b) VALUES (2, '\\x000102ff00'::bytea)")),
        writeEntry(QStringLiteral("unicode"),
            QStringLiteral("INSERT INTO hostile_rows (id, t) VALUES (3, 'Grüße 😀 עברית')")),
        writeEntry(QStringLiteral("huge"),
            QStringLiteral("INSERT INTO hostile_rows (id, n) VALUES (4, 1e500)")),
        writeEntry(QStringLiteral("deep"),
            QStringLiteral("INSERT INTO hostile_rows (id, j) VALUES (5, '%1%2')")
                .arg(repeated(QStringLiteral("["), 3000), repeated(QStringLiteral("]"), 3000))),
        writeEntry(QStringLiteral("nul"),
            QStringLiteral("INSERT INTO hostile_rows (id, t) VALUES (6, E'x\\000y')")),
        writeEntry(QStringLiteral("two"),
            QStringLiteral("INSERT INTO hostile_rows (id, t) VALUES (7, ';'); INSERT INTO "
                           "hostile_rows (id, t) VALUES (8, ';')")),
    };
    // Each uid needs its mapping before the write, because the errors are looked up there
    // afterwards.
    for (const DataItem &entry : entries)
        QorHost::addMapping(entry.item.uid);
    LogList list = batch(TestSupport::serverDevice(202), entries);
    m_plugin.writeData(&list);
    for (const QString &uid :
        { QStringLiteral("quotes"), QStringLiteral("bytea"), QStringLiteral("unicode"),
            QStringLiteral("huge"), QStringLiteral("deep"), QStringLiteral("two") })
        QVERIFY2(QorHost::mapping(uid).lastError.isEmpty(),
            qPrintable(uid + QStringLiteral(": ") + QorHost::mapping(uid).lastError));
    // The server must refuse the NUL byte. The entry after it still has to succeed, so one failure
    // may not end the batch.
    QVERIFY(!QorHost::mapping(QStringLiteral("nul")).lastError.isEmpty());
    // Ids 1 to 5, 7 and 8; only id 6 is missing.
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM hostile_rows")), 7);
    // Compared inside the server, so the check does not depend on how the plugin writes text as
    // JSON.
    QCOMPARE(adminCount(QStringLiteral(
                 "SELECT count(*) FROM hostile_rows WHERE id = 1 AND t = 'a''b;\"c'' -- /*'")),
        1);
}

// What was written reads back as exact item text.
void TestHostileInput::storedValues()
{
    // Id 5 is left out because its deep nesting is read on its own below.
    const QString text = readOne(QStringLiteral(
        "SELECT id, t, b, n FROM hostile_rows WHERE id IN (1, 2, 3, 4) ORDER BY id"));
    // The keys come in alphabetical order, not in the order of the SELECT list. Columns that were
    // not filled appear as null, the bytes 00 01 02 ff 00 as AAEC/wA=, and 1e500 as a string of a
    // 1 and 500 zeros.
    const QString expected
        = QStringLiteral("[{\"b\":null,\"id\":1,\"n\":null,\"t\":\"a'b;\\\"c' -- /*\"},"
                         "{\"b\":\"AAEC/wA=\",\"id\":2,\"n\":null,\"t\":null},"
                         "{\"b\":null,\"id\":3,\"n\":null,\"t\":\"Grüße 😀 עברית\"},"
                         "{\"b\":null,\"id\":4,\"n\":\"1%1\",\"t\":null}]")
              .arg(QString(500, QLatin1Char('0')));
    QVERIFY2(text == expected, qPrintable(text.left(400)));
    // Only the beginning is compared: enough to show that the row of 3000 levels is read and
    // replaces the old value.
    const QString deep = readOne(QStringLiteral("SELECT j FROM hostile_rows WHERE id = 5"));
    QVERIFY2(deep.startsWith(QStringLiteral("[{\"j\":")), qPrintable(deep.left(100)));
}

PSQL_TEST_MAIN(TestHostileInput)
#include "tst_hostileinput.moc"
