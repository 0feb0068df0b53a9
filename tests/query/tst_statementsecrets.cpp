// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A statement that carries a password constant (ALTER ROLE ... PASSWORD
// '...', and any other constant after a PASSWORD keyword) runs exactly as
// given, while the log lines and the records that show the statement or its
// error show "<redacted>" in the constant's place: the write's debug line
// and mapping, the read's debug line and the item's and the device's last
// error, the empty-outcome text and initialisation's warning. The errors are
// the server's own, with what they repeat of the statement (the context
// line under a position, the token the parser stopped at).
//
// The test role may not change roles, so the role statements fail, which
// is where their text reaches the records. The writes that succeed insert
// through a domain named password, whose constants (password '...') are
// written as the role statements write theirs.
#include "queryfixture.h"

#include <sql.h>

using namespace QueryFixture;

namespace {

// Every secret of these statements holds this word; no log line or record
// may show it.
const QLatin1String kSecretWord("Secret");

QString linesHoldingSecret()
{
    QStringList found;
    for (const QString &line : QorHost::logTexts()) {
        if (line.contains(kSecretWord))
            found.append(line);
    }
    return found.join(QLatin1Char('\n'));
}

QString storedValues(QString *error)
{
    QSqlQuery query(TestSupport::adminConnection());
    if (!query.exec(QStringLiteral("SELECT v FROM stmt_secrets.stored ORDER BY n"))) {
        *error = TestSupport::describe(query.lastError());
        return QString();
    }
    QStringList values;
    while (query.next())
        values.append(query.value(0).toString());
    return values.join(QLatin1Char('|'));
}

QString insertOf(const QString &constant)
{
    return QStringLiteral("INSERT INTO stmt_secrets.stored (v) VALUES (stmt_secrets.") + constant
        + QLatin1Char(')');
}

} // namespace

class TestStatementSecrets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void writesRunAsGiven_data();
    void writesRunAsGiven();
    void failedWritesShowNoPassword_data();
    void failedWritesShowNoPassword();
    void failedReadsShowNoPassword_data();
    void failedReadsShowNoPassword();
    void emptyOutcomeShowsNoPassword();
    void initialisationShowsNoPassword();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

void TestStatementSecrets::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    for (const char *secret : { "Other-Secret-777", "Other'Secret-777", "One-Secret-111",
             "Two-Secret-222", "Other$$Secret-777" })
        TestSupport::addSecret(QString::fromLatin1(secret));
    TestSupport::addSecret(QStringLiteral("Other-") + QString(50, QLatin1Char('x')));
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP SCHEMA IF EXISTS stmt_secrets CASCADE")),
        QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE SCHEMA stmt_secrets")), QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE DOMAIN stmt_secrets.password AS text")),
        QString());
    QCOMPARE(TestSupport::adminExec(
                 QStringLiteral("CREATE TABLE stmt_secrets.stored (n serial PRIMARY KEY, v text)")),
        QString());
}

void TestStatementSecrets::init()
{
    QorHost::reset();
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE stmt_secrets.stored")), QString());
}

void TestStatementSecrets::cleanup()
{
    m_plugin.stopPlugin();
}

void TestStatementSecrets::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP SCHEMA IF EXISTS stmt_secrets CASCADE"));
}

