// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Teardown from one thread while another thread's cycle uses the connection:
// stopPlugin(), removeSQLdatabase() and a second init() during a read, during
// a write batch and during an open that never gets an answer, each repeated
// with random timing. The cycle must end with its errors recorded, nothing
// may crash or touch a freed driver, Qt must not warn about a connection in
// use or owned by another thread, and stopPlugin() leaves no session behind.
// A teardown that overtook a cycle holding the connection returns only once
// that cycle has let go: at its return no connection of the device is left
// registered, no statement of the test's sessions runs, and a statement
// that goes on after its cancel has ended.
#include "cyclecheck.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

enum class Work { Read, Write, Open };
enum class Teardown { Stop, Remove, Init };
// The second statement of a read or write: one that a cancel ends, or one
// that catches the cancel and goes on for a while before it ends.
enum class Sleeper { Cancellable, PastCancel };

const QString kTable = QStringLiteral("teardown_rows");
constexpr int kDeviceId = 801;
constexpr int kEntries = 4;

const QLatin1String kTornDownText("the device's connections were removed during the cycle");
const QLatin1String kAddingLine("Adding new SQL connection: ");
const QLatin1String kRemovingLine("Removing cached SQL connections for device ");

// Sleeps 1.5 s; cancelled, it ignores the cancel and any further one, sleeps
// on for about 0.4 s and then writes its tag to teardown_cancelled as it
// ends.
const QString kPastCancelFunction
    = QStringLiteral("CREATE FUNCTION teardown_sleep_past_cancel(tag bigint) RETURNS text "
                     "LANGUAGE plpgsql AS $body$ "
                     "BEGIN "
                     "  BEGIN "
                     "    PERFORM pg_sleep(1.5); "
                     "    RETURN ''; "
                     "  EXCEPTION WHEN query_canceled THEN "
                     "    NULL; "
                     "  END; "
                     "  FOR i IN 1..8 LOOP "
                     "    BEGIN "
                     "      PERFORM pg_sleep(0.05); "
                     "    EXCEPTION WHEN query_canceled THEN "
                     "      NULL; "
                     "    END; "
                     "  END LOOP; "
                     "  INSERT INTO teardown_cancelled VALUES (tag); "
                     "  RETURN ''; "
                     "END $body$");

// What a teardown left behind at the moment it returned.
struct LeftAtReturn {
    QStringList connections; // the device's connections still registered
    int runningStatements = -1; // the test's sessions running a statement
    int cancelledEnded = -1; // the repeat's statement past its cancel had ended
    QString error;
};

// The connection a thread's cycle registers for the device.
QString connectionNameOf(Qt::HANDLE thread)
{
    return QStringLiteral("psql_%1_%2_SQLAPP")
        .arg(kDeviceId)
        .arg(quint64(reinterpret_cast<quintptr>(thread)));
}

// Whether the cycle registered its connection before the teardown looked
// for the device's connections: the teardown then had to remove it.
bool claimedBeforeTeardown(const QStringList &log, const QString &connectionName)
{
    const int added = log.indexOf(kAddingLine + connectionName);
    if (added < 0)
        return false;
    for (int i = 0; i < added; ++i) {
        if (log.at(i).startsWith(kRemovingLine))
            return false;
    }
    return true;
}

// Whether a statement of the batch was refused, or its open given up,
// because the teardown had removed the connection under the cycle.
bool carriesTornDown(const LogList &list)
{
    if (list.device.lastError.contains(kTornDownText))
        return true;
    for (const DataItem &entry : list.items) {
        if (entry.item.lastError.contains(kTornDownText)
            || QorHost::mapping(entry.item.uid).lastError.contains(kTornDownText))
            return true;
    }
    return false;
}

// Qt's warnings about connections: what a teardown under a running cycle
// used to print before it crashed.
std::mutex warningsMutex;
QStringList connectionWarnings;
QtMessageHandler previousHandler = nullptr;

void collectConnectionWarnings(
    QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg
        && (text.contains(QLatin1String("still in use"))
            || text.contains(QLatin1String("does not belong to the calling thread"))
            || text.contains(QLatin1String("another thread")))) {
        std::lock_guard<std::mutex> locker(warningsMutex);
        connectionWarnings.append(text);
    }
    if (previousHandler)
        previousHandler(type, context, text);
}

QStringList takeConnectionWarnings()
{
    std::lock_guard<std::mutex> locker(warningsMutex);
    QStringList taken = connectionWarnings;
    connectionWarnings.clear();
    return taken;
}

// A loopback listener that completes the TCP handshake (the kernel does) and
// never answers: an open waits until its connect timeout.
class SilentListener {
public:
    SilentListener()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_socket, 128) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        close();
    }
    // The opens waiting on it fail at once: the kernel resets them.
    void close()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }
    int port() const
    {
        return m_port;
    }

