// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Cycles through pgbouncer in session and in transaction pooling: reads,
// writes, batches that run their own transaction, pgbouncer restarted
// between cycles, a statement timeout that the pooler refuses as a startup
// option and the same timeout set on the server instead, and binary values
// read on a server connection whose bytea_output another client set.
// scripts/with-pgbouncer starts a pgbouncer of the test's own (a ctest
// fixture, or scripts/reliability) and gives its port
// (PSQL_TEST_PGBOUNCER_PORT) and a restart command
// (PSQL_TEST_PGBOUNCER_RESTART); without them the test fails where the run
// requires a server, and skips otherwise.
#include "cyclecheck.h"

#include <libpq-fe.h>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kTable = QStringLiteral("bouncer_rows");
constexpr int kEntries = 5;

enum class Pooling { Session, Transaction };

QString runShell(const QString &command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), command });
    if (!process.waitForFinished(60000))
        return QStringLiteral("did not finish: ") + command;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("failed: %1: %2")
            .arg(command, QString::fromLocal8Bit(process.readAll()));
    return QString();
}

void addPoolingRows()
{
    QTest::addColumn<Pooling>("pooling");
    QTest::newRow("session pooling") << Pooling::Session;
    QTest::newRow("transaction pooling") << Pooling::Transaction;
}

} // namespace
Q_DECLARE_METATYPE(Pooling)

class TestPgbouncer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void readsAndWrites_data();
    void readsAndWrites();
    void transactionBatches_data();
    void transactionBatches();
    void restartBetweenCycles_data();
    void restartBetweenCycles();
    void statementTimeoutRefused_data();
    void statementTimeoutRefused();
    void statementTimeoutSetOnServer();
    void byteaOnAnotherClientsSetting_data();
    void byteaOnAnotherClientsSetting();
    void devicesShareServerConnection();

private:
    Outcome cycle(const DeviceInstancePlugin &device, int tag);
    // A device of the test database through pgbouncer; database names the
    // pooled database instead.
    DeviceInstancePlugin bouncerDevice(int id, Pooling pooling, const QString &database = {}) const;
    // Runs statements on a libpq connection of the test's own through
    // pgbouncer; the last one's first value, or "error: ...".
    QString rawThroughBouncer(const QString &database, const QStringList &statements) const;

    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    int m_port = 0;
    QString m_ownDatabase;
};

void TestPgbouncer::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    m_port = qEnvironmentVariableIntValue("PSQL_TEST_PGBOUNCER_PORT");
    if (m_port <= 0 || qEnvironmentVariable("PSQL_TEST_PGBOUNCER_RESTART").isEmpty()) {
        if (TestSupport::serverRequired())
            QFAIL("the test run promised a server but gave no pgbouncer (scripts/with-pgbouncer)");
        QSKIP("no pgbouncer: scripts/with-pgbouncer starts one (scripts/install-deps pgbouncer)");
    }
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS bouncer_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE bouncer_rows (n bigint PRIMARY KEY)")),
        QString());
    m_ownDatabase = QStringLiteral("psqltest_bouncer_%1").arg(QCoreApplication::applicationPid());
}

void TestPgbouncer::init()
{
    QorHost::reset();
}

void TestPgbouncer::cleanup()
{
    m_plugin.stopPlugin();
}

void TestPgbouncer::cleanupTestCase()
{
    m_plugin.stopPlugin();
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS bouncer_rows"));
    // pgbouncer may still hold a server connection to it.
    if (!m_ownDatabase.isEmpty())
        TestSupport::adminExec(
            QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_ownDatabase));
}

DeviceInstancePlugin TestPgbouncer::bouncerDevice(
    int id, Pooling pooling, const QString &database) const
{
    DeviceInstancePlugin device = TestSupport::serverDevice(id);
    device.parameters[QStringLiteral("port")] = QString::number(m_port);
    if (!database.isEmpty())
        device.parameters[QStringLiteral("database")] = database;
    else if (pooling == Pooling::Transaction)
        device.parameters[QStringLiteral("database")] = m_settings.database + QStringLiteral("_tx");
    return device;
}