void TestStatementSecrets::writesRunAsGiven_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("stored"); // the values the table holds after it, '|' between
    QTest::addColumn<QString>("shown"); // the statement as the log line shows it

    QTest::newRow("PASSWORD '...'") << insertOf("PASSWORD 'Other-Secret-777'") << "Other-Secret-777"
                                    << insertOf("PASSWORD <redacted>");
    QTest::newRow("lower case") << insertOf("password 'Other-Secret-777'") << "Other-Secret-777"
                                << insertOf("password <redacted>");
    QTest::newRow("doubled quote inside") << insertOf("PASSWORD 'Other''Secret-777'")
                                          << "Other'Secret-777" << insertOf("PASSWORD <redacted>");
    QTest::newRow("E'' with an escaped quote")
        << insertOf("PASSWORD E'Other\\'Secret-777'") << "Other'Secret-777"
        << insertOf("PASSWORD <redacted>");
    QTest::newRow("dollar-quoted") << insertOf("PASSWORD $$Other-Secret-777$$")
                                   << "Other-Secret-777" << insertOf("PASSWORD <redacted>");
    QTest::newRow("dollar-quoted with a tag")
        << insertOf("PASSWORD $pw$Other$$Secret-777$pw$") << "Other$$Secret-777"
        << insertOf("PASSWORD <redacted>");
    QTest::newRow("U&''") << insertOf("PASSWORD U&'Other-Secret-\\0037\\0037\\0037'")
                          << "Other-Secret-777" << insertOf("PASSWORD <redacted>");
    QTest::newRow("continued on the next line")
        << insertOf("PASSWORD 'Other-'\n  'Secret-777'") << "Other-Secret-777"
        << insertOf("PASSWORD <redacted>");
    QTest::newRow("a comment before the constant")
        << insertOf("PASSWORD /* new */ 'Other-Secret-777'") << "Other-Secret-777"
        << insertOf("PASSWORD /* new */ <redacted>");
    QTest::newRow("two in one text")
        << insertOf("PASSWORD 'One-Secret-111'") + "; " + insertOf("password $$Two-Secret-222$$")
        << "One-Secret-111|Two-Secret-222"
        << insertOf("PASSWORD <redacted>") + "; " + insertOf("password <redacted>");
}

// The server got the statement as it was given: the table holds the
// constants' values. Only the log line shows the statement, hidden.
void TestStatementSecrets::writesRunAsGiven()
{
    QFETCH(QString, statement);
    QFETCH(QString, stored);
    QFETCH(QString, shown);

    DeviceInstancePlugin device = TestSupport::serverDevice(61);
    LogList list = batch(device, { writeEntry(QStringLiteral("61_WRITE"), statement) });
    QorHost::addMapping(QStringLiteral("61_WRITE"));
    QVERIFY(m_plugin.writeData(&list));

    const QString mappingError = QorHost::mapping(QStringLiteral("61_WRITE")).lastError;
    QVERIFY2(mappingError.isEmpty(), qPrintable(TestSupport::maskSecrets(mappingError)));
    QString error;
    QCOMPARE(storedValues(&error), stored);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The batch keeps the statement as it was given.
    QCOMPARE(list.items.at(0).values.value(QStringLiteral("value")), statement);

    const QStringList lines = QorHost::logTexts();
    QVERIFY2(lines.contains(QStringLiteral("Write query to 61_WRITE Query: ") + shown),
        qPrintable(TestSupport::maskSecrets(lines.join(QLatin1Char('\n')))));
    const QString leaks = linesHoldingSecret();
    QVERIFY2(leaks.isEmpty(), qPrintable(TestSupport::maskSecrets(leaks)));
}

