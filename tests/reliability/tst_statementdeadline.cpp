// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A server that stops answering a device that sets a statement timeout:
// the test stops the session's backend process (SIGSTOP), so that neither
// the server's own timeout nor the network can end the statement. The
// client's deadline, statement_timeout + network_timeout, must: the cycle
// returns with its error recorded, and the next cycle reconnects and is
// correct. Without a statement timeout nothing ends such a statement, and
// slow answers within the bounds still arrive.
//
// Runs beside a PostgreSQL cluster of its own (scripts/with-postgres, see
// CMakeLists.txt), so that a stopped backend or a restarted server of
// another test never meets this one. Every stopped backend is continued in
// cleanup(), whatever the outcome.
#include "blockedcycle.h"

#include <QDir>
#include <QFile>

using namespace BlockedCycle;
using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kTable = QStringLiteral("deadline_rows");

// The cycles below wait about 4 s for their deadline. Without it they
// would wait until the backend is continued, which the test does only
// after this bound.
constexpr std::chrono::seconds kBound(90);

constexpr int kStatementTimeout = 2000; // ms
constexpr int kNetworkTimeout = 2; // s
const QString kDeadlineText
    = QStringLiteral("no answer within %1 ms").arg(kStatementTimeout + kNetworkTimeout * 1000);
const QString kStatementError
    = QStringLiteral("The server did not answer the statement within %1 ms "
                     "(statement_timeout + network_timeout): connection closed by the client; "
                     "whether the statement took effect is unknown")
          .arg(kStatementTimeout + kNetworkTimeout * 1000);

enum class Kind { Read, Write, DeviceStatement };

QString applicationName(int deviceId)
{
    return QStringLiteral("psqldeadline_%1_%2")
        .arg(QCoreApplication::applicationPid())
        .arg(deviceId);
}

DeviceInstancePlugin boundedDevice(int id, bool statementTimeout = true)
{
    DeviceInstancePlugin device
        = TestSupport::serverDevice(id, QStringLiteral("deadline%1").arg(id));
    if (statementTimeout)
        device.parameters[QStringLiteral("statement_timeout")] = QString::number(kStatementTimeout);
    device.parameters[QStringLiteral("network_timeout")] = QString::number(kNetworkTimeout);
    device.parameters[QStringLiteral("application_name")] = applicationName(id);
    return device;
}

// Whether the plugin's deadline watchdog thread runs in this process.
bool watchdogRuns()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "psql-deadline")
            return true;
    }
    return false;
}

} // namespace
Q_DECLARE_METATYPE(Kind)

class TestStatementDeadline : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void stoppedBackend_data();
    void stoppedBackend();
    void twoDevicesStoppedAtOnce();
    void deadlineAfterWatchdogEnded();
    void noDeadlineWithoutStatementTimeout();
    void slowAnswersArrive_data();
    void slowAnswersArrive();

private:
    // Runs a read cycle of the device's items in the thread and judges it.
    Outcome read(CycleThread &thread, const DeviceInstancePlugin &device, int tag);
    // Stops the backend of the device's session while it is idle.
    QString stopIdleBackend(const DeviceInstancePlugin &device, int *pid);

    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    StoppedBackends m_stopped;
};

void TestStatementDeadline::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS deadline_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE deadline_rows (n bigint PRIMARY KEY)")),
        QString());
}

void TestStatementDeadline::init()
{
    QorHost::reset();
}

void TestStatementDeadline::cleanup()
{
    m_stopped.resumeAll();
    m_plugin.stopPlugin();
}

void TestStatementDeadline::cleanupTestCase()
{
    m_stopped.resumeAll();
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS deadline_rows"));
}

Outcome TestStatementDeadline::read(
    CycleThread &thread, const DeviceInstancePlugin &device, int tag)
{
    LogList reads = batch(device, readEntries(tag, 2));
    if (thread.run([&] { m_plugin.readData(&reads); }, kBound) < 0) {
        Outcome outcome;
        outcome.wrong = 1;
        outcome.problems.append(QStringLiteral("the cycle did not end"));
        m_stopped.resumeAll();
        return outcome;
    }
    return judgeRead(reads, tag);
}

QString TestStatementDeadline::stopIdleBackend(const DeviceInstancePlugin &device, int *pid)
{
    *pid = sessionPid(applicationName(device.id), QStringLiteral("idle"));
    return m_stopped.stop(*pid);
}