QString TestPgbouncer::rawThroughBouncer(
    const QString &database, const QStringList &statements) const
{
    const QByteArray conninfo
        = QStringLiteral("host=127.0.0.1 port=%1 dbname='%2' user='%3' password='%4' "
                         "application_name='%5'")
              .arg(m_port)
              .arg(database, m_settings.user, m_settings.password,
                  TestSupport::fixtureApplicationName())
              .toUtf8();
    PGconn *connection = PQconnectdb(conninfo.constData());
    QString result;
    if (PQstatus(connection) != CONNECTION_OK)
        result = QStringLiteral("error: ") + QString::fromUtf8(PQerrorMessage(connection));
    for (int i = 0; result.isEmpty() && i < statements.size(); ++i) {
        PGresult *answer = PQexec(connection, statements.at(i).toUtf8().constData());
        const ExecStatusType status = PQresultStatus(answer);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            result = QStringLiteral("error: ") + QString::fromUtf8(PQerrorMessage(connection));
        else if (i == statements.size() - 1 && PQntuples(answer) > 0)
            result = QString::fromUtf8(PQgetvalue(answer, 0, 0));
        PQclear(answer);
    }
    PQfinish(connection);
    return result;
}

Outcome TestPgbouncer::cycle(const DeviceInstancePlugin &device, int tag)
{
    Outcome outcome;
    LogList reads = batch(device, readEntries(tag, kEntries));
    m_plugin.readData(&reads);
    outcome.add(judgeRead(reads, tag));
    LogList writes = batch(device, writeEntries(kTable, tag, kEntries));
    m_plugin.writeData(&writes);
    outcome.add(judgeWrite(TestSupport::adminConnection(), writes, kTable, tag));
    return outcome;
}

void TestPgbouncer::readsAndWrites_data()
{
    addPoolingRows();
}

// Several devices take turns: in transaction pooling their statements share
// the server connections of the pool.
void TestPgbouncer::readsAndWrites()
{
    QFETCH(Pooling, pooling);
    const QVector<DeviceInstancePlugin> devices { bouncerDevice(511, pooling),
        bouncerDevice(512, pooling), bouncerDevice(513, pooling) };
    int tag = pooling == Pooling::Session ? 5100 : 5200;
    for (int round = 0; round < 4; ++round) {
        for (const DeviceInstancePlugin &device : devices) {
            const Outcome outcome = cycle(device, ++tag);
            QVERIFY2(outcome.allCorrect(), qPrintable(outcome.describe()));
        }
    }
}

void TestPgbouncer::transactionBatches_data()
{
    QTest::addColumn<Pooling>("pooling");
    QTest::addColumn<QStringList>("statements"); // %1, %2: two row numbers
    QTest::addColumn<bool>("landed");
    QTest::addColumn<QStringList>("errors"); // per statement: part of its mapping error

    const QStringList none { "", "", "", "" };
    for (const Pooling pooling : { Pooling::Session, Pooling::Transaction }) {
        const char *mode = pooling == Pooling::Session ? "session" : "transaction";
        QTest::addRow("%s: commit", mode)
            << pooling
            << QStringList { "BEGIN", "INSERT INTO bouncer_rows VALUES (%1)",
                   "INSERT INTO bouncer_rows VALUES (%2)", "COMMIT" }
            << true << none;
        QTest::addRow("%s: rollback", mode)
            << pooling
            << QStringList { "BEGIN", "INSERT INTO bouncer_rows VALUES (%1)",
                   "INSERT INTO bouncer_rows VALUES (%2)", "ROLLBACK" }
            << false << none;
        QTest::addRow("%s: a failed statement inside", mode)
            << pooling
            << QStringList { "BEGIN", "INSERT INTO bouncer_rows VALUES (%1)",
                   "INSERT INTO bouncer_rows VALUES (%1)", "INSERT INTO bouncer_rows VALUES (%2)",
                   "COMMIT" }
            << false
            << QStringList { "rolled back, not committed", "rolled back, not committed",
                   "duplicate key", "current transaction is aborted",
                   "rolled back, not committed" };
        QTest::addRow("%s: left open at the end", mode)
            << pooling
            << QStringList { "BEGIN", "INSERT INTO bouncer_rows VALUES (%1)",
                   "INSERT INTO bouncer_rows VALUES (%2)" }
            << false
            << QStringList { "rolled back at the end of the cycle",
                   "rolled back at the end of the cycle", "rolled back at the end of the cycle" };
    }
}

