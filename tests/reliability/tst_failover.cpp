// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A device whose address lists a primary and its streaming standby: which
// server each target_session_attrs takes, reads that fall back to the
// primary while the standby is down, and a device with read-write that
// follows the standby when it is promoted after the primary stopped, with
// every read and write of the cycles in between judged as a user would
// judge them. Both servers are the test's own (scripts/with-standby, as a
// ctest fixture); the last test promotes the standby.
#include "cyclecheck.h"

#include <QElapsedTimer>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kTable = QStringLiteral("failover_rows");
constexpr int kEntries = 4;
// From the start of one cycle to the next while the primary is down.
constexpr int kIntervalMs = 200;
constexpr int kCyclesWhileDown = 10;

enum class Server { Primary, Standby };

// Runs a pg_ctl command line of the fixture's (PSQL_TEST_PGCTL or
// PSQL_TEST_STANDBY_PGCTL) with the given arguments.
QString pgctlOf(const char *variable, const QString &arguments)
{
    const QString command = qEnvironmentVariable(variable);
    if (command.isEmpty())
        return QStringLiteral("%1 is not set").arg(QLatin1String(variable));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), command + QLatin1Char(' ') + arguments });
    if (!process.waitForFinished(120000))
        return QStringLiteral("pg_ctl did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("pg_ctl %1 failed: %2")
            .arg(arguments, QString::fromLocal8Bit(process.readAll()));
    return QString();
}

QString portItemValue(int port)
{
    return QStringLiteral("[{\"p\":%1}]").arg(port);
}

} // namespace
Q_DECLARE_METATYPE(Server)

class TestFailover : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void serverTaken_data();
    void serverTaken();
    void preferStandbyFallsBackToPrimary();
    // Last: promotes the standby.
    void readWriteFollowsPromotion();

private:
    DeviceInstancePlugin device(int id, const QString &attrs, bool standbyFirst = false) const;
    // The port of the server that the device's connection reads from, or
    // the error; a failed read keeps "old".
    QString readPort(const DeviceInstancePlugin &device);
    QSqlDatabase standbyAdmin();
    QString waitForStreaming();

    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    int m_standbyPort = 0;
};

void TestFailover::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    m_standbyPort = qEnvironmentVariableIntValue("PSQL_TEST_STANDBY_PORT");
    if (m_standbyPort <= 0 || qEnvironmentVariable("PSQL_TEST_STANDBY_PGCTL").isEmpty()) {
        if (TestSupport::serverRequired())
            QFAIL("the test run promised a server but gave no standby (scripts/with-standby)");
        QSKIP("no standby: scripts/with-standby starts a primary and a standby");
    }
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS failover_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE failover_rows (n bigint PRIMARY KEY)")),
        QString());
    QCOMPARE(waitForStreaming(), QString());
}

void TestFailover::init()
{
    QorHost::reset();
}

void TestFailover::cleanup()
{
    m_plugin.stopPlugin();
}

void TestFailover::cleanupTestCase()
{
    m_plugin.stopPlugin();
    // After the promotion the table is the standby's to drop.
    QSqlQuery drop(standbyAdmin());
    drop.exec(QStringLiteral("DROP TABLE IF EXISTS failover_rows"));
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS failover_rows"));
    const QString name = QStringLiteral("failover_standby_admin");
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
}

DeviceInstancePlugin TestFailover::device(int id, const QString &attrs, bool standbyFirst) const
{
    DeviceInstancePlugin target = TestSupport::serverDevice(id, QStringLiteral("replicas"));
    const QString primary = QStringLiteral("127.0.0.1:%1").arg(m_settings.port);
    const QString standby = QStringLiteral("127.0.0.1:%1").arg(m_standbyPort);
    target.address = standbyFirst ? standby + QLatin1Char(',') + primary
                                  : primary + QLatin1Char(',') + standby;
    if (!attrs.isNull())
        target.parameters[QStringLiteral("target_session_attrs")] = attrs;
    return target;
}

QString TestFailover::readPort(const DeviceInstancePlugin &device)
{
    LogList reads = batch(device,
        { readEntry(
            QStringLiteral("port"), QStringLiteral("SELECT inet_server_port() AS p"), kOldValue) });
    m_plugin.readData(&reads);
    const QString value = QueryFixture::value(reads, 0);
    if (value == kOldValue)
        return value + QStringLiteral(" (") + reads.device.lastError + QStringLiteral(" / ")
            + reads.items.first().item.lastError + QLatin1Char(')');
    return value;
}

