// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What the query code uses of connection management: telling a lost
// connection by its error text (or, for the plugin's own errors, by their
// kind), and marking the calling thread's connection so that its next
// request replaces it, also while teardown waits for the cycle that holds
// it. All are internal to the library, so this program links the internal
// library and drives the connection cache directly, with a host service
// object of its own.
#include "connectiontesting.h"
#include "testsupport.h"

#include <connection/connectioncache.h>
#include <connection/connectionloss.h>
#include <query/queryoutcome.h>

#include <plugininterface.h>

#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace ConnectionTesting;

Q_DECLARE_METATYPE(PsqlQuery::RecordedError)

namespace {

QString parametersLine(const DeviceInstancePlugin &device)
{
    return QStringLiteral("Setting PSQL parameters. Device: ") + device.name
        + QStringLiteral(" Host: ") + device.address + QStringLiteral(", Username: ")
        + device.parameters.value(QStringLiteral("username"))
        + QStringLiteral(" Password: <redacted>");
}

QStringList freshOpenLines(const DeviceInstancePlugin &device, const QString &name)
{
    return { QStringLiteral("Adding new SQL connection: ") + name, parametersLine(device),
        QStringLiteral("Connection open to database. Host: ") + device.address
            + QStringLiteral(" Database: ") + device.parameters.value(QStringLiteral("database")) };
}

QString markedLine(const DeviceInstancePlugin &device, const QString &name)
{
    return QStringLiteral("Cached SQL connection marked for reconnect for device ") + device.name
        + QStringLiteral(" (") + QString::number(device.id) + QStringLiteral("): ") + name;
}

// Lines this thread logged that say a close request found its entry.
thread_local int closingLinesOfThread = 0;

// Who holds the plugin's locks now, as the stress test arranges it: a
// window's number while one of its threads holds the lock on purpose, 0
// otherwise. A call that began inside a window and ended before that
// window closed cannot have waited for the lock.
struct HeldLocks {
    std::atomic<quint64> cache { 0 };
    std::atomic<quint64> database { 0 };
    std::atomic<quint64> last { 0 };

    quint64 open(std::atomic<quint64> &lock)
    {
        const quint64 window = last.fetch_add(1) + 1;
        lock.store(window);
        return window;
    }
};

} // namespace

class TestConnectionLoss : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectionLossText_data();
    void connectionLossText();
    void ownErrorsByKind_data();
    void ownErrorsByKind();
    void endedSessionIsNotConnectionLoss();
    void errorKindBeforeText_data();
    void errorKindBeforeText();

    void markingReplacesOpenConnection();
    void markingWithoutEntry();
    void markingIsPerThread();
    void teardownWhileHeld_data();
    void teardownWhileHeld();

    void closeWaitsForHostDatabaseMutex();
    void markAndCloseWhileEntriesChange();

private:
    TestSupport::ServerSettings settings;
    PluginInterface host;
    LockPhaseCheck lockPhases { [](DeviceInstancePlugin *device) {
        PluginInterface probeHost;
        PsqlConnection::closeSQLdatabase(device, probeHost);
    } };
};

void TestConnectionLoss::init()
{
    QorHost::reset();
    lockPhases.install(false);
}

void TestConnectionLoss::cleanup()
{
    QorHost::setDevices({});
    PsqlConnection::removeAllSQLdatabases(host);
    lockPhases.uninstall();
    const QStringList violations = lockPhases.takeViolations();
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(QLatin1Char('\n'))));
    QCOMPARE(pluginConnectionNames(), QStringList());
}

