// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Item statements sent together in one pipeline against each run alone:
// the same item texts, errors, outcomes and log lines, whatever the
// statements give (values of every type, errors with their position, empty
// results, large results read as they arrive), and statements that must
// run alone keep their place.
#include "queryfixture.h"
#include "valuestatements.h"

#include <connection/connectioncache.h>
#include <connection/nativehandle.h>
#include <query/cycles.h>
#include <query/pipeline.h>
#include <query/statementfacts.h>

#include <plugininterface.h>

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

using namespace QueryFixture;

namespace {

// What reading one list of statements left behind. values and errors hold one entry per statement,
// in the order of the list, so index i in both belongs to statement i; deviceError and lines stand
// for the whole list.
struct Read {
    QStringList values;
    QStringList errors;
    // Read alone, the list has one device error per cycle: the last one that isn't empty stays
    // here, to be set against the single one of the cycle that ran together.
    QString deviceError;
    QStringList lines;
};

// The host's lines of the cycle, without those of the connection, which
// differ between a first and a later cycle.
QStringList cycleLines()
{
    QStringList lines;
    // Filters by the beginning of the text, so a line stays if these words come later in it. The
    // order of the remaining lines is kept, as sameAsAlone compares them as a list.
    for (const QString &line : QorHost::logTexts()) {
        if (line.startsWith(QLatin1String("Adding new SQL"))
            || line.startsWith(QLatin1String("Setting PSQL"))
            || line.startsWith(QLatin1String("Connection open"))
            || line.startsWith(QLatin1String("Using existing")))
            continue;
        lines.append(line);
    }
    return lines;
}

// Reads the statements as items i0, i1 and so on, either as one batch or as one batch per
// statement, and brings both to the same form so that the caller can compare them field by field.
// Items start with the value "old": if it is still there afterwards, the read stored nothing.
Read readAll(const QStringList &statements, bool together, PluginInterface &host)
{
    Read read;
    const DeviceInstancePlugin device = TestSupport::serverDevice(91);
    QList<DataItem> entries;
    for (int i = 0; i < statements.size(); ++i)
        entries.append(
            readEntry(QStringLiteral("i%1").arg(i), statements.at(i), QStringLiteral("old")));
    if (together) {
        LogList list = batch(device, entries);
        // The host is reset after the batch is built and right before the read, so that the lines
        // collected next are those of this cycle.
        QorHost::reset();
        PsqlQuery::readData(&list, host);
        read.lines = cycleLines();
        read.deviceError = list.device.lastError;
        for (const DataItem &entry : list.items) {
            read.values.append(entry.values.value(QStringLiteral("value")));
            read.errors.append(entry.item.lastError);
        }
        return read;
    }
    for (const DataItem &entry : entries) {
        LogList list = batch(device, { entry });
        QorHost::reset();
        PsqlQuery::readData(&list, host);
        QStringList lines = cycleLines();
        // One cycle's opening and closing lines for all.
        if (!read.lines.isEmpty()) {
            // Joins two cycles into one: the new cycle loses its opening line, the lines so far
            // lose their closing one. From [open, x, close] and [open, y, close] comes [open, x,
            // y, close]. This needs at least one line from each cycle, as removing from an empty
            // list isn't allowed.
            lines.removeFirst();
            read.lines.removeLast();
        }
        read.lines += lines;
        // The closing line ends in the count of its own cycle, which has one item, while the batch
        // counts them all. With 3 statements the ending becomes "Count: 3". It is rewritten in
        // each pass, but the next pass drops that line again, so the last one stays.
        read.lines.last().replace(QRegularExpression(QStringLiteral("Count: \\d+$")),
            QStringLiteral("Count: %1").arg(entries.size()));
        // A later cycle without an error doesn't clear an earlier one: errors E1, none, E2, none
        // leave E2.
        if (!list.device.lastError.isEmpty())
            read.deviceError = list.device.lastError;
        read.values.append(list.items.first().values.value(QStringLiteral("value")));
        read.errors.append(list.items.first().item.lastError);
    }
    return read;
}

} // namespace

// Most tests here run the same statements in two ways and compare what is left in the items, the
// device, the mappings, the log or the table; the others pin down exact values, counts of
// statements sent together, or the state of the connection. The tests share the fixture of
// initTestCase, so one that counts rows in pipeline_written empties it first, and one that uses
// pipeline_counter looks at steps, not at absolute numbers.
class TestPipeline : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this after each test function, and for a data-driven one after each row, not
    // just once at the end.
    void cleanup();
    void cleanupTestCase();
    void sameAsAlone_data();
    void sameAsAlone();
    void writesSameAsAlone();
    void columnModeWithItems_data();
    void columnModeWithItems();
    void resultModeWithItems_data();
    void resultModeWithItems();
    void transactionKeepsItsPlace();
    void connectionLeftAsFound();
    void deadlineInPipeline();
    void settingsChangedInRun_data();
    void settingsChangedInRun();
    void settingsChangedByWrites();
    void pipelineParameter_data();
    void pipelineParameter();
    void deviceStatementOncePerCycle_data();
    void deviceStatementOncePerCycle();
    void statementsReadOnce();
    void transactionBatchIsLinear();

private:
    PluginInterface m_host;
    TestSupport::ServerSettings m_settings;
};