QSqlDatabase TestFailover::standbyAdmin()
{
    const QString name = QStringLiteral("failover_standby_admin");
    QSqlDatabase db = QSqlDatabase::contains(name)
        ? QSqlDatabase::database(name, false)
        : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    if (db.isOpen())
        return db;
    db.setHostName(m_settings.host);
    db.setPort(m_standbyPort);
    db.setDatabaseName(m_settings.database);
    db.setUserName(m_settings.user);
    db.setPassword(m_settings.password);
    db.setConnectOptions(
        QStringLiteral("application_name=") + TestSupport::fixtureApplicationName());
    db.open();
    return db;
}

// Until the standby has replayed what the primary has written so far
// (within 30 s).
QString TestFailover::waitForStreaming()
{
    QSqlQuery current(TestSupport::adminConnection());
    if (!current.exec(QStringLiteral("SELECT pg_current_wal_lsn()::text")) || !current.next())
        return TestSupport::describe(current.lastError());
    const QString lsn = current.value(0).toString();
    QString last;
    for (int attempt = 0; attempt < 300; ++attempt) {
        QSqlQuery replayed(standbyAdmin());
        if (replayed.exec(
                QStringLiteral("SELECT pg_last_wal_replay_lsn() >= '%1'::pg_lsn").arg(lsn))
            && replayed.next() && replayed.value(0).toBool())
            return QString();
        last = TestSupport::describe(replayed.lastError());
        QThread::msleep(100);
    }
    return QStringLiteral("the standby did not replay the primary's WAL up to %1: %2")
        .arg(lsn, last);
}

void TestFailover::serverTaken_data()
{
    QTest::addColumn<QString>("attrs"); // null: the declared default
    QTest::addColumn<bool>("standbyFirst");
    QTest::addColumn<Server>("expected");

    QTest::newRow("default, primary listed first") << QString() << false << Server::Primary;
    QTest::newRow("any, standby listed first") << "any" << true << Server::Standby;
    for (const bool standbyFirst : { false, true }) {
        const char *order = standbyFirst ? "standby first" : "primary first";
        QTest::addRow("read-write, %s", order) << "read-write" << standbyFirst << Server::Primary;
        QTest::addRow("primary, %s", order) << "primary" << standbyFirst << Server::Primary;
        QTest::addRow("read-only, %s", order) << "read-only" << standbyFirst << Server::Standby;
        QTest::addRow("standby, %s", order) << "standby" << standbyFirst << Server::Standby;
        QTest::addRow("prefer-standby, %s", order)
            << "prefer-standby" << standbyFirst << Server::Standby;
    }
}

// Reads come from the server that target_session_attrs asks for, whatever
// the order of the list; on the standby a write fails with its error in its
// mapping, on the primary it lands.
void TestFailover::serverTaken()
{
    QFETCH(QString, attrs);
    QFETCH(bool, standbyFirst);
    QFETCH(Server, expected);

    const DeviceInstancePlugin target = device(601, attrs, standbyFirst);
    const int port = expected == Server::Primary ? m_settings.port : m_standbyPort;
    QCOMPARE(readPort(target), portItemValue(port));

    static int tag = 600;
    ++tag;
    LogList writes = batch(target, writeEntries(kTable, tag, 1));
    m_plugin.writeData(&writes);
    const Outcome written = judgeWrite(TestSupport::adminConnection(), writes, kTable, tag);
    QVERIFY2(written.wrong == 0, qPrintable(written.describe()));
    if (expected == Server::Primary) {
        QVERIFY2(written.allCorrect(), qPrintable(written.describe()));
    } else {
        QCOMPARE(written.failedRecorded, 1);
        const QString error = QorHost::mapping(writes.items.first().item.uid).lastError;
        QVERIFY2(error.contains(QStringLiteral("read-only transaction")), qPrintable(error));
    }
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DELETE FROM failover_rows")), QString());
}

// With the standby down, a prefer-standby device reads from the primary;
// the cycle that meets the lost connection keeps its value with the error
// recorded. It stays on the primary while that connection lasts, and takes
// the standby again at its next connection.
void TestFailover::preferStandbyFallsBackToPrimary()
{
    const DeviceInstancePlugin target = device(602, QStringLiteral("prefer-standby"));
    QCOMPARE(readPort(target), portItemValue(m_standbyPort));

    QCOMPARE(pgctlOf("PSQL_TEST_STANDBY_PGCTL", QStringLiteral("-m fast -w stop")), QString());
    const QString lost = readPort(target);
    if (lost != portItemValue(m_settings.port))
        QVERIFY2(
            lost.startsWith(kOldValue + QStringLiteral(" (")) && lost.size() > 8, qPrintable(lost));
    QCOMPARE(readPort(target), portItemValue(m_settings.port));

    QCOMPARE(pgctlOf("PSQL_TEST_STANDBY_PGCTL", QStringLiteral("-w start")), QString());
    QCOMPARE(waitForStreaming(), QString());
    QCOMPARE(readPort(target), portItemValue(m_settings.port));
    m_plugin.stopPlugin();
    QCOMPARE(readPort(target), portItemValue(m_standbyPort));
}

