// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Cached connections against the real test server: every situation that an
// open request can meet, failed opens and their retry, the port rule, a
// session the server ends, several threads at once, teardown per device and
// at stop, and log lines that hide credentials.
#include "../query/queryfixture.h"
#include "connectiontesting.h"
#include "testsupport.h"

#include <sql.h>

#include <QAtomicInt>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

using namespace ConnectionTesting;

namespace {

// A failed open leaves this text at the start of the device's lastError, while the failure log
// line carries only what follows it. failedLine cuts it off by its length, so a change of the
// wording must be made here and in the plugin together.
const QLatin1String kOpenFailurePrefix("Failed to open database: ");

// A marker that the test puts on a registered connection: the plugin gives
// every connection it registers QSql::HighPrecision, so a connection that
// still carries the marker after a request was not registered anew.
const QSql::NumericalPrecisionPolicy kRegistrationMarker = QSql::LowPrecisionInt32;

// Puts the marker on the registered connection itself: QSqlDatabase is a handle to shared data, so
// a policy set through this temporary handle is seen through later handles of the same name. The
// connection must be registered and valid, or there is nothing lasting to mark.
void markRegistration(const QString &name)
{
    // The false keeps Qt from opening a closed connection during the look-up. With the default
    // argument the helper would itself do the reopening that the tests want to see the plugin do.
    QSqlDatabase::database(name, false).setNumericalPrecisionPolicy(kRegistrationMarker);
}

// Counterpart of markRegistration: kRegistrationMarker means the connection survived the request,
// QSql::HighPrecision that the plugin registered a new one. An unregistered name yields an invalid
// handle with Qt's default policy, which equals neither, so a missing connection fails both
// comparisons.
QSql::NumericalPrecisionPolicy registeredPolicy(const QString &name)
{
    return QSqlDatabase::database(name, false).numericalPrecisionPolicy();
}

// A TCP port on the loopback address on which nothing listens.
int unusedPort()
{
    // The kernel picks the port: the socket is bound with port 0, getsockname reads back the
    // number chosen, and the socket is closed without ever listening. A connect to that port is
    // then refused. When bind or getsockname fails the result stays -1.
    const int socketHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero asks the kernel for any free port; getsockname below overwrites the structure with the
    // real number, in network byte order.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(socketHandle, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(socketHandle, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(socketHandle);
    return port;
}

// This and the following builders spell out complete log lines, which the tests compare with
// QCOMPARE, so one changed blank in the plugin's text fails them. The leading words must also
// agree with the prefixes in LockPhaseCheck::phaseOf, which classifies the same lines.
QString usingLine(const QString &name)
{
    return QStringLiteral("Using existing SQL connection: ") + name;
}

// Gives "testdevice (21)" for the default name and id 21. The id is part of the label because two
// device records may differ in name and still share a connection through an equal id.
QString deviceLabel(const DeviceInstancePlugin &device)
{
    return device.name + QStringLiteral(" (") + QString::number(device.id) + QStringLiteral(")");
}

// Expected when the name is registered and valid but closed, as after a failed open or a session
// the server ended. No "Adding" line follows it, because the connection is opened again in place.
QString retryingLine(const DeviceInstancePlugin &device, const QString &name)
{
    return QStringLiteral("Retrying SQL connection open for device ") + deviceLabel(device)
        + QStringLiteral(": ") + name;
}

// Expected when the name is registered but its connection is invalid. A line from addingLine
// follows, since the entry is replaced and not reopened.
QString staleLine(const DeviceInstancePlugin &device, const QString &name)
{
    return QStringLiteral("Discarding stale cached SQL connection for device ")
        + deviceLabel(device) + QStringLiteral(": ") + name;
}

// Expected on the first request after closeSQLdatabase. The close itself logs closingLine; this
// line belongs to the later request that replaces the closed connection.
QString markedLine(const DeviceInstancePlugin &device, const QString &name)
{
    return QStringLiteral("Cached SQL connection marked for reconnect for device ")
        + deviceLabel(device) + QStringLiteral(": ") + name;
}

QString addingLine(const QString &name)
{
    return QStringLiteral("Adding new SQL connection: ") + name;
}

// The password and the address come in as their log forms, because what is shown differs from what
// the device holds: "<redacted>" for a password, "<empty>" for an empty or absent one. The user
// name is read with value(), which, unlike operator[], adds no key to the map that a test may
// check afterwards. This line carries the device name without its id.
QString parametersLine(
    const DeviceInstancePlugin &device, const QString &shownPassword, const QString &shownAddress)
{
    return QStringLiteral("Setting PSQL parameters. Device: ") + device.name
        + QStringLiteral(" Host: ") + shownAddress + QStringLiteral(", Username: ")
        + device.parameters.value(QStringLiteral("username")) + QStringLiteral(" Password: ")
        + shownPassword;
}

// For addresses that hold nothing to hide, whose log form is the address itself.
QString parametersLine(const DeviceInstancePlugin &device, const QString &shownPassword)
{
    return parametersLine(device, shownPassword, device.address);
}

// Takes both values in their log form. The two overloads below fill in the device's own address
// and database, which is right only where neither holds a hidden part.
QString openLine(const QString &shownAddress, const QString &shownDatabase)
{
    return QStringLiteral("Connection open to database. Host: ") + shownAddress
        + QStringLiteral(" Database: ") + shownDatabase;
}

QString openLine(const DeviceInstancePlugin &device, const QString &shownDatabase)
{
    return openLine(device.address, shownDatabase);
}

QString openLine(const DeviceInstancePlugin &device)
{
    return openLine(device, device.parameters.value(QStringLiteral("database")));
}

// The failure line for the error that the request left in the device record.
QString failedLine(
    const DeviceInstancePlugin &device, const QString &shownDatabase, const QString &shownAddress)
{
    // Must be built after the failed request, since it reads the error that request left behind.
    // With a lastError of "Failed to open database: X" the line ends in "Error: X"; with an empty
    // lastError, mid() would yield nothing after "Error: ".
    return QStringLiteral("Failed to open database! Host: ") + shownAddress
        + QStringLiteral(" Database: ") + shownDatabase + QStringLiteral(" Error: ")
        + device.lastError.mid(kOpenFailurePrefix.size());
}

QString failedLine(const DeviceInstancePlugin &device, const QString &shownDatabase)
{
    return failedLine(device, shownDatabase, device.address);
}

QString failedLine(const DeviceInstancePlugin &device)
{
    return failedLine(device, device.parameters.value(QStringLiteral("database")));
}

// Logged by the close request itself, once for the calling thread's connection. A close that finds
// no entry is expected to log nothing, see closeWithoutEntry.
QString closingLine(const DeviceInstancePlugin &device, const QString &name)
{
    return QStringLiteral("Closing cached SQL connection for device ") + deviceLabel(device)
        + QStringLiteral(": ") + name + QStringLiteral(" (next access will reconnect)");
}

// One line per removed device, however many threads have a connection for it: the tests expect a
// single line for two connections. The stop of the plugin writes the same line for each device the
// host lists.
QString removingLine(const DeviceInstancePlugin &device)
{
    return QStringLiteral("Removing cached SQL connections for device ") + deviceLabel(device);
}

// Runs a statement on the plugin's connection; an empty text when it worked.
QString runStatement(const QSqlDatabase &database, const QString &statement)
{
    // The query object is local and is cleared before the return, so no result keeps using the
    // connection when the caller drops its handle. The error has to be copied out first, because
    // clear() replaces the result that holds it.
    QSqlQuery query(database);
    const bool ok = query.exec(statement);
    const QString error = ok ? QString() : TestSupport::describe(query.lastError());
    query.clear();
    return error;
}

// Statements of this program's plugin sessions that run now and contain
// the marker; -1 when the count failed.
int runningStatements(const QString &marker)
{
    // Asks over the fixture's admin connection, so the count works while the plugin's own session
    // is busy. The placeholders are bound by position: application name first, marker second. A
    // caller that polls for "> 0" treats the -1 of a failed count as not running yet.
    QSqlQuery query(TestSupport::adminConnection());
    query.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                 "AND application_name = ? AND position(? in query) > 0"));
    query.addBindValue(TestSupport::applicationName());
    query.addBindValue(marker);
    return query.exec() && query.next() ? query.value(0).toInt() : -1;
}

// A loopback listener in front of the test server for one connection: it
// accepts the client and passes nothing on until the test lets it through,
// so that an open waits, with its connection registered, for as long as
// the test needs. Then it relays both ways until either side closes.
class GatedRelay {
public:
    // Each failed step returns with m_port still 0, which is how port() reports that the relay is
    // unusable; the destructor then closes whatever was opened. Callers must check port() before
    // they point a device at the relay.
    GatedRelay(const QString &serverHost, int serverPort)
    {
        // The address has port 0, so the kernel chooses one at bind and getsockname reads it back.
        // The conditions run left to right and stop at the first failure, so a later call never
        // works on a descriptor that an earlier one failed to create.
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::pipe(m_wake) != 0
            || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The server address is complete before the thread starts, because run() reads m_server
        // without taking the mutex.
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(quint16(serverPort));
        // inet_pton accepts only a dotted IPv4 literal. For a host name it returns 0, the port is
        // set back to 0 and no thread is started, so the test stops at its port check instead of
        // waiting for a relay that leads nowhere.
        if (::inet_pton(AF_INET, serverHost.toLatin1().constData(), &m_server.sin_addr) != 1)
            m_port = 0;
        else
            m_thread = std::thread([this] { run(); });
    }

    // The relay thread can be blocked in three places, and each is woken before the join: the gate
    // by letThrough(), the poll by closing the pipe's write end, and the accept by shutting down
    // the listener. Leaving one out would make join() wait without end in that state.
    ~GatedRelay()
    {
        letThrough();
        // Nothing is ever written to the pipe: with its write end closed, poll reports a hang-up
        // on the read end, and pump() returns on any event there. The test for -1 covers a
        // constructor that failed before the pipe existed.
        if (m_wake[1] >= 0)
            ::close(m_wake[1]); // ends the relay's loop
        // Shut down here and closed only after the join: a close would free the descriptor number
        // while the thread may still use it, and another open could get the same number.
        if (m_listener >= 0)
            ::shutdown(m_listener, SHUT_RDWR); // ends a wait for a client
        // The thread exists only when the whole set-up worked; joining a std::thread that was
        // never started would throw.
        if (m_thread.joinable())
            m_thread.join();
        // The descriptors the thread reads are closed last, when no one uses them any more. The
        // write end of the pipe is already closed above.
        for (const int socket : { m_listener, m_wake[0] }) {
            if (socket >= 0)
                ::close(socket);
        }
    }

    // Zero when the relay could not be set up.
    int port() const
    {
        // Read without the mutex, because only the constructor writes m_port.
        return m_port;
    }

    // Whether a client connected within about thirty seconds.
    bool waitForClient()
    {
        // The predicate is tested before the first wait, so a client that came earlier is not
        // missed. On a timeout wait_for returns the predicate's value, which makes false mean that
        // no client was accepted.
        std::unique_lock<std::mutex> locker(m_mutex);
        return m_changed.wait_for(locker, std::chrono::seconds(30), [this] { return m_accepted; });
    }