void TestConnectionLoss::connectionLossText_data()
{
    QTest::addColumn<QString>("databaseText");
    QTest::addColumn<QString>("driverText");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("lost");

    const int connectionError = QSqlError::ConnectionError;
    const int statementError = QSqlError::StatementError;
    const char *const phrases[] = {
        "server has gone away",
        "lost connection",
        "not connected",
        "connection is broken",
        "connection closed",
        "connection failure",
        "communication link failure",
        "connection reset",
        "unexpected eof from the server",
        "invalid cursor state",
        "broken pipe",
        "socket error",
    };
    for (const char *phrase : phrases) {
        const QString text = QString::fromLatin1(phrase);
        QTest::addRow("%s", phrase) << text << QString() << statementError << true;
        QTest::addRow("%s, in capitals", phrase)
            << text.toUpper() << QString() << statementError << true;
        QTest::addRow("%s, inside a longer text", phrase)
            << QStringLiteral("could not send data to server: ") + text + QStringLiteral(" (42)")
            << QStringLiteral("QPSQL: Unable to create query") << statementError << true;
    }
    QTest::newRow("mixed case") << "write failed: BrOkEn PiPe"
                                << "" << statementError << true;
    QTest::newRow("followed by more words") << "connection reset by peer while reading"
                                            << "" << statementError << true;
    QTest::newRow("in the driver text") << ""
                                        << "Socket Error on read" << statementError << true;
    QTest::newRow("across the database and driver text") << "broken"
                                                         << "pipe" << statementError << true;
    QTest::newRow("any error type") << "lost connection"
                                    << "" << int(QSqlError::UnknownError) << true;

    QTest::newRow("server closed the connection, in other words")
        << "server closed the connection unexpectedly"
        << "" << connectionError << false;
    QTest::newRow("connection error type without a phrase")
        << "could not connect to server"
        << "QPSQL: Unable to connect" << connectionError << false;
    QTest::newRow("ended by the administrator")
        << "FATAL:  terminating connection due to administrator command\n"
           "server closed the connection unexpectedly\n"
           "\tThis probably means the server terminated abnormally\n"
           "\tbefore or while processing the request.\n(57P01)"
        << "QPSQL: Unable to create query" << statementError << false;
    QTest::newRow("words apart") << "connection was reset"
                                 << "" << statementError << false;
    QTest::newRow("phrase cut") << "broken pip"
                                << "" << statementError << false;
    QTest::newRow("doubled blank") << "connection  closed"
                                   << "" << statementError << false;
    QTest::newRow("ordinary statement error") << "ERROR:  relation \"missing\" does not exist"
                                              << "" << statementError << false;
    QTest::newRow("empty") << ""
                           << "" << int(QSqlError::NoError) << false;
}

void TestConnectionLoss::connectionLossText()
{
    QFETCH(QString, databaseText);
    QFETCH(QString, driverText);
    QFETCH(int, type);
    QFETCH(bool, lost);

    const QSqlError error(driverText, databaseText, QSqlError::ErrorType(type));
    QCOMPARE(PsqlConnection::isLikelyConnectionError(error), lost);
}

// The plugin's own errors say by their kind whether the connection is gone,
// whatever their words; only the server's and the driver's are read.
void TestConnectionLoss::ownErrorsByKind_data()
{
    using Kind = PsqlQuery::RecordedError::Kind;
    QTest::addColumn<PsqlQuery::RecordedError>("error");
    QTest::addColumn<bool>("lost");

    const auto error = [](const char *text) {
        return QSqlError(QString::fromLatin1(text), QString(), QSqlError::ConnectionError);
    };
    QTest::newRow("reported, with a phrase")
        << PsqlQuery::RecordedError(error("server closed: connection reset")) << true;
    QTest::newRow("reported, without one")
        << PsqlQuery::RecordedError(error("could not connect")) << false;
    QTest::newRow("own loss, without a phrase")
        << PsqlQuery::RecordedError(error("no answer"), Kind::ConnectionLost) << true;
    QTest::newRow("own, connection kept, with a phrase")
        << PsqlQuery::RecordedError(error("not connected: broken pipe"), Kind::ConnectionKept)
        << false;
    QTest::newRow("torn down") << PsqlQuery::tornDownError() << false;
}

void TestConnectionLoss::ownErrorsByKind()
{
    QFETCH(PsqlQuery::RecordedError, error);
    QFETCH(bool, lost);
    QCOMPARE(error.connectionLost(), lost);
}

void TestConnectionLoss::endedSessionIsNotConnectionLoss()
{
    PSQL_REQUIRE_SERVER(settings);
    DeviceInstancePlugin device = TestSupport::serverDevice(201);
    QSqlDatabase database;
    QString name;
    QVERIFY2(PsqlConnection::connectToSQLdatabase(&device, &database, name, host),
        qPrintable(device.lastError));
    QString error;
    const int pid = backendPid(database, &error);
    QVERIFY2(pid > 0, qPrintable(error));
    error = TestSupport::adminExec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(waitForSessionGone(pid));

    // The driver's text for a session that the server ended holds none of
    // the phrases; the driver closes the connection itself instead.
    QSqlQuery query(database);
    QVERIFY(!query.exec(QStringLiteral("SELECT 1")));
    const QSqlError failure = query.lastError();
    query.clear();
    QVERIFY2(failure.text().contains(QLatin1String("57P01")),
        qPrintable(TestSupport::describe(failure)));
    QVERIFY2(!PsqlConnection::isLikelyConnectionError(failure),
        qPrintable(TestSupport::describe(failure)));
    QVERIFY(!database.isOpen());
}