void TestStatementDeadline::stoppedBackend_data()
{
    QTest::addColumn<int>("id"); // the device's
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("duringStatement"); // else stopped between cycles
    QTest::addColumn<int>("sleeperAt"); // the sleeper's place among the statements

    QTest::newRow("read, stopped between cycles") << 701 << Kind::Read << false << 0;
    QTest::newRow("read, stopped during the statement") << 702 << Kind::Read << true << 0;
    QTest::newRow("write, stopped between cycles") << 703 << Kind::Write << false << 0;
    QTest::newRow("write, stopped during the statement") << 704 << Kind::Write << true << 0;
    QTest::newRow("device statement, stopped between cycles")
        << 705 << Kind::DeviceStatement << false << 0;
    // Each statement sent together has its own deadline, not only the
    // first.
    QTest::newRow("read, stopped during the second statement of a run")
        << 706 << Kind::Read << true << 1;
    QTest::newRow("write, stopped during the second statement of a run")
        << 707 << Kind::Write << true << 1;
}

void TestStatementDeadline::stoppedBackend()
{
    QFETCH(int, id);
    QFETCH(Kind, kind);
    QFETCH(bool, duringStatement);
    QFETCH(int, sleeperAt);

    DeviceInstancePlugin device = boundedDevice(id);
    const int tag = id * 10;
    CycleThread thread;
    const Outcome warm = read(thread, device, tag);
    QVERIFY2(warm.allCorrect(), qPrintable(warm.describe()));

    // The blocked cycle: a sleeper is stopped while it runs; the other
    // statements meet a backend stopped before they are sent.
    const QString sleeper = QStringLiteral("SELECT pg_sleep(30)::text AS s");
    LogList reads
        = batch(device, readEntries(tag + 1, 2, sleeper, duringStatement ? sleeperAt : -1));
    LogList writes = batch(device,
        writeEntries(kTable, tag + 1, 2, QStringLiteral("SELECT pg_sleep(30)"),
            duringStatement ? sleeperAt : -1));
    LogList deviceRead
        = batch(device, { readEntry(QStringLiteral("%1_RESULT").arg(id), QString(), kOldValue) });
    deviceRead.device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    deviceRead.device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT n FROM generate_series(1, 3) AS n");
    LogList *blocked = kind == Kind::Read ? &reads : kind == Kind::Write ? &writes : &deviceRead;

    int pid = -1;
    if (!duringStatement)
        QCOMPARE(stopIdleBackend(device, &pid), QString());
    std::future<void> pending;
    QElapsedTimer timer;
    timer.start();
    std::future<void> done = thread.post([&] {
        if (kind == Kind::Write)
            m_plugin.writeData(blocked);
        else
            m_plugin.readData(blocked);
    });
    if (duringStatement) {
        pid = sessionPid(
            applicationName(id), QStringLiteral("active"), QStringLiteral("pg_sleep(30)"));
        QCOMPARE(m_stopped.stop(pid), QString());
    }
    const bool ended = done.wait_for(kBound) == std::future_status::ready;
    const qint64 elapsed = timer.elapsed();
    m_stopped.resumeAll();
    if (!ended)
        done.wait();
    qInfo("stopped backend: the cycle ended after %.1f s", elapsed / 1000.0);
    QVERIFY2(ended, "the statement deadline did not end the cycle");
    // The deadline never comes before the server's own timeout could.
    QVERIFY2(elapsed >= kStatementTimeout, qPrintable(QString::number(elapsed)));

    // The device records an error (the statements after the first find no
    // connection and say so); one warning names the deadline.
    QVERIFY2(!blocked->device.lastError.isEmpty(), "no error on the device");
    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(
                 QStringLiteral("Statement deadline passed for device ") + device.name)
            && warnings.first().contains(kDeadlineText),
        qPrintable(warnings.first()));
    // Continued, the backend finds its socket closed and ends.
    QVERIFY2(waitForSessionGone(pid), "the stopped session stayed after it was continued");

    // The statement that met the deadline says so. The client cannot know
    // whether it reached the server before that stopped (a write sent into
    // a stopped backend's socket runs when the backend continues), and its
    // error says that too; so do the writes sent with it in one pipeline.
    const QString firstError = kind == Kind::Write ? mappingErrors(writes).at(sleeperAt)
        : kind == Kind::Read                       ? reads.items.at(sleeperAt).item.lastError
                                                   : deviceRead.device.lastError;
    QVERIFY2(firstError.startsWith(kStatementError), qPrintable(firstError));
    // It counts as a lost connection: the device's connection is marked for
    // reconnect with that error.
    const QString detected = QStringLiteral("Detected SQL disconnect for device %1 (%2). Marking "
                                            "cached Qt connection for reconnect. Error: ")
                                 .arg(device.name)
                                 .arg(id)
        + kStatementError;
    QVERIFY2(QorHost::logTexts().count(detected) == 1,
        qPrintable(QorHost::logTexts().join(QLatin1Char('\n'))));
    if (kind == Kind::Write) {
        const Outcome outcome = judgeWrite(freshAdmin(), writes, kTable, tag + 1);
        bool allUnknown = true;
        for (const QString &problem : outcome.problems)
            allUnknown = allUnknown && problem.contains(QLatin1String("took effect is unknown"));
        QVERIFY2(outcome.correct == sleeperAt && (outcome.wrong == 0 || allUnknown),
            qPrintable(outcome.describe()));
        qInfo("stopped backend: the first write %s",
            outcome.wrong ? "ran when the backend continued" : "did not run");
    } else if (kind == Kind::Read) {
        const Outcome outcome = judgeRead(reads, tag + 1);
        QVERIFY2(
            outcome.wrong == 0 && outcome.correct == sleeperAt, qPrintable(outcome.describe()));
    } else {
        QCOMPARE(deviceRead.items.first().values.value(QStringLiteral("value")), kOldValue);
    }

    // The thread's next cycles reconnect and are correct.
    const Outcome next = read(thread, device, tag + 2);
    QVERIFY2(next.allCorrect(), qPrintable(next.describe()));
    LogList after = batch(device, writeEntries(kTable, tag + 3, 2));
    QVERIFY(thread.run([&] { m_plugin.writeData(&after); }, kBound) >= 0);
    const Outcome written = judgeWrite(freshAdmin(), after, kTable, tag + 3);
    QVERIFY2(written.allCorrect(), qPrintable(written.describe()));
}

