// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Faults of the real server while read and write cycles run through the
// stand-in host: sessions ended, the server stopped and started, logins that
// fail until the cause is fixed, statements cancelled by the server. After
// every fault each read and write is judged as a user would judge it, and
// the plugin must recover by itself within the next cycle. The server is
// the test's own (a ctest fixture starts it), so that stopping it touches
// no other test.
#include "cyclecheck.h"

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

// The SQL literals in initTestCase(), cleanupTestCase(), serverDownDuringCycle() and
// statementTimeout() spell this name out again, so a rename has to touch them too.
const QString kTable = QStringLiteral("fault_rows");
// Size of each read batch and each write batch. The rows of sessionEndedMidBatch_data() use index
// 2 as the middle and kEntries - 1 as the last statement, so with fewer than 4 entries the middle
// row would no longer differ from the last or would fall outside the batch.
constexpr int kEntries = 5;

// The numeric values matter: faultBetweenCycles() derives its tags from them, so None starts at
// 1000, Terminate at 1100 and Restart at 1200.
enum class Fault { None, Terminate, Restart };

} // namespace
// Lets addColumn<Fault>() and QFETCH carry the enum through Qt's meta type system. The macro has
// to stand at global scope, hence after the unnamed namespace is closed.
Q_DECLARE_METATYPE(Fault)

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase() once before all tests, init() and cleanup() around each data
    // row, and cleanupTestCase() once at the end.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void faultBetweenCycles_data();
    void faultBetweenCycles();
    void sessionEndedMidBatch_data();
    void sessionEndedMidBatch();
    void sessionEndedDuringInit();
    void serverDownDuringInit();
    void serverDownDuringCycle();
    void loginFailsUntilFixed_data();
    void loginFailsUntilFixed();
    void statementTimeout();

private:
    // One read and one write cycle with their outcomes judged.
    Outcome cycle(
        const DeviceInstancePlugin &device, int tag, DeviceInstancePlugin *after = nullptr);
    // Returns an empty string when the server accepts a connection, else the error text, so that a
    // QCOMPARE with QString() prints the reason.
    QString ensureServerUp();

    // One instance serves all tests, so sessions it caches would carry over to the next row if
    // cleanup() did not stop it.
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

// A skip here keeps all the tests of the class from running. The server check comes first because
// the table setup below already needs a connection.
void TestFaults::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // An unset variable and an empty one count the same; either way pgctl() has no means to stop
    // the server.
    if (qEnvironmentVariable("PSQL_TEST_PGCTL").isEmpty())
        QSKIP("the server cannot be stopped and started: run the tests through scripts/test");
    // adminExec() hands back the error text, empty on success. Dropping first lets a run start
    // clean after one that was aborted before cleanupTestCase().
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS fault_rows")), QString());
    // Nothing empties the table between tests, and the primary key refuses a second row with the
    // same n. Every write cycle therefore needs a tag that no other cycle has used.
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE fault_rows (n bigint PRIMARY KEY)")),
        QString());
}

// serverDownDuringInit() counts the added items from zero, although sessionEndedDuringInit() has
// added some before it; this reset between tests makes that count hold.
void TestFaults::init()
{
    QorHost::reset();
}

// Runs after a failed row as well. A test that gave up while the server was stopped thus leaves a
// running server to the next one, and the plugin starts that next row without the sessions of this
// one.
void TestFaults::cleanup()
{
    m_plugin.stopPlugin();
    QCOMPARE(ensureServerUp(), QString());
}

// The results are ignored, since there is nothing left to judge. The database exists here only if
// loginFailsUntilFixed() ended between creating and dropping it.
void TestFaults::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS fault_rows"));
    TestSupport::adminExec(QStringLiteral("DROP DATABASE IF EXISTS reliability_created_later"));
}

