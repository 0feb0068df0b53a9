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

#include <plugininterface.h>

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

using namespace QueryFixture;

namespace {

struct Read {
    QStringList values;
    QStringList errors;
    QString deviceError;
    QStringList lines;
};

// The host's lines of the cycle, without those of the connection, which
// differ between a first and a later cycle.
QStringList cycleLines()
{
    QStringList lines;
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
            lines.removeFirst();
            read.lines.removeLast();
        }
        read.lines += lines;
        read.lines.last().replace(QRegularExpression(QStringLiteral("Count: \\d+$")),
            QStringLiteral("Count: %1").arg(entries.size()));
        if (!list.device.lastError.isEmpty())
            read.deviceError = list.device.lastError;
        read.values.append(list.items.first().values.value(QStringLiteral("value")));
        read.errors.append(list.items.first().item.lastError);
    }
    return read;
}

} // namespace

class TestPipeline : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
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

private:
    PluginInterface m_host;
    TestSupport::ServerSettings m_settings;
};

void TestPipeline::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
}

void TestPipeline::cleanup()
{
    PsqlConnection::removeAllSQLdatabases(m_host);
}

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
    QTest::newRow("errors between values")
        << QStringList { "SELECT 1 AS a", "SELECT 1/0 AS b", "SELECT * FROM no_such_table",
               "SELECT 2 AS c", "SELECT n AS d FROM generate_series(1, 3000) n",
               "SELECT 1 AS e WHERE false", "SELEC 3", "SELECT 'x' AS f" };
    QTest::newRow("an error after rows") << QStringList { "SELECT 1 AS a",
        "SELECT 10 / (5000 - n) AS b FROM generate_series(1, 6000) n", "SELECT 3 AS c" };
    QTest::newRow("statements that run alone, in their place")
        << QStringList { "SELECT 1 AS a", "SELECT 2 AS b", "SELECT 5 AS e; SELECT 6 AS f",
               "SELECT 7 AS g", "SET LOCAL work_mem = '8MB'", "SELECT 8 AS h", "SELECT 9 AS i", "",
               "UPDATE x SET y = 1", "SELECT 10 AS j", "DO $$BEGIN END$$", "SELECT 11 AS k",
               "LISTEN pipeline_channel", "SELECT 12 AS l" };
}