// One watchdog serves every thread: two devices whose backends stop at
// the same time both end at their deadline.
void TestStatementDeadline::twoDevicesStoppedAtOnce()
{
    const DeviceInstancePlugin first = boundedDevice(781);
    const DeviceInstancePlugin second = boundedDevice(782);
    CycleThread firstThread;
    CycleThread secondThread;
    QVERIFY2(read(firstThread, first, 7810).allCorrect(), "first device not warm");
    QVERIFY2(read(secondThread, second, 7820).allCorrect(), "second device not warm");

    int firstPid = -1;
    int secondPid = -1;
    QCOMPARE(stopIdleBackend(first, &firstPid), QString());
    QCOMPARE(stopIdleBackend(second, &secondPid), QString());
    LogList firstReads = batch(first, readEntries(7811, 2));
    LogList secondReads = batch(second, readEntries(7821, 2));
    QElapsedTimer timer;
    timer.start();
    std::future<void> firstDone = firstThread.post([&] { m_plugin.readData(&firstReads); });
    std::future<void> secondDone = secondThread.post([&] { m_plugin.readData(&secondReads); });
    const bool firstEnded = firstDone.wait_for(kBound) == std::future_status::ready;
    const bool secondEnded = secondDone.wait_for(kBound) == std::future_status::ready;
    const qint64 elapsed = timer.elapsed();
    m_stopped.resumeAll();
    firstDone.wait();
    secondDone.wait();
    qInfo("two stopped backends: both cycles ended after %.1f s", elapsed / 1000.0);
    QVERIFY(firstEnded && secondEnded);
    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    QCOMPARE(warnings.filter(kDeadlineText).size(), 2);
    QCOMPARE(warnings.filter(first.name).size(), 1);
    QCOMPARE(warnings.filter(second.name).size(), 1);

    const Outcome firstNext = read(firstThread, first, 7812);
    const Outcome secondNext = read(secondThread, second, 7822);
    QVERIFY2(firstNext.allCorrect(), qPrintable(firstNext.describe()));
    QVERIFY2(secondNext.allCorrect(), qPrintable(secondNext.describe()));
}