// Probes with a fresh admin connection, starts the server only if that fails, then probes again.
// The second probe catches a server that pg_ctl reports as started but that still takes no login.
QString TestFaults::ensureServerUp()
{
    if (freshAdmin().isOpen())
        return QString();
    // With -w pg_ctl waits until the startup is complete, so the probe that follows does not race
    // it.
    const QString error = pgctl(QStringLiteral("-w start"));
    if (!error.isEmpty())
        return error;
    return freshAdmin().isOpen() ? QString() : TestSupport::describe(freshAdmin().lastError());
}

// Reads first, then writes, under the same tag. The writes are judged by looking into the table
// over the admin connection, independent of the plugin's own session; a caller that has restarted
// the server must therefore reopen the admin connection before calling this.
Outcome TestFaults::cycle(const DeviceInstancePlugin &device, int tag, DeviceInstancePlugin *after)
{
    Outcome outcome;
    // readData() and writeData() work on the list in place: values and errors are found in it
    // afterwards, which is what the judges look at.
    LogList reads = batch(device, readEntries(tag, kEntries));
    m_plugin.readData(&reads);
    outcome.add(judgeRead(reads, tag));
    LogList writes = batch(device, writeEntries(kTable, tag, kEntries));
    m_plugin.writeData(&writes);
    outcome.add(judgeWrite(TestSupport::adminConnection(), writes, kTable, tag));
    // The device as the write left it, including its last error. The read has its own copy in its
    // own list, which is not handed out.
    if (after)
        *after = writes.device;
    return outcome;
}

void TestFaults::faultBetweenCycles_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("repeats");
    // The control row: the same sequence of cycles with nothing broken, so a failure here points
    // at the cycles and not at the recovery.
    QTest::newRow("no fault") << Fault::None << 3;
    QTest::newRow("session terminated") << Fault::Terminate << 5;
    QTest::newRow("fast restart") << Fault::Restart << 3;
}

// The cycle right after the fault may fail (with its errors recorded); the
// one after it must be correct throughout.
void TestFaults::faultBetweenCycles()
{
    QFETCH(Fault, fault);
    QFETCH(int, repeats);
    const DeviceInstancePlugin device = TestSupport::serverDevice(101);
    // Incremented before each cycle, so no tag repeats. For a restart the base is 1200: the first
    // cycle gets 1201 and the three repeats get 1202 to 1207. Five terminations reach 1111, still
    // below the next base; more than 49 repeats would run into it.
    int tag = 1000 + int(fault) * 100;
    // A good cycle first, so that the plugin holds a working session for the fault to destroy.
    Outcome first = cycle(device, ++tag);
    QVERIFY2(first.allCorrect(), qPrintable(first.describe()));

    Outcome afterFault;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        switch (fault) {
        case Fault::None:
            break;
        case Fault::Terminate:
            QCOMPARE(TestSupport::terminatePluginSessions(), QString());
            break;
        case Fault::Restart:
            // The restart ends the admin session as well, so it is closed beforehand and opened
            // anew once the server is back.
            TestSupport::adminConnection().close();
            // Fast mode disconnects the clients instead of waiting for them to leave; without it
            // the plugin's open session could hold up a smart shutdown.
            QCOMPARE(pgctl(QStringLiteral("-m fast -w restart")), QString());
            QVERIFY(freshAdmin().isOpen());
            break;
        }
        const Outcome faulted = cycle(device, ++tag);
        // Entries that failed with a recorded error are accepted in this cycle. Only a wrong
        // outcome, such as a lost write without an error, ends the test.
        QVERIFY2(faulted.wrong == 0, qPrintable(faulted.describe()));
        afterFault.add(faulted);
        const Outcome recovered = cycle(device, ++tag);
        QVERIFY2(recovered.allCorrect(),
            qPrintable(QStringLiteral("not recovered: ") + recovered.describe()));
    }
    // For information only: how many entries the faults cost is printed, not judged.
    qInfo("%d faults: the cycles right after them: %s", repeats, qPrintable(afterFault.describe()));
    // After all repeats one connection must remain for the device: lost sessions are replaced, not
    // piled up beside new ones.
    QCOMPARE(pluginConnections(101).size(), 1);
}

