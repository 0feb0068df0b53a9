// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Initialisation: what the plugin declares to the host and which items it
// provisions for each device, against the test server.
#include "testsupport.h"

#include <sql.h>

#include <QSqlDatabase>

namespace {

// Lists the UIDs of the items the host has recorded as added, in the host's order. The tests
// compare the whole list, so a wrong order or a repeated UID fails just as a missing one does.
QStringList addedUids()
{
    QStringList uids;
    for (const ItemInstancePlugin &item : QorHost::addedItems())
        uids.append(item.uid);
    return uids;
}

// Finds the QSqlDatabase connections still registered in this process whose names have the
// plugin's form, "psql_" at the start and "_SQLAPP" at the end. The filter keeps connections with
// other names out of the check that the plugin leaves none behind.
QStringList pluginConnections()
{
    QStringList names;
    for (const QString &name : QSqlDatabase::connectionNames()) {
        if (name.startsWith(QStringLiteral("psql_")) && name.endsWith(QStringLiteral("_SQLAPP")))
            names.append(name);
    }
    return names;
}

// The expected content of one declared column: name is held against hostText1, type against
// hostInt1, number against hostInt2 and defaultText against hostText2.
struct Declaration {
    QString name;
    int type;
    int number;
    QString defaultText;
};

// Compares position by position, so the order of the declarations counts. QCOMPARE returns from
// this helper only: after a mismatch the test is recorded as failed, but the caller goes on with
// its next line.
void compareDeclarations(
    const QList<DatabaseColumnStructure> &actual, const QList<Declaration> &expected)
{
    // Has to come first, because the loop uses one index for both lists and takes its limit from
    // actual.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        QCOMPARE(actual[i].hostText1, expected[i].name);
        QCOMPARE(actual[i].hostInt1, expected[i].type);
        QCOMPARE(actual[i].hostInt2, expected[i].number);
        QCOMPARE(actual[i].hostText2, expected[i].defaultText);
        QCOMPARE(actual[i].hostText3, QString());
    }
}

} // namespace

class TestInit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void declarations();
    void provisioning_data();
    void provisioning();
    void provisionedFields();
    void secondInitAddsNothing();

private:
    // One object serves the whole test class. init() resets the host between tests but not this
    // object, so whatever the plugin keeps in itself carries over.
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

// Runs once before the tests. adminExec() gives back an error text that is empty on success, hence
// the comparisons with QString(). The table is dropped first because one left by an interrupted
// run would make CREATE TABLE fail.
void TestInit::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS init_rows")), QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE init_rows (n int, s text)")),
        QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("INSERT INTO init_rows VALUES (1, 'a'), (2, 'b')")),
        QString());
}

// Qt Test calls this before each test function and also before each data row. The tests compare
// complete lists of declarations, added items and warnings, so entries from an earlier row would
// break them.
void TestInit::init()
{
    QorHost::reset();
}

void TestInit::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS init_rows"));
}