private:
    int m_socket = -1;
    int m_port = 0;
};

} // namespace

Q_DECLARE_METATYPE(Work)
Q_DECLARE_METATYPE(Teardown)
Q_DECLARE_METATYPE(Sleeper)

class TestTeardown : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void teardownDuringCycle_data();
    void teardownDuringCycle();
    void threadIdentifierReused();
    void stopBoundWithHangingOpens();

private:
    DeviceInstancePlugin device(Work work) const;
    int ownSessions();
    int waitForOwnSessions(int expected);
    LeftAtReturn leftAtReturn(int tag);
    int cancelledRows(int tag, QString *error);

    TestSupport::ServerSettings m_settings;
    SilentListener m_listener;
    QString m_applicationName;
};

void TestTeardown::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QVERIFY(m_listener.port() > 0);
    m_applicationName = QStringLiteral("psql_teardown_%1").arg(QCoreApplication::applicationPid());
    // The opens that get no answer give up quickly.
    qputenv("PGCONNECT_TIMEOUT", "2");
    qputenv("PGAPPNAME", m_applicationName.toUtf8());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS teardown_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE teardown_rows (n bigint PRIMARY KEY)")),
        QString());
    QCOMPARE(TestSupport::adminExec(
                 QStringLiteral("DROP FUNCTION IF EXISTS teardown_sleep_past_cancel(bigint)")),
        QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS teardown_cancelled")),
        QString());
    QCOMPARE(TestSupport::adminExec(
                 QStringLiteral("CREATE TABLE teardown_cancelled (tag bigint PRIMARY KEY)")),
        QString());
    QCOMPARE(TestSupport::adminExec(kPastCancelFunction), QString());
    previousHandler = qInstallMessageHandler(collectConnectionWarnings);
}

void TestTeardown::init()
{
    QorHost::reset();
    takeConnectionWarnings();
}

void TestTeardown::cleanup()
{
    SQL plugin;
    plugin.stopPlugin();
}

void TestTeardown::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS teardown_rows"));
    TestSupport::adminExec(
        QStringLiteral("DROP FUNCTION IF EXISTS teardown_sleep_past_cancel(bigint)"));
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS teardown_cancelled"));
}

DeviceInstancePlugin TestTeardown::device(Work work) const
{
    DeviceInstancePlugin device = TestSupport::serverDevice(kDeviceId);
    device.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("2");
    device.parameters[QStringLiteral("application_name")] = m_applicationName;
    if (work == Work::Open)
        device.parameters[QStringLiteral("port")] = QString::number(m_listener.port());
    // A column-mode device: init() runs its statement and then removes the
    // device's connections, those of other threads included.
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1 AS c");
    return device;
}

// Server sessions of this test's devices.
int TestTeardown::ownSessions()
{
    QSqlQuery query(TestSupport::adminConnection());
    query.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                 "WHERE application_name = ? AND pid <> pg_backend_pid()"));
    query.addBindValue(m_applicationName);
    if (!query.exec() || !query.next())
        return -1;
    return query.value(0).toInt();
}

// A closed session leaves pg_stat_activity when its backend has exited.
int TestTeardown::waitForOwnSessions(int expected)
{
    int seen = ownSessions();
    for (int attempt = 0; seen != expected && attempt < 200; ++attempt) {
        QThread::msleep(50);
        seen = ownSessions();
    }
    return seen;
}

// Taken as soon as the teardown has returned, before the cycle is joined:
// the registry first, then the server.
LeftAtReturn TestTeardown::leftAtReturn(int tag)
{
    LeftAtReturn left;
    left.connections = pluginConnections(kDeviceId);
    QSqlQuery query(TestSupport::adminConnection());
    query.prepare(QStringLiteral("SELECT (SELECT count(*) FROM pg_stat_activity "
                                 "WHERE application_name = ? AND pid <> pg_backend_pid() "
                                 "AND state = 'active'), "
                                 "(SELECT count(*) FROM teardown_cancelled WHERE tag = ?)"));
    query.addBindValue(m_applicationName);
    query.addBindValue(tag);
    if (!query.exec() || !query.next()) {
        left.error = TestSupport::describe(query.lastError());
        return left;
    }
    left.runningStatements = query.value(0).toInt();
    left.cancelledEnded = query.value(1).toInt();
    return left;
}

int TestTeardown::cancelledRows(int tag, QString *error)
{
    QSqlQuery query(TestSupport::adminConnection());
    query.prepare(QStringLiteral("SELECT count(*) FROM teardown_cancelled WHERE tag = ?"));
    query.addBindValue(tag);
    if (!query.exec() || !query.next()) {
        *error = TestSupport::describe(query.lastError());
        return -1;
    }
    return query.value(0).toInt();
}

