// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The read cycle against the test server: item texts, store types, error
// records and recovery after the server ends the session.
#include "queryfixture.h"

#include <sql.h>

using namespace QueryFixture;

namespace {

// Start of the line logged when an item's read has finished; the item's name and " Value: " follow
// it. One test also looks for its absence, to show that a refused statement is not reported as
// done.
const QString kDone = QStringLiteral("Done reading SQL item: ");

// Builds the expected text for rows numbered from 1. For 2 it gives
// [{"n":1,"t":"r1"},{"n":2,"t":"r2"}]: arg() replaces both places of %1 at once. For 0 it would
// give [], which is not what a statement without rows reads as, so use it with at least one row.
QString manyRowsText(int rows)
{
    QStringList objects;
    for (int i = 1; i <= rows; ++i)
        objects.append(QStringLiteral("{\"n\":%1,\"t\":\"r%1\"}").arg(i));
    return QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

// Qt Test calls the private slots in the order declared, and a slot whose name ends in _data fills
// the table for the slot of the same name. The tests share one plugin object and one table, and
// stay apart by device id: each test method uses an id of its own, from 11 to 24. That id is also
// the start of the item names that take device results, so the two must be changed together.
class TestReadCycle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void itemText_data();
    void itemText();
    void emptyOrMissingStatement();
    void refusedStatementKeepsValue();
    void columnMode_data();
    void columnMode();
    void columnModeTexts_data();
    void columnModeTexts();
    void resultMode_data();
    void resultMode();
    void deviceStatementNotRun_data();
    void deviceStatementNotRun();
    void itemAndDeviceErrors();
    void errorLines_data();
    void errorLines();
    void emptyOutcomeKeepsDeviceText();
    void connectionFailure();
    void sessionEndedMidBatch();
    void lostConnectionIsMarkedForReconnect();
    void errorTextTellsLostConnection_data();
    void errorTextTellsLostConnection();

private:
    // Lives as long as the test object, so it is stopped after one test and read from again in the
    // next. readData() must therefore work after stopPlugin().
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

// Prepares the table that the tests read. If a check fails here, Qt Test runs none of the test
// methods, so they can count on the table and its rows.
void TestReadCycle::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QVERIFY2(TestSupport::adminConnection().isOpen(),
        qPrintable(TestSupport::describe(TestSupport::adminConnection().lastError())));
    // A run that was cut short may have left the table behind, and CREATE TABLE would then fail.
    // adminExec() is expected to return an empty text on success, which is why the result is
    // compared with QString().
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS read_rows")), QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral(
                 "CREATE TABLE read_rows (id int PRIMARY KEY, name text, amount numeric)")),
        QString());
    // The expected texts further down are written from these three rows, and
    // refusedStatementKeepsValue() counts them. Row 3 holds the NULLs that must read as JSON null.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("INSERT INTO read_rows VALUES (1, 'first', "
                                                   "1.5), (2, 'second', 2.25), (3, NULL, NULL)")),
        QString());
}

// Runs before each data row, not just once per method. Checks on the first line, the last line or
// the number of lines hold only when the log starts out empty.
void TestReadCycle::init()
{
    QorHost::reset();
}

// Runs after each data row, even one that failed. The tests that count the plugin's sessions
// expect exactly one, so no session of an earlier row may still be open by then.
void TestReadCycle::cleanup()
{
    m_plugin.stopPlugin();
}

// The result is not checked, as no test depends on it: the next run drops a table left behind
// before it creates its own.
void TestReadCycle::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS read_rows"));
}