    // May be called more than once and before a client arrives: m_open is never set back, so a
    // gate opened early stays open. teardownDuringOpen calls it twice and the destructor once
    // more.
    void letThrough()
    {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    // Serves one client and ends. The phases are accept, report the client, wait at the gate,
    // connect to the server, relay. The server is contacted only after the gate opens, so no
    // server session exists while the client waits.
    void run()
    {
        // Blocks until a client comes or the destructor shuts the listener down; the second case
        // gives an error and ends the thread.
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        {
            // One condition variable serves both directions: waitForClient() waits for m_accepted,
            // this thread for m_open. Hence notify_all. The wait gives the mutex up, which lets
            // waitForClient() and letThrough() go on.
            std::unique_lock<std::mutex> locker(m_mutex);
            m_accepted = true;
            m_changed.notify_all();
            m_changed.wait(locker, [this] { return m_open; });
        }
        // When the server cannot be reached nothing is pumped and the client's socket is closed
        // below, so the waiting open fails instead of hanging.
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        if (server >= 0
            && ::connect(server, reinterpret_cast<const sockaddr *>(&m_server), sizeof m_server)
                == 0)
            pump(client, server);
        if (server >= 0)
            ::close(server);
        ::close(client);
    }

    // Copies bytes both ways in a single thread until one side closes, an error occurs or the
    // destructor closes the pipe. The caller keeps ownership of both sockets and closes them after
    // the return.
    void pump(int client, int server)
    {
        // The order matters to the loop: entries 0 and 1 are the two peers, so 1 - from is the
        // opposite one, and entry 2 is the wake-up pipe, which is never relayed.
        pollfd sockets[]
            = { { client, POLLIN, 0 }, { server, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        char buffer[16384];
        for (;;) {
            // The timeout of -1 waits without limit, so an idle connection costs nothing. The pipe
            // is checked first: once it signals, pending data of the two peers is dropped.
            if (::poll(sockets, 3, -1) < 0 || sockets[2].revents != 0)
                return;
            for (int from = 0; from < 2; ++from) {
                // Any event counts, not just readable data: on a hang-up or an error the read
                // below returns 0 or -1, and the relay ends there.
                if (sockets[from].revents == 0)
                    continue;
                const ssize_t got = ::read(sockets[from].fd, buffer, sizeof buffer);
                if (got <= 0)
                    return;
                // write() may take fewer bytes than offered. With 16384 bytes read and 10000
                // written, the second pass sends the remaining 6384 from offset 10000; without the
                // loop the protocol stream would lose its tail.
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t wrote = ::write(sockets[1 - from].fd, buffer + sent, got - sent);
                    if (wrote <= 0)
                        return;
                    sent += wrote;
                }
            }
        }
    }

    // -1 marks a descriptor that was never opened, which the destructor uses to clean up after a
    // constructor that returned early.
    int m_listener = -1;
    // Index 0 is the read end that pump() polls, index 1 the write end whose close is the signal
    // to stop.
    int m_wake[2] = { -1, -1 };
    int m_port = 0;
    sockaddr_in m_server {};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Both flags are guarded by m_mutex and only ever go from false to true: m_accepted is set by
    // the relay thread, m_open by letThrough().
    bool m_accepted = false;
    bool m_open = false;
    std::thread m_thread;
};

} // namespace

// Qt Test runs the private slots in the order of declaration and calls init() and cleanup() around
// each data row, not just around each function. A test therefore starts with no plugin connection
// and no server session, and may use any device id. A slot named with _data supplies the rows of
// the slot before its suffix.
class TestConnection : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void nullArguments();
    void connectionNames_data();
    void connectionNames();
    void situations_data();
    void situations();
    void failedOpenIsRetried_data();
    void failedOpenIsRetried();
    void portRule_data();
    void portRule();
    void retryKeepsEarlierPort();
    void reuseReadsNoParameter();
    void equalIdsShareConnection();
    void highPrecision();
    void serverEndsSession();

    void sameDeviceTwoThreads();
    void failureInOneThreadLeavesOther();
    void stress();

    void removeDevice();
    void teardownDuringOpen();
    void teardownCancelsRunningCycle_data();
    void teardownCancelsRunningCycle();
    void closeWithoutEntry();
    void closeOpenConnection();
    void stopPlugin_data();
    void stopPlugin();
    void destroyingPluginClosesNothing();

    void passwordInParametersLine_data();
    void passwordInParametersLine();
    void databaseNameInFailureLine_data();
    void databaseNameInFailureLine();
    void databaseNameInOpenLine_data();
    void databaseNameInOpenLine();
    void addressInLines_data();
    void addressInLines();
    void secretNeverShown_data();
    void secretNeverShown();
    void connectOptionsNeverShown();

private:
    // Both helpers serve the test body's own thread. A connection is cached per device id and
    // thread, so code in other threads gets a different connection for the same device.
    DeviceInstancePlugin device(int id, const QString &name = QStringLiteral("testdevice")) const;
    bool connect(DeviceInstancePlugin *device, QSqlDatabase *database, QString *name);

    // Holds the test server's address, port, user and database, against which the tests compare
    // what a connection ended up with.
    TestSupport::ServerSettings settings;
    // One object for all tests, although its lifetime does not bound that of the connections: they
    // stay cached when an SQL object is destroyed, so cleanup() has to stop the plugin explicitly.
    SQL plugin;
    // The probe closes through an SQL object of its own, which reaches the same cache as plugin
    // does. The check calls it with a device id that has no entry, so the close only takes and
    // frees the cache mutex and neither closes nor logs anything.
    LockPhaseCheck lockPhases { [](DeviceInstancePlugin *device) {
        SQL probe;
        probe.closeSQLdatabase(device);
    } };
    // Names go in before the database is created, so cleanup() also drops it when the test fails
    // halfway.
    QStringList databasesToDrop;
};