// The watchdog thread ends some seconds after the last deadline went; a
// later deadline starts it again and is kept as well.
void TestStatementDeadline::deadlineAfterWatchdogEnded()
{
    const DeviceInstancePlugin device = boundedDevice(790);
    CycleThread thread;
    QVERIFY2(read(thread, device, 7900).allCorrect(), "device not warm");
    QVERIFY2(watchdogRuns(), "no watchdog thread after a bounded statement");

    // The watchdog lingers 10 s and looks every second: 30 s is ample.
    bool runs = true;
    for (int attempt = 0; runs && attempt < 300; ++attempt) {
        QThread::msleep(100);
        runs = watchdogRuns();
    }
    QVERIFY2(!runs, "the watchdog thread stayed with no deadline armed");

    int pid = -1;
    QCOMPARE(stopIdleBackend(device, &pid), QString());
    const Outcome blocked = read(thread, device, 7901);
    m_stopped.resumeAll();
    QVERIFY2(blocked.wrong == 0 && blocked.correct == 0, qPrintable(blocked.describe()));
    QVERIFY2(waitForSessionGone(pid), "the stopped session stayed after it was continued");
    const Outcome next = read(thread, device, 7902);
    QVERIFY2(next.allCorrect(), qPrintable(next.describe()));
}

// Without a statement timeout a statement may take as long as it takes:
// a stopped backend on a healthy network holds the cycle (the kernel
// still answers keepalives) until it is continued, and then it is correct.
void TestStatementDeadline::noDeadlineWithoutStatementTimeout()
{
    const DeviceInstancePlugin device = boundedDevice(795, false);
    CycleThread thread;
    QVERIFY2(read(thread, device, 7950).allCorrect(), "device not warm");
    int pid = -1;
    QCOMPARE(stopIdleBackend(device, &pid), QString());
    LogList reads = batch(device, readEntries(7951, 2));
    std::future<void> done = thread.post([&] { m_plugin.readData(&reads); });
    // Three times the network timeout: any bound would have ended it.
    const bool endedWhileStopped
        = done.wait_for(std::chrono::seconds(3 * kNetworkTimeout)) == std::future_status::ready;
    m_stopped.resumeAll();
    const bool ended = done.wait_for(kBound) == std::future_status::ready;
    if (!ended)
        done.wait();
    QVERIFY2(!endedWhileStopped, "the cycle ended while the backend was stopped");
    QVERIFY(ended);
    const Outcome outcome = judgeRead(reads, 7951);
    QVERIFY2(outcome.allCorrect(), qPrintable(outcome.describe()));
}

void TestStatementDeadline::slowAnswersArrive_data()
{
    QTest::addColumn<QString>("statementTimeout"); // ms; empty: none
    QTest::addColumn<int>("sleepSeconds");
    QTest::addColumn<bool>("defaultBounds"); // the device sets no bound of its own

    QTest::newRow("longer than the network timeout") << QString() << 4 << false;
    QTest::newRow("within the statement timeout, longer than the network timeout")
        << "5000" << 3 << false;
    // Keepalives and tcp_user_timeout end dead connections, not slow statements.
    QTest::newRow("45 s, twice the default network timeout") << QString() << 45 << true;
}

void TestStatementDeadline::slowAnswersArrive()
{
    QFETCH(QString, statementTimeout);
    QFETCH(int, sleepSeconds);
    QFETCH(bool, defaultBounds);

    DeviceInstancePlugin device = boundedDevice(798, false);
    device.parameters[QStringLiteral("statement_timeout")] = statementTimeout;
    if (defaultBounds)
        device.parameters.remove(QStringLiteral("network_timeout"));
    CycleThread thread;
    LogList reads = batch(device,
        readEntries(
            7980, 2, QStringLiteral("SELECT pg_sleep(%1)::text AS s").arg(sleepSeconds), 1));
    QVERIFY(thread.run([&] { m_plugin.readData(&reads); }, kBound) >= 0);
    const Outcome outcome = judgeRead(reads, 7980);
    QVERIFY2(outcome.allCorrect(), qPrintable(outcome.describe()));
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList());
}

PSQL_TEST_MAIN(TestStatementDeadline)
#include "tst_statementdeadline.moc"