// Expected texts are compact JSON and are compared character by character, so member order and
// number format count too.
void TestReadCycle::itemText_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("expected");

    QTest::newRow("one row, one column") << "SELECT 5 AS n"
                                         << R"([{"n":5}])";
    // No rows does not read as []. The text holds one object with an empty string for each column,
    // which also differs from a row of NULLs, whose members are null.
    QTest::newRow("no rows") << "SELECT id, name FROM read_rows WHERE false"
                             << R"([{"id":"","name":""}])";
    QTest::newRow("two rows with NULL")
        << "SELECT id, name FROM read_rows WHERE id IN (1, 3) ORDER BY id"
        << R"([{"id":1,"name":"first"},{"id":3,"name":null}])";
    // The statement asks for name before id on purpose: with the columns in sorted order, the row
    // could not tell sorting from keeping the statement's order.
    QTest::newRow("members sorted by name") << "SELECT name, id FROM read_rows WHERE id = 1"
                                            << R"([{"id":1,"name":"first"}])";
    QTest::newRow("every row of a table")
        << "SELECT id, amount FROM read_rows ORDER BY id"
        << R"([{"amount":1.5,"id":1},{"amount":2.25,"id":2},{"amount":null,"id":3}])";
    // The whole text of 2000 objects is compared, so a lost, repeated or swapped row fails the
    // test.
    QTest::newRow("many rows") << "SELECT n, 'r' || n AS t FROM generate_series(1, 2000) n"
                               << manyRowsText(2000);
    // A JSON object has one member per name, so two columns called x collapse into one and the
    // later value, 2, stays.
    QTest::newRow("duplicate names") << "SELECT 1 AS x, 2 AS x"
                                     << R"([{"x":2}])";
    // PostgreSQL accepts a SELECT without columns and returns one row, hence one object without
    // members. This is the one case here where [{}] is a right answer.
    QTest::newRow("no columns") << "SELECT"
                                << R"([{}])";
    // A double holds whole numbers exactly up to 2^53. 9007199254740991 is 2^53 - 1 and stays a
    // number, while 9007199254740992 is 2^53 and becomes a string. The long numeric becomes a
    // string too, whereas 1.5 above stays a number. JSON has no NaN, so that value is the string
    // "nan".
    QTest::newRow("exact numbers")
        << "SELECT 9007199254740991::int8 AS a, 9007199254740992::int8 AS b, "
           "1234567890.123456::numeric AS c, 'NaN'::float8 AS d"
        << R"([{"a":9007199254740991,"b":"9007199254740992","c":"1234567890.123456","d":"nan"}])";
    // A jsonb value is nested as JSON instead of being quoted as a string. The bytea reads as
    // Base64: the bytes 48 69 0a give SGkK.
    QTest::newRow("booleans, json, bytea")
        << "SELECT true AS b, '{\"k\":[1,\"x\"]}'::jsonb AS j, '\\x48690a'::bytea AS y"
        << R"([{"b":true,"j":{"k":[1,"x"]},"y":"SGkK"}])";
    QTest::newRow("escaping and non-ASCII")
        << QStringLiteral("SELECT E'\"\\\\\\n\\t' AS e, 'Grüße 温度' AS u")
        << QStringLiteral(R"([{"e":"\"\\\n\t","u":"Grüße 温度"}])");
}

// Runs one statement as the only item of a batch. readData() works on the list in place, so values
// and errors are read back from the same list.
void TestReadCycle::itemText()
{
    QFETCH(QString, statement);
    QFETCH(QString, expected);

    LogList list
        = batch(TestSupport::serverDevice(11), { readEntry(QStringLiteral("item"), statement) });
    QVERIFY(m_plugin.readData(&list));
    // The errors are checked before the value, so a failing statement shows the server's message
    // rather than just a difference between two texts.
    QVERIFY2(list.items[0].item.lastError.isEmpty(), qPrintable(list.items[0].item.lastError));
    QVERIFY2(list.device.lastError.isEmpty(), qPrintable(list.device.lastError));
    QCOMPARE(value(list, 0), expected);
}