void TestConnection::initTestCase()
{
    PSQL_REQUIRE_SERVER(settings);
    QString error;
    // Later checks compare absolute session counts, so a session left over at the start would
    // falsify each of them.
    QCOMPARE(pluginSessions(&error), 0);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestConnection::init()
{
    // The probe of the cache mutex is on by default. Tests in which several threads log, or which
    // need no probe, call install(false) at their start, which also discards the violations and
    // the line count gathered until then.
    QorHost::reset();
    lockPhases.install(true);
}

// The device list is emptied first, so that the stop has no listed device and must clear
// everything through its final sweep. The check stays installed during the stop, which puts the
// stop's own log lines under the lock rules too; only then are the violations collected.
void TestConnection::cleanup()
{
    QorHost::setDevices({});
    plugin.stopPlugin();
    lockPhases.uninstall();
    const QStringList violations = lockPhases.takeViolations();
    QVERIFY2(violations.isEmpty(), qPrintable(violations.join(QLatin1Char('\n'))));
    // The registry and the server are checked separately: a name can be gone from Qt while its
    // session still ends, which is why the second check waits.
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(waitForPluginSessions(0), 0);
    for (const QString &database : qAsConst(databasesToDrop)) {
        // The name is quoted because some test databases hold blanks, ';' and quotes in their
        // names. IF EXISTS covers a creation that failed after the name was noted, and FORCE ends
        // sessions that would otherwise block the drop.
        const QString error = TestSupport::adminExec(
            QStringLiteral("DROP DATABASE IF EXISTS \"%1\" WITH (FORCE)").arg(database));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    databasesToDrop.clear();
}

void TestConnection::cleanupTestCase()
{
    // The sink calls into lockPhases, a member of this object, so none may stay installed when the
    // object goes away.
    QorHost::setLogSink({});
}

DeviceInstancePlugin TestConnection::device(int id, const QString &name) const
{
    return TestSupport::serverDevice(id, name);
}

// Hides QObject::connect within this class. The name pointer is dereferenced without a check and
// must not be null; the device and the database are passed on as they are.
bool TestConnection::connect(DeviceInstancePlugin *target, QSqlDatabase *database, QString *name)
{
    return plugin.connectToSQLdatabase(target, database, *name);
}

// A refused call must have no side effect: the name keeps its old text, the device gets no error,
// nothing is logged and nothing is registered. Close and remove requests with a null device are
// expected to do nothing.
void TestConnection::nullArguments()
{
    DeviceInstancePlugin target = device(11);
    QSqlDatabase database;
    QString name = QStringLiteral("untouched");

    QVERIFY(!plugin.connectToSQLdatabase(nullptr, &database, name));
    QCOMPARE(name, QStringLiteral("untouched"));
    QVERIFY(!plugin.connectToSQLdatabase(&target, nullptr, name));
    QCOMPARE(name, QStringLiteral("untouched"));
    QVERIFY(target.lastError.isEmpty());

    plugin.closeSQLdatabase(nullptr);
    plugin.removeSQLdatabase(nullptr);
    QCOMPARE(QorHost::logTexts(), QStringList());
    QCOMPARE(pluginConnectionNames(), QStringList());

    // The refused calls created no entry: the device's first request starts
    // from nothing.
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    // An "Adding" line, and not a "Retrying" or a "stale" one, shows that the request found no
    // trace of the refused calls.
    QCOMPARE(QorHost::logTexts().first(), addingLine(connectionName(11)));
}

void TestConnection::connectionNames_data()
{
    QTest::addColumn<int>("id");
    QTest::newRow("positive id") << 7;
    QTest::newRow("zero id") << 0;
    QTest::newRow("negative id keeps its sign") << -3;
    // The number goes into the name as plain decimal text, here "psql_-2147483648_" followed by
    // the token and the suffix. Code that negated the id to handle the sign would overflow on this
    // value.
    QTest::newRow("smallest id") << std::numeric_limits<int>::min();
}

void TestConnection::connectionNames()
{
    QFETCH(int, id);
    DeviceInstancePlugin first = device(id, QStringLiteral("first"));
    // The second id must differ from the first in all rows: it is 8 when the row uses 7, and 7
    // otherwise.
    DeviceInstancePlugin second = device(id == 7 ? 8 : 7, QStringLiteral("second"));
    QSqlDatabase database;
    QString name;

    QVERIFY2(connect(&first, &database, &name), qPrintable(first.lastError));
    // Written out here instead of calling connectionName(), so that the helper's format, on which
    // the other tests rely, is itself held against a literal one.
    const QString expected = QStringLiteral("psql_") + QString::number(id) + QLatin1Char('_')
        + threadToken() + QStringLiteral("_SQLAPP");
    QCOMPARE(name, expected);
    QCOMPARE(database.connectionName(), expected);
    QVERIFY(database.isOpen());
    QCOMPARE(database.driverName(), QStringLiteral("QPSQL"));

    // A second device of the same thread gets its own connection, whose name
    // differs only in the device id.
    QString secondName;
    QSqlDatabase secondDatabase;
    QVERIFY2(connect(&second, &secondDatabase, &secondName), qPrintable(second.lastError));
    QCOMPARE(secondName, connectionName(second.id));
    QCOMPARE(pluginConnectionNames().size(), 2);
    QCOMPARE(waitForPluginSessions(2), 2);
}

void TestConnection::situations_data()
{
    QTest::addColumn<QString>("situation");
    // The words are kinds, not texts, since the lines hold the device and the thread's token,
    // which are known only when the test runs. situations() turns each kind into its full line.
    QTest::addColumn<QStringList>("lines"); // kinds of line, in order
    QTest::addColumn<bool>("registersNew");

    const QStringList fresh = { "adding", "parameters", "open" };
    QTest::newRow("absent") << "absent" << fresh << true;
    QTest::newRow("unregistered") << "unregistered" << fresh << true;
    QTest::newRow("open") << "open" << QStringList { "using" } << false;
    QTest::newRow("closed") << "closed" << QStringList { "retrying", "parameters", "open" }
                            << false;
    QTest::newRow("stale") << "stale" << QStringList { "stale", "adding", "parameters", "open" }
                           << true;
    QTest::newRow("marked by a close request")
        << "marked" << QStringList { "marked", "adding", "parameters", "open" } << true;
}

// Runs in three stages: bring the cache and Qt's registry into the named state, mark the
// connection that is registered by then, and make the request under test. Log lines, marker and
// session count then tell which path the request took.
void TestConnection::situations()
{
    QFETCH(QString, situation);
    QFETCH(QStringList, lines);
    QFETCH(bool, registersNew);

    DeviceInstancePlugin target = device(21);
    const QString name = connectionName(target.id);
    {
        // The handles live in this block so that none is left when removeDatabase() runs below; Qt
        // warns about a connection that is removed while still in use and invalidates it.
        QSqlDatabase database;
        QString ignored;
        if (situation == QLatin1String("closed")) {
            // A failed open leaves the connection registered and closed.
            DeviceInstancePlugin refused = target;
            // Only the copy gets the wrong password. The request under test uses target with the
            // right one, so the retry of the closed connection can succeed.
            refused.parameters[QStringLiteral("password")] = QStringLiteral("not-the-password");
            QVERIFY(!connect(&refused, &database, &ignored));
            QVERIFY(refused.lastError.startsWith(kOpenFailurePrefix));
        } else if (situation != QLatin1String("absent")) {
            QVERIFY2(connect(&target, &database, &ignored), qPrintable(target.lastError));
        }
        database = QSqlDatabase();
    }
    if (situation == QLatin1String("unregistered") || situation == QLatin1String("stale")) {
        // Removed behind the plugin's back: Qt no longer knows the name, while the plugin has had
        // no chance to drop its own entry. The request must notice and register anew.
        QSqlDatabase::removeDatabase(name);
        // An unknown driver makes Qt register the name with an invalid connection, so contains()
        // is true while isValid() is false. That is the state the plugin logs as stale.
        if (situation == QLatin1String("stale"))
            QSqlDatabase::addDatabase(QStringLiteral("NOSUCHDRIVER"), name);
        QVERIFY(QSqlDatabase::contains(name) == (situation == QLatin1String("stale")));
    } else if (situation == QLatin1String("marked")) {
        plugin.closeSQLdatabase(&target);
    }
    // Recorded before the request, because afterwards the name is registered in each situation.
    const bool wasRegistered = QSqlDatabase::contains(name);
    const bool validBefore = QSqlDatabase::database(name, false).isValid();
    // An invalid connection has no driver to carry the marker. For the marked situation the old
    // connection does carry it, so HighPrecision afterwards proves that the closed connection was
    // replaced and not reopened.
    if (validBefore)
        markRegistration(name);

    QorHost::clearLog();
    QSqlDatabase database;
    QString reported;
    QVERIFY2(connect(&target, &database, &reported), qPrintable(target.lastError));
    QCOMPARE(reported, name);
    QVERIFY(database.isOpen());
    QCOMPARE(database.connectionName(), name);
    QVERIFY(target.lastError.isEmpty());

    QStringList expected;
    for (const QString &kind : qAsConst(lines)) {
        if (kind == QLatin1String("using"))
            expected << usingLine(name);
        else if (kind == QLatin1String("retrying"))
            expected << retryingLine(target, name);
        else if (kind == QLatin1String("stale"))
            expected << staleLine(target, name);
        else if (kind == QLatin1String("marked"))
            expected << markedLine(target, name);
        else if (kind == QLatin1String("adding"))
            expected << addingLine(name);
        else if (kind == QLatin1String("parameters"))
            expected << parametersLine(target, QStringLiteral("<redacted>"));
        else if (kind == QLatin1String("open"))
            expected << openLine(target);
    }
    QCOMPARE(QorHost::logTexts(), expected);

    // HighPrecision means the plugin registered a connection during this request; the intact
    // marker means that it kept the existing one, which then must have been registered before.
    if (registersNew) {
        QCOMPARE(registeredPolicy(name), QSql::HighPrecision);
    } else {
        QVERIFY(wasRegistered);
        QCOMPARE(registeredPolicy(name), kRegistrationMarker);
    }
    QCOMPARE(pluginConnectionNames(), QStringList { name });
    const QString error = runStatement(database, QStringLiteral("SELECT 1"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    database = QSqlDatabase();
    // Exactly one session: where the request replaced a connection, the session of the replaced
    // one must have ended.
    QCOMPARE(waitForPluginSessions(1), 1);

    // Whatever the situation was, the connection is now reused.
    QorHost::clearLog();
    QVERIFY(connect(&target, &database, &reported));
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(name) });
}

void TestConnection::failedOpenIsRetried_data()
{
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<QString>("badValue");
    QTest::addColumn<QString>("cause"); // part of the driver's error text
    QTest::addColumn<bool>("createDatabase");

    // The process id makes the value specific to this run, so finding it in a log line cannot be a
    // coincidence.
    const QString wrongPassword
        = QStringLiteral("wrong-%1").arg(QCoreApplication::applicationPid());
    TestSupport::addSecret(wrongPassword);
    QTest::newRow("wrong password")
        << "password" << wrongPassword << "password authentication failed" << false;
    QTest::newRow("missing database, then created")
        << "database"
        << QStringLiteral("psql_conntest_missing_%1").arg(QCoreApplication::applicationPid())
        << "does not exist" << true;
    QTest::newRow("refused port") << "port" << QString::number(unusedPort()) << "Connection refused"
                                  << false;
}

// Makes three requests with one connection: a first open that fails, a retry that fails for the
// same cause, and a retry that works once the cause is gone. Only the first may register; the
// marker set after it must survive the other two.
void TestConnection::failedOpenIsRetried()
{
    QFETCH(QString, parameter);
    QFETCH(QString, badValue);
    QFETCH(QString, cause);
    QFETCH(bool, createDatabase);

    DeviceInstancePlugin target = device(31);
    const QString goodValue = target.parameters.value(parameter);
    target.parameters[parameter] = badValue;
    const QString name = connectionName(target.id);

    QSqlDatabase database;
    QString reported;
    QVERIFY(!connect(&target, &database, &reported));
    QCOMPARE(reported, name);
    // The caller's handle must stay invalid on failure, although the connection is registered, so
    // a caller cannot run a query on a closed connection by mistake.
    QVERIFY(!database.isValid());
    QVERIFY2(target.lastError.startsWith(kOpenFailurePrefix), qPrintable(target.lastError));
    QVERIFY2(target.lastError.contains(cause), qPrintable(target.lastError));
    QCOMPARE(QorHost::logTexts(),
        (QStringList { addingLine(name), parametersLine(target, QStringLiteral("<redacted>")),
            failedLine(target) }));
    // Left registered and closed for the retry.
    QCOMPARE(pluginConnectionNames(), QStringList { name });
    QVERIFY(QSqlDatabase::database(name, false).isValid());
    QVERIFY(!QSqlDatabase::database(name, false).isOpen());
    markRegistration(name);

    // Nothing changed: the retry fails the same way, without registering.
    QorHost::clearLog();
    // Cleared so that the cause found below comes from this retry and not from the first attempt.
    target.lastError.clear();
    QVERIFY(!connect(&target, &database, &reported));
    QVERIFY2(target.lastError.contains(cause), qPrintable(target.lastError));
    QCOMPARE(QorHost::logTexts(),
        (QStringList { retryingLine(target, name),
            parametersLine(target, QStringLiteral("<redacted>")), failedLine(target) }));
    QCOMPARE(registeredPolicy(name), kRegistrationMarker);

    // The cause is removed on the side where it lies: the missing database is created while the
    // device keeps its value, and in the other rows the device gets its good value back.
    if (createDatabase) {
        databasesToDrop.append(badValue);
        const QString error = TestSupport::adminExec(
            QStringLiteral("CREATE DATABASE \"%1\" OWNER \"%2\"").arg(badValue, settings.user));
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        target.parameters[parameter] = goodValue;
    }
    QorHost::clearLog();
    target.lastError.clear();
    QVERIFY2(connect(&target, &database, &reported), qPrintable(target.lastError));
    QVERIFY(database.isOpen());
    QCOMPARE(QorHost::logTexts(),
        (QStringList { retryingLine(target, name),
            parametersLine(target, QStringLiteral("<redacted>")), openLine(target) }));
    QCOMPARE(registeredPolicy(name), kRegistrationMarker);
    QCOMPARE(pluginConnectionNames(), QStringList { name });
    const QString error = runStatement(database, QStringLiteral("SELECT 1"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestConnection::portRule_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("port");
    // Compared with QSqlDatabase::port(), which is -1 while no port has been set. In the refused
    // rows nothing is registered and the number only says that the open must fail.
    QTest::addColumn<int>("applied"); // -1: left unset, or refused
    QTest::addColumn<bool>("refused"); // no connection registered

    TestSupport::ServerSettings server;
    TestSupport::serverSettings(&server);
    const QString serverPort = QString::number(server.port);
    QTest::newRow("server port") << true << serverPort << server.port << false;
    QTest::newRow("blanks around the server port")
        << true << QStringLiteral(" %1\t").arg(serverPort) << server.port << false;
    // The top of the range is accepted as a port: the connection is registered with it and the
    // open fails, while 65536 is refused before anything is registered.
    QTest::newRow("largest port") << true << "65535" << 65535 << false;
    QTest::newRow("absent") << false << QString() << -1 << false;
    QTest::newRow("empty") << true << "" << -1 << false;
    QTest::newRow("zero") << true << "0" << -1 << true;
    QTest::newRow("above 65535") << true << "65536" << -1 << true;
    QTest::newRow("largest signed 32-bit value") << true << "2147483647" << -1 << true;
    QTest::newRow("not a number") << true << "54x32" << -1 << true;
    // 0x1538 is 5432, so a conversion that detects the number base would take it for a valid port;
    // the rule wants decimal digits.
    QTest::newRow("hexadecimal") << true << "0x1538" << -1 << true;
    QTest::newRow("negative") << true << "-5432" << -1 << true;
    QTest::newRow("above the signed 32-bit range") << true << "2147483648" << -1 << true;
    // 4294967296 is 2 to the power of 32 and would become 0 if it were cut to 32 bits. This row
    // and the one before it show that the value is refused and not wrapped.
    QTest::newRow("above the unsigned 32-bit range") << true << "4294967296" << -1 << true;
}

void TestConnection::portRule()
{
    QFETCH(bool, present);
    QFETCH(QString, port);
    QFETCH(int, applied);
    QFETCH(bool, refused);

    DeviceInstancePlugin target = device(41);
    if (present)
        target.parameters[QStringLiteral("port")] = port;
    else
        target.parameters.remove(QStringLiteral("port"));

    QSqlDatabase database;
    QString name;
    const bool opened = connect(&target, &database, &name);
    // An unset port leaves the choice to libpq's default, and with applied at -1 this line expects
    // the open to fail. The test therefore needs a server that does not answer on that default
    // port. The row for 65535 likewise expects no server there.
    QCOMPARE(opened, applied == settings.port);
    if (refused) {
        // Refused as a bad parameter: nothing registered, nothing tried.
        QVERIFY2(target.lastError.startsWith(kOpenFailurePrefix + QStringLiteral("port must be")),
            qPrintable(target.lastError));
        QVERIFY(!QSqlDatabase::contains(name));
    } else {
        // Registered whether it opened or not; the port it got tells whether
        // the rule applied it.
        QCOMPARE(QSqlDatabase::database(name, false).port(), applied);
    }
    // The look-up is the inserting one.
    QVERIFY(target.parameters.contains(QStringLiteral("port")));
    // For the absent row both sides are empty: the look-up added the key with an empty value, and
    // Qt compares a null and an empty QString as equal.
    QCOMPARE(target.parameters.value(QStringLiteral("port")), port);
}

// Complements the empty row of portRule, where a new connection ends up with -1. Here the
// connection already has a port from the failed attempt, and reopening it must not reset that to
// unset.
void TestConnection::retryKeepsEarlierPort()
{
    DeviceInstancePlugin target = device(42);
    const QString password = target.parameters.value(QStringLiteral("password"));
    target.parameters[QStringLiteral("password")] = QStringLiteral("not-the-password");
    QSqlDatabase database;
    QString name;
    QVERIFY(!connect(&target, &database, &name));
    QCOMPARE(QSqlDatabase::database(name, false).port(), settings.port);

    // On the retry path a port that is not applied (empty) leaves the
    // earlier one.
    target.parameters[QStringLiteral("password")] = password;
    target.parameters[QStringLiteral("port")] = QString();
    QorHost::clearLog();
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    QCOMPARE(database.port(), settings.port);
    QCOMPARE(QorHost::logTexts().first(), retryingLine(target, name));
}

void TestConnection::reuseReadsNoParameter()
{
    DeviceInstancePlugin target = device(43);
    QSqlDatabase database;
    QString name;
    // This first open runs with a complete device record; what follows shows that reuse depends on
    // the id and the thread alone.
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    database = QSqlDatabase();

    // While the connection is open nothing of the device is read again: not
    // even the inserting look-ups leave a trace in the emptied map.
    target.parameters.clear();
    target.address = QStringLiteral("127.0.0.2");
    QorHost::clearLog();
    QVERIFY(connect(&target, &database, &name));
    QVERIFY(database.isOpen());
    QCOMPARE(database.hostName(), settings.host);
    // Comparing the whole map catches reads as well as changes: a single look-up with operator[]
    // would have added a key with an empty value.
    QCOMPARE(target.parameters, QorParameterMap());
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(name) });
}

// The cache goes by device id and thread, so a second record with the same id gets the first one's
// open connection. Its different name and password play no part, and the wrong password goes
// unnoticed until the connection has to be opened again.
void TestConnection::equalIdsShareConnection()
{
    DeviceInstancePlugin first = device(44, QStringLiteral("first"));
    DeviceInstancePlugin second = device(44, QStringLiteral("second"));
    second.parameters[QStringLiteral("password")] = QStringLiteral("never-applied");
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&first, &database, &name), qPrintable(first.lastError));
    QorHost::clearLog();
    QString secondName;
    QVERIFY(connect(&second, &database, &secondName));
    QCOMPARE(secondName, name);
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(name) });
}

