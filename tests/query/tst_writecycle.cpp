// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The write cycle against the test server: statements run in order, the
// watchdog hears from long batches, and failures reach the host's mappings.
#include "queryfixture.h"

#include <sql.h>

using namespace QueryFixture;

namespace {

// Tests the plugin's writeData() against a running PostgreSQL server and judges it by the rows in
// write_rows, the errors in the mappings and on the device, the log lines and the heartbeat
// counts. Each test builds a batch of entries for one device, registers mappings where errors
// should arrive, calls writeData() and compares. The table and the plugin object are shared, so
// init() empties the table and resets the host before each test, and cleanup() stops the plugin
// after it. Each test function has its own device number, so heartbeats are counted apart.
QList<DataItem> inserts(int count, int firstValue = 0)
{
    QList<DataItem> entries;
    for (int i = 0; i < count; ++i) {
        // Names restart at w0 in each call while the values start at firstValue: inserts(3, 7)
        // gives w0, w1 and w2 with the values 7, 8 and 9.
        entries.append(writeEntry(QStringLiteral("w%1").arg(i),
            QStringLiteral("INSERT INTO write_rows VALUES (%1)").arg(firstValue + i)));
    }
    return entries;
}

int rowCount()
{
    return adminCount(QStringLiteral("SELECT count(*) FROM write_rows"));
}

} // namespace

class TestWriteCycle : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void heartbeats_data();
    void heartbeats();
    void heartbeatCounterPerCall();
    void rowsAreWritten();
    void statementReturningRows();
    void emptyStatement();
    void failureReachesMapping();
    void connectionFailure();
    void sessionEndedMidBatch();
    void lostConnectionIsMarkedForReconnect();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

void TestWriteCycle::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // An empty string from adminExec means success. The drop clears a table left by an aborted
    // run, on which the CREATE below would fail.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS write_rows")), QString());
    // The primary key makes a repeated value fail, which failureReachesMapping() needs; other
    // tests must therefore keep their values distinct until the next TRUNCATE.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE write_rows (n int PRIMARY KEY)")),
        QString());
}

void TestWriteCycle::init()
{
    QorHost::reset();
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE write_rows")), QString());
}

void TestWriteCycle::cleanup()
{
    // Qt Test runs cleanup() after a failed test too, so the plugin is stopped before the next
    // test in either case.
    m_plugin.stopPlugin();
}

void TestWriteCycle::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS write_rows"));
}

void TestWriteCycle::heartbeats_data()
{
    QTest::addColumn<int>("statements");
    QTest::addColumn<int>("heartbeats");

    // One heartbeat is due for each full ten statements, and a remainder adds none: 19 gives 1 and
    // 25 gives 2. The rows sit on both sides of each step.
    QTest::newRow("9") << 9 << 0;
    QTest::newRow("10") << 10 << 1;
    QTest::newRow("19") << 19 << 1;
    QTest::newRow("20") << 20 << 2;
    QTest::newRow("25") << 25 << 2;
}

void TestWriteCycle::heartbeats()
{
    QFETCH(int, statements);
    QFETCH(int, heartbeats);

    LogList list = batch(TestSupport::serverDevice(31), inserts(statements));
    QVERIFY(m_plugin.writeData(&list));
    QCOMPARE(QorHost::heartbeats(31), heartbeats);
    QCOMPARE(rowCount(), statements);
}

void TestWriteCycle::heartbeatCounterPerCall()
{
    LogList first = batch(TestSupport::serverDevice(32), inserts(6));
    // Starting at 100 keeps the second batch clear of the keys 0 to 5 that the first one wrote.
    LogList second = batch(TestSupport::serverDevice(32), inserts(6, 100));
    QVERIFY(m_plugin.writeData(&first));
    QVERIFY(m_plugin.writeData(&second));
    // Six and six make twelve, so a counter carried over from the first call would give one
    // heartbeat here.
    QCOMPARE(QorHost::heartbeats(32), 0);
    QCOMPARE(rowCount(), 12);
}

void TestWriteCycle::rowsAreWritten()
{
    LogList list = batch(TestSupport::serverDevice(33, QStringLiteral("dev33")), inserts(3, 7));
    QVERIFY(m_plugin.writeData(&list));
    QCOMPARE(adminCount(QStringLiteral("SELECT sum(n) FROM write_rows")), 7 + 8 + 9);
    const QStringList lines = QorHost::logTexts();
    QVERIFY(lines.contains(
        QStringLiteral("Write query to w0 Query: INSERT INTO write_rows VALUES (7)")));
    QCOMPARE(lines.last(), QStringLiteral("Writing done to dev33 Count: 3"));
}