// A failure here keeps Qt Test from running the test functions, so none of them needs to check for
// the fixture itself.
void TestPipeline::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // A unique key checked at commit, functions that insert under it, raise
    // a notice or change a setting, and a counter.
    const QString fixture = QStringLiteral(R"(
        DROP TABLE IF EXISTS pipeline_deferred;
        CREATE TABLE pipeline_deferred (n int UNIQUE DEFERRABLE INITIALLY DEFERRED);
        INSERT INTO pipeline_deferred VALUES (1);
        CREATE OR REPLACE FUNCTION pipeline_deferred_insert() RETURNS int LANGUAGE sql
            AS 'INSERT INTO pipeline_deferred VALUES (1) RETURNING 1';
        CREATE OR REPLACE FUNCTION pipeline_notice(t text) RETURNS int LANGUAGE plpgsql
            AS $$BEGIN RAISE NOTICE 'pipeline notice %', t; RETURN 1; END$$;
        CREATE OR REPLACE FUNCTION pipeline_setting(name text, value text) RETURNS int
            LANGUAGE sql AS $$SELECT length(set_config(name, value, false))$$;
        DROP SEQUENCE IF EXISTS pipeline_counter;
        CREATE SEQUENCE pipeline_counter;
        DROP TABLE IF EXISTS pipeline_written;
        CREATE TABLE pipeline_written (s text, d date);)");
    QCOMPARE(TestSupport::adminExec(fixture), QString());
}

// Session state, such as a setting changed by pipeline_setting or a channel listened to, belongs
// to a connection. Letting the connections go between rows keeps it from reaching the next one.
void TestPipeline::cleanup()
{
    PsqlConnection::removeAllSQLdatabases(m_host);
}

void TestPipeline::cleanupTestCase()
{
    // IF EXISTS lets this pass when the fixture was made only in part. The functions are named
    // with their argument types, which have to follow the signatures in initTestCase.
    TestSupport::adminExec(
        QStringLiteral("DROP TABLE IF EXISTS pipeline_deferred, pipeline_written; "
                       "DROP FUNCTION IF EXISTS pipeline_deferred_insert(), pipeline_notice(text), "
                       "pipeline_setting(text, text); DROP SEQUENCE IF EXISTS pipeline_counter"));
}

// Each row is one list of statements and has no expected results: what the statements give when
// run alone is the measure. A new case needs nothing but its texts, as long as they give the same
// when run twice.
void TestPipeline::sameAsAlone_data()
{
    QTest::addColumn<QStringList>("statements");

    QStringList values;
    for (const auto &s : ValueStatements::typeStatements())
        values.append(s.sql);
    QTest::newRow("every type") << values;
    QStringList hostile;
    for (const auto &s : ValueStatements::hostileStatements())
        hostile.append(s.sql);
    QTest::newRow("hostile values") << hostile;
    QStringList shapes;
    for (const auto &s : ValueStatements::shapeStatements())
        shapes.append(s.sql);
    QTest::newRow("result shapes") << shapes;
    // Covers a failure in execution (1/0), one in name lookup and one in parsing (SELEC), with
    // good statements before, between and after them, so an error that ended the rest of the run
    // or slipped to a neighbour would show. The 3000 rows and the empty result sit between errors
    // as well.
    QTest::newRow("errors between values")
        << QStringList { "SELECT 1 AS a", "SELECT 1/0 AS b", "SELECT * FROM no_such_table",
               "SELECT 2 AS c", "SELECT n AS d FROM generate_series(1, 3000) n",
               "SELECT 1 AS e WHERE false", "SELEC 3", "SELECT 'x' AS f" };
    // The divisor reaches 0 at n = 5000, after 4999 good rows. A reader that takes rows as they
    // arrive may hold many of them by then, and must still end with the same value and error as
    // the other way of reading.
    QTest::newRow("an error after rows") << QStringList { "SELECT 1 AS a",
        "SELECT 10 / (5000 - n) AS b FROM generate_series(1, 6000) n", "SELECT 3 AS c" };
    // The server reports a deferred key's failure at the statement's sync:
    // it is that statement's error, and the run goes on.
    QTest::newRow("an error at commit")
        << QStringList { "SELECT 1 AS a", "SELECT pipeline_deferred_insert() AS x", "SELECT 2 AS b",
               "SELECT pipeline_deferred_insert() AS y", "SELECT 3 AS c" };
    // Where the pipeline's protocol would answer otherwise than the
    // driver's: the statement runs alone.
    QTest::newRow("protocol differences")
        << QStringList { "SELECT 1 AS a", "SELECT count(*) AS n FROM pg_cursors", "SELECT 2 AS b",
               "CREATE TEMP TABLE pipeline_temp ON COMMIT DROP AS SELECT 1 AS t",
               "SELECT $1::int AS p", "SELECT 3 AS c", "SELECT 4 AS d FROM \"pg_cursors\"" };
    // Items b and e raise no notice, while c and d raise one right after the other. A notice
    // logged one item too early or too late would change the order of the lines, which sameAsAlone
    // compares.
    QTest::newRow("notices under their own items")
        << QStringList { "SELECT pipeline_notice('a') AS a", "SELECT 2 AS b",
               "SELECT pipeline_notice('c') AS c", "SELECT pipeline_notice('d') AS d",
               "SELECT 5 AS e" };
    // The statements that run alone stand between stretches of one and of two ordinary ones, and
    // include an empty text, two statements in one text and a write given to a read. Any change of
    // order or lost place shifts the values, errors or lines against the reading alone.
    QTest::newRow("statements that run alone, in their place")
        << QStringList { "SELECT 1 AS a", "SELECT 2 AS b", "SELECT 5 AS e; SELECT 6 AS f",
               "SELECT 7 AS g", "SET LOCAL work_mem = '8MB'", "SELECT 8 AS h", "SELECT 9 AS i", "",
               "UPDATE x SET y = 1", "SELECT 10 AS j", "DO $$BEGIN END$$", "SELECT 11 AS k",
               "LISTEN pipeline_channel", "SELECT 12 AS l" };
}