void TestConnection::highPrecision()
{
    DeviceInstancePlugin target = device(45);
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    QCOMPARE(database.numericalPrecisionPolicy(), QSql::HighPrecision);

    // 30 digits before the point and 9 after it, far beyond the 15 to 17 significant digits of a
    // double. The integer in the query is 2 to the power of 53 plus 1, the first that a double
    // cannot hold; it would come back ending in 2.
    const QString digits = QStringLiteral("123456789012345678901234567890.123456789");
    QSqlQuery query(database);
    QVERIFY2(query.exec(QStringLiteral("SELECT %1::numeric, 9007199254740993::bigint").arg(digits)),
        qPrintable(TestSupport::describe(query.lastError())));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toString(), digits);
    QCOMPARE(query.value(1).toString(), QStringLiteral("9007199254740993"));
    query.clear();
}

void TestConnection::serverEndsSession()
{
    DeviceInstancePlugin target = device(51);
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    QString error;
    const int firstPid = backendPid(database, &error);
    QVERIFY2(firstPid > 0, qPrintable(error));
    // Without a handle of its own the test sees what the cache keeps, not what it holds itself.
    database = QSqlDatabase();

    error = TestSupport::adminExec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(firstPid));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // pg_terminate_backend only sends a signal, and the backend exits later. Going on at once
    // could let the next query still reach a living session.
    QVERIFY(waitForSessionGone(firstPid));

    // The request tests only the open state, so it hands out the dead
    // session; the query on it fails and the driver closes the connection.
    QorHost::clearLog();
    QVERIFY(connect(&target, &database, &name));
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(name) });
    QSqlQuery query(database);
    QVERIFY(!query.exec(QStringLiteral("SELECT 1")));
    // Copied before clear(), which replaces the result holding the error.
    const QSqlError failure = query.lastError();
    query.clear();
    QVERIFY2(failure.text().contains(QLatin1String("terminating connection")),
        qPrintable(TestSupport::describe(failure)));
    // Closed but still valid is the state the next request must take as a retry. If the driver had
    // left the connection open, the dead session would be handed out again and again.
    QVERIFY(!database.isOpen());
    QVERIFY(database.isValid());
    database = QSqlDatabase();
    markRegistration(name);

    // The next request finds it registered but closed and reopens it.
    QorHost::clearLog();
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    QCOMPARE(QorHost::logTexts(),
        (QStringList { retryingLine(target, name),
            parametersLine(target, QStringLiteral("<redacted>")), openLine(target) }));
    QCOMPARE(registeredPolicy(name), kRegistrationMarker);
    const int secondPid = backendPid(database, &error);
    QVERIFY2(secondPid > 0, qPrintable(error));
    // The marker shows that the Qt connection is the same one; the new process id shows that the
    // server session behind it is not.
    QVERIFY(secondPid != firstPid);
}

// Each thread writes only its own elements of the arrays, and the main thread reads them after the
// joins, so they need no lock. The device is copied per thread because a request writes lastError
// into the record it is given.
void TestConnection::sameDeviceTwoThreads()
{
    lockPhases.install(false);
    const DeviceInstancePlugin shared = device(61);
    Semaphore connected;
    Semaphore release;
    QString names[2];
    QString tokens[2];
    bool opened[2] = { false, false };
    QString errors[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            DeviceInstancePlugin copy = shared;
            QSqlDatabase database;
            opened[i] = plugin.connectToSQLdatabase(&copy, &database, names[i]);
            errors[i] = copy.lastError;
            tokens[i] = threadToken();
            // The handle is dropped before the thread reports, so the later removal finds
            // connections that no one is using.
            database = QSqlDatabase();
            connected.release();
            // Both threads stay alive until both have connected, so their
            // native ids differ.
            release.acquire();
        });
    }
    // Takes both reports before either thread may leave. A native thread id can be given out again
    // once its thread has ended, and two threads with one id would share a cache entry.
    connected.acquire(2);
    release.release(2);
    for (std::thread &thread : threads)
        thread.join();

    QVERIFY2(opened[0], qPrintable(errors[0]));
    QVERIFY2(opened[1], qPrintable(errors[1]));
    QVERIFY(tokens[0] != tokens[1]);
    QCOMPARE(names[0], connectionName(61, tokens[0]));
    QCOMPARE(names[1], connectionName(61, tokens[1]));
    QStringList expected = { names[0], names[1] };
    expected.sort();
    QCOMPARE(pluginConnectionNames(), expected);
    QCOMPARE(waitForPluginSessions(2), 2);
    QCOMPARE(QorHost::logTexts().count(addingLine(names[0])), 1);
    QCOMPARE(QorHost::logTexts().count(addingLine(names[1])), 1);

    // Removal from a third thread takes both.
    QorHost::clearLog();
    DeviceInstancePlugin copy = shared;
    // The removal goes by device id only, so it reaches connections made by other threads, here by
    // two that have already ended. closeSQLdatabase, in contrast, touches the calling thread's
    // connection alone.
    plugin.removeSQLdatabase(&copy);
    QCOMPARE(QorHost::logTexts(), QStringList { removingLine(shared) });
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(waitForPluginSessions(0), 0);
}

void TestConnection::failureInOneThreadLeavesOther()
{
    lockPhases.install(false);
    const DeviceInstancePlugin good = device(62);
    DeviceInstancePlugin bad = good;
    bad.parameters[QStringLiteral("password")] = QStringLiteral("not-the-password");

    // The two semaphores fix the order: the first thread connects, the second fails, the first
    // asks again. The failure thus falls between the two requests that are compared.
    Semaphore firstConnected, secondFailed;
    bool firstOpened = false, firstReused = false, firstStillWorks = false;
    // Starts as true, the opposite of the expected result, so the check cannot pass unless the
    // thread stored its outcome.
    bool secondOpened = true;
    QString firstName, secondName, firstError, secondError;
    std::thread first([&] {
        DeviceInstancePlugin copy = good;
        QSqlDatabase database;
        firstOpened = plugin.connectToSQLdatabase(&copy, &database, firstName);
        firstError = copy.lastError;
        database = QSqlDatabase();
        firstConnected.release();
        secondFailed.acquire();
        // The other thread's failure did not touch this thread's connection.
        firstReused = plugin.connectToSQLdatabase(&copy, &database, firstName);
        firstStillWorks
            = firstReused && runStatement(database, QStringLiteral("SELECT 1")).isEmpty();
        database = QSqlDatabase();
    });
    std::thread second([&] {
        firstConnected.acquire();
        DeviceInstancePlugin copy = bad;
        QSqlDatabase database;
        secondOpened = plugin.connectToSQLdatabase(&copy, &database, secondName);
        secondError = copy.lastError;
        // The first thread is alive and waiting while this one connects,
        // so the two native ids differ.
        secondFailed.release();
    });
    first.join();
    second.join();

    QVERIFY2(firstOpened, qPrintable(firstError));
    QVERIFY(!secondOpened);
    QVERIFY2(secondError.startsWith(kOpenFailurePrefix), qPrintable(secondError));
    QVERIFY(firstName != secondName);
    QVERIFY(firstReused);
    QVERIFY(firstStillWorks);
    QCOMPARE(QorHost::logTexts().count(usingLine(firstName)), 1);
    // Two registered connections but one session: the failed open leaves its connection registered
    // and closed, and a refused login has no lasting session on the server.
    QCOMPARE(pluginConnectionNames().size(), 2);
    QCOMPARE(waitForPluginSessions(1), 1);
}