void TestWriteCycle::statementReturningRows()
{
    LogList list = batch(TestSupport::serverDevice(34),
        { writeEntry(QStringLiteral("q"), QStringLiteral("SELECT n FROM write_rows")),
            writeEntry(QStringLiteral("r"),
                QStringLiteral("INSERT INTO write_rows VALUES (5) RETURNING n")) });
    QorHost::addMapping(QStringLiteral("q"));
    QorHost::addMapping(QStringLiteral("r"));
    QVERIFY(m_plugin.writeData(&list));
    QCOMPARE(rowCount(), 1);
    QVERIFY(QorHost::mapping(QStringLiteral("q")).lastError.isEmpty());
    QVERIFY(QorHost::mapping(QStringLiteral("r")).lastError.isEmpty());
    // The value is still the statement itself: the row that RETURNING yields must not replace it.
    QCOMPARE(value(list, 1), QStringLiteral("INSERT INTO write_rows VALUES (5) RETURNING n"));
}

void TestWriteCycle::emptyStatement()
{
    DataItem missing;
    // Only the name is set. The entry has neither a statement nor a uid, so the mapping it would
    // report to is the one registered below under a null id.
    missing.item.name = QStringLiteral("missing");
    // Nine inserts and the prepended entry make ten, the lowest count that gives a heartbeat.
    QList<DataItem> entries = inserts(9);
    entries.prepend(missing);
    LogList list = batch(TestSupport::serverDevice(35), entries);
    QorHost::addMapping(QString());
    QVERIFY(m_plugin.writeData(&list));
    QVERIFY(list.items[0].values.contains(QStringLiteral("value")));
    QVERIFY(QorHost::logTexts().contains(QStringLiteral("Write query to missing Query: ")));
    QVERIFY(QorHost::mapping(QString()).lastError.isEmpty());
    // The empty statement counts toward the heartbeat.
    QCOMPARE(QorHost::heartbeats(35), 1);
    QCOMPARE(rowCount(), 9);
}

void TestWriteCycle::failureReachesMapping()
{
    const QString failing = QStringLiteral("INSERT INTO write_rows VALUES ('not a number')");
    DeviceInstancePlugin device = TestSupport::serverDevice(36);
    LogList list = batch(device,
        { writeEntry(QStringLiteral("a"), QStringLiteral("INSERT INTO write_rows VALUES (1)")),
            writeEntry(QStringLiteral("bad"), failing),
            writeEntry(
                QStringLiteral("unmapped"), QStringLiteral("INSERT INTO write_rows VALUES (1)")),
            writeEntry(QStringLiteral("c"), QStringLiteral("INSERT INTO write_rows VALUES (2)")) });
    QorHost::addMapping(QStringLiteral("bad"));
    QorHost::addMapping(QStringLiteral("c"));
    // The call returns true although two statements fail; a caller learns of failures only through
    // the mappings.
    QVERIFY(m_plugin.writeData(&list));

    const QString error = QorHost::mapping(QStringLiteral("bad")).lastError;
    QVERIFY2(error.endsWith(QStringLiteral(" Query: ") + failing), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("invalid input syntax")), qPrintable(error));
    QVERIFY(QorHost::mapping(QStringLiteral("c")).lastError.isEmpty());
    // The error goes to the mapping alone. Neither the entry in the batch nor the device carries
    // it, since the connection itself still works.
    QVERIFY(list.items[1].item.lastError.isEmpty());
    QVERIFY(list.device.lastError.isEmpty());
    // The duplicate key fails without a mapping to report to; the rest ran.
    QCOMPARE(rowCount(), 2);
}

void TestWriteCycle::connectionFailure()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(37, QStringLiteral("dev37"));
    device.parameters[QStringLiteral("database")] = QStringLiteral("no_such_database");
    // Twelve statements would be enough for a heartbeat, so the count of 0 below shows that none
    // was counted without a connection.
    LogList list = batch(device, inserts(12));
    QVERIFY(m_plugin.writeData(&list));
    QCOMPARE(QorHost::heartbeats(37), 0);
    QCOMPARE(rowCount(), 0);
    QVERIFY(list.device.lastError.startsWith(QStringLiteral("Failed to open database: ")));
    const QStringList lines = QorHost::logTexts();
    // The closing line gives the size of the batch, not the number of rows written.
    QCOMPARE(lines.last(), QStringLiteral("Writing done to dev37 Count: 12"));
    for (const QString &line : lines)
        QVERIFY2(!line.startsWith(QStringLiteral("Write query")), qPrintable(line));
}