// Reads and writes go to the primary; while it is down every cycle keeps
// its reads' values with the error recorded and every write either lands or
// has its error in its mapping; once the standby is promoted the next cycle
// reads and writes there, with no restart of the plugin. The rows are
// counted on the promoted standby.
void TestFailover::readWriteFollowsPromotion()
{
    const DeviceInstancePlugin target = device(603, QStringLiteral("read-write"));
    QVector<LogList> writeBatches;
    QVector<int> tags;
    int tag = 7000;
    const auto cycle = [&](qint64 *elapsedMs) {
        QElapsedTimer timer;
        timer.start();
        ++tag;
        LogList reads = batch(target, readEntries(tag, kEntries));
        m_plugin.readData(&reads);
        LogList writes = batch(target, writeEntries(kTable, tag, kEntries));
        m_plugin.writeData(&writes);
        *elapsedMs = timer.elapsed();
        writeBatches.append(writes);
        tags.append(tag);
        return judgeRead(reads, tag);
    };

    qint64 elapsed = 0;
    for (int i = 0; i < 3; ++i) {
        const Outcome read = cycle(&elapsed);
        QVERIFY2(read.allCorrect(), qPrintable(read.describe()));
    }
    QCOMPARE(readPort(target), portItemValue(m_settings.port));

    TestSupport::adminConnection().close();
    QCOMPARE(pgctl(QStringLiteral("-m fast -w stop")), QString());
    int failedCycles = 0;
    qint64 longestDown = 0;
    QElapsedTimer downTimer;
    downTimer.start();
    for (int i = 0; i < kCyclesWhileDown; ++i) {
        QElapsedTimer interval;
        interval.start();
        const Outcome read = cycle(&elapsed);
        QVERIFY2(read.wrong == 0, qPrintable(read.describe()));
        if (!read.allCorrect())
            ++failedCycles;
        longestDown = qMax(longestDown, elapsed);
        QThread::msleep(ulong(qMax<qint64>(0, kIntervalMs - interval.elapsed())));
    }
    // Nothing but the standby answers, and it is read-only.
    QCOMPARE(failedCycles, kCyclesWhileDown);
    const QString refusal = writeBatches.last().device.lastError;
    QVERIFY2(refusal.contains(QStringLiteral("session is read-only")), qPrintable(refusal));

    QElapsedTimer promotion;
    promotion.start();
    QCOMPARE(pgctlOf("PSQL_TEST_STANDBY_PGCTL", QStringLiteral("-w promote")), QString());
    const qint64 promoteMs = promotion.elapsed();
    const qint64 downMs = downTimer.elapsed();

    qint64 firstAfter = 0;
    const Outcome first = cycle(&firstAfter);
    QVERIFY2(first.allCorrect(), qPrintable(first.describe()));
    QCOMPARE(readPort(target), portItemValue(m_standbyPort));
    for (int i = 0; i < 2; ++i) {
        const Outcome read = cycle(&elapsed);
        QVERIFY2(read.allCorrect(), qPrintable(read.describe()));
    }

    // Every write, before, during and after, judged on the new primary.
    QSqlDatabase promoted = standbyAdmin();
    QVERIFY2(promoted.isOpen(), qPrintable(TestSupport::describe(promoted.lastError())));
    Outcome written;
    for (int i = 0; i < writeBatches.size(); ++i) {
        const Outcome one = judgeWrite(promoted, writeBatches.at(i), kTable, tags.at(i));
        QVERIFY2(one.wrong == 0, qPrintable(one.describe()));
        written.add(one);
    }
    QSqlQuery count(promoted);
    QVERIFY2(count.exec(QStringLiteral("SELECT count(*) FROM failover_rows")) && count.next(),
        qPrintable(TestSupport::describe(count.lastError())));
    QCOMPARE(count.value(0).toInt(), written.correct);
    QCOMPARE(written.correct, (3 + 3) * kEntries);
    QCOMPARE(written.failedRecorded, kCyclesWhileDown * kEntries);

    qInfo("failover: %d of %d cycles failed in %lld ms between the stop and the promotion "
          "(longest %lld ms); promotion took %lld ms; the first cycle after it %lld ms; "
          "writes: %s",
        failedCycles, kCyclesWhileDown, downMs, longestDown, promoteMs, firstAfter,
        qPrintable(written.describe()));
}

PSQL_TEST_MAIN(TestFailover)
#include "tst_failover.moc"