// A batch's transaction holds one server connection from BEGIN to its end,
// in transaction pooling too; the next cycle finds no transaction left.
void TestPgbouncer::transactionBatches()
{
    QFETCH(Pooling, pooling);
    QFETCH(QStringList, statements);
    QFETCH(bool, landed);
    QFETCH(QStringList, errors);

    static int tag = 5300;
    ++tag;
    const qint64 first = qint64(tag) * 1000;
    const DeviceInstancePlugin device = bouncerDevice(514, pooling);
    QList<DataItem> entries;
    for (int i = 0; i < statements.size(); ++i) {
        const QString uid = QStringLiteral("tx%1_%2").arg(tag).arg(i);
        QString statement = statements.at(i);
        statement.replace(QStringLiteral("%1"), QString::number(first))
            .replace(QStringLiteral("%2"), QString::number(first + 1));
        entries.append(writeEntry(uid, statement));
        QorHost::addMapping(uid);
    }
    LogList writes = batch(device, entries);
    m_plugin.writeData(&writes);
    for (int i = 0; i < statements.size(); ++i) {
        const QString error = QorHost::mapping(writes.items.at(i).item.uid).lastError;
        if (errors.value(i).isEmpty())
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(i).arg(error)));
        else
            QVERIFY2(error.contains(errors.at(i)),
                qPrintable(QStringLiteral("%1: %2").arg(i).arg(error)));
    }
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM bouncer_rows WHERE n IN (%1, %2)")
                            .arg(first)
                            .arg(first + 1)),
        landed ? 2 : 0);

    const Outcome after = cycle(device, ++tag);
    QVERIFY2(after.allCorrect(), qPrintable(after.describe()));
}

void TestPgbouncer::restartBetweenCycles_data()
{
    addPoolingRows();
}

void TestPgbouncer::restartBetweenCycles()
{
    QFETCH(Pooling, pooling);
    DeviceInstancePlugin device = bouncerDevice(501, pooling);
    const int restarts = 5;
    int tag = pooling == Pooling::Session ? 5000 : 5500;
    const Outcome first = cycle(device, ++tag);
    QVERIFY2(first.allCorrect(), qPrintable(first.describe()));
    Outcome afterRestart;
    for (int i = 0; i < restarts; ++i) {
        QCOMPARE(runShell(qEnvironmentVariable("PSQL_TEST_PGBOUNCER_RESTART")), QString());
        const Outcome faulted = cycle(device, ++tag);
        QVERIFY2(faulted.wrong == 0, qPrintable(faulted.describe()));
        afterRestart.add(faulted);
        const Outcome recovered = cycle(device, ++tag);
        QVERIFY2(recovered.allCorrect(),
            qPrintable(QStringLiteral("not recovered: ") + recovered.describe()));
    }
    qInfo("pgbouncer (%s): %d restarts; the cycles right after them: %s",
        pooling == Pooling::Session ? "session" : "transaction", restarts,
        qPrintable(afterRestart.describe()));
}

void TestPgbouncer::statementTimeoutRefused_data()
{
    addPoolingRows();
}

// pgbouncer refuses the startup option that carries statement_timeout: the
// device gets no connection, and its error says what to do instead.
void TestPgbouncer::statementTimeoutRefused()
{
    QFETCH(Pooling, pooling);
    DeviceInstancePlugin device = bouncerDevice(515, pooling);
    device.parameters[QStringLiteral("statement_timeout")] = QStringLiteral("500");
    LogList reads = batch(device, readEntries(5400, 1));
    m_plugin.readData(&reads);
    const QString error = reads.device.lastError;
    QVERIFY2(error.startsWith(QStringLiteral("Failed to open database: ")), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("unsupported startup parameter: options")),
        qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("leave statement_timeout empty")), qPrintable(error));
    QVERIFY2(
        error.contains(QStringLiteral("ALTER ROLE ... SET statement_timeout")), qPrintable(error));
    QCOMPARE(value(reads, 0), kOldValue);

    // Without it the same device connects.
    device.parameters[QStringLiteral("statement_timeout")] = QString();
    const Outcome outcome = cycle(device, pooling == Pooling::Session ? 5401 : 5402);
    QVERIFY2(outcome.allCorrect(), qPrintable(outcome.describe()));
}