void TestStatementSecrets::failedWritesShowNoPassword_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("shown"); // the statement as lines and records show it
    QTest::addColumn<QString>("error"); // what the recorded error must hold

    const QString nobody = QStringLiteral("ALTER ROLE stmt_secrets_nobody ");
    const QString missing = QStringLiteral("role \"stmt_secrets_nobody\" does not exist");
    QTest::newRow("ALTER ROLE ... PASSWORD")
        << nobody + "PASSWORD 'Other-Secret-777'" << nobody + "PASSWORD <redacted>" << missing;
    QTest::newRow("ALTER USER ... ENCRYPTED PASSWORD")
        << "ALTER USER stmt_secrets_nobody ENCRYPTED PASSWORD 'Other-Secret-777' VALID UNTIL "
           "'infinity'"
        << "ALTER USER stmt_secrets_nobody ENCRYPTED PASSWORD <redacted> VALID UNTIL 'infinity'"
        << missing;
    QTest::newRow("alter role, lower case, E''")
        << "alter role stmt_secrets_nobody password E'Other\\'Secret-777'"
        << "alter role stmt_secrets_nobody password <redacted>" << missing;
    const QString denied = QStringLiteral("permission denied to create role");
    QTest::newRow("CREATE ROLE ... WITH PASSWORD")
        << "CREATE ROLE stmt_secrets_new WITH LOGIN PASSWORD 'Other-Secret-777'"
        << "CREATE ROLE stmt_secrets_new WITH LOGIN PASSWORD <redacted>" << denied;
    QTest::newRow("CREATE USER ... PASSWORD $$...$$")
        << "CREATE USER stmt_secrets_new PASSWORD $$Other-Secret-777$$"
        << "CREATE USER stmt_secrets_new PASSWORD <redacted>" << denied;
    QTest::newRow("two in one text")
        << insertOf("PASSWORD 'One-Secret-111'") + "; " + nobody + "PASSWORD 'Two-Secret-222'"
        << insertOf("PASSWORD <redacted>") + "; " + nobody + "PASSWORD <redacted>" << missing;

    // Errors with a position: libpq adds the statement's line under them,
    // and the parser names the token where it stopped.
    // libpq shows a window of about 60 columns around the position, with
    // "..." where it cut the line.
    QTest::newRow("context line") << nobody + "PASSWORD 'Other-Secret-777' garbage"
                                  << nobody + "PASSWORD <redacted> garbage"
                                  << "LINE 1: ...ROLE stmt_secrets_nobody PASSWORD <redacted> "
                                     "garbage\n";
    QTest::newRow("context line cut inside the constant")
        << nobody + "PASSWORD 'Other-" + QString(50, QLatin1Char('x')) + "-Secret-777' garbage"
        << nobody + "PASSWORD <redacted> garbage"
        << "LINE 1: ...<redacted> garbage\n";
    QTest::newRow("context line inside a constant over three lines")
        << nobody + "PASSWORD 'Other\nSecret\n777' garbage"
        << nobody + "PASSWORD <redacted> garbage"
        << "LINE 3: <redacted> garbage\n";
    QTest::newRow("the constant as the token")
        << "ALTER ROLE PASSWORD 'Other-Secret-777'"
        << "ALTER ROLE PASSWORD <redacted>"
        << "syntax error at or near \"<redacted>\"\nLINE 1: ALTER ROLE PASSWORD <redacted>\n";
    QTest::newRow("a constant left open")
        << "CREATE ROLE stmt_secrets_new PASSWORD 'Other-Secret-777"
        << "CREATE ROLE stmt_secrets_new PASSWORD <redacted>"
        << "unterminated quoted string at or near \"<redacted>\"\n"
           "LINE 1: CREATE ROLE stmt_secrets_new PASSWORD <redacted>\n";
}

// The mapping holds the server's error and the statement, each with the
// constant hidden; the debug lines show them the same way.
void TestStatementSecrets::failedWritesShowNoPassword()
{
    QFETCH(QString, statement);
    QFETCH(QString, shown);
    QFETCH(QString, error);

    DeviceInstancePlugin device = TestSupport::serverDevice(62, QStringLiteral("dev62"));
    LogList list = batch(device, { writeEntry(QStringLiteral("62_WRITE"), statement) });
    QorHost::addMapping(QStringLiteral("62_WRITE"));
    QVERIFY(m_plugin.writeData(&list));

    const QString recorded = QorHost::mapping(QStringLiteral("62_WRITE")).lastError;
    const QString masked = TestSupport::maskSecrets(recorded);
    QVERIFY2(!recorded.contains(kSecretWord), qPrintable(masked));
    QVERIFY2(recorded.endsWith(QStringLiteral(" Query: ") + shown), qPrintable(masked));
    QVERIFY2(recorded.contains(error), qPrintable(masked));
    QVERIFY2(list.device.lastError.isEmpty(), qPrintable(list.device.lastError));

    const QString text = recorded.left(recorded.size() - shown.size() - 8);
    const QStringList lines = QorHost::logTexts();
    const QString all = TestSupport::maskSecrets(lines.join(QLatin1Char('\n')));
    QVERIFY2(
        lines.contains(QStringLiteral("Write query to 62_WRITE Query: ") + shown), qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("Error query. Query: ") + shown
                 + QStringLiteral(" Error: ") + text),
        qPrintable(all));
    const QString leaks = linesHoldingSecret();
    QVERIFY2(leaks.isEmpty(), qPrintable(TestSupport::maskSecrets(leaks)));
}

void TestStatementSecrets::failedReadsShowNoPassword_data()
{
    QTest::addColumn<QString>("storeType"); // empty: an item statement fails
    QTest::addColumn<QString>("uid");

    QTest::newRow("item statement") << QString() << "63_item";
    QTest::newRow("device statement, column mode") << "0"
                                                   << "63_v_RESULT";
    QTest::newRow("device statement, result mode") << "2"
                                                   << "63_RESULT";
}