void TestConnectionLoss::errorKindBeforeText_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("lost");

    using Kind = PsqlQuery::RecordedError::Kind;
    QTest::newRow("the server's, with a loss phrase")
        << int(Kind::Reported) << "could not receive data from server: Connection reset by peer"
        << true;
    QTest::newRow("the server's, without one")
        << int(Kind::Reported) << "server closed the connection unexpectedly" << false;
    QTest::newRow("the plugin's lost connection, without a phrase")
        << int(Kind::ConnectionLost) << "no answer from the server" << true;
    QTest::newRow("the plugin's kept connection, with a phrase")
        << int(Kind::ConnectionKept) << "statement not run: lost connection to the cycle" << false;
}

// The text tells only for the server's and the driver's errors: the
// plugin's own errors say by their kind whether the connection is gone.
void TestConnectionLoss::errorKindBeforeText()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(bool, lost);

    const PsqlQuery::RecordedError error(QSqlError(text, QString(), QSqlError::ConnectionError),
        PsqlQuery::RecordedError::Kind(kind));
    QCOMPARE(error.connectionLost(), lost);
}

void TestConnectionLoss::markingReplacesOpenConnection()
{
    PSQL_REQUIRE_SERVER(settings);
    DeviceInstancePlugin device = TestSupport::serverDevice(202);
    QSqlDatabase database;
    QString name;
    QVERIFY2(PsqlConnection::connectToSQLdatabase(&device, &database, name, host),
        qPrintable(device.lastError));
    QString error;
    const int firstPid = backendPid(database, &error);
    QVERIFY2(firstPid > 0, qPrintable(error));

    // Marking leaves the connection alone: the caller's handle still works.
    QorHost::clearLog();
    PsqlConnection::markQtConnectionForReconnect(&device);
    QCOMPARE(QorHost::logTexts(), QStringList());
    QVERIFY(database.isOpen());
    QCOMPARE(backendPid(database), firstPid);
    QCOMPARE(pluginConnectionNames(), QStringList { name });
    database = QSqlDatabase();

    // The next request tears it down and opens a new one.
    QVERIFY2(PsqlConnection::connectToSQLdatabase(&device, &database, name, host),
        qPrintable(device.lastError));
    QStringList expected = { markedLine(device, name) };
    expected.append(freshOpenLines(device, name));
    QCOMPARE(QorHost::logTexts(), expected);
    const int secondPid = backendPid(database, &error);
    QVERIFY2(secondPid > 0, qPrintable(error));
    QVERIFY(secondPid != firstPid);
    QVERIFY(waitForSessionGone(firstPid));
    QCOMPARE(pluginConnectionNames(), QStringList { name });

    // The flag was cleared with the old connection.
    QorHost::clearLog();
    QVERIFY(PsqlConnection::connectToSQLdatabase(&device, &database, name, host));
    QCOMPARE(QorHost::logTexts(),
        QStringList { QStringLiteral("Using existing SQL connection: ") + name });
}

void TestConnectionLoss::markingWithoutEntry()
{
    PSQL_REQUIRE_SERVER(settings);
    PsqlConnection::markQtConnectionForReconnect(nullptr);
    DeviceInstancePlugin device = TestSupport::serverDevice(203);
    PsqlConnection::markQtConnectionForReconnect(&device);
    QCOMPARE(QorHost::logTexts(), QStringList());

    // No entry was created, marked or not: the request starts from nothing.
    QSqlDatabase database;
    QString name;
    QVERIFY2(PsqlConnection::connectToSQLdatabase(&device, &database, name, host),
        qPrintable(device.lastError));
    QCOMPARE(QorHost::logTexts(), freshOpenLines(device, name));
}