void TestFaults::sessionEndedMidBatch_data()
{
    QTest::addColumn<bool>("write");
    // Index of the batch entry whose statement is swapped for the sleeping one; with five entries
    // the rows use 0, 2 and 4.
    QTest::addColumn<int>("sleeperAt");
    QTest::newRow("read, first statement") << false << 0;
    QTest::newRow("read, middle statement") << false << 2;
    QTest::newRow("read, last statement") << false << kEntries - 1;
    QTest::newRow("write, first statement") << true << 0;
    QTest::newRow("write, middle statement") << true << 2;
    QTest::newRow("write, last statement") << true << kEntries - 1;
}

// One statement of the batch is replaced by a sleeping one that carries a marker. The terminator
// watches for that marker and ends the session while the plugin is still blocked in the batch.
void TestFaults::sessionEndedMidBatch()
{
    QFETCH(bool, write);
    QFETCH(int, sleeperAt);
    const DeviceInstancePlugin device = TestSupport::serverDevice(102);
    // Unique for each row: the middle read gets 2002, the last write 2104. The recovery cycle adds
    // 50, giving 2052 and 2154, which no other row uses.
    const int tag = 2000 + (write ? 100 : 0) + sleeperAt;
    const QString marker = QStringLiteral("ended_mid_batch_%1").arg(tag);
    // The marker is part of the statement text, which is how the running statement can be told
    // from others. Five seconds leave the terminator time to find it.
    const QString sleeper = QStringLiteral("SELECT pg_sleep(5) AS s, '%1' AS marker").arg(marker);
    Outcome outcome;
    {
        // Must exist before readData() or writeData() is called, because those return only when
        // the batch is over, and by then there would be nothing to end.
        SessionTerminator terminator(marker);
        if (write) {
            LogList writes = batch(device, writeEntries(kTable, tag, kEntries, sleeper, sleeperAt));
            m_plugin.writeData(&writes);
            QVERIFY(terminator.wait());
            outcome = judgeWrite(TestSupport::adminConnection(), writes, kTable, tag);
        } else {
            QList<DataItem> entries = readEntries(tag, kEntries);
            entries[sleeperAt].item.parameters[QStringLiteral("query_default")] = sleeper;
            LogList reads = batch(device, entries);
            m_plugin.readData(&reads);
            QVERIFY(terminator.wait());
            // The sleeper's text would hold the marker: it must keep "old".
            outcome = judgeRead(reads, tag);
            QCOMPARE(reads.items.at(sleeperAt).values.value(QStringLiteral("value")), kOldValue);
        }
    }
    QVERIFY2(outcome.wrong == 0, qPrintable(outcome.describe()));
    // Everything from the ended statement on fails; what ran before stands.
    QCOMPARE(outcome.correct, sleeperAt);
    const Outcome recovered = cycle(device, tag + 50);
    QVERIFY2(recovered.allCorrect(),
        qPrintable(QStringLiteral("not recovered: ") + recovered.describe()));
}