// Sets no device, so that init() is tested for its declarations alone.
void TestInit::declarations()
{
    QVERIFY(m_plugin.init());
    const QList<QorHost::PluginDeclaration> declarations = QorHost::declarations();
    QCOMPARE(declarations.size(), 1);
    const QorHost::PluginDeclaration &d = declarations.first();
    QCOMPARE(d.name, QStringLiteral("psql"));
    QCOMPARE(d.number, 19u);
    QCOMPARE(d.lists[0].size(), 0);
    compareDeclarations(d.lists[1], { { QStringLiteral("query_default"), 2, 0, QString() } });
    // Each entry is name, type, number and default text. A parameter that the plugin declares in
    // the middle of its list must be inserted at the same place here, or every entry after it
    // fails too.
    compareDeclarations(d.lists[2],
        { { QStringLiteral("username"), 2, 0, QString() },
            { QStringLiteral("password"), 2, 0, QString() },
            { QStringLiteral("database"), 2, 0, QString() },
            { QStringLiteral("port"), 0, 0, QStringLiteral("5432") },
            { QStringLiteral("connect_timeout"), 0, 0, QStringLiteral("10") },
            { QStringLiteral("network_timeout"), 0, 0, QStringLiteral("20") },
            { QStringLiteral("statement_timeout"), 0, 0, QString() },
            { QStringLiteral("application_name"), 2, 0, QStringLiteral("libpsql") },
            { QStringLiteral("sslmode"), 2, 0, QStringLiteral("prefer") },
            { QStringLiteral("sslrootcert"), 2, 0, QString() },
            { QStringLiteral("sslcert"), 2, 0, QString() },
            { QStringLiteral("sslkey"), 2, 0, QString() },

            { QStringLiteral("target_session_attrs"), 2, 0, QStringLiteral("any") },
            { QStringLiteral("pipeline"), 2, 0, QStringLiteral("on") } });
    QCOMPARE(d.lists[3].size(), 0);
    QCOMPARE(d.flags[0], true);
    QCOMPARE(d.flags[1], false);
    QCOMPARE(d.flags[2], true);
    QCOMPARE(d.number2, 180u);
    // As the last line logged, this shows that init() ran through to its end and logged nothing
    // after it.
    QCOMPARE(QorHost::logTexts().last(), QStringLiteral("Returning from init"));
}

// Each row describes one device and what init() must do with it: "existing" holds the UIDs the
// device already has, "expected" the UIDs added in order, and "connects" whether a database
// connection is opened on the way. The UIDs start with "7_" because provisioning() gives the
// device the id 7.
void TestInit::provisioning_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("storeType"); // null: no parameter
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("warning"); // prefix of the one warning, if any
    QTest::addColumn<bool>("connects");

    const QString rows = QStringLiteral("SELECT n, s FROM init_rows ORDER BY n");
    const QStringList none;
    const QStringList write { QStringLiteral("7_WRITE") };
    // In column mode the write item comes first, then one item for each column in the order of the
    // SELECT list: columns n and s of device 7 give 7_n_RESULT and 7_s_RESULT.
    const QStringList columns { QStringLiteral("7_WRITE"), QStringLiteral("7_n_RESULT"),
        QStringLiteral("7_s_RESULT") };

    // The same parameters on an active device add two items, as the "result mode" row shows, so
    // here the inactive flag alone prevents it.
    QTest::newRow("inactive") << false << "2" << rows << none << none << QString() << false;
    QTest::newRow("write item exists, no statement")
        << true << QString() << QString() << write << none << QString() << false;
    // Store type 2 has one result item with a fixed UID. No column names are needed, so the
    // statement is not run and no connection is opened.
    QTest::newRow("result mode") << true << "2" << rows << none
                                 << QStringList { QStringLiteral("7_WRITE"),
                                        QStringLiteral("7_RESULT") }
                                 << QString() << false;
    // The existing items are listed in the reverse of the order in which the plugin adds them, so
    // recognising them must not depend on their position.
    QTest::newRow("result mode, items exist")
        << true << "2" << rows
        << QStringList { QStringLiteral("7_RESULT"), QStringLiteral("7_WRITE") } << none
        << QString() << false;
    QTest::newRow("store type 1") << true << "1" << rows << none << write << QString() << false;
    QTest::newRow("store type 2 without statement")
        << true << "2" << QString() << none << write << QString() << false;
    // The two rows of the table still give one item for each column, not for each row.
    QTest::newRow("column mode, two rows")
        << true << "0" << rows << none << columns << QString() << true;
    // A missing store type and one that is not a number, as in the next row, both end in column
    // mode, just like "0".
    QTest::newRow("store type missing")
        << true << QString() << rows << none << columns << QString() << true;
    QTest::newRow("store type abc")
        << true << "abc" << rows << none << columns << QString() << true;
    // The item that exists is skipped and the other is added. The connection is still needed,
    // since the column names are known only once the statement has run.
    QTest::newRow("column item exists")
        << true << "0" << rows << QStringList { QStringLiteral("7_s_RESULT") }
        << QStringList { QStringLiteral("7_WRITE"), QStringLiteral("7_n_RESULT") } << QString()
        << true;
    // Both columns would lead to the UID 7_x_RESULT, so it must be added only once.
    QTest::newRow("duplicate column names")
        << true << "0"
        << "SELECT 1 AS x, 2 AS x" << none
        << QStringList { QStringLiteral("7_WRITE"), QStringLiteral("7_x_RESULT") } << QString()
        << true;
    // A result without rows adds no column items, even though the statement names its columns, and
    // this is not worth a warning.
    QTest::newRow("no rows") << true << "0"
                             << "SELECT n, s FROM init_rows WHERE false" << none << write
                             << QString() << true;
    // Only the start of the warning is fixed, as the server's own error text follows it. The write
    // item is added despite the failure.
    QTest::newRow("failing statement")
        << true << "0"
        << "SELECT * FROM no_such_table" << none << write << "Initial query error. Error: " << true;
    // SET succeeds but returns no columns, which has a warning of its own, apart from that of a
    // failing statement.
    QTest::newRow("empty outcome") << true << "0"
                                   << "SET search_path TO public" << none << write
                                   << "Empty query. Query: SET search_path TO public" << true;
    // RETURNING would supply the columns n and s, so the statement could pass for a read. It is
    // refused after the connection is opened, and provisioning() counts the table's rows to see
    // that none was deleted.
    QTest::newRow("data-changing statement refused")
        << true << "0"
        << "DELETE FROM init_rows RETURNING n, s" << none << write
        << "A read query cannot contain a DELETE statement." << true;
    // Refused before it runs: were it run, the server would fail it, as the
    // table is missing, rather than start a copy that the driver never ends.
    QTest::newRow("copy to the client refused")
        << true << "0"
        << "COPY init_no_such_table TO STDOUT" << none << write
        << "A query cannot contain a COPY to or from the client (TO STDOUT, FROM STDIN)." << true;
}