// Goes through each statement's value and error first, so that a failure names the statement, and
// then compares the device error and the whole log.
void TestPipeline::sameAsAlone()
{
    QFETCH(QStringList, statements);
    // Twice: the second read of a statement may read its rows otherwise.
    for (int round = 0; round < 2; ++round) {
        const Read alone = readAll(statements, false, m_host);
        const Read together = readAll(statements, true, m_host);
        for (int i = 0; i < statements.size(); ++i) {
            // Values may be very large, as with the 3000 rows, so the message shows the first 300
            // characters of each; the comparison itself is of the full text.
            QVERIFY2(together.values.at(i) == alone.values.at(i),
                qPrintable(QStringLiteral("%1\ntogether: %2\nalone:    %3")
                               .arg(statements.at(i), together.values.at(i).left(300),
                                   alone.values.at(i).left(300))));
            QVERIFY2(together.errors.at(i) == alone.errors.at(i),
                qPrintable(QStringLiteral("%1\ntogether: %2\nalone:    %3")
                               .arg(statements.at(i), together.errors.at(i), alone.errors.at(i))));
        }
        QCOMPARE(together.deviceError, alone.deviceError);
        // Compared as a list: the wording, the number and the order of the lines must all agree.
        QCOMPARE(together.lines, alone.lines);
    }
}

// Column mode's device statement goes with the items' last run too: the
// first row's plain texts as the driver's values read, every type.
void TestPipeline::columnModeWithItems_data()
{
    QTest::addColumn<QString>("statement");
    for (const auto &s : ValueStatements::typeStatements())
        QTest::newRow(s.name) << s.sql;
    for (const auto &s : ValueStatements::dateTimeStatements())
        QTest::newRow(s.name) << s.sql;
    // With no row there is nothing to take a column value from; what the items then hold has to be
    // the same either way.
    QTest::newRow("no rows") << QStringLiteral("SELECT 1 AS a, 'x' AS b WHERE false");
    QTest::newRow("an error") << QStringLiteral("SELECT 1/0 AS a");
}

// Runs the same device statement twice, and the choice of the last ordinary item decides whether
// it can join a run. Neither pass has a fixed expected value; the pass alone is the measure for
// the one together.
void TestPipeline::columnModeWithItems()
{
    QFETCH(QString, statement);
    DeviceInstancePlugin device = TestSupport::serverDevice(95);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    device.parameters[QStringLiteral("query")] = statement;
    QList<DataItem> columns;
    // One item for each letter from a to z, so a column with any one-letter name finds its item:
    // column n belongs to 95_n_RESULT, with 95 being the number given to serverDevice. Items
    // without a matching column are compared too, so a stray write to one of them is noticed.
    for (char c = 'a'; c <= 'z'; ++c)
        columns.append(readEntry(
            QStringLiteral("95_%1_RESULT").arg(QLatin1Char(c)), QString(), QStringLiteral("old")));
    // In these arrays and in lastItem, index 0 is the pass alone and index 1 the pass together,
    // which is why the loop variable serves as the index.
    QStringList values[2];
    QString deviceErrors[2];
    // Last, an item that runs alone: the device statement then does too.
    const QString lastItem[2]
        = { QStringLiteral("SELECT 1 AS i; SELECT 2 AS j"), QStringLiteral("SELECT 1 AS i") };
    for (int together = 0; together < 2; ++together) {
        QList<DataItem> entries { readEntry(QStringLiteral("x"), QStringLiteral("SELECT 7 AS x")),
            readEntry(QStringLiteral("y"), lastItem[together]) };
        LogList list = batch(device, entries + columns);
        PsqlQuery::readData(&list, m_host);
        // Starts at 2 to pass over x and y, whose texts differ between the passes on purpose.
        for (int i = 2; i < list.items.size(); ++i)
            values[together].append(list.items.at(i).values.value(QStringLiteral("value")));
        deviceErrors[together] = list.device.lastError;
    }
    QCOMPARE(values[1], values[0]);
    QCOMPARE(deviceErrors[1], deviceErrors[0]);
}