// An item without a statement is no error: it keeps its value, gets its start and done lines with
// an empty query text, and is counted.
void TestReadCycle::emptyOrMissingStatement()
{
    // Built by hand and not with readEntry(), so that the query_default parameter is absent, while
    // the second item has it with an empty text.
    DataItem missing;
    missing.item.name = QStringLiteral("missing");
    missing.values[QStringLiteral("value")] = QStringLiteral("kept");
    LogList list = batch(TestSupport::serverDevice(12, QStringLiteral("dev12")),
        { missing, readEntry(QStringLiteral("empty"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));

    // The item was handed over without this parameter, so reading adds it to the caller's list.
    QVERIFY(list.items[0].item.parameters.contains(QStringLiteral("query_default")));
    QCOMPARE(value(list, 0), QStringLiteral("kept"));
    QCOMPARE(value(list, 1), QStringLiteral("old"));
    const QStringList lines = QorHost::logTexts();
    QVERIFY(lines.contains(QStringLiteral("Reading SQL item: missing Query: ")));
    QVERIFY(lines.contains(kDone + QStringLiteral("missing Value: kept")));
    QVERIFY(lines.contains(QStringLiteral("Reading SQL item: empty Query: ")));
    QVERIFY(lines.contains(kDone + QStringLiteral("empty Value: old")));
    // These two lines frame the cycle: nothing may be logged before the first or after the last.
    QCOMPARE(lines.first(), QStringLiteral("Read SQL"));
    QCOMPARE(lines.last(), QStringLiteral("Reading done to dev12 Count: 2"));
}

// A refused item must not stop the batch: the item after it still gets its value.
void TestReadCycle::refusedStatementKeepsValue()
{
    LogList list = batch(TestSupport::serverDevice(13),
        { readEntry(QStringLiteral("refused"), QStringLiteral("DELETE FROM read_rows"),
              QStringLiteral("old")),
            readEntry(QStringLiteral("fine"), QStringLiteral("SELECT 1 AS n")) });
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(value(list, 0), QStringLiteral("old"));
    QCOMPARE(value(list, 1), QStringLiteral(R"([{"n":1}])"));
    // The whole list is compared, so a second warning for the same refusal would fail the test.
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning),
        QStringList { QStringLiteral("A read query cannot contain a DELETE statement.") });
    // Here a refused item differs from one with an empty statement, which keeps its value as well
    // but does get its done line.
    QVERIFY(!QorHost::logTexts().contains(kDone + QStringLiteral("refused Value: old")));
    // Counts the rows themselves, since an unchanged item value alone would not prove that the
    // DELETE had no effect.
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM read_rows")), 3);
}

// An absent store type and one that is not a number must both act like "0". setStoreType tells an
// absent parameter from one that is present.
void TestReadCycle::columnMode_data()
{
    QTest::addColumn<QString>("storeType");
    QTest::addColumn<bool>("setStoreType");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("expectedId");
    QTest::addColumn<QString>("expectedName");

    const QString rows = QStringLiteral("SELECT id, name FROM read_rows ORDER BY id");
    QTest::newRow("several rows, first only") << "0" << true << rows << "1"
                                              << "first";
    QTest::newRow("store type missing") << QString() << false << rows << "1"
                                        << "first";
    QTest::newRow("store type not a number") << "abc" << true << rows << "1"
                                             << "first";
    // Without rows the items named after a column are cleared to an empty text; they do not keep
    // "old".
    QTest::newRow("no rows") << "0" << true << "SELECT id, name FROM read_rows WHERE false"
                             << ""
                             << "";
}