void TestInit::provisioning()
{
    QFETCH(bool, active);
    QFETCH(QString, storeType);
    QFETCH(QString, statement);
    QFETCH(QStringList, existing);
    QFETCH(QStringList, expected);
    QFETCH(QString, warning);
    QFETCH(bool, connects);

    DeviceInstancePlugin device = TestSupport::serverDevice(7, QStringLiteral("dev7"));
    device.active = active;
    // isNull() rather than isEmpty() decides, so a null text leaves the parameter out altogether,
    // while an empty but non-null one would still be set.
    if (!storeType.isNull())
        device.parameters[QStringLiteral("store_type")] = storeType;
    if (!statement.isNull())
        device.parameters[QStringLiteral("query")] = statement;
    for (const QString &uid : existing) {
        ItemInstancePlugin item;
        item.uid = uid;
        device.items.append(item);
    }
    // Must come before init(), which takes the devices to provision from the host.
    QorHost::setDevices({ device });

    QVERIFY(m_plugin.init());
    QCOMPARE(addedUids(), expected);

    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
        // This prefix stops before the server's error text, so the end of the message is checked
        // separately: it must name the statement that failed.
        if (warning.startsWith(QStringLiteral("Initial")))
            QVERIFY(warnings.first().endsWith(QStringLiteral(" Query: ") + statement));
    }
    // By now the connection is gone again, so its log line is the evidence that it existed. The
    // name is built from the device id and the current thread's id, which fits because init() is
    // called on this thread.
    const bool connected = QorHost::logTexts().contains(
        QStringLiteral("Adding new SQL connection: ") + QStringLiteral("psql_7_")
        + QString::number(quintptr(QThread::currentThreadId())) + QStringLiteral("_SQLAPP"));
    QCOMPARE(connected, connects);
    // Whether the statement worked, failed or was refused, init() must have removed its
    // connection.
    QCOMPARE(pluginConnections(), QStringList());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("SELECT 1")), QString());
    // Counts through the admin connection, independently of the plugin. The two rows from
    // initTestCase() must survive each data row, the DELETE statement included.
    QSqlQuery count(TestSupport::adminConnection());
    QVERIFY(count.exec(QStringLiteral("SELECT count(*) FROM init_rows")) && count.next());
    QCOMPARE(count.value(0).toInt(), 2);
}