void TestWriteCycle::sessionEndedMidBatch()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(38);
    QList<DataItem> entries = inserts(4);
    // At index 1 the sleeper runs after w0 and before w1 to w3, which splits the batch into one
    // write before the break and three after it.
    entries.insert(1,
        writeEntry(QStringLiteral("sleeper"),
            QStringLiteral("SELECT pg_sleep(5) AS ended_by_test_write")));
    for (const DataItem &entry : entries)
        QorHost::addMapping(entry.item.uid);
    LogList list = batch(device, entries);
    {
        // Must exist before writeData(), which blocks while the server sleeps. The alias in the
        // sleeper's statement is the text by which the session is found.
        SessionTerminator terminator(QStringLiteral("ended_by_test_write"));
        QVERIFY(m_plugin.writeData(&list));
        QVERIFY(terminator.wait());
    }
    // Every write is either in the table or has its error in its mapping.
    QCOMPARE(rowCount(), 1);
    QVERIFY(QorHost::mapping(QStringLiteral("w0")).lastError.isEmpty());
    for (const QString &uid : { QStringLiteral("sleeper"), QStringLiteral("w1"),
             QStringLiteral("w2"), QStringLiteral("w3") }) {
        const QString error = QorHost::mapping(uid).lastError;
        QVERIFY2(!error.isEmpty(), qPrintable(uid + QStringLiteral(" reports no error")));
    }
    QVERIFY(!list.device.lastError.isEmpty());

    // The next cycle reconnects and writes again.
    LogList next = batch(device, inserts(3, 1));
    // The values 1 to 3 are free because w1 to w3 failed above; with the 0 from w0 that makes four
    // rows.
    QVERIFY(m_plugin.writeData(&next));
    QCOMPARE(rowCount(), 4);
}

// As in the read cycle: after the server ended the session, the first write
// fails on it, the next finds the connection closed and marks it as lost,
// and the next cycle replaces the connection instead of retrying it.
void TestWriteCycle::lostConnectionIsMarkedForReconnect()
{
    const DeviceInstancePlugin device = TestSupport::serverDevice(39, QStringLiteral("dev39"));
    LogList first = batch(device, inserts(1));
    QVERIFY(m_plugin.writeData(&first));
    QCOMPARE(rowCount(), 1);
    // The session ends between two cycles here, while the plugin is idle, and not during a
    // statement as in sessionEndedMidBatch().
    QCOMPARE(endPluginSessions(), QString());

    QList<DataItem> entries = inserts(2, 1);
    for (const DataItem &entry : entries)
        QorHost::addMapping(entry.item.uid);
    LogList lost = batch(device, entries);
    QVERIFY(m_plugin.writeData(&lost));
    QCOMPARE(rowCount(), 1);
    const QString ended = QorHost::mapping(QStringLiteral("w0")).lastError;
    // 57P01 is PostgreSQL's SQLSTATE for a session ended by an administrator's command, so this
    // error came from the server; the one for w1 did not.
    QVERIFY2(ended.contains(QStringLiteral("57P01")), qPrintable(ended));
    const QString closed = QorHost::mapping(QStringLiteral("w1")).lastError;
    QVERIFY2(closed.contains(QStringLiteral("not connected")), qPrintable(closed));

    // Drops the lines of the lost cycle, so that the checks below see only what the reconnecting
    // one logs.
    QorHost::clearLog();
    LogList next = batch(device, inserts(2, 1));
    QVERIFY(m_plugin.writeData(&next));
    QCOMPARE(rowCount(), 3);
    const QStringList lines = QorHost::logTexts();
    const QString name = pluginConnections(39).value(0);
    QVERIFY(!name.isEmpty());
    QVERIFY2(
        lines.contains(
            QStringLiteral("Cached SQL connection marked for reconnect for device dev39 (39): ")
            + name),
        qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.filter(QStringLiteral("Retrying SQL connection open")).isEmpty(),
        qPrintable(lines.join(QLatin1Char('\n'))));
}

PSQL_TEST_MAIN(TestWriteCycle)
#include "tst_writecycle.moc"