// Result mode's device statement goes with the items' last run, and fills
// its item as when it runs alone.
void TestPipeline::resultModeWithItems_data()
{
    // value is what the result item holds after the read, "old" meaning untouched. error is a part
    // of the expected device error; left empty, it demands that there is none.
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error");

    QTest::newRow("two columns") << "SELECT 1 AS a, 2 AS b"
                                 << R"([{"a":1,"b":2}])" << QString();
    // A result of one row and one column isn't written to the result item, so the old value
    // remains and no error is recorded.
    QTest::newRow("one value stays") << "SELECT 1 AS a"
                                     << "old" << QString();
    QTest::newRow("an error") << "SELECT 1/0 AS a, 2 AS b"
                              << "old"
                              << "division by zero";
    // The statement leaves the item as it was, and the empty last column also requires that the
    // device gets no error from it.
    QTest::newRow("refused by the guard") << "DELETE FROM nowhere"
                                          << "old" << QString();
}

// The device statement shares its run with two good items. Item x is checked in every row, also
// where the device statement fails, to show that the failure stays with the device.
void TestPipeline::resultModeWithItems()
{
    QFETCH(QString, statement);
    QFETCH(QString, value);
    QFETCH(QString, error);
    DeviceInstancePlugin device = TestSupport::serverDevice(94);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    device.parameters[QStringLiteral("query")] = statement;
    LogList list = batch(device,
        { readEntry(QStringLiteral("x"), QStringLiteral("SELECT 7 AS x")),
            readEntry(QStringLiteral("y"), QStringLiteral("SELECT 8 AS y")),
            readEntry(QStringLiteral("94_RESULT"), QString(), QStringLiteral("old")) });
    PsqlQuery::readData(&list, m_host);
    // The namespace has to be written out here: QFETCH has declared a local variable called value,
    // which hides the function of that name.
    QCOMPARE(QueryFixture::value(list, 0), QStringLiteral(R"([{"x":7}])"));
    // Index 2 is 94_RESULT, the item after x and y.
    QCOMPARE(QueryFixture::value(list, 2), value);
    // The device statement's error is the device's.
    const QString recorded = list.device.lastError;
    if (error.isEmpty())
        QVERIFY2(recorded.isEmpty(), qPrintable(recorded));
    else
        QVERIFY2(recorded.contains(error), qPrintable(recorded));
}

// Writes sent together: each its own transaction, its error on its mapping,
// the table as after the writes run one by one.
void TestPipeline::writesSameAsAlone()
{
    // The order matters, as later writes build on earlier ones. The second insert of 1 breaks the
    // primary key; 3 is moved to 13; 1/0 fails; the text with two inserts of 5 fails as a whole
    // and leaves no 5; 2 is deleted. The row (8, 1) repeats the u of (7, 1), which is found at
    // commit.
    const QStringList statements { "INSERT INTO pipeline_rows VALUES (1)",
        "INSERT INTO pipeline_rows VALUES (2)", "INSERT INTO pipeline_rows VALUES (1)",
        "INSERT INTO pipeline_rows VALUES (3)", "UPDATE pipeline_rows SET n = n + 10 WHERE n = 3",
        "INSERT INTO pipeline_rows VALUES (1/0)", "INSERT INTO pipeline_rows VALUES (4)",
        "INSERT INTO pipeline_rows VALUES (5); INSERT INTO pipeline_rows VALUES (5)",
        "DELETE FROM pipeline_rows WHERE n = 2", "INSERT INTO pipeline_rows VALUES (6)",
        // The second fails at its commit, the writes after it still run.
        "INSERT INTO pipeline_rows VALUES (7, 1)", "INSERT INTO pipeline_rows VALUES (8, 1)",
        "INSERT INTO pipeline_rows VALUES (9)", "INSERT INTO pipeline_rows VALUES (10)" };
    QStringList errors[2];
    QString rows[2];
    for (int together = 0; together < 2; ++together) {
        // Both passes start from a new, empty table. With the rows of the first pass still there,
        // the inserts of the second would fail on their keys.
        QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS pipeline_rows")),
            QString());
        QCOMPARE(
            TestSupport::adminExec(QStringLiteral("CREATE TABLE pipeline_rows (n int PRIMARY KEY, "
                                                  "u int UNIQUE DEFERRABLE INITIALLY DEFERRED)")),
            QString());
        const DeviceInstancePlugin device = TestSupport::serverDevice(93);
        const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("w"));
        if (together) {
            LogList list = batch(device, entries);
            PsqlQuery::writeData(&list, m_host);
        } else {
            // One batch per write, in the same order, gives the result that the single batch is
            // measured against.
            for (const DataItem &entry : entries) {
                LogList list = batch(device, { entry });
                PsqlQuery::writeData(&list, m_host);
            }
        }
        // The errors are copied out here, before the reset at the end of the pass, so that the two
        // passes can be compared after the loop.
        for (int i = 0; i < statements.size(); ++i)
            errors[together].append(QorHost::mapping(QStringLiteral("w%1").arg(i)).lastError);
        QSqlQuery query(TestSupport::adminConnection());
        // string_agg over no rows would give null, which toString() turns into an empty string, so
        // an empty table fails the comparison below instead of passing unseen. The numbers are
        // sorted as integers: 9 comes before 10.
        QVERIFY(query.exec(
            QStringLiteral("SELECT string_agg(n::text, ',' ORDER BY n) FROM pipeline_rows")));
        QVERIFY(query.next());
        rows[together] = query.value(0).toString();
        QorHost::reset();
    }
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS pipeline_rows"));
    for (int i = 0; i < statements.size(); ++i)
        QVERIFY2(errors[1].at(i) == errors[0].at(i),
            qPrintable(QStringLiteral("%1\ntogether: %2\nalone:    %3")
                           .arg(statements.at(i), errors[1].at(i), errors[0].at(i))));
    QCOMPARE(rows[1], rows[0]);
    // Checked against fixed numbers as well, since two passes that agree could still both be
    // wrong. Of the inserted values 1, 2, 3, 4, 6, 7, 9 and 10, the 2 is deleted and the 3 has
    // become 13.
    QCOMPARE(rows[1], QStringLiteral("1,4,6,7,9,10,13"));
    // Index 11 is the insert of (8, 1), whose failure comes at its commit. This makes sure that
    // the deferred error is recorded at all, and on that write's own mapping.
    QVERIFY2(
        errors[1].at(11).contains(QLatin1String("duplicate key")), qPrintable(errors[1].at(11)));
}