// Checks the fields of the added items for one device in column mode, which has no store type, and
// one in result mode. The id -4 shows that the sign goes into the UID, and the quoted column name
// that case and blank are kept: -4_Mixed Case_RESULT.
void TestInit::provisionedFields()
{
    DeviceInstancePlugin columns = TestSupport::serverDevice(-4);
    columns.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1 AS \"Mixed Case\"");
    DeviceInstancePlugin result = TestSupport::serverDevice(5);
    result.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    result.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1");
    QorHost::setDevices({ columns, result });
    QVERIFY(m_plugin.init());

    const QList<ItemInstancePlugin> items = QorHost::addedItems();
    // The loop below indexes this list up to 3, so the count is checked first.
    QCOMPARE(items.size(), 4);
    struct Expected {
        QString uid, name, description;
        int deviceId, accessMode, hostInt1;
    };
    // The items follow the order of the devices, each with its write item first. Access mode is 2
    // for write items and 1 for results; hostInt1 is 2 only for the single result item of store
    // type 2.
    const Expected expected[] = {
        { QStringLiteral("-4_WRITE"), QStringLiteral("Query write"),
            QStringLiteral("SQL query write item. Auto added from QOR. Do NOT change UID."), -4, 2,
            0 },
        { QStringLiteral("-4_Mixed Case_RESULT"), QStringLiteral("Mixed Case"),
            QStringLiteral("SQL result from device query. Column item which is auto added from "
                           "QOR. Do NOT change UID."),
            -4, 1, 0 },
        { QStringLiteral("5_WRITE"), QStringLiteral("Query write"),
            QStringLiteral("SQL query write item. Auto added from QOR. Do NOT change UID."), 5, 2,
            0 },
        { QStringLiteral("5_RESULT"), QStringLiteral("SQL device result"),
            QStringLiteral("SQL result from device query. Auto added from QOR. Do NOT change UID."),
            5, 1, 2 },
    };
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(items[i].uid, expected[i].uid);
        QCOMPARE(items[i].name, expected[i].name);
        QCOMPARE(items[i].description, expected[i].description);
        QCOMPARE(items[i].deviceId, expected[i].deviceId);
        QCOMPARE(items[i].accessMode, expected[i].accessMode);
        QCOMPARE(items[i].hostInt1, expected[i].hostInt1);
        QCOMPARE(items[i].hostInt2, 0);
        QCOMPARE(items[i].hostFlag1, true);
        QCOMPARE(items[i].hostFlag3, false);
        QCOMPARE(items[i].id, 0);
        QVERIFY(items[i].parameters.isEmpty());
    }
}

void TestInit::secondInitAddsNothing()
{
    DeviceInstancePlugin columns = TestSupport::serverDevice(8);
    columns.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT n, s FROM init_rows ORDER BY n");
    // Needs no ORDER BY: in result mode the statement is not run during init().
    DeviceInstancePlugin result = TestSupport::serverDevice(9);
    result.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    result.parameters[QStringLiteral("query")] = QStringLiteral("SELECT n, s FROM init_rows");
    QorHost::setDevices({ columns, result });

    QVERIFY(m_plugin.init());
    QCOMPARE(addedUids(),
        (QStringList { QStringLiteral("8_WRITE"), QStringLiteral("8_n_RESULT"),
            QStringLiteral("8_s_RESULT"), QStringLiteral("9_WRITE"), QStringLiteral("9_RESULT") }));
    // The host now holds the items, so a second start adds none.
    QVERIFY(m_plugin.init());
    // The host is not reset between the two calls, so its list covers both. Five is the count
    // after the first call: three items for device 8 and two for device 9.
    QCOMPARE(addedUids().size(), 5);
}

PSQL_TEST_MAIN(TestInit)
#include "tst_init.moc"