void TestTeardown::teardownDuringCycle_data()
{
    QTest::addColumn<Work>("work");
    QTest::addColumn<Teardown>("teardown");
    QTest::addColumn<Sleeper>("sleeper");
    QTest::addColumn<int>("repeats");
    QTest::addColumn<int>("maxDelayMs");
    // Reads and writes sleep for 1.5 s in their second statement; opens wait
    // for the 2 s connect timeout. The teardown comes at a random moment in
    // that span, or before the cycle has started.
    const struct {
        const char *name;
        Work work;
        Sleeper sleeper;
        int repeats;
        int maxDelayMs;
    } works[] = {
        { "read", Work::Read, Sleeper::Cancellable, 12, 600 },
        { "write", Work::Write, Sleeper::Cancellable, 12, 600 },
        { "open", Work::Open, Sleeper::Cancellable, 3, 1200 },
        { "read that outlasts its cancel", Work::Read, Sleeper::PastCancel, 8, 600 },
        { "write that outlasts its cancel", Work::Write, Sleeper::PastCancel, 8, 600 },
    };
    const struct {
        const char *name;
        Teardown teardown;
    } teardowns[] = {
        { "stopPlugin", Teardown::Stop },
        { "removeSQLdatabase", Teardown::Remove },
        { "init", Teardown::Init },
    };
    for (const auto &w : works) {
        for (const auto &t : teardowns)
            QTest::addRow("%s during %s", t.name, w.name)
                << w.work << t.teardown << w.sleeper << w.repeats << w.maxDelayMs;
    }
}

void TestTeardown::teardownDuringCycle()
{
    QFETCH(Work, work);
    QFETCH(Teardown, teardown);
    QFETCH(Sleeper, sleeper);
    QFETCH(int, repeats);
    QFETCH(int, maxDelayMs);
    const DeviceInstancePlugin base = device(work);
    QorHost::setDevices({ base });
    qint64 longestTeardown = 0;
    int overtaken = 0;
    int pastCancel = 0;

    for (int repeat = 0; repeat < repeats; ++repeat) {
        const int tag
            = 10000 + int(sleeper) * 5000 + int(work) * 1000 + int(teardown) * 100 + repeat;
        const QString sleeperStatement = sleeper == Sleeper::PastCancel
            ? QStringLiteral("SELECT teardown_sleep_past_cancel(%1) AS s").arg(tag)
            : QStringLiteral("SELECT pg_sleep(1.5)::text AS s");
        LogList reads = batch(base, readEntries(tag, kEntries, sleeperStatement, 1));
        LogList writes = batch(base, writeEntries(kTable, tag, kEntries, sleeperStatement, 1));
        std::atomic<bool> cycleDone { false };
        Qt::HANDLE cycleThreadId = nullptr;
        QorHost::clearLog();

        std::thread cycleThread([&] {
            cycleThreadId = QThread::currentThreadId();
            SQL plugin;
            if (work == Work::Write)
                plugin.writeData(&writes);
            else
                plugin.readData(&reads);
            cycleDone = true;
        });
        QThread::msleep(QRandomGenerator::global()->bounded(maxDelayMs));
        QElapsedTimer teardownTime;
        teardownTime.start();
        {
            SQL plugin;
            DeviceInstancePlugin target = base;
            switch (teardown) {
            case Teardown::Stop:
                plugin.stopPlugin();
                break;
            case Teardown::Remove:
                plugin.removeSQLdatabase(&target);
                break;
            case Teardown::Init:
                plugin.init();
                break;
            }
        }
        longestTeardown = qMax(longestTeardown, teardownTime.elapsed());
        const LeftAtReturn left = leftAtReturn(tag);
        cycleThread.join();
        QVERIFY(cycleDone);

        // A teardown that came while the cycle held its connection waited
        // for the cycle to let go; one that came first left the cycle to
        // open a connection of its own, which may still run.
        QVERIFY2(left.error.isEmpty(), qPrintable(left.error));
        QString error;
        const int cancelled = cancelledRows(tag, &error);
        QVERIFY2(cancelled >= 0, qPrintable(error));
        const bool claimedFirst
            = claimedBeforeTeardown(QorHost::logTexts(), connectionNameOf(cycleThreadId));
        const bool tornDown = carriesTornDown(work == Work::Write ? writes : reads);
        if (claimedFirst || tornDown || cancelled > 0) {
            ++overtaken;
            const QString when = QStringLiteral("repeat %1 (registered first: %2, torn down: %3, "
                                                "past its cancel: %4): ")
                                     .arg(repeat)
                                     .arg(claimedFirst)
                                     .arg(tornDown)
                                     .arg(cancelled);
            QVERIFY2(left.connections.isEmpty(),
                qPrintable(when + QStringLiteral("the teardown returned with connections left: ")
                    + left.connections.join(QStringLiteral(", "))));
            QVERIFY2(left.runningStatements == 0,
                qPrintable(when
                    + QStringLiteral("the teardown returned while %1 statements ran")
                          .arg(left.runningStatements)));
            if (cancelled > 0) {
                ++pastCancel;
                QVERIFY2(left.cancelledEnded == 1,
                    qPrintable(when
                        + QStringLiteral("the teardown returned before the cancelled statement "
                                         "had ended")));
            }
        }

        // Every read has its value or keeps the old one with an error; every
        // write is in the table or has its error in its mapping.
        const Outcome outcome = work == Work::Write
            ? judgeWrite(TestSupport::adminConnection(), writes, kTable, tag)
            : judgeRead(reads, tag);
        QVERIFY2(outcome.wrong == 0, qPrintable(outcome.describe()));
        const QStringList warnings = takeConnectionWarnings();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    qInfo("%d teardowns, %d while the cycle held its connection, %d past a cancel, the longest "
          "%lld ms",
        repeats, overtaken, pastCancel, longestTeardown);
    QVERIFY2(overtaken > 0, "no teardown came while the cycle held its connection");
    if (sleeper == Sleeper::PastCancel)
        QVERIFY2(pastCancel > 0, "no teardown came while the statement past its cancel ran");

    // After a stop, no session of the device is left on the server.
    SQL plugin;
    plugin.stopPlugin();
    QCOMPARE(waitForOwnSessions(0), 0);
    QCOMPARE(pluginConnections(kDeviceId), QStringList());
    const QStringList warnings = takeConnectionWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
}

// A thread that ends leaves its connection cached under its native thread
// identifier, which the next thread may get: that thread must get a
// connection of its own, without Qt's warning that the connection belongs to
// another thread.
void TestTeardown::threadIdentifierReused()
{
    const DeviceInstancePlugin base = device(Work::Read);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int tag = 20000 + attempt * 10;
        LogList first = batch(base, readEntries(tag, 1));
        LogList second = batch(base, readEntries(tag + 1, 1));
        Qt::HANDLE firstThread = nullptr;
        Qt::HANDLE secondThread = nullptr;
        std::thread([&] {
            SQL plugin;
            plugin.readData(&first);
            firstThread = QThread::currentThreadId();
        }).join();
        std::thread([&] {
            secondThread = QThread::currentThreadId();
            if (secondThread == firstThread) {
                SQL plugin;
                plugin.readData(&second);
            }
        }).join();
        const Outcome before = judgeRead(first, tag);
        QVERIFY2(before.allCorrect(), qPrintable(before.describe()));
        if (secondThread != firstThread)
            continue;
        const Outcome after = judgeRead(second, tag + 1);
        QVERIFY2(after.allCorrect(), qPrintable(after.describe()));
        const QStringList warnings = takeConnectionWarnings();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
        SQL plugin;
        plugin.stopPlugin();
        QCOMPARE(waitForOwnSessions(0), 0);
        return;
    }
    QSKIP("no thread got the identifier of an ended one");
}