// BEGIN and COMMIT run alone, between pipelines, so the statements between
// them run inside the transaction: now() is its start for both.
void TestPipeline::transactionKeepsItsPlace()
{
    // The sleep between the two now() calls makes their times differ by at least 10 ms if they
    // aren't in one transaction. Indexes 3 and 5 are the calls inside it, 7 the one after COMMIT.
    const Read read = readAll({ "SELECT 1 AS a", "SELECT pg_sleep(0.01)::text AS s", "BEGIN",
                                  "SELECT now() AS t", "SELECT pg_sleep(0.01)::text AS s",
                                  "SELECT now() AS t", "COMMIT", "SELECT now() AS t" },
        true, m_host);
    // BEGIN and COMMIT return no result and are reported as "Empty query", which is expected here.
    // Any other error would mean that the times compared below can't be relied on.
    for (const QString &error : read.errors)
        QVERIFY2(
            error.isEmpty() || error.startsWith(QLatin1String("Empty query")), qPrintable(error));
    QVERIFY(read.deviceError.startsWith(QLatin1String("Empty query")));
    QCOMPARE(read.values.at(3), read.values.at(5));
    // The counterpart to the equality above: once COMMIT has run, now() gives the start of a new
    // transaction. Without this check, a COMMIT that had no effect would go unnoticed.
    QVERIFY(read.values.at(7) != read.values.at(5));
}

// The driver finds the connection as it left it: out of pipeline mode,
// idle, and its next statement runs as ever.
void TestPipeline::connectionLeftAsFound()
{
    // The failing statement in the middle takes the connection through the pipeline's error
    // handling too, not only through a clean run.
    const Read read = readAll({ "SELECT 1 AS a", "SELECT 1/0", "SELECT 2 AS b" }, true, m_host);
    QCOMPARE(read.values.at(2), QStringLiteral(R"([{"b":2}])"));
    // The same number as in readAll, so the lease is for the device whose statements have just
    // been read.
    DeviceInstancePlugin device = TestSupport::serverDevice(91);
    PsqlConnection::ConnectionLease lease(&device, m_host);
    QVERIFY(lease.isOpen());
    // The handle belongs to the leased database and isn't to be closed or freed here; it is used
    // while the lease is held.
    PGconn *connection = PsqlConnection::nativeConnection(lease.database());
    QCOMPARE(int(PQpipelineStatus(connection)), int(PQ_PIPELINE_OFF));
    QCOMPARE(int(PQtransactionStatus(connection)), int(PQTRANS_IDLE));
    QSqlQuery query(lease.database());
    QVERIFY2(query.exec(QStringLiteral("SELECT 42")) && query.next(),
        qPrintable(TestSupport::describe(query.lastError())));
    QCOMPARE(query.value(0).toInt(), 42);
}

// A statement of the pipeline that runs past its deadline is ended as one
// run alone is; the statements before it keep their values.
void TestPipeline::deadlineInPipeline()
{
    // The sleep of 5 seconds is far beyond the deadline, while the statements around it take next
    // to no time. The expected error is the server's own wording for statement_timeout, so a
    // connection that was merely cut off wouldn't pass.
    DeviceInstancePlugin device = TestSupport::serverDevice(92);
    device.parameters[QStringLiteral("statement_timeout")] = QStringLiteral("1000");
    device.parameters[QStringLiteral("network_timeout")] = QStringLiteral("2");
    LogList list = batch(device,
        { readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS a")),
            readEntry(QStringLiteral("b"), QStringLiteral("SELECT pg_sleep(5)::text AS b"),
                QStringLiteral("old")),
            readEntry(QStringLiteral("c"), QStringLiteral("SELECT 3 AS c")) });
    PsqlQuery::readData(&list, m_host);
    QCOMPARE(value(list, 0), QStringLiteral(R"([{"a":1}])"));
    QCOMPARE(value(list, 1), QStringLiteral("old"));
    QVERIFY2(list.items.at(1).item.lastError.contains(
                 QLatin1String("canceling statement due to statement timeout")),
        qPrintable(list.items.at(1).item.lastError));
    // The statement behind the one that was ended still gets its value in the same cycle.
    QCOMPARE(value(list, 2), QStringLiteral(R"([{"c":3}])"));
}