void TestConnection::stress()
{
    // Several threads open and reuse the connections of several devices at
    // once, and now and then close their own, so that the next request
    // replaces it. Each thread also opens and removes a device of its own in
    // every round, which adds and erases entries while the other threads
    // look theirs up. Should the threads deadlock, the watchdog ends the
    // program with the locks each one holds and waits on.
    lockPhases.install(false);
    const int threadCount = 6;
    const int deviceCount = 4;
    const int rounds = 20;
    const int closeEvery = 5; // rounds 2, 7, 12, 17: each is reopened later
    // 20 / 5 = 4 closes per thread. The last falls in round 17, so round 18 asks for the device
    // again and each close is followed by a replacement; a close in the last round would break the
    // counts below.
    const int closesPerThread = rounds / closeEvery;
    QList<DeviceInstancePlugin> devices;
    // Shared devices have the ids 70 to 73, the threads' own ones 170 to 175, so no own device
    // ever meets a shared entry.
    for (int d = 0; d < deviceCount; ++d)
        devices.append(device(70 + d, QStringLiteral("stress%1").arg(d)));
    QList<DeviceInstancePlugin> ownDevices;
    for (int t = 0; t < threadCount; ++t)
        ownDevices.append(device(170 + t, QStringLiteral("own%1").arg(t)));

    Semaphore ready, go, finished, leave;
    QAtomicInt failures;
    // Sized before the threads start, so each writes its own element and no reallocation moves the
    // strings under the others.
    std::vector<QString> tokens(threadCount);
    QMutex failureMutex;
    QStringList failureTexts;
    std::vector<std::thread> threads;
    // Created before the threads and destroyed after their join, so it outlives the references the
    // threads hold to it.
    StallWatchdog watchdog("TestConnection::stress()");
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const int slot = watchdog.enroll("worker");
            tokens[t] = threadToken();
            ready.release();
            go.acquire();
            for (int round = 0; round < rounds; ++round) {
                for (int d = 0; d < deviceCount; ++d) {
                    // A fresh copy per request, because the call writes lastError into the record
                    // and the list is shared by all threads.
                    DeviceInstancePlugin copy = devices.at(d);
                    QSqlDatabase database;
                    QString name;
                    QString error;
                    watchdog.step(slot, "connectToSQLdatabase, shared device");
                    // About a third of the successful requests also run a statement. The sum of
                    // round, device and thread spreads these out, so that at a given time some
                    // threads query while others only look up.
                    if (!plugin.connectToSQLdatabase(&copy, &database, name))
                        error = copy.lastError;
                    else if ((round + d + t) % 3 == 0)
                        error = runStatement(database, QStringLiteral("SELECT 1"));
                    database = QSqlDatabase();
                    if (!error.isEmpty()) {
                        failures.ref();
                        QMutexLocker locker(&failureMutex);
                        failureTexts.append(error);
                    }
                    // With four devices, threads 0 to 5 close the devices 0, 1, 2, 3, 0 and 1, one
                    // each in a closing round. The close follows this thread's own request for the
                    // same device, so an entry to close exists and the number of "Closing" lines
                    // is predictable.
                    if (round % closeEvery == 2 && d == t % deviceCount) {
                        watchdog.step(slot, "closeSQLdatabase, shared device");
                        plugin.closeSQLdatabase(&copy);
                    }
                }
                DeviceInstancePlugin own = ownDevices.at(t);
                QSqlDatabase database;
                QString name;
                watchdog.step(slot, "connectToSQLdatabase, own device");
                if (!plugin.connectToSQLdatabase(&own, &database, name)) {
                    failures.ref();
                    QMutexLocker locker(&failureMutex);
                    failureTexts.append(own.lastError);
                }
                // The handle has to go before the removal, or the removed connection would still
                // be in use by this very thread.
                database = QSqlDatabase();
                watchdog.step(slot, "removeSQLdatabase, own device");
                plugin.removeSQLdatabase(&own);
            }
            // Reported before the thread parks at the leave semaphore, so the watchdog does not
            // count a finished thread that waits for slower ones as busy.
            watchdog.done(slot);
            // All threads are alive until all are done, so no two share a
            // native id.
            finished.release();
            leave.acquire();
        });
    }
    // No thread begins before all have enrolled and stored their token, so that the requests
    // really overlap.
    ready.acquire(threadCount);
    go.release(threadCount);
    finished.acquire(threadCount);
    leave.release(threadCount);
    for (std::thread &thread : threads)
        thread.join();

    QCOMPARE(failures.loadAcquire(), 0);
    QVERIFY2(failureTexts.isEmpty(), qPrintable(failureTexts.join(QLatin1Char('\n'))));
    QCOMPARE(QSet<QString>(tokens.begin(), tokens.end()).size(), threadCount);
    QStringList expected;
    for (const QString &token : qAsConst(tokens)) {
        for (const DeviceInstancePlugin &each : qAsConst(devices))
            expected.append(connectionName(each.id, token));
    }
    expected.sort();
    QCOMPARE(pluginConnectionNames(), expected);
    // 6 threads with 4 shared devices give 24 sessions. The own devices add none, as each round
    // ends with their removal.
    QCOMPARE(waitForPluginSessions(threadCount * deviceCount), threadCount * deviceCount);

    int adding = 0, marked = 0, reused = 0, closing = 0, removing = 0, other = 0;
    for (const QString &line : QorHost::logTexts()) {
        if (line.startsWith(QLatin1String("Adding new SQL connection: ")))
            ++adding;
        else if (line.startsWith(QLatin1String("Cached SQL connection marked for reconnect")))
            ++marked;
        else if (line.startsWith(QLatin1String("Using existing SQL connection: ")))
            ++reused;
        else if (line.startsWith(QLatin1String("Closing cached SQL connection")))
            ++closing;
        else if (line.startsWith(QLatin1String("Removing cached SQL connections for device own")))
            ++removing;
        else if (!line.startsWith(QLatin1String("Setting PSQL parameters."))
            && !line.startsWith(QLatin1String("Connection open to database.")))
            ++other;
    }
    // The tallies are exact in spite of the random interleaving. There are 480 shared and 120 own
    // requests. 24 closes lead to 24 marked lines, adding is 24 first opens + 24 replacements +
    // 120 own = 168, and the remaining 600 - 168 = 432 requests must have reused a connection.
    const int sharedRequests = threadCount * deviceCount * rounds;
    const int ownRequests = threadCount * rounds;
    QCOMPARE(closing, threadCount * closesPerThread);
    QCOMPARE(marked, threadCount * closesPerThread);
    QCOMPARE(removing, ownRequests);
    QCOMPARE(adding, threadCount * deviceCount + marked + ownRequests);
    QCOMPARE(reused, sharedRequests + ownRequests - adding);
    // Catches retries, stale entries and failures: none of them may occur here, even when the
    // other counts happen to agree.
    QCOMPARE(other, 0);
}

void TestConnection::removeDevice()
{
    lockPhases.install(false);
    DeviceInstancePlugin removed = device(81, QStringLiteral("removed"));
    DeviceInstancePlugin kept = device(82, QStringLiteral("kept"));
    QSqlDatabase database;
    QString removedName, keptName, otherThreadName;
    QVERIFY2(connect(&removed, &database, &removedName), qPrintable(removed.lastError));
    QVERIFY2(connect(&kept, &database, &keptName), qPrintable(kept.lastError));
    database = QSqlDatabase();
    bool otherOpened = false;
    // The thread has ended when this returns, yet its connection stays cached and registered. The
    // removal below has to find it without the help of its thread.
    runInThread([&] {
        DeviceInstancePlugin copy = removed;
        QSqlDatabase own;
        otherOpened = plugin.connectToSQLdatabase(&copy, &own, otherThreadName);
    });
    QVERIFY(otherOpened);
    QCOMPARE(pluginConnectionNames().size(), 3);
    QCOMPARE(waitForPluginSessions(3), 3);

    QorHost::clearLog();
    plugin.removeSQLdatabase(&removed);
    // A single line for two connections, and the name that remains is that of the kept device.
    QCOMPARE(QorHost::logTexts(), QStringList { removingLine(removed) });
    QCOMPARE(pluginConnectionNames(), QStringList { keptName });
    QCOMPARE(waitForPluginSessions(1), 1);

    // The removed device starts again from nothing; the other is untouched.
    QorHost::clearLog();
    QVERIFY2(connect(&removed, &database, &removedName), qPrintable(removed.lastError));
    QCOMPARE(QorHost::logTexts(),
        (QStringList { addingLine(removedName),
            parametersLine(removed, QStringLiteral("<redacted>")), openLine(removed) }));
    QorHost::clearLog();
    QVERIFY(connect(&kept, &database, &keptName));
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(keptName) });
}

// Teardown from another thread while a request's open is under way: the
// request that teardown overtook gets no connection although the server
// answered, and the connection goes when the request lets go of it.
void TestConnection::teardownDuringOpen()
{
    lockPhases.install(false);
    GatedRelay relay(settings.host, settings.port);
    QVERIFY2(relay.port() > 0, "no relay in front of the server");
    DeviceInstancePlugin target = device(86, QStringLiteral("overtaken"));
    target.parameters[QStringLiteral("port")] = QString::number(relay.port());
    // The open waits for the relay, not for its connect timeout.
    target.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("600");

    // Starts as true, so that an opener that never stored a result fails the check below.
    bool opened = true;
    QString openError;
    std::thread opener([&] {
        DeviceInstancePlugin copy = target;
        QSqlDatabase database;
        QString name;
        opened = plugin.connectToSQLdatabase(&copy, &database, name);
        openError = copy.lastError;
    });
    // The opener is inside its open, its connection registered.
    const bool clientCame = relay.waitForClient();

    // Teardown takes the cache mutex, then waits for the host's database
    // mutex, which the test holds: the open, let through now, cannot record
    // its outcome before teardown has marked the connection.
    bool teardownWaited = false;
    if (clientCame) {
        // The removing thread publishes its handle itself, and the loop below looks it up among
        // the threads that wait for the host's mutex. Until the thread has run that far the handle
        // is null and the loop keeps polling.
        std::atomic<Qt::HANDLE> remover { nullptr };
        Database::lockDatabaseMutex();
        std::thread removing([&] {
            remover.store(QThread::currentThreadId());
            DeviceInstancePlugin copy = target;
            plugin.removeSQLdatabase(&copy);
        });
        // 6000 attempts of 5 ms bound the wait to about 30 seconds, so a teardown that never asks
        // for the mutex becomes a failed check and not a hang.
        for (int attempt = 0; attempt < 6000 && !teardownWaited; ++attempt) {
            const Qt::HANDLE handle = remover.load();
            teardownWaited = handle && QorHost::databaseMutexState().waiting.contains(handle);
            if (!teardownWaited)
                QThread::msleep(5);
        }
        // The order matters: the relay opens while the test still holds the host's mutex and the
        // teardown already waits for it. Unlocking first would let the teardown finish while the
        // open still hangs at the relay, which is a different case.
        relay.letThrough();
        Database::unlockDatabaseMutex();
        removing.join();
    }
    // For the case in which no client came: an opener that arrives late must still get through, or
    // the join below would wait for its long connect timeout. After a normal run the call changes
    // nothing.
    relay.letThrough();
    opener.join();

    // The checks start only after both threads are joined. A failing QVERIFY returns from the
    // function, and destroying a std::thread that is still joinable would end the program.
    QVERIFY2(clientCame, "the open never reached the relay");
    QVERIFY2(teardownWaited, "the teardown never waited for the host's database mutex");
    QVERIFY2(!opened, "the overtaken open handed out a connection");
    QCOMPARE(openError,
        kOpenFailurePrefix
            + QStringLiteral("the device's connections were removed during the cycle"));
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(waitForPluginSessions(0), 0);
}