// init() learns the column items of a column-mode device by running its
// statement; ended there, init() returns and a later init() provisions them.
void TestFaults::sessionEndedDuringInit()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(103);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    // pg_sleep() in the FROM clause yields one row, so the statement still has its three columns
    // but runs for half a second, long enough to be caught.
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT 1 AS a, 2 AS b, 'ended_during_init' AS c FROM pg_sleep(0.5)");
    QorHost::setDevices({ device });
    {
        SessionTerminator terminator(QStringLiteral("ended_during_init"));
        // Losing the session must not make init() report failure; the device is merely left
        // without its column items.
        QVERIFY(m_plugin.init());
        QVERIFY(terminator.wait());
    }
    QStringList uids;
    for (const ItemInstancePlugin &item : QorHost::addedItems())
        uids.append(item.uid);
    // The write item does not depend on the columns of the statement, so it is there even though
    // the statement never finished.
    QCOMPARE(uids, QStringList { QStringLiteral("103_WRITE") });
    QVERIFY(pluginConnections(103).isEmpty());

    QVERIFY(m_plugin.init());
    uids.clear();
    for (const ItemInstancePlugin &item : QorHost::addedItems())
        uids.append(item.uid);
    // The host is not reset between the two calls, so the write item must still be listed once,
    // followed by the results in column order.
    QCOMPARE(uids,
        (QStringList { QStringLiteral("103_WRITE"), QStringLiteral("103_a_RESULT"),
            QStringLiteral("103_b_RESULT"), QStringLiteral("103_c_RESULT") }));
}

// The same promise as in sessionEndedDuringInit(), with no server to connect to at all: init()
// succeeds with the one item that needs no columns, and a second init() after the start adds the
// missing one.
void TestFaults::serverDownDuringInit()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(104);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1 AS a");
    QorHost::setDevices({ device });
    TestSupport::adminConnection().close();
    // Waiting for the stop to finish ensures that init() meets a closed port and not a server
    // still shutting down.
    QCOMPARE(pgctl(QStringLiteral("-m fast -w stop")), QString());
    QVERIFY(m_plugin.init());
    QCOMPARE(QorHost::addedItems().size(), 1);
    QVERIFY(pluginConnections(104).isEmpty());

    QCOMPARE(pgctl(QStringLiteral("-w start")), QString());
    QVERIFY(m_plugin.init());
    QCOMPARE(QorHost::addedItems().size(), 2);
    QCOMPARE(QorHost::addedItems().at(1).uid, QStringLiteral("104_a_RESULT"));
    // The admin connection was closed before the stop, and cycle() needs it to judge its writes.
    QVERIFY(freshAdmin().isOpen());
    const Outcome outcome = cycle(TestSupport::serverDevice(104), 2500);
    QVERIFY2(outcome.allCorrect(), qPrintable(outcome.describe()));
}

// The port refuses while the server is down: each cycle records the open
// error and keeps every value; the first cycle after the start is correct.
void TestFaults::serverDownDuringCycle()
{
    const DeviceInstancePlugin device = TestSupport::serverDevice(105);
    // Leaves a cached session behind, which the first read of the down time then trips over.
    QVERIFY2(cycle(device, 2600).allCorrect(), "no good cycle before the fault");
    TestSupport::adminConnection().close();
    QCOMPARE(pgctl(QStringLiteral("-m fast -w stop")), QString());
    for (int tag = 2601; tag <= 2603; ++tag) {
        // cycle() cannot be used here: judging its writes needs the admin connection, and that is
        // down too. Reads are judged from the list alone, and the writes are checked in the table
        // after the start.
        LogList reads = batch(device, readEntries(tag, kEntries));
        m_plugin.readData(&reads);
        const Outcome outcome = judgeRead(reads, tag);
        QVERIFY2(outcome.failedRecorded == kEntries, qPrintable(outcome.describe()));
        // The first cycle still finds its cached session and fails on it;
        // from then on the open fails.
        if (tag > 2601)
            QVERIFY2(reads.device.lastError.startsWith(QStringLiteral("Failed to open database: ")),
                qPrintable(reads.device.lastError));
        // The read just before has already used up the dead session, so even in the first round
        // the write goes straight to a failing open.
        LogList writes = batch(device, writeEntries(kTable, tag, kEntries));
        m_plugin.writeData(&writes);
        QVERIFY2(writes.device.lastError.startsWith(QStringLiteral("Failed to open database: ")),
            qPrintable(writes.device.lastError));
    }
    QCOMPARE(pgctl(QStringLiteral("-w start")), QString());
    QVERIFY(freshAdmin().isOpen());
    // No write of the down time may have reached the table.
    QCOMPARE(adminCount(QStringLiteral(
                 "SELECT count(*) FROM fault_rows WHERE n >= 2601000 AND n < 2604000")),
        0);
    const Outcome recovered = cycle(device, 2604);
    QVERIFY2(recovered.allCorrect(),
        qPrintable(QStringLiteral("not recovered: ") + recovered.describe()));
}