void TestPipeline::sameAsAlone()
{
    QFETCH(QStringList, statements);
    // Twice: the second read of a statement may read its rows otherwise.
    for (int round = 0; round < 2; ++round) {
        const Read alone = readAll(statements, false, m_host);
        const Read together = readAll(statements, true, m_host);
        for (int i = 0; i < statements.size(); ++i) {
            QVERIFY2(together.values.at(i) == alone.values.at(i),
                qPrintable(QStringLiteral("%1\ntogether: %2\nalone:    %3")
                               .arg(statements.at(i), together.values.at(i).left(300),
                                   alone.values.at(i).left(300))));
            QVERIFY2(together.errors.at(i) == alone.errors.at(i),
                qPrintable(QStringLiteral("%1\ntogether: %2\nalone:    %3")
                               .arg(statements.at(i), together.errors.at(i), alone.errors.at(i))));
        }
        QCOMPARE(together.deviceError, alone.deviceError);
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
    QTest::newRow("no rows") << QStringLiteral("SELECT 1 AS a, 'x' AS b WHERE false");
    QTest::newRow("an error") << QStringLiteral("SELECT 1/0 AS a");
}

void TestPipeline::columnModeWithItems()
{
    QFETCH(QString, statement);
    DeviceInstancePlugin device = TestSupport::serverDevice(95);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    device.parameters[QStringLiteral("query")] = statement;
    QList<DataItem> columns;
    for (char c = 'a'; c <= 'z'; ++c)
        columns.append(readEntry(
            QStringLiteral("95_%1_RESULT").arg(QLatin1Char(c)), QString(), QStringLiteral("old")));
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
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error");

    QTest::newRow("two columns") << "SELECT 1 AS a, 2 AS b"
                                 << R"([{"a":1,"b":2}])" << QString();
    QTest::newRow("one value stays") << "SELECT 1 AS a"
                                     << "old" << QString();
    QTest::newRow("an error") << "SELECT 1/0 AS a, 2 AS b"
                              << "old"
                              << "division by zero";
    QTest::newRow("refused by the guard") << "DELETE FROM nowhere"
                                          << "old" << QString();
}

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
    QCOMPARE(QueryFixture::value(list, 0), QStringLiteral(R"([{"x":7}])"));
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
    const QStringList statements { "INSERT INTO pipeline_rows VALUES (1)",
        "INSERT INTO pipeline_rows VALUES (2)", "INSERT INTO pipeline_rows VALUES (1)",
        "INSERT INTO pipeline_rows VALUES (3)", "UPDATE pipeline_rows SET n = n + 10 WHERE n = 3",
        "INSERT INTO pipeline_rows VALUES (1/0)", "INSERT INTO pipeline_rows VALUES (4)",
        "INSERT INTO pipeline_rows VALUES (5); INSERT INTO pipeline_rows VALUES (5)",
        "DELETE FROM pipeline_rows WHERE n = 2", "INSERT INTO pipeline_rows VALUES (6)" };
    QStringList errors[2];
    QString rows[2];
    for (int together = 0; together < 2; ++together) {
        QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS pipeline_rows")),
            QString());
        QCOMPARE(TestSupport::adminExec(
                     QStringLiteral("CREATE TABLE pipeline_rows (n int PRIMARY KEY)")),
            QString());
        const DeviceInstancePlugin device = TestSupport::serverDevice(93);
        QList<DataItem> entries;
        for (int i = 0; i < statements.size(); ++i) {
            entries.append(writeEntry(QStringLiteral("w%1").arg(i), statements.at(i)));
            QorHost::addMapping(QStringLiteral("w%1").arg(i));
        }
        if (together) {
            LogList list = batch(device, entries);
            PsqlQuery::writeData(&list, m_host);
        } else {
            for (const DataItem &entry : entries) {
                LogList list = batch(device, { entry });
                PsqlQuery::writeData(&list, m_host);
            }
        }
        for (int i = 0; i < statements.size(); ++i)
            errors[together].append(QorHost::mapping(QStringLiteral("w%1").arg(i)).lastError);
        QSqlQuery query(TestSupport::adminConnection());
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
    QCOMPARE(rows[1], QStringLiteral("1,4,6,13"));
}

// BEGIN and COMMIT run alone, between pipelines, so the statements between
// them run inside the transaction: now() is its start for both.
void TestPipeline::transactionKeepsItsPlace()
{
    const Read read = readAll({ "SELECT 1 AS a", "SELECT pg_sleep(0.01)::text AS s", "BEGIN",
                                  "SELECT now() AS t", "SELECT pg_sleep(0.01)::text AS s",
                                  "SELECT now() AS t", "COMMIT", "SELECT now() AS t" },
        true, m_host);
    for (const QString &error : read.errors)
        QVERIFY2(
            error.isEmpty() || error.startsWith(QLatin1String("Empty query")), qPrintable(error));
    QVERIFY(read.deviceError.startsWith(QLatin1String("Empty query")));
    QCOMPARE(read.values.at(3), read.values.at(5));
    QVERIFY(read.values.at(7) != read.values.at(5));
}

// The driver finds the connection as it left it: out of pipeline mode,
// idle, and its next statement runs as ever.
void TestPipeline::connectionLeftAsFound()
{
    const Read read = readAll({ "SELECT 1 AS a", "SELECT 1/0", "SELECT 2 AS b" }, true, m_host);
    QCOMPARE(read.values.at(2), QStringLiteral(R"([{"b":2}])"));
    DeviceInstancePlugin device = TestSupport::serverDevice(91);
    PsqlConnection::ConnectionLease lease(&device, m_host);
    QVERIFY(lease.isOpen());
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
    QCOMPARE(value(list, 2), QStringLiteral(R"([{"c":3}])"));
}

PSQL_TEST_MAIN(TestPipeline)
#include "tst_pipeline.moc"