// Teardown waits for the cycles of other threads within one bound, however
// many devices they hold: opens that never get an answer cannot be
// cancelled, and once each device's removal waited on its own, then the
// final pass again.
void TestTeardown::stopBoundWithHangingOpens()
{
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    QList<DeviceInstancePlugin> devices;
    for (int i = 0; i < 3; ++i) {
        DeviceInstancePlugin device = TestSupport::serverDevice(kDeviceId + 10 + i);
        device.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("60");
        device.parameters[QStringLiteral("port")] = QString::number(silent.port());
        devices.append(device);
    }
    QorHost::setDevices(devices);
    std::vector<std::thread> cycles;
    std::atomic<int> opening { 0 };
    for (const DeviceInstancePlugin &device : qAsConst(devices)) {
        cycles.emplace_back([&opening, device] {
            LogList list = batch(device, readEntries(30000 + device.id, 1));
            SQL plugin;
            ++opening;
            plugin.readData(&list);
        });
    }
    while (opening < 3)
        QThread::msleep(10);
    QThread::msleep(300);
    QElapsedTimer stopTime;
    stopTime.start();
    {
        SQL plugin;
        plugin.stopPlugin();
    }
    const qint64 stopped = stopTime.elapsed();
    silent.close();
    for (std::thread &cycle : cycles)
        cycle.join();
    qInfo("stopPlugin() with 3 hanging opens took %lld ms", stopped);
    // The bound is 10 s; a wait per device would take 40 s.
    QVERIFY2(stopped < 20000, qPrintable(QStringLiteral("%1 ms").arg(stopped)));
    SQL plugin;
    plugin.stopPlugin();
    for (const DeviceInstancePlugin &device : qAsConst(devices))
        QCOMPARE(pluginConnections(device.id), QStringList());
}

PSQL_TEST_MAIN(TestTeardown)
#include "tst_teardown.moc"