void TestFaults::loginFailsUntilFixed_data()
{
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<QString>("wrongValue");
    QTest::addColumn<QString>("secret");
    // New in each run, so finding it in an error text cannot be a coincidence with some fixed
    // wording.
    const QString random = QString::number(QRandomGenerator::global()->generate64(), 36);
    QTest::newRow("wrong password") << "password" << QStringLiteral("wrong-%1").arg(random)
                                    << QStringLiteral("wrong-%1").arg(random);
    // An empty secret means there is nothing to look for; the same goes for the refusing port.
    QTest::newRow("missing database, created later") << "database"
                                                     << "reliability_created_later" << QString();
    QTest::newRow("connection string as database name")
        << "database" << QStringLiteral("reliability_created_later;PWD=cs-%1").arg(random)
        << QStringLiteral("cs-%1").arg(random);
    // The server cuts a long name to 63 bytes, here inside a two-byte
    // character, before it repeats the name in its error text.
    const QString cut = QStringLiteral("cut%1").arg(random).left(7);
    // With a 7-character secret the part before the accents takes 14 bytes. Of the 49 bytes left
    // up to 63, 24 two-byte characters fill 48, so the cut falls in the middle of the 25th.
    QTest::newRow("connection string as database name, cut inside a character")
        << "database" << QStringLiteral("x;PWD=%1;").arg(cut) + QString(40, QChar(0x00e9)) << cut;
    QTest::newRow("port refuses") << "port"
                                  << "1" << QString();
}

// Three cycles fail on the login, then the cause is removed and the next cycle must work without
// restarting the plugin. Throughout, the password must not turn up in the device's error.
void TestFaults::loginFailsUntilFixed()
{
    QFETCH(QString, parameter);
    QFETCH(QString, wrongValue);
    QFETCH(QString, secret);
    TestSupport::addSecret(secret);
    DeviceInstancePlugin device = TestSupport::serverDevice(106);
    device.parameters[parameter] = wrongValue;
    // Static, because the function runs once for each data row and every row needs tags of its
    // own: the first uses 2710 to 2713, the second 2720 to 2723.
    static int firstTag = 2700;
    firstTag += 10;
    for (int tag = firstTag; tag < firstTag + 3; ++tag) {
        DeviceInstancePlugin after;
        const Outcome outcome = cycle(device, tag, &after);
        // Each entry must have failed with its error recorded: none may succeed, and none may go
        // wrong silently.
        QVERIFY2(outcome.correct == 0 && outcome.wrong == 0, qPrintable(outcome.describe()));
        QVERIFY2(after.lastError.startsWith(QStringLiteral("Failed to open database: ")),
            qPrintable(after.lastError));
        // The guard is needed because contains() is true for an empty string, which would fail the
        // rows without a secret.
        if (!secret.isEmpty())
            QVERIFY2(!after.lastError.contains(secret), "the device's last error shows the secret");
    }
    // Fixed on the device (the password) or on the server (the database).
    if (parameter == QLatin1String("database") && !wrongValue.contains(QLatin1Char(';')))
        QCOMPARE(
            TestSupport::adminExec(QStringLiteral("CREATE DATABASE reliability_created_later")),
            QString());
    else
        device = TestSupport::serverDevice(106);
    // In the database row the device is unchanged and only the server differs now; in the other
    // rows the device has been rebuilt with its right parameters.
    const Outcome recovered = cycle(device, firstTag + 3);
    if (parameter == QLatin1String("database") && !wrongValue.contains(QLatin1Char(';'))) {
        // The table lives in the test database; reads are what count here.
        QVERIFY2(recovered.correct >= kEntries, qPrintable(recovered.describe()));
        // PostgreSQL refuses to drop a database that still has sessions, so the plugin has to let
        // go of its own first.
        m_plugin.stopPlugin();
        QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP DATABASE reliability_created_later")),
            QString());
    } else {
        QVERIFY2(recovered.allCorrect(),
            qPrintable(QStringLiteral("not recovered: ") + recovered.describe()));
    }
}