// A read statement's error goes to the item or the device; the outcome
// check's line and the error handler's line show it as recorded.
void TestStatementSecrets::failedReadsShowNoPassword()
{
    QFETCH(QString, storeType);
    QFETCH(QString, uid);
    const QString failing
        = QStringLiteral("SELECT stmt_secrets.password 'Other-Secret-777' AS v garbage");
    const QString shown = QStringLiteral("SELECT stmt_secrets.password <redacted> AS v garbage");
    DeviceInstancePlugin device = TestSupport::serverDevice(63);
    if (!storeType.isEmpty()) {
        device.parameters[QStringLiteral("store_type")] = storeType;
        device.parameters[QStringLiteral("query")] = failing;
    }
    LogList list = batch(device,
        { readEntry(uid, storeType.isEmpty() ? failing : QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(value(list, 0), QStringLiteral("old"));

    const QString error
        = storeType.isEmpty() ? list.items.at(0).item.lastError : list.device.lastError;
    QVERIFY2(!error.contains(kSecretWord), qPrintable(TestSupport::maskSecrets(error)));
    QVERIFY2(error.contains(QStringLiteral("syntax error at or near \"garbage\"\nLINE 1: ") + shown
                 + QLatin1Char('\n')),
        qPrintable(TestSupport::maskSecrets(error)));
    const QStringList lines = QorHost::logTexts();
    const QString all = TestSupport::maskSecrets(lines.join(QLatin1Char('\n')));
    if (storeType.isEmpty())
        QVERIFY2(lines.contains(QStringLiteral("Reading SQL item: ") + uid
                     + QStringLiteral(" Query: ") + shown),
            qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("Error processing query. Query: ") + shown
                 + QStringLiteral(" Error: ") + error + QStringLiteral(" (Process query)")),
        qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("Error query. Query: ") + shown
                 + QStringLiteral(" Error: ") + error),
        qPrintable(all));
    const QString leaks = linesHoldingSecret();
    QVERIFY2(leaks.isEmpty(), qPrintable(TestSupport::maskSecrets(leaks)));
}

// A statement without rows or columns leaves its text on the device.
void TestStatementSecrets::emptyOutcomeShowsNoPassword()
{
    const QString statement = QStringLiteral(
        "PREPARE stmt_secrets_p AS SELECT stmt_secrets.password 'Other-Secret-777' AS v");
    const QString text = QStringLiteral(
        "Empty query. Query: PREPARE stmt_secrets_p AS SELECT stmt_secrets.password <redacted> "
        "AS v");
    DeviceInstancePlugin device = TestSupport::serverDevice(64);
    device.parameters[QStringLiteral("query")] = statement;
    LogList list = batch(
        device, { readEntry(QStringLiteral("64_v_RESULT"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(list.device.lastError, text);
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList { text });
    const QString leaks = linesHoldingSecret();
    QVERIFY2(leaks.isEmpty(), qPrintable(TestSupport::maskSecrets(leaks)));
}

// Initialisation learns a column-mode device's columns from its statement;
// its failure is a warning with the error and the statement.
void TestStatementSecrets::initialisationShowsNoPassword()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(65, QStringLiteral("dev65"));
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("0");
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT stmt_secrets.password 'Other-Secret-777' AS v garbage");
    QorHost::setDevices({ device });
    QVERIFY(m_plugin.init());

    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    QCOMPARE(warnings.size(), 1);
    const QString warning = warnings.first();
    const QString masked = TestSupport::maskSecrets(warning);
    QVERIFY2(
        warning.startsWith(QStringLiteral("Initial query error. Error: ")), qPrintable(masked));
    QVERIFY2(warning.contains(
                 QStringLiteral("LINE 1: SELECT stmt_secrets.password <redacted> AS v garbage\n")),
        qPrintable(masked));
    QVERIFY2(warning.endsWith(
                 QStringLiteral(" Query: SELECT stmt_secrets.password <redacted> AS v garbage")),
        qPrintable(masked));
    const QString leaks = linesHoldingSecret();
    QVERIFY2(leaks.isEmpty(), qPrintable(TestSupport::maskSecrets(leaks)));
}

PSQL_TEST_MAIN(TestStatementSecrets)
#include "tst_statementsecrets.moc"
