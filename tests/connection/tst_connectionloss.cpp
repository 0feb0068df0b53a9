// What the query code uses of connection management: telling a lost
// connection by its error text, and marking the calling thread's connection
// so that its next request replaces it. Both are internal to the library,
// so this program is built from the library's objects instead of linking it.
#include "connectiontesting.h"
#include "testsupport.h"

#include <connection/connectionloss.h>
#include <sql.h>

#include <QSqlError>
#include <QSqlQuery>

#include <thread>

using namespace ConnectionTesting;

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

} // namespace

class TestConnectionLoss : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectionLossText_data();
    void connectionLossText();
    void endedSessionIsNotConnectionLoss();

    void markingReplacesOpenConnection();
    void markingWithoutEntry();
    void markingIsPerThread();

private:
    TestSupport::ServerSettings settings;
    SQL plugin;
    LockPhaseCheck lockPhases;
};

void TestConnectionLoss::init()
{
    QorHost::reset();
    lockPhases.install(false);
}

void TestConnectionLoss::cleanup()
{
    QorHost::setDevices({});
    plugin.stopPlugin();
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

void TestConnectionLoss::endedSessionIsNotConnectionLoss()
{
    PSQL_REQUIRE_SERVER(settings);
    DeviceInstancePlugin device = TestSupport::serverDevice(201);
    QSqlDatabase database;
    QString name;
    QVERIFY2(plugin.connectToSQLdatabase(&device, &database, name), qPrintable(device.lastError));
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

void TestConnectionLoss::markingReplacesOpenConnection()
{
    PSQL_REQUIRE_SERVER(settings);
    DeviceInstancePlugin device = TestSupport::serverDevice(202);
    QSqlDatabase database;
    QString name;
    QVERIFY2(plugin.connectToSQLdatabase(&device, &database, name), qPrintable(device.lastError));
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
    QVERIFY2(plugin.connectToSQLdatabase(&device, &database, name), qPrintable(device.lastError));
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
    QVERIFY(plugin.connectToSQLdatabase(&device, &database, name));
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
    QVERIFY2(plugin.connectToSQLdatabase(&device, &database, name), qPrintable(device.lastError));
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
        otherOpened = plugin.connectToSQLdatabase(&copy, &database, otherName);
        database = QSqlDatabase();
        connected.release();
        marked.acquire();
        QorHost::clearLog();
        otherReused = plugin.connectToSQLdatabase(&copy, &database, otherName)
            && QorHost::logTexts()
                == QStringList { QStringLiteral("Using existing SQL connection: ") + otherName };
        database = QSqlDatabase();
        done.release();
    });
    connected.acquire();

    DeviceInstancePlugin copy = device;
    QSqlDatabase database;
    QString name;
    QVERIFY2(plugin.connectToSQLdatabase(&copy, &database, name), qPrintable(copy.lastError));
    database = QSqlDatabase();
    PsqlConnection::markQtConnectionForReconnect(&copy);
    marked.release();
    done.acquire();
    other.join();
    QVERIFY(otherOpened);
    QVERIFY(otherName != name);
    QVERIFY(otherReused);

    QorHost::clearLog();
    QVERIFY2(plugin.connectToSQLdatabase(&copy, &database, name), qPrintable(copy.lastError));
    QCOMPARE(QorHost::logTexts().first(), markedLine(copy, name));
}

PSQL_TEST_MAIN(TestConnectionLoss)
#include "tst_connectionloss.moc"