// A statement cancelled by the server's statement_timeout records its error;
// the next statement runs on the same session.
void TestFaults::statementTimeout()
{
    const DeviceInstancePlugin device = TestSupport::serverDevice(107);
    // SET lasts for the session only. That the reads below are cut off after 200 ms thus depends
    // on readData() using the session that this write has opened.
    LogList setup = batch(device,
        { writeEntry(
            QStringLiteral("timeout"), QStringLiteral("SET statement_timeout = '200ms'")) });
    // Registered before the write, since the outcome of a written entry is looked up in the host's
    // mapping for its uid.
    QorHost::addMapping(QStringLiteral("timeout"));
    m_plugin.writeData(&setup);
    QCOMPARE(QorHost::mapping(QStringLiteral("timeout")).lastError, QString());

    // The backend pid is read before and after the slow statement; the same pid in both shows that
    // the session was kept and not replaced.
    LogList reads = batch(device,
        { readEntry(QStringLiteral("pid1"), QStringLiteral("SELECT pg_backend_pid() AS p")),
            readEntry(QStringLiteral("slow"), QStringLiteral("SELECT pg_sleep(3) AS s"), kOldValue),
            readEntry(QStringLiteral("pid2"), QStringLiteral("SELECT pg_backend_pid() AS p")),
            readEntry(QStringLiteral("after"), QStringLiteral("SELECT 42 AS n"), kOldValue) });
    m_plugin.readData(&reads);
    QCOMPARE(reads.items.at(1).values.value(QStringLiteral("value")), kOldValue);
    const QString error = reads.items.at(1).item.lastError;
    QVERIFY2(error.contains(QStringLiteral("statement timeout")), qPrintable(error));
    QCOMPARE(
        reads.items.at(3).values.value(QStringLiteral("value")), QStringLiteral("[{\"n\":42}]"));
    const QString pid = reads.items.at(0).values.value(QStringLiteral("value"));
    QVERIFY2(pid.startsWith(QStringLiteral("[{\"p\":")), qPrintable(pid));
    QCOMPARE(reads.items.at(2).values.value(QStringLiteral("value")), pid);
    // The timeout concerns one statement, so it belongs to the item and must leave the device's
    // own error empty.
    QVERIFY2(reads.device.lastError.isEmpty(), qPrintable(reads.device.lastError));

    // The same for writes: the insert after the cancelled statement must still reach the table,
    // which the count over the admin connection confirms.
    LogList writes = batch(device,
        { writeEntry(QStringLiteral("slowwrite"), QStringLiteral("SELECT pg_sleep(3)")),
            writeEntry(QStringLiteral("fast"),
                QStringLiteral("INSERT INTO fault_rows VALUES (2800000)")) });
    QorHost::addMapping(QStringLiteral("slowwrite"));
    QorHost::addMapping(QStringLiteral("fast"));
    m_plugin.writeData(&writes);
    const QString writeError = QorHost::mapping(QStringLiteral("slowwrite")).lastError;
    QVERIFY2(writeError.contains(QStringLiteral("statement timeout")), qPrintable(writeError));
    QCOMPARE(QorHost::mapping(QStringLiteral("fast")).lastError, QString());
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM fault_rows WHERE n = 2800000")), 1);
}

// The Q_OBJECT class is defined in a .cpp file, so the moc output has to be included after it.
PSQL_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