void TestConnection::teardownCancelsRunningCycle_data()
{
    QTest::addColumn<bool>("write");
    QTest::newRow("read cycle") << false;
    QTest::newRow("write cycle") << true;
}

// Teardown from another thread while a cycle's statement runs: it asks the
// server to cancel that statement, which fails with the server's error, the
// cycle runs none of its later statements and says so on each, and the
// connection goes when the cycle ends. (The later statement is a text of
// two, which runs on its own: statements sent together with the cancelled
// one in a pipeline have reached the server already and run.)
void TestConnection::teardownCancelsRunningCycle()
{
    QFETCH(bool, write);
    // The cycles' own log lines are not the connection code's.
    lockPhases.uninstall();
    const QString table = QStringLiteral("conntest_cancelled_rows");
    // The table is dropped first because a run that failed midway leaves it behind; the drop at
    // the end is reached only when all checks pass.
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(table)), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE %1 (n int)").arg(table)), QString());
    const QString marker = QStringLiteral("cancelled_by_teardown");
    // Long enough that only a cancel ends it within the test.
    const QString sleeper = QStringLiteral("SELECT pg_sleep(30)::text AS %1").arg(marker);
    const QString later = write
        ? QStringLiteral("INSERT INTO %1 VALUES (1); INSERT INTO %1 VALUES (2)").arg(table)
        : QStringLiteral("SELECT 2 AS n; SELECT 3 AS m");
    const QString notRun = QStringLiteral(
        "Statement was not executed: the device's connections were removed during the cycle");

    const DeviceInstancePlugin target = device(87, QStringLiteral("cancelled"));
    LogList cycle = write
        ? QueryFixture::batch(target,
            { QueryFixture::writeEntry(QStringLiteral("sleeper"), sleeper),
                QueryFixture::writeEntry(QStringLiteral("later"), later) })
        : QueryFixture::batch(target,
            { QueryFixture::readEntry(QStringLiteral("sleeper"), sleeper, QStringLiteral("old")),
                QueryFixture::readEntry(QStringLiteral("later"), later, QStringLiteral("old")) });
    QorHost::addMapping(QStringLiteral("sleeper"));
    QorHost::addMapping(QStringLiteral("later"));
    // The cycle runs on an SQL object of its own while the teardown goes through plugin. The
    // removal reaches the cycle's connection because both objects work on one cache.
    std::thread cycleThread([&] {
        SQL own;
        if (write)
            own.writeData(&cycle);
        else
            own.readData(&cycle);
    });
    bool running = false;
    // Waits up to about 30 seconds until the server reports the statement as active. A removal
    // before that point would meet the cycle during its open, which teardownDuringOpen covers.
    for (int attempt = 0; attempt < 3000 && !running; ++attempt) {
        running = runningStatements(marker) > 0;
        if (!running)
            QThread::msleep(10);
    }
    DeviceInstancePlugin copy = target;
    // Called and joined even when the statement was never seen, so that the thread has ended
    // before the first check can return.
    plugin.removeSQLdatabase(&copy);
    cycleThread.join();

    QVERIFY2(running, "the cycle's statement never ran");
    if (write) {
        const QString cancelled = QorHost::mapping(QStringLiteral("sleeper")).lastError;
        // 57014 is PostgreSQL's code for a cancelled query, which tells the cancel apart from a
        // lost connection. In a write cycle the errors land in the host's mappings and end with
        // the statement's text.
        QVERIFY2(cancelled.contains(QLatin1String("57014"))
                && cancelled.endsWith(QStringLiteral(" Query: ") + sleeper),
            qPrintable(cancelled));
        QCOMPARE(QorHost::mapping(QStringLiteral("later")).lastError,
            notRun + QStringLiteral(" Query: ") + later);
        // Counts the rows on the server: neither of the two inserts may have run, whatever the
        // cycle reported.
        QCOMPARE(QueryFixture::adminCount(QStringLiteral("SELECT count(*) FROM %1").arg(table)), 0);
    } else {
        // A read item keeps its earlier value when its statement fails or is not run; the reason
        // is found only in its lastError.
        QCOMPARE(QueryFixture::value(cycle, 0), QStringLiteral("old"));
        const QString cancelled = cycle.items.at(0).item.lastError;
        QVERIFY2(cancelled.contains(QLatin1String("57014")), qPrintable(cancelled));
        QCOMPARE(QueryFixture::value(cycle, 1), QStringLiteral("old"));
        QCOMPARE(cycle.items.at(1).item.lastError, notRun);
    }
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(waitForPluginSessions(0), 0);
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE %1").arg(table)), QString());
}

// A close request covers one device in the calling thread. The two requests below each miss one
// half of that key, the first the device and the second the thread, and both must leave the open
// connection alone without a log line.
void TestConnection::closeWithoutEntry()
{
    lockPhases.install(false);
    DeviceInstancePlugin target = device(83);
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    database = QSqlDatabase();

    // Neither a device never connected nor another thread's connection of
    // this device is closed.
    QorHost::clearLog();
    DeviceInstancePlugin never = device(84);
    plugin.closeSQLdatabase(&never);
    runInThread([&] {
        DeviceInstancePlugin copy = target;
        plugin.closeSQLdatabase(&copy);
    });
    QCOMPARE(QorHost::logTexts(), QStringList());
    QCOMPARE(pluginConnectionNames(), QStringList { name });
    QVERIFY(QSqlDatabase::database(name, false).isOpen());
    QVERIFY(connect(&target, &database, &name));
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(name) });
}

// The handle is kept across the close on purpose: copies of a QSqlDatabase share one connection,
// so this handle shows that the plugin closed the connection but did not remove it.
void TestConnection::closeOpenConnection()
{
    DeviceInstancePlugin target = device(85);
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    QString error;
    const int pid = backendPid(database, &error);
    QVERIFY2(pid > 0, qPrintable(error));

    QorHost::clearLog();
    plugin.closeSQLdatabase(&target);
    QCOMPARE(QorHost::logTexts(), QStringList { closingLine(target, name) });
    // Closed but still registered; the handle the caller holds sees it.
    QVERIFY(!database.isOpen());
    QVERIFY(database.isValid());
    QCOMPARE(pluginConnectionNames(), QStringList { name });
    QVERIFY(waitForSessionGone(pid));
    // The next request replaces the registered connection, so the test gives up its handle to the
    // old one first.
    database = QSqlDatabase();

    QorHost::clearLog();
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    // The request does not reopen the closed connection as a retry would: it discards the marked
    // one and registers another under the same name.
    QCOMPARE(QorHost::logTexts().first(), markedLine(target, name));
    QCOMPARE(QorHost::logTexts().at(1), addingLine(name));
}

void TestConnection::stopPlugin_data()
{
    QTest::addColumn<int>("listedDevices");
    QTest::newRow("no devices") << 0;
    QTest::newRow("one device") << 1;
    QTest::newRow("three devices") << 3;
}

// Covers three ways in which a connection is cleared at stop: a listed device with connections of
// two threads, listed devices without any, and a connected device missing from the host's list.
// The last can only go through the final sweep.
void TestConnection::stopPlugin()
{
    QFETCH(int, listedDevices);
    lockPhases.install(false);

    // Listed devices, of which the first has connections in two threads and
    // the others none, and one connected device the host no longer lists.
    QList<DeviceInstancePlugin> listed;
    for (int i = 0; i < listedDevices; ++i)
        listed.append(device(91 + i, QStringLiteral("listed%1").arg(i)));
    DeviceInstancePlugin unlisted = device(99, QStringLiteral("unlisted"));
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&unlisted, &database, &name), qPrintable(unlisted.lastError));
    // The unlisted device counts for 1. When devices are listed, the first adds 2, one in this
    // thread and one in a helper thread, so the expected totals are 1, 3 and 3 for the three rows.
    int connections = 1;
    if (!listed.isEmpty()) {
        DeviceInstancePlugin first = listed.first();
        QVERIFY2(connect(&first, &database, &name), qPrintable(first.lastError));
        runInThread([&] {
            QSqlDatabase own;
            QString ownName;
            plugin.connectToSQLdatabase(&first, &own, ownName);
        });
        connections += 2;
    }
    database = QSqlDatabase();
    QCOMPARE(pluginConnectionNames().size(), connections);
    QCOMPARE(waitForPluginSessions(connections), connections);
    // Set after the connections were made, so the list matters only to the stop, which reads it to
    // decide which devices get a line of their own.
    QorHost::setDevices(listed);

    QorHost::clearLog();
    QVERIFY(plugin.stopPlugin());
    QStringList expected = { QStringLiteral("Stopping SQL plugin. Clearing cached connections for ")
        + QString::number(listedDevices) + QStringLiteral(" devices") };
    for (const DeviceInstancePlugin &each : qAsConst(listed))
        expected.append(removingLine(each));
    // The sweep is logged even with no device left over. For the unlisted device it is the only
    // trace, since no "Removing" line names it.
    expected.append(QStringLiteral("Clearing any remaining cached Qt SQL connections"));
    QCOMPARE(QorHost::logTexts(), expected);
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(waitForPluginSessions(0), 0);

    // The cache is empty too: the next request starts from nothing.
    QorHost::clearLog();
    QVERIFY2(connect(&unlisted, &database, &name), qPrintable(unlisted.lastError));
    QCOMPARE(QorHost::logTexts().first(), addingLine(name));
}

// The cache does not belong to an SQL object. The connection opened through the first object is
// still open after its destruction, and another object hands it out as an existing one.
void TestConnection::destroyingPluginClosesNothing()
{
    DeviceInstancePlugin target = device(100);
    QString name;
    {
        auto owner = std::make_unique<SQL>();
        QSqlDatabase database;
        QVERIFY2(
            owner->connectToSQLdatabase(&target, &database, name), qPrintable(target.lastError));
    }
    QVERIFY(QSqlDatabase::database(name, false).isOpen());
    QorHost::clearLog();
    QSqlDatabase database;
    QVERIFY(connect(&target, &database, &name));
    QCOMPARE(QorHost::logTexts(), QStringList { usingLine(name) });
}

void TestConnection::passwordInParametersLine_data()
{
    // A null QString, in the last row, means that the parameter is taken out of the map, while ""
    // leaves it present and empty. Both are shown as "<empty>", but a single blank already counts
    // as a password to hide.
    QTest::addColumn<QString>("password"); // "-" stands for the test password
    QTest::addColumn<QString>("shown");
    QTest::newRow("test password") << "-"
                                   << "<redacted>";
    QTest::newRow("empty") << ""
                           << "<empty>";
    QTest::newRow("one blank") << " "
                               << "<redacted>";
    QTest::newRow("absent") << QString() << "<empty>";
}

void TestConnection::passwordInParametersLine()
{
    QFETCH(QString, password);
    QFETCH(QString, shown);
    DeviceInstancePlugin target = device(101);
    if (password.isNull())
        target.parameters.remove(QStringLiteral("password"));
    else if (password != QLatin1String("-"))
        target.parameters[QStringLiteral("password")] = password;
    QSqlDatabase database;
    QString name;
    // The result is not checked, because a wrong or missing password may or may not open depending
    // on the server's rules. The parameters line is written before the open in either case.
    connect(&target, &database, &name);
    QCOMPARE(QorHost::logTexts().at(1), parametersLine(target, shown));
}