void TestConnectionLoss::markingIsPerThread()
{
    PSQL_REQUIRE_SERVER(settings);
    const DeviceInstancePlugin device = TestSupport::serverDevice(204);
    Semaphore connected, marked, done;
    QString otherName;
    bool otherOpened = false, otherReused = false;
    std::thread other([&] {
        DeviceInstancePlugin copy = device;
        QSqlDatabase database;
        otherOpened = PsqlConnection::connectToSQLdatabase(&copy, &database, otherName, host);
        database = QSqlDatabase();
        connected.release();
        marked.acquire();
        QorHost::clearLog();
        otherReused = PsqlConnection::connectToSQLdatabase(&copy, &database, otherName, host)
            && QorHost::logTexts()
                == QStringList { QStringLiteral("Using existing SQL connection: ") + otherName };
        database = QSqlDatabase();
        done.release();
    });
    connected.acquire();

    DeviceInstancePlugin copy = device;
    QSqlDatabase database;
    QString name;
    QVERIFY2(PsqlConnection::connectToSQLdatabase(&copy, &database, name, host),
        qPrintable(copy.lastError));
    database = QSqlDatabase();
    PsqlConnection::markQtConnectionForReconnect(&copy);
    marked.release();
    done.acquire();
    other.join();
    QVERIFY(otherOpened);
    QVERIFY(otherName != name);
    QVERIFY(otherReused);

    QorHost::clearLog();
    QVERIFY2(PsqlConnection::connectToSQLdatabase(&copy, &database, name, host),
        qPrintable(copy.lastError));
    QCOMPARE(QorHost::logTexts().first(), markedLine(copy, name));
}

void TestConnectionLoss::teardownWhileHeld_data()
{
    QTest::addColumn<QString>("holderDoes"); // after it saw the teardown
    QTest::newRow("lets go") << "nothing";
    QTest::newRow("marks it, as a lost connection does") << "mark";
    QTest::newRow("closes it") << "close";
}