// A function that changes a reported setting inside a run: the statement
// says so, every statement after it in the run says which settings it ran
// under and stores nothing, and the next cycle runs under the settings of
// the connection's start.
void TestPipeline::settingsChangedInRun_data()
{
    QTest::addColumn<QStringList>("statements");
    // Has one entry per statement. An empty one means more than "not checked": that statement must
    // have no error and must have stored its value.
    QTest::addColumn<QStringList>("errors"); // a part of each, or empty

    QTest::newRow("client_encoding")
        << QStringList { "SELECT 'é' AS a",
               "SELECT pipeline_setting('client_encoding', 'LATIN1') AS b", "SELECT 'é' AS c",
               "SELECT 'é' AS d" }
        << QStringList { "", "changed the session settings client_encoding",
               "ran under the session settings client_encoding = LATIN1",
               "ran under the session settings client_encoding = LATIN1" };
    // A statement that changes a setting names only its own change, even if another setting was
    // changed before it; the ones that follow list everything that differs. The comma in "SQL,
    // DMY" is part of the DateStyle value, so the last text names two settings, not three.
    QTest::newRow("two settings in one run")
        << QStringList { "SELECT pipeline_setting('client_encoding', 'LATIN1') AS a",
               "SELECT 1 AS b", "SELECT pipeline_setting('DateStyle', 'SQL, DMY') AS c",
               "SELECT '2001-02-01'::date AS d" }
        << QStringList { "changed the session settings client_encoding",
               "ran under the session settings client_encoding = LATIN1",
               "changed the session settings DateStyle",
               "ran under the session settings client_encoding = LATIN1, DateStyle = SQL, DMY" };
    // The second statement is reported because it changed the setting, although it brings back the
    // old value. The third is measured against the start of the connection and is clean again.
    // This relies on the connection starting with ISO, MDY.
    QTest::newRow("set back within the run")
        << QStringList { "SELECT pipeline_setting('DateStyle', 'SQL, DMY') AS a",
               "SELECT pipeline_setting('DateStyle', 'ISO, MDY') AS b", "SELECT 3 AS c" }
        << QStringList { "changed the session settings DateStyle",
               "changed the session settings DateStyle", "" };
}

void TestPipeline::settingsChangedInRun()
{
    QFETCH(QStringList, statements);
    QFETCH(QStringList, errors);
    // Taken before the run under test, as the value that the next cycle has to show again.
    const QString dateStyle
        = readAll({ "SELECT current_setting('DateStyle') AS s" }, true, m_host).values.first();
    const Read read = readAll(statements, true, m_host);
    for (int i = 0; i < statements.size(); ++i) {
        const QString &error = read.errors.at(i);
        // Needs a branch of its own: contains() is true for an empty text, so the check below
        // would accept any error.
        if (errors.at(i).isEmpty()) {
            QVERIFY2(error.isEmpty(), qPrintable(statements.at(i) + QLatin1String(": ") + error));
            QVERIFY2(read.values.at(i) != QLatin1String("old"), qPrintable(statements.at(i)));
        } else {
            QVERIFY2(error.contains(errors.at(i)),
                qPrintable(statements.at(i) + QLatin1String(": ") + error));
            QCOMPARE(read.values.at(i), QStringLiteral("old"));
        }
    }
    // Checks both settings by their effect: é comes through whole only under the right encoding,
    // and the date text is year first only under an ISO style. In the expected value d stands
    // before e, although the statement selects e first.
    const Read next = readAll({ "SELECT 'é' AS e, '2001-02-01'::date::text AS d",
                                  "SELECT current_setting('DateStyle') AS s" },
        true, m_host);
    QCOMPARE(next.errors, QStringList({ QString(), QString() }));
    QCOMPARE(next.values.at(0), QStringLiteral(R"([{"d":"2001-02-01","e":"é"}])"));
    QCOMPARE(next.values.at(1), dateStyle);
}