void TestConnection::databaseNameInFailureLine_data()
{
    QTest::addColumn<QString>("databaseName");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("echoed"); // the server repeats the name in its error

    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString secret = QStringLiteral("s3cr3t-%1").arg(pid);
    TestSupport::addSecret(secret);
    // PostgreSQL cuts a name to 63 bytes before it repeats it: a long value
    // must not show even its first part.
    const QString longSecret
        = QStringLiteral("L0ngs3cr3t-%1-").arg(pid).leftJustified(80, QLatin1Char('x'));
    TestSupport::addSecret(longSecret.left(12));

    QTest::newRow("plain name") << "nodb_plain"
                                << "nodb_plain" << true;
    QTest::newRow("PWD part") << "nodb;PWD=" + secret << "nodb;PWD=<redacted>" << true;
    QTest::newRow("Password part")
        << "nodb;Password=" + secret << "nodb;Password=<redacted>" << true;
    // A part that gets hidden is written anew from its key, in the key's own letter case but
    // without the blanks around it. The row with "user = u" shows that parts with nothing to hide
    // keep theirs.
    QTest::newRow("key in other case, blanks dropped")
        << "nodb;  pwd =" + secret << "nodb;pwd=<redacted>" << true;
    QTest::newRow("key without value") << "nodb;Password"
                                       << "nodb;Password=<redacted>" << true;
    QTest::newRow("value holding =") << "nodb;PWD=" + secret + "=x"
                                     << "nodb;PWD=<redacted>" << true;
    QTest::newRow("first part") << "PWD=" + secret + ";nodb"
                                << "PWD=<redacted>;nodb" << true;
    QTest::newRow("empty parts kept") << ";nodb;;pAsSwOrD=" + secret + ";"
                                      << ";nodb;;pAsSwOrD=<redacted>;" << true;
    QTest::newRow("extended keys not hidden") << "nodb;PWD2=a;Passwd=b;xPWD=c"
                                              << "nodb;PWD2=a;Passwd=b;xPWD=c" << true;
    QTest::newRow("blanks kept where nothing is hidden") << " nodb ; user = u "
                                                         << " nodb ; user = u " << true;
    QTest::newRow("over-long name") << "nodb;PWD=" + longSecret << "nodb;PWD=<redacted>" << true;
    QTest::newRow("keyword form after a dbname keyword")
        << "dbname=postgres password=" + secret << "dbname=postgres password=<redacted>" << true;
    QTest::newRow("keyword form alone") << "password=" + secret << "password=<redacted>" << true;
    QTest::newRow("keyword in capitals, blanks around =") << "nodb PASSWORD =  " + secret + " x=y"
                                                          << "nodb PASSWORD=<redacted> x=y" << true;
    QTest::newRow("quoted value with blanks") << "nodb password='" + secret + " " + secret + "'"
                                              << "nodb password=<redacted>" << true;
    // The backslash keeps the quote after x from ending the value. A scan that stopped there would
    // hide only the first two characters and show the rest.
    QTest::newRow("escaped quote inside quotes") << "nodb PassWord = 'x\\'" + secret + "' y"
                                                 << "nodb PassWord=<redacted> y" << true;
    QTest::newRow("quoted value holding ;") << "nodb;password='" + secret + ";" + secret + "';x"
                                            << "nodb;password=<redacted>;x" << true;
    // As libpq reads a name that holds '=', the ';' is part of the value.
    QTest::newRow("bare value runs over ;") << "nodb password=" + secret + ";x=y"
                                            << "nodb password=<redacted>" << true;
    QTest::newRow("keyword form cut inside its quotes") << "nodb password='" + longSecret + "'"
                                                        << "nodb password=<redacted>" << true;
    // The key must stand as a word of its own, so a longer word that merely ends in "password"
    // stays visible. The exception is sslpassword in the next row, a connection keyword of libpq
    // that holds a secret itself.
    QTest::newRow("keyword inside a word not hidden") << "nodb xpassword=a my_password=b"
                                                      << "nodb xpassword=a my_password=b" << true;
    QTest::newRow("sslpassword form") << "nodb sslpassword = '" + secret + "'"
                                      << "nodb sslpassword=<redacted>" << true;
    QTest::newRow("URI") << "postgresql://qortest:" + secret + "@127.0.0.1/qortestdb"
                         << "postgresql://qortest:<redacted>@127.0.0.1/qortestdb" << true;
    // The last '@' separates the host, so the part before it, including the first '@', is hidden.
    // Cutting at the first one would show the end of the password.
    QTest::newRow("URI whose password holds a raw @")
        << "postgres://qortest:" + secret + "@x@127.0.0.1"
        << "postgres://qortest:<redacted>@127.0.0.1" << true;
    // Without a database name libpq falls back to the user name, so the server's error names that
    // one, and there is no empty name to look for.
    QTest::newRow("empty name") << ""
                                << "" << false;
}

// The open has to fail because of the name alone, since the server repeats the name in its error.
// The log form must then appear in two places, in the failure line itself and inside the driver's
// error text.
void TestConnection::databaseNameInFailureLine()
{
    QFETCH(QString, databaseName);
    QFETCH(QString, shown);
    QFETCH(bool, echoed);

    DeviceInstancePlugin target = device(102);
    target.parameters[QStringLiteral("database")] = databaseName;
    QSqlDatabase database;
    QString name;
    QVERIFY(!connect(&target, &database, &name));
    QVERIFY2(
        target.lastError.contains(QLatin1String("does not exist")), qPrintable(target.lastError));
    const QStringList lines = QorHost::logTexts();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(2), failedLine(target, shown));
    if (echoed)
        QVERIFY2(target.lastError.contains(QStringLiteral("\"%1\"").arg(shown)),
            qPrintable(target.lastError));
    // What Qt SQL got is the name itself, not its log form.
    QCOMPARE(QSqlDatabase::database(name, false).databaseName(), databaseName);
}

void TestConnection::databaseNameInOpenLine_data()
{
    QTest::addColumn<QString>("databaseName");
    QTest::addColumn<QString>("shown");

    const QString secret = QStringLiteral("0pen-s3cr3t-%1").arg(QCoreApplication::applicationPid());
    TestSupport::addSecret(secret);
    QTest::newRow("Password part")
        << "psql_conntest;Password=" + secret << "psql_conntest;Password=<redacted>";
    // libpq hands such a name to the server as it is, so it can be opened.
    QTest::newRow("keyword form in quotes") << "psql_conntest password='" + secret + " x'"
                                            << "psql_conntest password=<redacted>";
}

void TestConnection::databaseNameInOpenLine()
{
    QFETCH(QString, databaseName);
    QFETCH(QString, shown);
    // Noted under its full name, ';' and quotes included, as cleanup() needs exactly this text to
    // drop the database.
    databasesToDrop.append(databaseName);
    const QString error = TestSupport::adminExec(
        QStringLiteral("CREATE DATABASE \"%1\" OWNER \"%2\"").arg(databaseName, settings.user));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    DeviceInstancePlugin target = device(103);
    target.parameters[QStringLiteral("database")] = databaseName;
    QSqlDatabase database;
    QString name;
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));
    // The open line is the last one here: the address is a single host, so no line about the
    // answering server follows.
    QCOMPARE(QorHost::logTexts().last(), openLine(target, shown));
    QCOMPARE(database.databaseName(), databaseName);
}

void TestConnection::addressInLines_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("refusedPort"); // the first host of a list is refused
    QTest::addColumn<QString>("shownAddress");
    QTest::addColumn<QStringList>("echoes"); // what the error must show instead
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("refusedList"); // no host list: nothing is tried

    const QString secret = QStringLiteral("4ddr-s3cr3t-%1").arg(QCoreApplication::applicationPid());
    TestSupport::addSecret(secret);
    // Every host of these addresses holds a character that no DNS name may
    // hold (or is a literal address or a socket folder), so the resolver
    // answers without asking a name server.
    QTest::newRow("; part") << "127.0.0.1;password=" + secret << false
                            << "127.0.0.1;password=<redacted>"
                            << QStringList { "\"127.0.0.1;password=<redacted>\"" } << false
                            << false;
    QTest::newRow("keyword form after a blank")
        << "127.0.0.1 password=" + secret << false << "127.0.0.1 password=<redacted>"
        << QStringList { "\"127.0.0.1 password=<redacted>\"" } << false << false;
    QTest::newRow("quoted value, escaped quote, blanks around =")
        << "127.0.0.1 PassWord = 'x\\' " + secret + "'" << false << "127.0.0.1 PassWord=<redacted>"
        << QStringList { "\"127.0.0.1 PassWord=<redacted>\"" } << false << false;
    QTest::newRow("second host of a list")
        << "127.0.0.1,password=" + secret << true << "127.0.0.1,password=<redacted>"
        << QStringList { "\"127.0.0.1\", port", "\"password=<redacted>\"" } << false << false;
    // libpq splits a host list at commas without regard to quotes, which would break this password
    // in two and leave its second half without a keyword to recognise it by. Such an address is
    // refused as a whole.
    QTest::newRow("quoted value across the list's comma")
        << "127.0.0.1 password='" + secret + "," + secret + "'" << false
        << "127.0.0.1 password=<redacted>"
        << QStringList { "\"127.0.0.1 password=<redacted>\"", "\"<redacted>\"" } << false << true;
    // libpq takes a host that begins with '/' for the folder of a Unix socket and appends the
    // socket's file name, so the error shows the address as the first part of a path.
    QTest::newRow("socket folder")
        << "/nonexistent password=" + secret << false << "/nonexistent password=<redacted>"
        << QStringList { "\"/nonexistent password=<redacted>/.s.PGSQL." } << false << false;
    QTest::newRow("URI") << "postgresql://qortest:" + secret + "@127.0.0.1" << false
                         << "postgresql://qortest:<redacted>@127.0.0.1"
                         << QStringList { "\"postgresql://qortest:<redacted>@127.0.0.1\"" } << false
                         << false;
    QTest::newRow("URI split at a ',' in its password")
        << "postgresql://qortest:" + secret + "," + secret + "@127.0.0.1" << false
        << "postgresql://qortest:<redacted>@127.0.0.1"
        << QStringList { "\"postgresql://qortest:<redacted>\"", "\"<redacted>@127.0.0.1\"" }
        << false << true;
    // The first host answers, so the open works although the second entry is no host at all. The
    // lines must still hide the value in it, as they show the whole list.
    QTest::newRow("first host of a list opens")
        << "127.0.0.1,password=" + secret << false << "127.0.0.1,password=<redacted>"
        << QStringList() << true << false;
}