// The alternative: the role's setting for the database on the server, which
// every server connection of the pool takes at its login.
void TestPgbouncer::statementTimeoutSetOnServer()
{
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE DATABASE %1").arg(m_ownDatabase)), QString());
    QCOMPARE(TestSupport::adminExec(
                 QStringLiteral("ALTER ROLE %1 IN DATABASE %2 SET statement_timeout = 300")
                     .arg(m_settings.user, m_ownDatabase)),
        QString());
    const DeviceInstancePlugin device = bouncerDevice(516, Pooling::Transaction, m_ownDatabase);
    LogList reads = batch(device,
        { readEntry(QStringLiteral("setting"),
              QStringLiteral("SELECT current_setting('statement_timeout') AS t"), kOldValue),
            readEntry(
                QStringLiteral("slow"), QStringLiteral("SELECT pg_sleep(5)::text AS s"), kOldValue),
            readEntry(QStringLiteral("after"), QStringLiteral("SELECT 1 AS n"), kOldValue) });
    m_plugin.readData(&reads);
    QCOMPARE(value(reads, 0), QStringLiteral("[{\"t\":\"300ms\"}]"));
    QCOMPARE(value(reads, 1), kOldValue);
    const QString error = reads.items.at(1).item.lastError;
    QVERIFY2(error.contains(QStringLiteral("canceling statement due to statement timeout")),
        qPrintable(error));
    QCOMPARE(value(reads, 2), QStringLiteral("[{\"n\":1}]"));
}

void TestPgbouncer::byteaOnAnotherClientsSetting_data()
{
    QTest::addColumn<QString>("output"); // what the other client sets
    QTest::newRow("hex") << "hex";
    QTest::newRow("escape") << "escape";
}

// In transaction pooling the SET bytea_output that Qt's driver sends at the
// open stays on whichever server connection ran it, and a SET of another
// client reaches the plugin's statements. The pool here has one server
// connection, so every client meets every other client's setting: the
// values read stay the same either way.
void TestPgbouncer::byteaOnAnotherClientsSetting()
{
    QFETCH(QString, output);
    const QString statement
        = QStringLiteral("SELECT '\\x00ff27225c41'::bytea AS b, 'text'::text AS t");
    LogList direct = batch(TestSupport::serverDevice(517),
        { readEntry(QStringLiteral("direct"), statement, kOldValue) });
    m_plugin.readData(&direct);
    QVERIFY2(value(direct, 0) != kOldValue, qPrintable(direct.items.first().item.lastError));

    const QString single = m_settings.database + QStringLiteral("_tx1");
    const DeviceInstancePlugin device = bouncerDevice(518, Pooling::Transaction, single);
    LogList opened = batch(device, { readEntry(QStringLiteral("open"), statement, kOldValue) });
    m_plugin.readData(&opened);
    QCOMPARE(value(opened, 0), value(direct, 0));
    const QString seen = rawThroughBouncer(single, { QStringLiteral("SHOW bytea_output") });
    QVERIFY2(!seen.startsWith(QStringLiteral("error")), qPrintable(seen));

    QCOMPARE(rawThroughBouncer(single,
                 { QStringLiteral("SET bytea_output = %1").arg(output),
                     QStringLiteral("SHOW bytea_output") }),
        output);
    LogList reads = batch(device, { readEntry(QStringLiteral("after"), statement, kOldValue) });
    m_plugin.readData(&reads);
    QCOMPARE(value(reads, 0), value(direct, 0));
    qInfo("bytea_output on the pool's server connection after the plugin's open: %s; "
          "the plugin's reads are the same after another client set %s",
        qPrintable(seen), qPrintable(output));
}

// In transaction pooling the plugin's connections, one per device, share
// the pool's server connections: with a pool of one, every device's
// statements run on the same server session. The plugin's connections are
// gone after stopPlugin().
void TestPgbouncer::devicesShareServerConnection()
{
    const QString single = m_settings.database + QStringLiteral("_tx1");
    QSet<QString> pids;
    for (int id = 521; id < 526; ++id) {
        const DeviceInstancePlugin device = bouncerDevice(id, Pooling::Transaction, single);
        LogList reads = batch(device,
            { readEntry(QStringLiteral("pid"), QStringLiteral("SELECT pg_backend_pid() AS p"),
                kOldValue) });
        m_plugin.readData(&reads);
        QVERIFY2(value(reads, 0) != kOldValue, qPrintable(reads.device.lastError));
        pids.insert(value(reads, 0));
        QCOMPARE(pluginConnections(id).size(), 1);
    }
    QCOMPARE(pids.size(), 1);
    m_plugin.stopPlugin();
    for (int id = 521; id < 526; ++id)
        QCOMPARE(pluginConnections(id), QStringList());
}

PSQL_TEST_MAIN(TestPgbouncer)
#include "tst_pgbouncer.moc"