// The same for writes: the write after the change ran, and its mapping says
// that its values may have been read under the changed setting.
void TestPipeline::settingsChangedByWrites()
{
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE pipeline_written")), QString());
    // The same row is written three times: before a change, under the new DateStyle, and under the
    // new encoding as well. Both of its values depend on these settings, so each insert leaves a
    // different row.
    const QStringList statements { "INSERT INTO pipeline_written VALUES ('é', '01/02/2001')",
        "SELECT pipeline_setting('DateStyle', 'SQL, DMY')",
        "INSERT INTO pipeline_written VALUES ('é', '01/02/2001')",
        "SELECT pipeline_setting('client_encoding', 'LATIN1')",
        "INSERT INTO pipeline_written VALUES ('é', '01/02/2001')" };
    const DeviceInstancePlugin device = TestSupport::serverDevice(96);
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("w"));
    LogList list = batch(device, entries);
    PsqlQuery::writeData(&list, m_host);
    const auto error = [](int i) { return mappingError(QStringLiteral("w"), i); };
    QCOMPARE(error(0), QString());
    QVERIFY2(error(1).contains(QLatin1String("changed the session settings DateStyle")),
        qPrintable(error(1)));
    QVERIFY2(error(2).contains(QLatin1String("ran under the session settings DateStyle = SQL, DMY"))
            && error(2).contains(QLatin1String("may have been read under them")),
        qPrintable(error(2)));
    QVERIFY2(error(3).contains(QLatin1String("changed the session settings client_encoding")),
        qPrintable(error(3)));
    // client_encoding is listed first although DateStyle was changed first here, so the list
    // doesn't follow the order of the changes.
    QVERIFY2(error(4).contains(QLatin1String(
                 "ran under the session settings client_encoding = LATIN1, DateStyle = SQL, DMY")),
        qPrintable(error(4)));
    // What ran under the changed settings is there as the server read it.
    QSqlQuery query(TestSupport::adminConnection());
    // After TRUNCATE and nothing but inserts, the order by ctid, the physical place of a row, is
    // the order of writing.
    QVERIFY(query.exec(QStringLiteral(
        "SELECT string_agg(s || ' ' || d::text, ',' ORDER BY ctid) FROM pipeline_written")));
    QVERIFY(query.next());
    // 01/02/2001 is January 2 with the month first and February 1 under DMY. The é is sent as the
    // two UTF-8 bytes C3 A9, which the server reads under LATIN1 as the two characters Ã and ©.
    QCOMPARE(query.value(0).toString(), QStringLiteral("é 2001-01-02,é 2001-02-01,Ã© 2001-02-01"));
    // The next batch writes under the connection's own settings.
    LogList next = batch(device,
        { writeEntry(
              QStringLiteral("n"), "INSERT INTO pipeline_written VALUES ('ü', '01/02/2001')"),
            writeEntry(QStringLiteral("m"), "SELECT 1") });
    // Just n gets a mapping, since its error is the one looked at; the second entry is there to
    // make a batch of two.
    QorHost::addMapping(QStringLiteral("n"));
    PsqlQuery::writeData(&next, m_host);
    QCOMPARE(QorHost::mapping(QStringLiteral("n")).lastError, QString());
    // Finding the row by its ü and by January 2 proves that encoding and date order are both back
    // to those of the first insert.
    QCOMPARE(adminCount(QStringLiteral(
                 "SELECT count(*) FROM pipeline_written WHERE s = 'ü' AND d = '2001-01-02'")),
        1);
}

// "pipeline": "off" sends every statement alone, with the same results.
void TestPipeline::pipelineParameter_data()
{
    // A null string stands for a device without the parameter, which is not the same as one where
    // it is empty.
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("together");
    QTest::newRow("default") << QString() << 3;
    QTest::newRow("on") << QStringLiteral("on") << 3;
    QTest::newRow("off") << QStringLiteral("off") << 0;
}

void TestPipeline::pipelineParameter()
{
    QFETCH(QString, setting);
    QFETCH(int, together);
    DeviceInstancePlugin device = TestSupport::serverDevice(97);
    if (!setting.isNull())
        device.parameters[QStringLiteral("pipeline")] = setting;
    LogList list = batch(device,
        { readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS a")),
            readEntry(QStringLiteral("b"), QStringLiteral("SELECT 2 AS b")),
            readEntry(QStringLiteral("c"), QStringLiteral("SELECT 3 AS c")) });
    // The counter runs on across cycles and tests, so only the difference around this one read
    // says anything.
    const quint64 before = PsqlQuery::statementsSentTogether();
    PsqlQuery::readData(&list, m_host);
    QCOMPARE(int(PsqlQuery::statementsSentTogether() - before), together);
    QCOMPARE(value(list, 2), QStringLiteral(R"([{"c":3}])"));
}

// The device statement runs once per cycle, in column mode with the items'
// run, its column items (which have no statement of their own) listed
// first: a counter steps by one per cycle.
void TestPipeline::deviceStatementOncePerCycle_data()
{
    QTest::addColumn<QString>("storeType");
    QTest::addColumn<QString>("pipeline");
    // 3 is the two items a and b plus the device statement. In column mode the column items add
    // nothing, as they have no statement of their own.
    QTest::addColumn<int>("together"); // statements sent together per cycle
    QTest::newRow("column mode") << "0"
                                 << "on" << 3;
    QTest::newRow("column mode, alone") << "0"
                                        << "off" << 0;
    QTest::newRow("result mode") << "2"
                                 << "on" << 3;
}