// Addresses and database names that hold a password in one of its forms:
// libpq hands the name to the server as it is and tries each host of the
// address's ','-list; no log line and no last error may show the value.
void TestConnection::addressInLines()
{
    QFETCH(QString, address);
    QFETCH(bool, refusedPort);
    QFETCH(QString, shownAddress);
    QFETCH(QStringList, echoes);
    QFETCH(bool, opens);
    QFETCH(bool, refusedList);

    const QString secret
        = QStringLiteral("4ddr-db-s3cr3t-%1").arg(QCoreApplication::applicationPid());
    TestSupport::addSecret(secret);
    // The database name carries a secret of its own next to the one in the address, so a row that
    // fails tests the hiding of both in one failure line. Rows that open keep the real database.
    const QString databaseName = QStringLiteral("nodb password='") + secret + QLatin1Char('\'');
    const QString shownDatabase = QStringLiteral("nodb password=<redacted>");

    DeviceInstancePlugin target = device(104);
    target.address = address;
    if (!opens)
        target.parameters[QStringLiteral("database")] = databaseName;
    if (refusedPort)
        target.parameters[QStringLiteral("port")] = QString::number(unusedPort());
    QSqlDatabase database;
    QString name;
    QCOMPARE(connect(&target, &database, &name), opens);

    const QStringList lines = QorHost::logTexts();
    // This check comes before the comparisons of whole lines, and its message is masked, so that a
    // failure does not itself print the secret into the test's output.
    for (const QString &line : lines)
        QVERIFY2(!TestSupport::holdsSecret(line), qPrintable(TestSupport::maskSecrets(line)));
    QVERIFY2(!TestSupport::holdsSecret(target.lastError),
        qPrintable(TestSupport::maskSecrets(target.lastError)));
    if (refusedList) {
        // An address that is no host list is refused before anything is
        // registered; its error names no part of the address.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Failed to open database! Device: ")),
            qPrintable(lines.first()));
        QVERIFY2(target.lastError.contains(QStringLiteral("address must be")),
            qPrintable(TestSupport::maskSecrets(target.lastError)));
        QVERIFY(!QSqlDatabase::contains(name));
        return;
    }
    if (opens) {
        // Compared in two pieces because a list of hosts adds a fourth line, which names the
        // server that answered and shows the list in its log form.
        QCOMPARE(lines.mid(0, 3),
            (QStringList { addingLine(name),
                parametersLine(target, QStringLiteral("<redacted>"), shownAddress),
                openLine(shownAddress, target.parameters.value(QStringLiteral("database"))) }));
        // A list names the server that answered.
        QCOMPARE(lines.mid(3),
            QStringList { QStringLiteral("Connection open to server 127.0.0.1:%1 of the hosts %2")
                              .arg(settings.port)
                              .arg(shownAddress) });
        QVERIFY(target.lastError.isEmpty());
    } else {
        QCOMPARE(lines,
            (QStringList { addingLine(name),
                parametersLine(target, QStringLiteral("<redacted>"), shownAddress),
                failedLine(target, shownDatabase, shownAddress) }));
        // A list produces one message per host in a single error text, so several fragments may
        // have to be present.
        for (const QString &echo : echoes)
            QVERIFY2(target.lastError.contains(echo),
                qPrintable(TestSupport::maskSecrets(target.lastError)));
    }
    // What Qt SQL got are the values themselves, not their log forms.
    QSqlDatabase registered = QSqlDatabase::database(name, false);
    QCOMPARE(registered.hostName(), address);
    QCOMPARE(registered.databaseName(), target.parameters.value(QStringLiteral("database")));
}

void TestConnection::secretNeverShown_data()
{
    QTest::addColumn<QString>("parameter"); // "address" or a device parameter
    QTest::addColumn<QString>("pattern"); // %1 stands for the secret as written
    // The two values differ in length and characters where possible, so a log form that gave away
    // either would make the two runs differ.
    QTest::addColumn<QStringList>("secrets"); // two, each as written
    QTest::addColumn<QString>("shown"); // the value's log form
    QTest::addColumn<QString>("echo"); // what the error shows of it

    const QString pid = QString::number(QCoreApplication::applicationPid());
    QTest::newRow("keyword form in the database")
        << "database"
        << "dbname=postgres password=%1" << QStringList { "S3CRET", "0THER" }
        << "dbname=postgres password=<redacted>"
        << "\"dbname=postgres password=<redacted>\" does not exist";
    QTest::newRow("; part in the address")
        << "address"
        << "127.0.0.1;password=%1" << QStringList { "x", "y" } << "127.0.0.1;password=<redacted>"
        << "\"127.0.0.1;password=<redacted>\"";
    // As written, the first value holds an escaped quote and an escaped backslash between its
    // quotes. Ending the value at the escaped quote would show its remainder.
    QTest::newRow("quoted keyword form in the address")
        << "address"
        << "127.0.0.1 Password = '%1'" << QStringList { "S3 \\'CR\\\\ET-" + pid, "x" }
        << "127.0.0.1 Password=<redacted>"
        << "\"127.0.0.1 Password=<redacted>\"";
    QTest::newRow("URI in the database")
        << "database"
        << "postgresql://qortest:%1@127.0.0.1/qortestdb" << QStringList { "S3CRET-" + pid, "x@y" }
        << "postgresql://qortest:<redacted>@127.0.0.1/qortestdb"
        << "\"postgresql://qortest:<redacted>@127.0.0.1/qortestdb\" does not exist";
    QTest::newRow("URI in the address")
        << "address"
        << "postgres://qortest:%1@127.0.0.1" << QStringList { "S3CRET-" + pid, "x" }
        << "postgres://qortest:<redacted>@127.0.0.1"
        << "\"postgres://qortest:<redacted>@127.0.0.1\"";
    // The server repeats 63 bytes, which hold no '@'.
    QTest::newRow("URI in the database, cut")
        << "database"
        << "postgresql://qortest:%1@127.0.0.1/qortestdb"
        << QStringList { QString(60, QLatin1Char('s')), QString(60, QLatin1Char('t')) }
        << "postgresql://qortest:<redacted>@127.0.0.1/qortestdb"
        << "\"postgresql://qortest:<redacted>\" does not exist";
    // Qt hands the name over as UTF-8, in which a lone surrogate is '?'.
    QTest::newRow("lone surrogate in the database")
        << "database" << QString(QChar(0xd800)) + " password=%1"
        << QStringList { "S3CRET-" + pid, "x" } << QString(QChar(0xd800)) + " password=<redacted>"
        << "\"? password=<redacted>\" does not exist";
}

// A value that holds a secret fails to open, and the log lines and the last
// error show nothing of the secret: they are the same whichever of two
// secrets the value holds, and they show the value's log form.
void TestConnection::secretNeverShown()
{
    QFETCH(QString, parameter);
    QFETCH(QString, pattern);
    QFETCH(QStringList, secrets);
    QFETCH(QString, shown);
    QFETCH(QString, echo);

    // Kept for both runs, to be compared after the loop: the texts may depend on the value's form
    // but not on the secret in it.
    QStringList seenLines[2];
    QString seenErrors[2];
    for (int i = 0; i < 2; ++i) {
        const QString &secret = secrets.at(i);
        // Long enough not to occur by chance in any other line of the run.
        if (secret.size() >= 6)
            TestSupport::addSecret(secret);
        DeviceInstancePlugin target = device(105);
        const QString value = pattern.arg(secret);
        if (parameter == QLatin1String("address"))
            target.address = value;
        else
            target.parameters[parameter] = value;
        QorHost::clearLog();
        QSqlDatabase database;
        QString name;
        QVERIFY(!connect(&target, &database, &name));

        const QStringList lines = QorHost::logTexts();
        const bool inAddress = parameter == QLatin1String("address");
        // The hidden value stands in one place only, the address or the database; for the other
        // place the device's plain value is expected.
        QCOMPARE(lines,
            (QStringList { addingLine(name),
                parametersLine(
                    target, QStringLiteral("<redacted>"), inAddress ? shown : target.address),
                failedLine(target,
                    inAddress ? target.parameters.value(QStringLiteral("database")) : shown,
                    inAddress ? shown : target.address) }));
        QVERIFY2(target.lastError.contains(echo),
            qPrintable(TestSupport::maskSecrets(target.lastError)));
        for (const QString &line : lines)
            QVERIFY2(!TestSupport::holdsSecret(line), qPrintable(TestSupport::maskSecrets(line)));
        QVERIFY2(!TestSupport::holdsSecret(target.lastError),
            qPrintable(TestSupport::maskSecrets(target.lastError)));
        // What Qt SQL got is the value itself.
        {
            // The handle lives in its own block, so that it is gone when the connection is removed
            // below.
            const QSqlDatabase registered = QSqlDatabase::database(name, false);
            QCOMPARE(inAddress ? registered.hostName() : registered.databaseName(), value);
        }

        seenLines[i] = lines;
        seenErrors[i] = target.lastError;
        database = QSqlDatabase();
        // Both runs use the same id in the same thread and thus the same name. Without the removal
        // the second run would log a retry instead of a new connection, and the two could not be
        // compared.
        plugin.removeSQLdatabase(&target);
    }
    // The parameters line and the failure line, which are the two that show the value. The first
    // line carries only the connection name.
    QCOMPARE(seenLines[0].mid(1, 2), seenLines[1].mid(1, 2));
    QCOMPARE(seenErrors[0], seenErrors[1]);
}

// The connect options of a connection may hold a secret (sslpassword): no log
// line and no last error shows them, whether the open fails or works.
void TestConnection::connectOptionsNeverShown()
{
    const QString secret = QStringLiteral("0pt-s3cr3t-%1").arg(QCoreApplication::applicationPid());
    TestSupport::addSecret(secret);
    DeviceInstancePlugin target = device(106);
    // A missing database is a way to get a connection that is registered but closed, which is the
    // state in which options can be set before the next open.
    target.parameters[QStringLiteral("database")] = QStringLiteral("psql_conntest_missing_options");
    QSqlDatabase database;
    QString name;
    QVERIFY(!connect(&target, &database, &name));

    // The failed open left the connection registered, and the next request
    // opens it again as it is.
    const QString options = QStringLiteral("connect_timeout=10;sslpassword=") + secret;
    // Set directly on the registered connection, since the handle shares its data with the one the
    // plugin will reopen.
    QSqlDatabase::database(name, false).setConnectOptions(options);
    QorHost::clearLog();
    QVERIFY(!connect(&target, &database, &name));
    const QString failure = target.lastError;
    // The same connection is now opened for real, so the successful path is covered with a secret
    // in the options as well.
    target.parameters[QStringLiteral("database")] = settings.database;
    QVERIFY2(connect(&target, &database, &name), qPrintable(target.lastError));

    QStringList shownOptions { QStringLiteral("connect_timeout"), QStringLiteral("sslpassword") };
    // Read back because the plugin may set options of its own before it opens. Whatever is in
    // effect must not be shown as a whole either; an empty text is left out, as each line would
    // contain it.
    const QString inEffect = QSqlDatabase::database(name, false).connectOptions();
    if (!inEffect.isEmpty())
        shownOptions.append(inEffect);
    const QStringList lines = QorHost::logTexts();
    // Two requests with three lines each. The count makes sure that the search below has the lines
    // of both paths before it and does not pass for lack of text.
    QCOMPARE(lines.size(), 6); // retrying, parameters, failure; the same, opened
    for (const QString &text : lines + QStringList { failure, target.lastError }) {
        QVERIFY2(!TestSupport::holdsSecret(text), qPrintable(TestSupport::maskSecrets(text)));
        for (const QString &option : qAsConst(shownOptions))
            QVERIFY2(!text.contains(option), qPrintable(TestSupport::maskSecrets(text)));
    }
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included here, after the class definition it needs.
PSQL_TEST_MAIN(TestConnection)
#include "tst_connection.moc"