// Another thread tears the device's connections down while this thread's
// cycle holds its connection, open since an earlier cycle. Teardown waits
// for the cycle: the connection stays usable under it, the cycle sees it
// torn down whatever it then does with it, and a further request of the
// thread gets no connection. When the cycle lets go, the connection goes.
void TestConnectionLoss::teardownWhileHeld()
{
    QFETCH(QString, holderDoes);
    PSQL_REQUIRE_SERVER(settings);
    const DeviceInstancePlugin device = TestSupport::serverDevice(206);
    Semaphore held;
    std::atomic<bool> teardownReturned { false };
    bool warm = false, leaseOpen = false, sawTornDown = false, stillTornDown = false;
    bool requestRefused = false;
    int pidWhileTornDown = -1;
    QString warmError, pidError, requestError;
    std::thread holder([&] {
        DeviceInstancePlugin copy = device;
        {
            QSqlDatabase database;
            QString name;
            warm = PsqlConnection::connectToSQLdatabase(&copy, &database, name, host);
            warmError = copy.lastError;
        }
        PsqlConnection::ConnectionLease lease(&copy, host);
        leaseOpen = lease.isOpen();
        held.release();
        // Teardown returns only once the cycle lets go, unless it gave up.
        for (int attempt = 0; attempt < 6000 && !lease.isTornDown() && !teardownReturned.load();
             ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawTornDown = lease.isTornDown();
        // Teardown marks the connection first and then cancels the statement
        // that runs on it, once: this statement may be the one that the
        // cancel meets. The connection is still usable after it.
        pidWhileTornDown = backendPid(lease.database(), &pidError);
        if (pidWhileTornDown < 0 && pidError.contains(QLatin1String("57014")))
            pidWhileTornDown = backendPid(lease.database(), &pidError);
        if (holderDoes == QLatin1String("mark"))
            PsqlConnection::markQtConnectionForReconnect(&copy);
        else if (holderDoes == QLatin1String("close"))
            PsqlConnection::closeSQLdatabase(&copy, host);
        stillTornDown = lease.isTornDown();
        QSqlDatabase other;
        QString name;
        requestRefused = !PsqlConnection::connectToSQLdatabase(&copy, &other, name, host);
        requestError = copy.lastError;
    });
    held.acquire();
    DeviceInstancePlugin copy = device;
    PsqlConnection::removeSQLdatabase(&copy, host);
    teardownReturned.store(true);
    holder.join();

    QVERIFY2(warm, qPrintable(warmError));
    QVERIFY(leaseOpen);
    QVERIFY2(sawTornDown, "the cycle never saw the teardown");
    QVERIFY2(pidWhileTornDown > 0, qPrintable(pidError));
    QVERIFY2(stillTornDown, "the connection was no longer torn down after the cycle used it");
    QVERIFY(requestRefused);
    QCOMPARE(
        requestError, QStringLiteral("Failed to open database: ") + PsqlConnection::kTornDownText);
    // The cycle removed it when it let go.
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(waitForPluginSessions(0), 0);
}

// Closing touches the connection under the host's database mutex: while
// the host holds it, a close request waits for it.
void TestConnectionLoss::closeWaitsForHostDatabaseMutex()
{
    PSQL_REQUIRE_SERVER(settings);
    const DeviceInstancePlugin device = TestSupport::serverDevice(205);
    Semaphore connected, go;
    std::atomic<bool> closed { false };
    Qt::HANDLE closer = nullptr;
    bool opened = false;
    std::thread thread([&] {
        DeviceInstancePlugin copy = device;
        QSqlDatabase database;
        QString name;
        opened = PsqlConnection::connectToSQLdatabase(&copy, &database, name, host);
        database = QSqlDatabase();
        closer = QThread::currentThreadId();
        connected.release();
        go.acquire();
        PsqlConnection::closeSQLdatabase(&copy, host);
        closed.store(true);
    });
    connected.acquire();
    QCOMPARE(waitForPluginSessions(1), 1);

    // No check may stop the test while it holds the mutex.
    Database::lockDatabaseMutex();
    go.release();
    bool waited = false;
    for (int attempt = 0; attempt < 2000 && !waited && !closed.load(); ++attempt) {
        waited = QorHost::databaseMutexState().waiting.contains(closer);
        if (!waited)
            QThread::msleep(5);
    }
    const bool closedWhileHeld = closed.load();
    Database::unlockDatabaseMutex();
    thread.join();

    QVERIFY(opened);
    QVERIFY2(!closedWhileHeld, "the close request ran while the host held its database mutex");
    QVERIFY2(waited, "the close request neither waited for the database mutex nor returned");
    QCOMPARE(waitForPluginSessions(0), 0);
}

// Threads mark and close the connections of their devices (each its own
// and one they share) while others add and remove cache entries of their
// own devices all the time, and a host thread takes the host's
// database mutex now and then, registering and removing a connection of its
// own under it. Marking needs the cache mutex; closing an entry needs it and
// then the database mutex. The test holds each lock now and then (the cache
// mutex through a log line that the plugin writes while it holds it): a
// call that began while the lock was held so and ended before it was let go
// ran without it. Under ThreadSanitizer an unguarded look-up also races
// with the inserts and erases.
void TestConnectionLoss::markAndCloseWhileEntriesChange()
{
    PSQL_REQUIRE_SERVER(settings);
    const int churners = 2, closers = 2, markers = 2, rounds = 60;
    const DeviceInstancePlugin shared = TestSupport::serverDevice(290, QStringLiteral("shared"));

    HeldLocks held;
    std::atomic<int> linesSeen { 0 };
    lockPhases.uninstall();
    QorHost::setLogEcho(false);
    QorHost::setLogSink([&](const QorHost::LogLine &line) {
        if (line.text.startsWith(QLatin1String("Closing cached SQL connection for device ")))
            ++closingLinesOfThread;
        const LockPhaseCheck::Phase *phase = LockPhaseCheck::phaseOf(line.text);
        if (!phase || !phase->cacheMutexHeld || linesSeen.fetch_add(1) % 2 != 0)
            return;
        // The sink runs under the host's log lock: other threads' log lines
        // wait too, but marking logs nothing.
        const quint64 window = held.open(held.cache);
        if (phase->databaseMutexHeld)
            held.database.store(window);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (phase->databaseMutexHeld)
            held.database.store(0);
        held.cache.store(0);
    });

    std::mutex problemsMutex;
    QStringList problems;
    std::atomic<int> checkedMarks { 0 }, checkedCloses { 0 };
    auto problem = [&](const QString &text) {
        std::lock_guard<std::mutex> locker(problemsMutex);
        if (problems.size() < 20)
            problems.append(text);
    };
    auto checkedMark = [&](DeviceInstancePlugin *device) {
        const quint64 window = held.cache.load();
        PsqlConnection::markQtConnectionForReconnect(device);
        if (window != 0) {
            ++checkedMarks;
            if (held.cache.load() == window)
                problem(QStringLiteral("a mark of device %1 ran while another thread held the "
                                       "cache mutex")
                            .arg(device->id));
        }
    };
    auto checkedClose = [&](DeviceInstancePlugin *device) {
        const quint64 cacheWindow = held.cache.load();
        const quint64 databaseWindow = held.database.load();
        const int before = closingLinesOfThread;
        PsqlConnection::closeSQLdatabase(device, host);
        if (closingLinesOfThread == before)
            return; // no entry, nothing closed
        if (cacheWindow != 0 || databaseWindow != 0)
            ++checkedCloses;
        if (cacheWindow != 0 && held.cache.load() == cacheWindow)
            problem(QStringLiteral("a close of device %1 ran while another thread held the "
                                   "cache mutex")
                        .arg(device->id));
        if (databaseWindow != 0 && held.database.load() == databaseWindow)
            problem(QStringLiteral("a close of device %1 ran while another thread held the "
                                   "host database mutex")
                        .arg(device->id));
    };
    auto connect = [&](DeviceInstancePlugin *device) {
        QSqlDatabase database;
        QString name;
        if (!PsqlConnection::connectToSQLdatabase(device, &database, name, host))
            problem(QStringLiteral("device %1 did not open: %2")
                        .arg(device->id)
                        .arg(device->lastError));
    };

    StallWatchdog watchdog("TestConnectionLoss::markAndCloseWhileEntriesChange()");
    std::atomic<int> working { churners + closers };
    std::vector<std::thread> threads;
    for (int c = 0; c < churners; ++c) {
        threads.emplace_back([&, c] {
            const int slot = watchdog.enroll("churner");
            for (int round = 0; round < rounds; ++round) {
                for (int k = 0; k < 3; ++k) {
                    DeviceInstancePlugin device = TestSupport::serverDevice(
                        210 + c * 10 + k, QStringLiteral("churn%1").arg(c));
                    watchdog.step(slot, "connectToSQLdatabase, a device it removes");
                    connect(&device);
                    // Reused, which logs under both locks.
                    watchdog.step(slot, "connectToSQLdatabase, reusing it");
                    connect(&device);
                    watchdog.step(slot, "removeSQLdatabase, a device it opened");
                    PsqlConnection::removeSQLdatabase(&device, host);
                }
            }
            watchdog.done(slot);
            --working;
        });
    }
    for (int m = 0; m < closers; ++m) {
        threads.emplace_back([&, m] {
            const int slot = watchdog.enroll("closer");
            DeviceInstancePlugin own
                = TestSupport::serverDevice(250 + m, QStringLiteral("closed%1").arg(m));
            for (int round = 0; round < rounds; ++round) {
                DeviceInstancePlugin device = shared;
                watchdog.step(slot, "connectToSQLdatabase, its own device");
                connect(&own);
                watchdog.step(slot, "closeSQLdatabase, its own device");
                checkedClose(&own);
                watchdog.step(slot, "connectToSQLdatabase, its own device (closed)");
                connect(&own);
                watchdog.step(slot, "markQtConnectionForReconnect, its own device");
                checkedMark(&own);
                watchdog.step(slot, "connectToSQLdatabase, the shared device");
                connect(&device);
                watchdog.step(slot, "closeSQLdatabase, the shared device");
                checkedClose(&device);
            }
            watchdog.done(slot);
            --working;
        });
    }
    // Marking logs nothing, so these threads mark again and again, also
    // while a log line holds the cache mutex.
    for (int m = 0; m < markers; ++m) {
        threads.emplace_back([&, m] {
            const int slot = watchdog.enroll("marker");
            DeviceInstancePlugin own
                = TestSupport::serverDevice(260 + m, QStringLiteral("marked%1").arg(m));
            watchdog.step(slot, "connectToSQLdatabase, its own device");
            connect(&own);
            while (working.load() > 0) {
                watchdog.step(slot, "markQtConnectionForReconnect, its own device");
                checkedMark(&own);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            watchdog.done(slot);
        });
    }
    threads.emplace_back([&] {
        const int slot = watchdog.enroll("host");
        const QString name = QStringLiteral("psql_test_host_connection");
        while (working.load() > 0) {
            watchdog.step(slot, "holding the host database mutex");
            Database::lockDatabaseMutex();
            held.open(held.database);
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            QSqlDatabase::removeDatabase(name);
            held.database.store(0);
            Database::unlockDatabaseMutex();
            watchdog.step(slot, "between holds");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        watchdog.done(slot);
    });
    for (std::thread &thread : threads)
        thread.join();
    QorHost::setLogSink({});
    QorHost::setLogEcho(true);

    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    // Some calls met a lock held on purpose, or the check saw nothing.
    QVERIFY2(checkedMarks.load() > 0, "no mark began while the cache mutex was held");
    QVERIFY2(checkedCloses.load() > 0, "no close began while a lock was held");
    qInfo("%d marks and %d closes began while a lock was held", checkedMarks.load(),
        checkedCloses.load());
}

PSQL_TEST_MAIN(TestConnectionLoss)
#include "tst_connectionloss.moc"