// Runs three cycles and follows the sequence through them. A device statement run twice in a cycle
// would make the counter step by two, and one that didn't run would leave no number to read.
void TestPipeline::deviceStatementOncePerCycle()
{
    QFETCH(QString, storeType);
    QFETCH(QString, pipeline);
    QFETCH(int, together);
    DeviceInstancePlugin device = TestSupport::serverDevice(98);
    device.parameters[QStringLiteral("store_type")] = storeType;
    device.parameters[QStringLiteral("pipeline")] = pipeline;
    // nextval moves the sequence each time it is executed, even if the result is thrown away, so a
    // hidden second run can't go unseen. The second column is needed in result mode, where a
    // single value wouldn't be stored.
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT nextval('pipeline_counter') AS n, 'x' AS t");
    const bool columnMode = storeType == QLatin1String("0");
    // -1 means that no cycle has run yet. The first number depends on the rows before this one,
    // which used the same sequence, so it is taken as found.
    qint64 last = -1;
    for (int cycle = 0; cycle < 3; ++cycle) {
        QList<DataItem> entries;
        if (columnMode) {
            entries << readEntry(QStringLiteral("98_n_RESULT"), QString(), QStringLiteral("old"))
                    << readEntry(QStringLiteral("98_t_RESULT"), QString(), QStringLiteral("old"));
        }
        entries << readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS a"))
                << readEntry(QStringLiteral("b"), QStringLiteral("SELECT 2 AS b"));
        if (!columnMode)
            entries << readEntry(QStringLiteral("98_RESULT"), QString(), QStringLiteral("old"));
        LogList list = batch(device, entries);
        const quint64 before = PsqlQuery::statementsSentTogether();
        PsqlQuery::readData(&list, m_host);
        QCOMPARE(int(PsqlQuery::statementsSentTogether() - before), together);
        QVERIFY2(list.device.lastError.isEmpty(), qPrintable(list.device.lastError));
        qint64 counter = -1;
        if (columnMode) {
            counter = value(list, 0).toLongLong();
            QCOMPARE(value(list, 1), QStringLiteral("x"));
        } else {
            const QString text = value(list, 2);
            QVERIFY2(text.startsWith(QLatin1String(R"([{"n":)")), qPrintable(text));
            // The number starts after the six characters [{"n": and ends before the first comma.
            // In [{"n":12,"t":"x"}] the comma is at 8, so two characters are taken, giving 12.
            counter = text.mid(6, text.indexOf(QLatin1Char(',')) - 6).toLongLong();
        }
        // toLongLong() gives 0 for a text that isn't a number, such as a leftover "old", so this
        // also catches an item that wasn't filled.
        QVERIFY2(counter > 0, qPrintable(value(list, 0)));
        if (last >= 0)
            QCOMPARE(counter, last + 1);
        last = counter;
    }
}

// A statement's text is read for its facts once, not once per cycle.
void TestPipeline::statementsReadOnce()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(99);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1 AS a, 2 AS b; SELECT 3");
    // One read and one write of the same device, with texts of different kinds: several statements
    // in one, a semicolon inside quotes, a SET LOCAL, and the device's own query. Texts stay the
    // same from call to call, which is what lets their facts be used again.
    const auto cycle = [&]() {
        LogList reads = batch(device,
            { readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS a; SELECT 2 AS b")),
                readEntry(QStringLiteral("b"), QStringLiteral("SELECT 'x;y' AS b")),
                readEntry(QStringLiteral("c"), QStringLiteral("SET LOCAL work_mem = '8MB'")),
                readEntry(QStringLiteral("99_RESULT"), QString()) });
        PsqlQuery::readData(&reads, m_host);
        LogList writes = batch(device,
            { writeEntry(QStringLiteral("w"), QStringLiteral("SELECT 1; SELECT 2")),
                writeEntry(QStringLiteral("x"), QStringLiteral("SELECT 3")) });
        PsqlQuery::writeData(&writes, m_host);
    };
    cycle();
    // Taken after the first cycle, which has to read the texts; from here on the number must stand
    // still.
    const quint64 first = PsqlQuery::statementReadings();
    for (int i = 0; i < 3; ++i)
        cycle();
    QCOMPARE(PsqlQuery::statementReadings(), first);
    // With the facts dropped, the next cycle has to read the texts again. This shows that the
    // counter does count, as a counter stuck at one value would pass the check above too.
    PsqlQuery::dropStatementFacts();
    cycle();
    QVERIFY(PsqlQuery::statementReadings() > first);
}

// A batch inside one transaction is planned once: each statement is
// placed once, however long the batch.
void TestPipeline::transactionBatchIsLinear()
{
    // Rows of settingsChangedByWrites may still be in the table, and the count at the end is of
    // the whole table.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE pipeline_written")), QString());
    const DeviceInstancePlugin device = TestSupport::serverDevice(100);
    QList<DataItem> entries { writeEntry(QStringLiteral("begin"), QStringLiteral("BEGIN")) };
    for (int i = 0; i < 2000; ++i)
        entries.append(writeEntry(QStringLiteral("w%1").arg(i),
            QStringLiteral("INSERT INTO pipeline_written VALUES ('%1', NULL)").arg(i)));
    entries.append(writeEntry(QStringLiteral("commit"), QStringLiteral("COMMIT")));
    QVector<PsqlQuery::PlannedStatement> planned;
    for (const DataItem &entry : entries) {
        PsqlQuery::PlannedStatement statement;
        // In an entry for writing, "value" holds the text of the statement, so the plan is made
        // from the very texts that writeData gets below.
        statement.facts
            = PsqlQuery::StatementFacts::of(entry.values.value(QStringLiteral("value")));
        planned.append(statement);
    }
    // BEGIN and COMMIT alone, the inserts one run between them.
    const QVector<PsqlQuery::Run> runs = PsqlQuery::planRuns(planned, true);
    // The 2002 entries give runs of 1, 2000 and 1. A failed QCOMPARE leaves the function, so at(1)
    // below isn't reached with fewer runs.
    QCOMPARE(runs.size(), 3);
    QCOMPARE(runs.at(1).count, 2000);
    LogList list = batch(device, entries);
    PsqlQuery::writeData(&list, m_host);
    // The plan alone doesn't show that the batch works: here all 2000 inserts must also have been
    // carried out and committed.
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM pipeline_written")), 2000);
}

// The class has Q_OBJECT in a .cpp file, so its generated moc code is included below, where the
// class is already defined.
PSQL_TEST_MAIN(TestPipeline)
#include "tst_pipeline.moc"