// In column mode an item takes the column that its name holds between the device id and _RESULT:
// 14_id_RESULT takes id from the first row. The items have no statement of their own, so a new
// value can only come from the device statement.
void TestReadCycle::columnMode()
{
    QFETCH(QString, storeType);
    QFETCH(bool, setStoreType);
    QFETCH(QString, statement);
    QFETCH(QString, expectedId);
    QFETCH(QString, expectedName);

    DeviceInstancePlugin device = TestSupport::serverDevice(14);
    if (setStoreType)
        device.parameters[QStringLiteral("store_type")] = storeType;
    device.parameters[QStringLiteral("query")] = statement;
    // The name item is there twice to show that a match does not end the search. The last one
    // names a column that the statement lacks, so it must keep "old".
    LogList list = batch(device,
        { readEntry(QStringLiteral("14_id_RESULT"), QString(), QStringLiteral("old")),
            readEntry(QStringLiteral("14_name_RESULT"), QString(), QStringLiteral("old")),
            readEntry(QStringLiteral("14_name_RESULT"), QString(), QStringLiteral("old")),
            readEntry(QStringLiteral("14_other_RESULT"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    QVERIFY2(list.device.lastError.isEmpty(), qPrintable(list.device.lastError));
    QCOMPARE(value(list, 0), expectedId);
    QCOMPARE(value(list, 1), expectedName);
    QCOMPARE(value(list, 2), expectedName); // every item with the UID gets the value
    QCOMPARE(value(list, 3), QStringLiteral("old"));
    // The device statement has its lines as items have theirs, with the
    // first row's columns in order.
    const QStringList lines = QorHost::logTexts();
    QVERIFY2(lines.contains(QStringLiteral("Reading device statement of ") + device.name
                 + QStringLiteral(" Query: ") + statement),
        qPrintable(lines.join(QLatin1Char('\n'))));
    // The values in this line are strings, also for the integer column: the first row gives
    // {"id":"1","name":"first"}, and no rows give {"id":"","name":""}.
    QVERIFY2(
        lines.contains(QStringLiteral("Done reading device statement of ") + device.name
            + QStringLiteral(R"( Value: {"id":"%1","name":"%2"})").arg(expectedId, expectedName)),
        qPrintable(lines.join(QLatin1Char('\n'))));
}

// Column mode's plain texts, as the driver's values read, in each way the
// device statement runs: sent with the items, alone, and read row by row as
// part of a text of several statements. A bytea's is the UTF-8 of its bytes
// up to the first zero byte; the driver's connections have the server send
// its escape form.
void TestReadCycle::columnModeTexts_data()
{
    QTest::addColumn<QString>("pipeline");
    QTest::addColumn<QString>("after"); // the text's later statements
    QTest::newRow("sent with the items") << "on" << QString();
    QTest::newRow("alone") << "off" << QString();
    // Makes the device text two statements. The items must still get the values of the first one.
    QTest::newRow("of several statements") << "on"
                                           << "; SELECT 1";
}

// Reads five columns of one row into five items, the same way for each data row, so the three ways
// of running the statement must agree.
void TestReadCycle::columnModeTexts()
{
    QFETCH(QString, pipeline);
    QFETCH(QString, after);

    DeviceInstancePlugin device = TestSupport::serverDevice(24);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    device.parameters[QStringLiteral("pipeline")] = pipeline;
    // In b, 41 is A and c3 a9 is the UTF-8 of é; the zero byte ends the text, so ff is not
    // reached. The value l is 1500 bytes long. The escape form writes each of its pairs as
    // \303\274\\, ten characters for three bytes, so both octal and doubled backslashes must be
    // undone over a long value.
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT '\\x41c3a900ff'::bytea AS b, ''::bytea AS e, "
                         "convert_to(repeat('\u00fc\\', 500), 'UTF8') AS l, 7 AS n, "
                         "NULL::bytea AS z")
        + after;
    QList<DataItem> entries;
    // The order of these names sets the indexes used in the checks below, b being 0 and z being 4.
    for (const char *column : { "b", "e", "l", "n", "z" })
        entries << readEntry(
            QStringLiteral("24_%1_RESULT").arg(QLatin1String(column)), QString(), "old");
    LogList list = batch(device, entries);
    QVERIFY(m_plugin.readData(&list));
    QVERIFY2(list.device.lastError.isEmpty(), qPrintable(list.device.lastError));
    QCOMPARE(value(list, 0), QStringLiteral("A\u00e9"));
    // QCOMPARE treats a null and an empty QString as equal, so an empty bytea here and the NULL
    // one below pass alike. What is checked is that "old" has gone.
    QCOMPARE(value(list, 1), QString());
    QCOMPARE(value(list, 2), QStringLiteral("\u00fc\\").repeated(500));
    QCOMPARE(value(list, 3), QStringLiteral("7"));
    QCOMPARE(value(list, 4), QString());
}

// A result of one row with one column is the exception in this mode: the item is left as it was.
// Two columns or several rows replace the value with the JSON of the whole result.
void TestReadCycle::resultMode_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("expected");

    QTest::newRow("one row, one column keeps the value") << "SELECT 7 AS n"
                                                         << "old";
    QTest::newRow("two columns") << "SELECT id, name FROM read_rows WHERE id = 2"
                                 << R"([{"id":2,"name":"second"}])";
    QTest::newRow("several rows") << "SELECT id FROM read_rows ORDER BY id"
                                  << R"([{"id":1},{"id":2},{"id":3}])";
}

// With store type 2 the result goes as one text to the item named after the device id, here
// 15_RESULT.
void TestReadCycle::resultMode()
{
    QFETCH(QString, statement);
    QFETCH(QString, expected);

    DeviceInstancePlugin device = TestSupport::serverDevice(15);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    device.parameters[QStringLiteral("query")] = statement;
    LogList list = batch(
        device, { readEntry(QStringLiteral("15_RESULT"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    QVERIFY2(list.device.lastError.isEmpty(), qPrintable(list.device.lastError));
    QCOMPARE(value(list, 0), expected);
    const QStringList lines = QorHost::logTexts();
    QVERIFY2(lines.contains(QStringLiteral("Reading device statement of ") + device.name
                 + QStringLiteral(" Query: ") + statement),
        qPrintable(lines.join(QLatin1Char('\n'))));
    // The done line shows the value the item ends up with, so for the single-value row it says
    // "old" and not 7.
    QVERIFY2(lines.contains(QStringLiteral("Done reading device statement of ") + device.name
                 + QStringLiteral(" Value: ") + expected),
        qPrintable(lines.join(QLatin1Char('\n'))));
}

// The first row has the right store type but no item named 16_RESULT. The others have that item,
// with store types that are neither column nor result mode.
void TestReadCycle::deviceStatementNotRun_data()
{
    QTest::addColumn<QString>("storeType");
    QTest::addColumn<QString>("uid");

    QTest::newRow("result mode without its item") << "2"
                                                  << "16_other";
    QTest::newRow("store type 1") << "1"
                                  << "16_RESULT";
    QTest::newRow("store type 3") << "3"
                                  << "16_RESULT";
    QTest::newRow("negative store type") << "-1"
                                         << "16_RESULT";
}

// The item brings its own statement, so it must get that result even where it bears the name
// 16_RESULT.
void TestReadCycle::deviceStatementNotRun()
{
    QFETCH(QString, storeType);
    QFETCH(QString, uid);

    // Were the device statement run, it would fail, and the guard would warn.
    DeviceInstancePlugin device = TestSupport::serverDevice(16);
    device.parameters[QStringLiteral("store_type")] = storeType;
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT a, b FROM no_such_table; drop x");
    LogList list = batch(
        device, { readEntry(uid, QStringLiteral("SELECT 1 AS n, 2 AS m"), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(value(list, 0), QStringLiteral(R"([{"m":2,"n":1}])"));
    QVERIFY(list.device.lastError.isEmpty());
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList());
    for (const QString &line : QorHost::logTexts())
        QVERIFY2(!line.startsWith(QStringLiteral("Error")), qPrintable(line));
}

// Store type 1 does not run the device statement by itself, so an error on the device must come
// from the item "same", whose statement has the same text as the device's.
void TestReadCycle::itemAndDeviceErrors()
{
    const QString failing = QStringLiteral("SELECT * FROM no_such_table");
    DeviceInstancePlugin device = TestSupport::serverDevice(17);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("1");
    device.parameters[QStringLiteral("query")] = failing;
    LogList list = batch(device,
        { readEntry(QStringLiteral("own"), QStringLiteral("SELECT nope FROM no_such_table"),
              QStringLiteral("old")),
            readEntry(QStringLiteral("same"), failing, QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));

    QCOMPARE(value(list, 0), QStringLiteral("old"));
    QCOMPARE(value(list, 1), QStringLiteral("old"));
    // This statement differs from the device's, so its error stays on the item. Both items keep
    // their old values.
    QVERIFY2(list.items[0].item.lastError.contains(QStringLiteral("no_such_table")),
        qPrintable(list.items[0].item.lastError));
    // The item that runs the device statement records its error on the device.
    QVERIFY(list.items[1].item.lastError.isEmpty());
    QVERIFY2(list.device.lastError.contains(QStringLiteral("no_such_table")),
        qPrintable(list.device.lastError));
    const QStringList lines = QorHost::logTexts();
    // Just the start of the line is compared, because the rest is the error text, whose wording is
    // the server's.
    QVERIFY(std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
        return line.startsWith(
            QStringLiteral("Error query. Query: ") + failing + QStringLiteral(" Error: "));
    }));
}

void TestReadCycle::errorLines_data()
{
    QTest::addColumn<QString>("storeType"); // empty: an item statement fails
    QTest::addColumn<QString>("uid");
    QTest::newRow("item statement") << QString() << "bad";
    QTest::newRow("device statement, column mode") << "0"
                                                   << "21_x_RESULT";
    QTest::newRow("device statement, result mode") << "2"
                                                   << "21_RESULT";
}

// A failed statement leaves one line of the outcome check and the error
// handler's lines, each with the statement and the error text recorded.
void TestReadCycle::errorLines()
{
    // An empty storeType puts the failing statement on the item and leaves the device without one.
    // Otherwise the device has it and the item's own statement is empty, so one statement fails in
    // either case.
    QFETCH(QString, storeType);
    QFETCH(QString, uid);
    const QString failing = QStringLiteral("SELECT nope FROM no_such_table_21");
    DeviceInstancePlugin device = TestSupport::serverDevice(21);
    if (!storeType.isEmpty()) {
        device.parameters[QStringLiteral("store_type")] = storeType;
        device.parameters[QStringLiteral("query")] = failing;
    }
    LogList list = batch(device,
        { readEntry(uid, storeType.isEmpty() ? failing : QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(value(list, 0), QStringLiteral("old"));

    // The expected lines are built from the recorded error, so the log and the record must carry
    // exactly the same text.
    const QString error
        = storeType.isEmpty() ? list.items.at(0).item.lastError : list.device.lastError;
    QVERIFY2(error.contains(QStringLiteral("no_such_table_21")), qPrintable(error));
    // Both lines name the statement that failed.
    const QString processLine = QStringLiteral("Error processing query. Query: ") + failing
        + QStringLiteral(" Error: ") + error + QStringLiteral(" (Process query)");
    const QString handlerLine
        = QStringLiteral("Error query. Query: ") + failing + QStringLiteral(" Error: ") + error;
    const QStringList lines = QorHost::logTexts();
    // The outcome check must report once, while the handler's line may occur more than once.
    QVERIFY2(lines.count(processLine) == 1, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.count(handlerLine) >= 1, qPrintable(lines.join(QLatin1Char('\n'))));
    // No other line may start with "Error". This catches a line that names a wrong statement or
    // carries a different error text.
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("Error")))
            QVERIFY2(line == processLine || line == handlerLine, qPrintable(line));
    }
}

// SET succeeds but returns no result set, so there is nothing to store. The device gets a text
// saying so, the same text is logged as the one warning, and the item keeps its value. No store
// type is given, which means column mode.
void TestReadCycle::emptyOutcomeKeepsDeviceText()
{
    const QString statement = QStringLiteral("SET search_path TO public");
    DeviceInstancePlugin device = TestSupport::serverDevice(18);
    device.parameters[QStringLiteral("query")] = statement;
    LogList list = batch(
        device, { readEntry(QStringLiteral("18_x_RESULT"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    const QString text = QStringLiteral("Empty query. Query: ") + statement;
    QCOMPARE(list.device.lastError, text);
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList { text });
    QCOMPARE(value(list, 0), QStringLiteral("old"));
}

// A failed login does not make readData() return false. The failure is found on the device, and
// the items are left alone.
void TestReadCycle::connectionFailure()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(19, QStringLiteral("dev19"));
    device.parameters[QStringLiteral("password")] = QStringLiteral("wrong-password");
    TestSupport::addSecret(QStringLiteral("wrong-password"));
    LogList list = batch(device,
        { readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS n"), QStringLiteral("old")),
            readEntry(QStringLiteral("b"), QStringLiteral("SELECT 2 AS n")) });
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(value(list, 0), QStringLiteral("old"));
    // The second item starts without a value, so this shows that a failed cycle does not create an
    // empty one, which the first item cannot show.
    QVERIFY(!list.items[1].values.contains(QStringLiteral("value")));
    QVERIFY(list.device.lastError.startsWith(QStringLiteral("Failed to open database: ")));
    const QStringList lines = QorHost::logTexts();
    QCOMPARE(lines.first(), QStringLiteral("Read SQL"));
    // The count is the number of items in the batch, not of values read: it is 2 although nothing
    // was read.
    QCOMPARE(lines.last(), QStringLiteral("Reading done to dev19 Count: 2"));
    for (const QString &line : lines)
        QVERIFY2(!line.startsWith(QStringLiteral("Reading SQL item")), qPrintable(line));
}

// Ends the session while the second of three item statements runs. What was read before must be
// kept, while the rest, including the device statement, must keep old values and record errors.
void TestReadCycle::sessionEndedMidBatch()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(20);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT id, name FROM read_rows ORDER BY id");
    // The order matters: one statement is complete before the break, one is running and one is
    // still to come. The list is used for both cycles, so the second starts from the old values
    // again and must really read them.
    const QList<DataItem> entries {
        readEntry(QStringLiteral("before"), QStringLiteral("SELECT 1 AS n")),
        readEntry(QStringLiteral("sleeper"),
            QStringLiteral("SELECT pg_sleep(5) AS ended_by_test_read"), QStringLiteral("old")),
        readEntry(QStringLiteral("after"), QStringLiteral("SELECT 3 AS n"), QStringLiteral("old")),
        readEntry(QStringLiteral("20_RESULT"), QString(), QStringLiteral("old")),
    };
    LogList list = batch(device, entries);
    {
        // Must exist before readData(), which does not return until the batch is over. Its text is
        // the alias in the sleeping statement, so the two must stay the same. If the session is
        // not ended within the five seconds, the sleep finishes and the checks below fail.
        SessionTerminator terminator(QStringLiteral("ended_by_test_read"));
        QVERIFY(m_plugin.readData(&list));
        QVERIFY(terminator.wait());
    }
    QCOMPARE(value(list, 0), QStringLiteral(R"([{"n":1}])"));
    for (int i = 1; i < 4; ++i) {
        QCOMPARE(value(list, i), QStringLiteral("old"));
        // A broken-off result must not pass for a row without columns, which would read as [{}].
        QVERIFY(!value(list, i).contains(QStringLiteral("[{}]")));
    }
    QVERIFY2(!list.items[1].item.lastError.isEmpty(), "the ended statement records no error");
    QVERIFY2(
        !list.items[2].item.lastError.isEmpty(), "a statement that never ran records no error");
    QVERIFY2(!list.device.lastError.isEmpty(), "the device records no error");

    // The next cycle reconnects and reads every value.
    LogList next = batch(device, entries);
    // Replaces the sleeping statement, which would hold up the second cycle for five seconds and
    // has no useful value to compare.
    next.items[1].item.parameters[QStringLiteral("query_default")]
        = QStringLiteral("SELECT 2 AS n");
    QVERIFY(m_plugin.readData(&next));
    QCOMPARE(value(next, 0), QStringLiteral(R"([{"n":1}])"));
    QCOMPARE(value(next, 1), QStringLiteral(R"([{"n":2}])"));
    QCOMPARE(value(next, 2), QStringLiteral(R"([{"n":3}])"));
    QCOMPARE(value(next, 3),
        QStringLiteral(
            R"([{"id":1,"name":"first"},{"id":2,"name":"second"},{"id":3,"name":null}])"));
}

// The server ends the plugin's session between cycles. The first statement
// of the next cycle fails on it and the driver closes the connection; the
// next one finds it closed, which counts as a lost connection and marks the
// cached connection, so the cycle after that replaces it (and does not
// merely retry opening the closed one).
void TestReadCycle::lostConnectionIsMarkedForReconnect()
{
    const DeviceInstancePlugin device = TestSupport::serverDevice(22, QStringLiteral("dev22"));
    // The first cycle opens the session that is then ended; without it there would be nothing to
    // lose.
    LogList first
        = batch(device, { readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS n")) });
    QVERIFY(m_plugin.readData(&first));
    QCOMPARE(value(first, 0), QStringLiteral(R"([{"n":1}])"));
    QString error;
    QCOMPARE(TestSupport::pluginSessions(&error), 1);
    QCOMPARE(endPluginSessions(), QString());

    // Two items are needed: the first meets the ended session, and the second finds the connection
    // closed.
    const QList<DataItem> entries {
        readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS n"), QStringLiteral("old")),
        readEntry(QStringLiteral("b"), QStringLiteral("SELECT 2 AS n"), QStringLiteral("old")),
    };
    LogList lost = batch(device, entries);
    QVERIFY(m_plugin.readData(&lost));
    QCOMPARE(value(lost, 0), QStringLiteral("old"));
    QCOMPARE(value(lost, 1), QStringLiteral("old"));
    // 57P01 is PostgreSQL's code for a session ended by an administrator's command, so this is the
    // server's own reason and not a later follow-up error.
    QVERIFY2(lost.items.at(0).item.lastError.contains(QStringLiteral("57P01")),
        qPrintable(lost.items.at(0).item.lastError));
    QVERIFY2(lost.device.lastError.contains(QStringLiteral("not connected")),
        qPrintable(lost.device.lastError));
    // The log has not been cleared since the test began, so exactly one detection is allowed over
    // both cycles.
    QVERIFY2(QorHost::logTexts()
                 .filter(QStringLiteral("Detected SQL disconnect for device dev22 (22)"))
                 .size()
            == 1,
        qPrintable(QorHost::logTexts().join(QLatin1Char('\n'))));

    // Leaves just the next cycle's lines, so the checks for a replacement and against a retry
    // cannot be met by earlier ones.
    QorHost::clearLog();
    LogList next = batch(device, entries);
    QVERIFY(m_plugin.readData(&next));
    QCOMPARE(value(next, 0), QStringLiteral(R"([{"n":1}])"));
    QCOMPARE(value(next, 1), QStringLiteral(R"([{"n":2}])"));
    const QStringList lines = QorHost::logTexts();
    // value(0) gives an empty text for an empty list, so a missing connection fails in the next
    // check instead of weakening the search for the line.
    const QString name = pluginConnections(22).value(0);
    QVERIFY(!name.isEmpty());
    QVERIFY2(
        lines.contains(
            QStringLiteral("Cached SQL connection marked for reconnect for device dev22 (22): ")
            + name),
        qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.filter(QStringLiteral("Retrying SQL connection open")).isEmpty(),
        qPrintable(lines.join(QLatin1Char('\n'))));
    // Still one session: the new connection replaces the lost one and does not add to it.
    QCOMPARE(TestSupport::pluginSessions(&error), 1);
}

void TestReadCycle::errorTextTellsLostConnection_data()
{
    QTest::addColumn<QString>("storeType"); // empty: an item statement fails
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("lost");

    // The server quotes the bad input in its message, so the phrase gets into the error text
    // although the connection is fine. The next row fails in the same way without such a phrase.
    QTest::newRow("item statement, a loss phrase in the server's text")
        << QString() << "SELECT 'connection reset'::int AS n" << true;
    QTest::newRow("item statement, no loss phrase")
        << QString() << "SELECT 'forty-two'::int AS n" << false;
    QTest::newRow("device statement, a loss phrase in the server's text")
        << "0"
        << "SELECT 'broken pipe'::int AS n" << true;
}

// The server's error on a live connection counts as a lost connection when
// its text holds one of the loss phrases, whatever caused it: the device
// records it, and the next cycle replaces the connection. Without a phrase
// the next cycle goes on in the same session.
void TestReadCycle::errorTextTellsLostConnection()
{
    QFETCH(QString, storeType);
    QFETCH(QString, failing);
    QFETCH(bool, lost);

    DeviceInstancePlugin device = TestSupport::serverDevice(23, QStringLiteral("dev23"));
    if (!storeType.isEmpty()) {
        device.parameters[QStringLiteral("store_type")] = storeType;
        device.parameters[QStringLiteral("query")] = failing;
    }
    // The backend's process id identifies the session: the same number in two cycles means that
    // the connection was kept.
    const QString pid = QStringLiteral("SELECT pg_backend_pid() AS pid");
    // The pid is read first, so its value is there whatever the second item does. That item is
    // either the failing statement itself or the one waiting for column n of the device statement.
    LogList first = batch(device,
        { readEntry(QStringLiteral("pid"), pid),
            storeType.isEmpty()
                ? readEntry(QStringLiteral("failing"), failing, QStringLiteral("old"))
                : readEntry(QStringLiteral("23_n_RESULT"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&first));
    QCOMPARE(value(first, 1), QStringLiteral("old"));
    const QString error
        = storeType.isEmpty() ? first.items.at(1).item.lastError : first.device.lastError;
    // 22P02 is PostgreSQL's code for text that cannot be read as the wanted type. It shows that
    // the cast failed on the server and the session did not really break.
    QVERIFY2(error.contains(QStringLiteral("22P02")), qPrintable(error));
    // Checked just for an item's statement, where the device gets a copy of the error if it counts
    // as a loss and otherwise stays empty. For a device statement the error is on the device in
    // any case.
    if (storeType.isEmpty())
        QCOMPARE(first.device.lastError, lost ? error : QString());
    const QStringList detected = QorHost::logTexts().filter(
        QStringLiteral("Detected SQL disconnect for device dev23 (23)"));
    // Passes when there are detection lines and a loss is expected, or when there are none and
    // none is expected.
    QVERIFY2(detected.isEmpty() != lost, qPrintable(detected.join(QLatin1Char('\n'))));

    QorHost::clearLog();
    LogList next = batch(device, { readEntry(QStringLiteral("pid"), pid) });
    QVERIFY(m_plugin.readData(&next));
    const QString name = pluginConnections(23).value(0);
    QVERIFY(!name.isEmpty());
    const QStringList lines = QorHost::logTexts();
    QVERIFY2(
        lines.contains(
            QStringLiteral("Cached SQL connection marked for reconnect for device dev23 (23): ")
            + name)
            == lost,
        qPrintable(lines.join(QLatin1Char('\n'))));
    // Makes sure that the first cycle read a real pid, since the comparison below would mean
    // nothing with an empty first value.
    QVERIFY2(value(first, 0).startsWith(QStringLiteral("[{\"pid\":")), qPrintable(value(first, 0)));
    QCOMPARE(value(next, 0) != value(first, 0), lost);
    // One session in both cases, whether it was replaced or kept.
    QCOMPARE(TestSupport::pluginSessions(), 1);
}

// The class is declared in this source file and not in a header, so the moc output for its
// Q_OBJECT has to be included here, after the class; without it the program would not link.
PSQL_TEST_MAIN(TestReadCycle)
#include "tst_readcycle.moc"
