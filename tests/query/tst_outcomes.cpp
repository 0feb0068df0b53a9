// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Every statement's outcome as the server saw it: an error in any statement
// of a text reaches the record, a text that the driver cannot send is
// refused before it runs, and a copy to the client that the server starts
// anyway is ended and the call returns.
#include "queryfixture.h"

#include <connection/connectioncache.h>
#include <connection/nativehandle.h>
#include <query/cycles.h>
#include <query/streamedread.h>

#include <plugininterface.h>

#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

#include <unistd.h>

// The tests send statements through the cycle functions or straight through a leased connection,
// and then compare three things: the error recorded on the item, device or mapping, the value the
// item holds, and the rows in outcome_rows. Many add a harmless statement after the difficult one,
// to show that the connection still serves. The table is emptied before each data row and the
// plugin's connections are dropped after it, so neither rows nor session state carry over. The
// last test needs no statement to run: it sorts error texts by what they say of a write's effect.
Q_DECLARE_METATYPE(PsqlQuery::WriteFailure)

using namespace QueryFixture;

namespace {

// What the process writes to its standard error meanwhile.
class StandardErrorCapture {
public:
    // Points descriptor 2 at a temporary file, which also catches what libraries write there
    // without going through Qt. Without a temporary file nothing is redirected and take() returns
    // an empty text.
    StandardErrorCapture()
    {
        // Text still buffered belongs to the time before the capture and has to reach the real
        // standard error first.
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        if (m_file)
            ::dup2(::fileno(m_file), 2);
    }
    ~StandardErrorCapture()
    {
        // Puts standard error back before the file is closed, also when a failed check leaves the
        // test early.
        take();
        if (m_file)
            std::fclose(m_file);
    }
    // Ends the capture and returns its text. Later calls, such as the destructor's, find the
    // descriptor already restored and return the same text again.
    QByteArray take()
    {
        if (m_saved < 0)
            return m_text;
        // Flushed while descriptor 2 still leads to the file, otherwise buffered text would miss
        // the capture and appear on the real standard error.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        // Marks the capture as ended, so that the saved descriptor is not closed twice.
        m_saved = -1;
        if (m_file) {
            // The duplicated descriptor shares its position with the file, which stands at the end
            // after the writes, so reading has to start over from the beginning.
            std::rewind(m_file);
            char buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
                m_text.append(buffer, int(got));
        }
        return m_text;
    }

private:
    int m_saved = -1;
    std::FILE *m_file = nullptr;
    QByteArray m_text;
};

// Qt's own warnings meanwhile.
QStringList qtWarnings;
// A message handler is a plain function without a context argument of its own, so its state has to
// live at file scope.
QtMessageHandler previousHandler = nullptr;

// Keeps warnings for the test and passes every message on, whatever its type, so that the handler
// in place before still sees them all.
void collectWarning(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg)
        qtWarnings.append(text);
    if (previousHandler)
        previousHandler(type, context, text);
}

const QString kTable = QStringLiteral("outcome_rows");

int rowsWith(int n)
{
    // Counted apart from the calls under test, so the number does not rest on what the plugin says
    // of its own writes.
    return adminCount(QStringLiteral("SELECT count(*) FROM outcome_rows WHERE n = %1").arg(n));
}

QString insert(int n)
{
    // The number is the primary key, so the same insert twice in one text fails with a duplicate
    // key.
    return QStringLiteral("INSERT INTO outcome_rows VALUES (%1)").arg(n);
}

} // namespace

class TestOutcomes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void severalStatementsWritten_data();
    void severalStatementsWritten();
    void severalStatementsRead_data();
    void severalStatementsRead();
    void deviceStatementOfSeveral_data();
    void deviceStatementOfSeveral();
    void unsendableText_data();
    void unsendableText();
    void copyStartedAnyway_data();
    void copyStartedAnyway();
    void sessionSettingsSetBack_data();
    void sessionSettingsSetBack();
    void unreportedSettingInsideTransaction();
    void deadlineEndsSeveralStatements();
    void notificationsDropped();
    void noticesGoToTheLog();
    void nothingRunsOnAClosedConnection();

    // What a write's recorded error says of its effect.
    void writeFailures_data();
    void writeFailures();

private:
    // Handed to the query and connection functions, which these tests call directly rather than
    // through the plugin class.
    PluginInterface m_host;
    TestSupport::ServerSettings m_settings;
};

void TestOutcomes::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS outcome_rows")), QString());
    // The primary key is what the duplicate key row relies on. Column t takes the texts of the
    // character and encoding tests.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE outcome_rows (n int PRIMARY KEY, "
                                                   "t text)")),
        QString());
}

void TestOutcomes::init()
{
    QorHost::reset();
    // Runs before every data row: the counts start at zero and the keys are free again.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE outcome_rows")), QString());
}

void TestOutcomes::cleanup()
{
    // Changed settings, a LISTEN or a broken session would otherwise reach the next row through a
    // kept connection.
    PsqlConnection::removeAllSQLdatabases(m_host);
}

void TestOutcomes::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS outcome_rows"));
}

// A write of several statements: the server runs them in one implicit
// transaction, so an error in any of them undoes all.
void TestOutcomes::severalStatementsWritten_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("rowsOf600");

    // The insert itself succeeds and is then undone by the division, so the count is 0 and not 1.
    QTest::newRow("error in the second")
        << insert(600) + QStringLiteral("; SELECT 1/0") << "division by zero" << 0;
    QTest::newRow("duplicate key in the second")
        << insert(600) + QStringLiteral("; ") + insert(600) << "duplicate key" << 0;
    QTest::newRow("error in the third")
        << insert(600) + QStringLiteral("; SELECT 1; SELECT 1/0") << "division by zero" << 0;
    QTest::newRow("all run") << insert(600) + QStringLiteral("; ") + insert(601) << QString() << 1;
    // Nothing follows the semicolon, and that must count neither as a further statement nor as an
    // error.
    QTest::newRow("a trailing semicolon") << insert(600) + QStringLiteral(";") << QString() << 1;
}

void TestOutcomes::severalStatementsWritten()
{
    QFETCH(QString, statement);
    QFETCH(QString, error);
    QFETCH(int, rowsOf600);

    // Errors are read back from these mappings, so they exist before the write.
    QorHost::addMapping(QStringLiteral("w0"));
    QorHost::addMapping(QStringLiteral("w1"));
    LogList list = batch(TestSupport::serverDevice(41),
        { writeEntry(QStringLiteral("w0"), statement),
            writeEntry(QStringLiteral("w1"), insert(700)) });
    PsqlQuery::writeData(&list, m_host);

    const QString recorded = QorHost::mapping(QStringLiteral("w0")).lastError;
    if (error.isEmpty()) {
        QVERIFY2(recorded.isEmpty(), qPrintable(recorded));
    } else {
        QVERIFY2(recorded.contains(error), qPrintable(recorded));
        // The recorded text closes with the whole statement, not only the part that failed.
        QVERIFY2(recorded.endsWith(QStringLiteral(" Query: ") + statement), qPrintable(recorded));
    }
    QCOMPARE(rowsWith(600), rowsOf600);
    // The next write runs on the same connection.
    QCOMPARE(QorHost::mapping(QStringLiteral("w1")).lastError, QString());
    // An unread result or an open transaction left behind by the first text would make this insert
    // fail or vanish.
    QCOMPARE(rowsWith(700), 1);
}

// A read of several statements: the first result fills the item, unless
// any statement fails; the item then keeps its value.
void TestOutcomes::severalStatementsRead_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("expected");

    QTest::newRow("error in the second") << "SELECT 1 AS a; SELECT 1/0"
                                         << "division by zero"
                                         << "old";
    // The 500 rows arrive before the error does. The item must not take them until the later
    // statements are known to have succeeded.
    QTest::newRow("error after rows") << "SELECT n AS a FROM generate_series(1, 500) n; SELECT 1/0"
                                      << "division by zero"
                                      << "old";
    QTest::newRow("first of two") << "SELECT 1 AS a; SELECT 2 AS b" << QString() << R"([{"a":1}])";
    // SET LOCAL comes first and has no rows, so the row of the SELECT after it is not used. No
    // error is recorded, and the item stays at "old".
    QTest::newRow("a setting first")
        << "SET LOCAL work_mem = '8MB'; SELECT 1 AS a" << QString() << "old";
    QTest::newRow("a trailing semicolon") << "SELECT 1 AS a;" << QString() << R"([{"a":1}])";
}

void TestOutcomes::severalStatementsRead()
{
    QFETCH(QString, statement);
    QFETCH(QString, error);
    QFETCH(QString, expected);

    // Twice: the second read of a statement may take another way.
    for (int round = 0; round < 2; ++round) {
        // The list is built anew each round, so the item starts from "old" again and a value left
        // by round one cannot pass for round two's.
        LogList list = batch(TestSupport::serverDevice(42),
            { readEntry(QStringLiteral("r0"), statement, QStringLiteral("old")),
                readEntry(QStringLiteral("r1"), QStringLiteral("SELECT 5 AS b")) });
        PsqlQuery::readData(&list, m_host);
        const QString recorded = list.items.at(0).item.lastError;
        if (error.isEmpty())
            QVERIFY2(recorded.isEmpty(), qPrintable(recorded));
        else
            QVERIFY2(recorded.contains(error), qPrintable(recorded));
        // A first statement without rows leaves an empty outcome: the
        // item keeps its value then too.
        QCOMPARE(value(list, 0), expected);
        // The following read gets its own result and not one left over from the first text, such
        // as the second SELECT's.
        QCOMPARE(value(list, 1), QStringLiteral(R"([{"b":5}])"));
    }
}

void TestOutcomes::deviceStatementOfSeveral_data()
{
    QTest::addColumn<QString>("storeType");
    QTest::addColumn<QString>("uid");

    // The first uid names column a between the number and RESULT, the second names no column. Both
    // store types have to report the late error in the same way.
    QTest::newRow("column mode") << "0"
                                 << "43_a_RESULT";
    QTest::newRow("result mode") << "2"
                                 << "43_RESULT";
}

void TestOutcomes::deviceStatementOfSeveral()
{
    QFETCH(QString, storeType);
    QFETCH(QString, uid);

    DeviceInstancePlugin device = TestSupport::serverDevice(43);
    device.parameters[QStringLiteral("store_type")] = storeType;
    device.parameters[QStringLiteral("query")]
        = QStringLiteral("SELECT 1 AS a, 2 AS b; SELECT 1/0");
    // The item's own statement is empty, so its value comes from the device's statement.
    LogList list = batch(device, { readEntry(uid, QString(), QStringLiteral("old")) });
    PsqlQuery::readData(&list, m_host);
    // The failing statement is the device's, so the error is recorded there and not on the item.
    QVERIFY2(list.device.lastError.contains(QLatin1String("division by zero")),
        qPrintable(list.device.lastError));
    QCOMPARE(value(list, 0), QStringLiteral("old"));
}

// The driver hands libpq a C string, which ends at a NUL, and writes a lone
// surrogate as "?": such a text is refused before anything of it runs.
void TestOutcomes::unsendableText_data()
{
    QTest::addColumn<QString>("write");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("error");

    const QString nul(QChar(0));
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
    const auto written = [](const QString &text) {
        return QStringLiteral("INSERT INTO outcome_rows VALUES (1, '") + text
            + QStringLiteral("')");
    };
    const auto read = [](const QString &text) {
        return QStringLiteral("SELECT '") + text + QStringLiteral("' AS s");
    };
    // Cut at the NUL, only the first insert would run and the write would look complete, while the
    // read would return a=1 and miss the division by zero.
    QTest::newRow("NUL between statements")
        << insert(1) + QStringLiteral("; ") + nul + insert(2)
        << QStringLiteral("SELECT 1 AS a; ") + nul + QStringLiteral("SELECT 1/0")
        << "NUL character (U+0000)";
    QTest::newRow("NUL at the end")
        << insert(1) + nul << QStringLiteral("SELECT 1 AS a") + nul << "NUL character (U+0000)";
    QTest::newRow("lone high surrogate")
        << written(QChar(0xD83D)) << read(QChar(0xD83D)) << "lone surrogate (U+D83D)";
    QTest::newRow("lone low surrogate")
        << written(QChar(0xDE00)) << read(QChar(0xDE00)) << "lone surrogate (U+DE00)";
    // Both halves are present but in the wrong order. The low one comes first and has no partner
    // before it, so it is the one named.
    QTest::newRow("surrogates swapped")
        << written(QString(QChar(0xDE00)) + QChar(0xD83D))
        << read(QString(QChar(0xDE00)) + QChar(0xD83D)) << "lone surrogate (U+DE00)";
    QTest::newRow("a pair is fine") << written(pair) << read(pair) << QString();
}

void TestOutcomes::unsendableText()
{
    QFETCH(QString, write);
    QFETCH(QString, read);
    QFETCH(QString, error);

    QorHost::addMapping(QStringLiteral("w0"));
    LogList writes
        = batch(TestSupport::serverDevice(44), { writeEntry(QStringLiteral("w0"), write) });
    PsqlQuery::writeData(&writes, m_host);
    const QString recorded = QorHost::mapping(QStringLiteral("w0")).lastError;
    // The same kind of text as a read: the refusal has to come from both ways into the server.
    LogList reads = batch(TestSupport::serverDevice(44),
        { readEntry(QStringLiteral("r0"), read, QStringLiteral("old")) });
    PsqlQuery::readData(&reads, m_host);
    const QString readError = reads.items.at(0).item.lastError;

    if (error.isEmpty()) {
        QVERIFY2(recorded.isEmpty(), qPrintable(recorded));
        QVERIFY2(readError.isEmpty(), qPrintable(readError));
        // Looked up by the character itself, so a replacement such as "?" would not be counted.
        QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM outcome_rows WHERE t = '")
                     + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("'")),
            1);
        QCOMPARE(value(reads, 0),
            QStringLiteral("[{\"s\":\"") + QString::fromUtf8("\xF0\x9F\x98\x80")
                + QStringLiteral("\"}]"));
        return;
    }
    const QString expected = QStringLiteral("Statement was not executed: it holds a ") + error;
    QVERIFY2(recorded.startsWith(expected), qPrintable(recorded));
    // No rows at all: even the valid insert in front of the NUL did not run.
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM outcome_rows")), 0);
    QVERIFY2(readError.startsWith(expected), qPrintable(readError));
    QCOMPARE(value(reads, 0), QStringLiteral("old"));
}

// A copy that the server starts although the text did not read as one (a
// statement read in another client encoding) is ended: the read returns,
// with the copy's error, and the connection serves the next statement.
void TestOutcomes::copyStartedAnyway_data()
{
    QTest::addColumn<QString>("statement");

    // 100000 rows, so the copy has far more to send than its first line when it is ended.
    QTest::newRow("copy out") << "COPY (SELECT n FROM generate_series(1, 100000) n) TO STDOUT";
    QTest::newRow("copy out after a select") << "SELECT 1; COPY (SELECT 1) TO STDOUT";
    QTest::newRow("copy in") << "COPY outcome_rows (n) FROM STDIN";
    // The first result is a plain success here. The copy's error shows only once the later results
    // are read.
    QTest::newRow("copy in after a select") << "SELECT 1; COPY outcome_rows (n) FROM STDIN";
}

void TestOutcomes::copyStartedAnyway()
{
    QFETCH(QString, statement);

    DeviceInstancePlugin device = TestSupport::serverDevice(45);
    // The test takes the connection itself and runs the text on it directly, because the read and
    // write cycles refuse a text that they recognise as a copy to or from the client.
    PsqlConnection::ConnectionLease lease(&device, m_host);
    QVERIFY2(lease.isOpen(), qPrintable(device.lastError));
    {
        // Run as the cycles run a text of several statements.
        QSqlQuery query = PsqlQuery::runStatement(statement, lease.database(), true);
        // The outcome of the first result comes first, then readLaterResults() adds what the
        // others bring. The block ends the query's life before the next statement uses the
        // connection.
        PsqlQuery::StatementOutcome outcome = PsqlQuery::outcomeOf(query);
        PsqlQuery::readLaterResults(&query, &outcome, true);
        QVERIFY2(outcome.error.text().contains(QLatin1String("COPY to or from the client")),
            qPrintable(outcome.error.text()));
    }
    // Runs on the same lease. A session still in copy mode could not answer it.
    const PsqlQuery::StatementRead next
        = PsqlQuery::readWhole(QStringLiteral("SELECT 7 AS n"), lease.database(), false);
    QVERIFY2(next.outcome.error.type() == QSqlError::NoError,
        qPrintable(TestSupport::describe(next.outcome.error)));
    QCOMPARE(next.text, QStringLiteral(R"([{"n":7}])"));
    // The copies from STDIN were ended without storing a row.
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM outcome_rows")), 0);
}

// The values read depend on the session's settings: a statement that changes
// them gets an error that says so, and they are set back, so that the next
// statement reads as before, in the same cycle and the next.
void TestOutcomes::sessionSettingsSetBack_data()
{
    QTest::addColumn<bool>("asWrite");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("changed");

    // Nine statements, each run as a write and as a read, give 18 rows. Setting bytea_output to
    // hex counts as a change because the plugin's sessions use another format, and that is also
    // why the two ALL statements are expected to name it.
    const struct {
        const char *name;
        const char *statement;
        const char *changed;
    } rows[] = {
        { "DateStyle", "SET DateStyle = 'SQL, DMY'", "DateStyle" },
        { "client_encoding", "SET client_encoding TO 'LATIN1'", "client_encoding" },
        { "IntervalStyle", "SET IntervalStyle = 'sql_standard'", "IntervalStyle" },
        { "extra_float_digits", "SET extra_float_digits = 0", "extra_float_digits" },
        { "bytea_output", "SET bytea_output = 'hex'", "bytea_output" },
        { "two at once", "SET DateStyle = 'German'; SET extra_float_digits = -1",
            "DateStyle, extra_float_digits" },
        { "set_config", "SELECT set_config('extra_float_digits', '0', false)",
            "extra_float_digits" },
        { "RESET ALL", "RESET ALL", "bytea_output" },
        { "DISCARD ALL", "DISCARD ALL", "bytea_output" },
    };
    for (const auto &row : rows) {
        // The row names are put together with addRow()'s format, so the two forms of a statement
        // can be told apart in the results.
        QTest::addRow("%s, written", row.name) << true << row.statement << row.changed;
        QTest::addRow("%s, read", row.name) << false << row.statement << row.changed;
    }
}

void TestOutcomes::sessionSettingsSetBack()
{
    QFETCH(bool, asWrite);
    QFETCH(QString, statement);
    QFETCH(QString, changed);
    // A lone SET returns no rows, so "old" would stay anyway. With a SELECT in front there is a
    // value to store, and "old" proves that the error held it back. DISCARD ALL stays alone, as
    // the server refuses it inside the transaction that several statements share.
    if (!asWrite && statement.startsWith(QLatin1String("SET ")))
        statement = QStringLiteral("SELECT 1 AS a; ") + statement;

    // Each watched setting shows in a column: DateStyle in d and ts, extra_float_digits in f,
    // client_encoding in t, IntervalStyle in i and bytea_output in b.
    const QString probe = QStringLiteral(
        "SELECT DATE '2024-03-01' AS d, TIMESTAMPTZ '2024-03-01 12:00:00+00' AS ts, "
        "3.14159265358979::float8 AS f, U&'\\00E9' AS t, INTERVAL '1 day 02:00' AS i, "
        "'\\x01ff'::bytea AS b");
    const DeviceInstancePlugin device = TestSupport::serverDevice(46);
    LogList before = batch(device, { readEntry(QStringLiteral("probe"), probe) });
    PsqlQuery::readData(&before, m_host);
    const QString expected = value(before, 0);
    // Makes sure that the reference is a real result in the usual formats. Otherwise two equal
    // failures would pass as equal values.
    QVERIFY2(expected.contains(QLatin1String("\"d\":\"2024-03-01")), qPrintable(expected));
    QVERIFY2(expected.contains(QLatin1String("3.14159265358979")), qPrintable(expected));

    // Filled from the mapping after a write or from the item after a read, and then checked in one
    // place.
    QString error;
    if (asWrite) {
        QorHost::addMapping(QStringLiteral("w0"));
        QorHost::addMapping(QStringLiteral("w1"));
        // The second write follows in the same cycle, so the settings have to be back before the
        // cycle ends. Its escape keeps the statement itself in ASCII.
        LogList writes = batch(device,
            { writeEntry(QStringLiteral("w0"), statement),
                writeEntry(QStringLiteral("w1"),
                    QStringLiteral("INSERT INTO outcome_rows VALUES (1, U&'\\00E9')")) });
        PsqlQuery::writeData(&writes, m_host);
        error = QorHost::mapping(QStringLiteral("w0")).lastError;
        QCOMPARE(QorHost::mapping(QStringLiteral("w1")).lastError, QString());
        QCOMPARE(
            adminCount(QStringLiteral("SELECT count(*) FROM outcome_rows WHERE t = U&'\\00E9'")),
            1);
    }
    // After a write the first entry has no statement, so the probe is item 1 in both cases.
    LogList reads = batch(device,
        { readEntry(
              QStringLiteral("change"), asWrite ? QString() : statement, QStringLiteral("old")),
            readEntry(QStringLiteral("probe"), probe) });
    PsqlQuery::readData(&reads, m_host);
    if (!asWrite) {
        error = reads.items.at(0).item.lastError;
        QCOMPARE(value(reads, 0), QStringLiteral("old"));
    }
    // RESET ALL also sets the client encoding back to the database's, which
    // may differ from the driver's.
    QVERIFY2(error.startsWith(QStringLiteral("The statement changed the session settings ")),
        qPrintable(error));
    // Other names may follow the expected one, since RESET ALL can change several settings. The
    // space in front keeps a longer name that merely ends in the same letters from matching.
    QVERIFY2(error.contains(QStringLiteral(" ") + changed + QStringLiteral(", on which"))
            || error.contains(QStringLiteral(" ") + changed + QStringLiteral(", ")),
        qPrintable(error));
    // The probe ran right after the change in the same cycle, so the settings were already back.
    QCOMPARE(value(reads, 1), expected);

    LogList next = batch(device, { readEntry(QStringLiteral("probe"), probe) });
    PsqlQuery::readData(&next, m_host);
    // A new cycle starts from the same formats.
    QCOMPARE(value(next, 0), expected);
}

// A setting that the server does not report, changed inside a transaction
// that then commits: it is asked for there too, and set back.
void TestOutcomes::unreportedSettingInsideTransaction()
{
    const QString probe = QStringLiteral("SELECT 3.14159265358979::float8 AS f");
    const DeviceInstancePlugin device = TestSupport::serverDevice(47);
    // With false as its last argument, set_config changes the setting for the session and not just
    // for the transaction, so the COMMIT would keep it.
    const QStringList statements { QStringLiteral("BEGIN"),
        QStringLiteral("SELECT set_config('extra_float_digits', '0', false)"),
        QStringLiteral("SELECT 1"), QStringLiteral("COMMIT") };
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("t"));
    LogList writes = batch(device, entries);
    PsqlQuery::writeData(&writes, m_host);
    // The second of the four statements made the change, and its mapping t1 is the one that
    // carries the error.
    const QString error = QorHost::mapping(QStringLiteral("t1")).lastError;
    QVERIFY2(error.contains(QLatin1String("changed the session settings extra_float_digits")),
        qPrintable(error));
    LogList reads = batch(device, { readEntry(QStringLiteral("probe"), probe) });
    PsqlQuery::readData(&reads, m_host);
    // With extra_float_digits still at 0 the number could lose its last digits, so the full form
    // shows that the setting is back after the COMMIT.
    QCOMPARE(value(reads, 0), QStringLiteral(R"([{"f":3.14159265358979}])"));
}

// Each statement of the text stays within statement_timeout, the text as a
// whole runs past the client's deadline: the deadline ends it, and the
// write says that it is not known to have taken effect.
void TestOutcomes::deadlineEndsSeveralStatements()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(47);
    // Each sleep of 1.2 s stays under the 1500 ms allowed to a statement, but the four together
    // take 4.8 s.
    device.parameters[QStringLiteral("statement_timeout")] = QStringLiteral("1500");
    device.parameters[QStringLiteral("network_timeout")] = QStringLiteral("2");
    QStringList parts;
    for (int i = 0; i < 4; ++i)
        parts.append(QStringLiteral("SELECT pg_sleep(1.2)"));
    // The insert comes first, so it has already run when the deadline strikes in the sleeps after
    // it.
    const QString statement = insert(800) + QStringLiteral("; ") + parts.join(QLatin1String("; "));
    QorHost::addMapping(QStringLiteral("w0"));
    QorHost::addMapping(QStringLiteral("w1"));
    LogList writes = batch(device,
        { writeEntry(QStringLiteral("w0"), statement),
            writeEntry(QStringLiteral("w1"), insert(801)) });
    PsqlQuery::writeData(&writes, m_host);

    const QString error = QorHost::mapping(QStringLiteral("w0")).lastError;
    QVERIFY2(!error.isEmpty(), "the ended write looks written");
    // The insert shares the implicit transaction with the sleeps and is undone with them.
    QCOMPARE(rowsWith(800), 0);
    const QStringList lines = QorHost::logTexts();
    const QStringList deadline = lines.filter(QStringLiteral("Statement deadline passed"));
    // One line for the whole text, not one for each statement in it.
    QCOMPARE(deadline.size(), 1);
    QVERIFY2(
        !deadline.first().contains(QLatin1String("cancel failed")), qPrintable(deadline.first()));
    qInfo("%s", qPrintable(deadline.first()));
    qInfo("%s", qPrintable(error));
    // The next write's result is only printed. The test makes no demand on whether it ran after
    // the deadline.
    qInfo("next write: %s", qPrintable(QorHost::mapping(QStringLiteral("w1")).lastError));
}

// Notifications of a LISTEN that nothing reads are dropped after every
// statement: libpq would queue them for the connection's whole life.
void TestOutcomes::notificationsDropped()
{
    const DeviceInstancePlugin device = TestSupport::serverDevice(48);
    // The LISTEN holds for the session, so the later read has to get the same connection back for
    // the test to mean anything.
    LogList listen = batch(
        device, { readEntry(QStringLiteral("l"), QStringLiteral("LISTEN outcome_channel")) });
    PsqlQuery::readData(&listen, m_host);
    QCOMPARE(TestSupport::adminExec(
                 QStringLiteral("SELECT pg_notify('outcome_channel', repeat('n', 1000)) "
                                "FROM generate_series(1, 2000)")),
        QString());
    // Handling this result makes the client take in what the server has sent, and that includes
    // the waiting notifications.
    LogList read
        = batch(device, { readEntry(QStringLiteral("r"), QStringLiteral("SELECT 1 AS a")) });
    PsqlQuery::readData(&read, m_host);
    QCOMPARE(value(read, 0), QStringLiteral(R"([{"a":1}])"));

    // The lease takes a pointer to a device that it may change, so it gets a copy of the constant
    // one.
    DeviceInstancePlugin same = device;
    PsqlConnection::ConnectionLease lease(&same, m_host);
    QVERIFY(lease.isOpen());
    PGconn *connection = PsqlConnection::nativeConnection(lease.database());
    QVERIFY(connection);
    // PQnotifies() only looks at what has already been read from the connection. Null means that
    // the queue is empty.
    PGnotify *left = PQnotifies(connection);
    QVERIFY2(!left, "notifications left queued");
}

// The server's notices reach the host's log, cut as log lines are, never
// the host's standard error.
void TestOutcomes::noticesGoToTheLog()
{
    // The given name and the number 49 both appear in the log line that is searched for below.
    const DeviceInstancePlugin device = TestSupport::serverDevice(49, QStringLiteral("dev49"));
    LogList reads = batch(device,
        { readEntry(QStringLiteral("n"),
            QStringLiteral("DO $$BEGIN RAISE NOTICE 'outcome %', repeat('x', 1000000); END$$")) });
    StandardErrorCapture capture;
    PsqlQuery::readData(&reads, m_host);
    // The host's own lines go there too: libpq's start with the notice.
    const QByteArray printed = capture.take();
    QVERIFY2(!printed.startsWith("NOTICE:") && !printed.contains("\nNOTICE:"),
        printed.left(200).constData());
    const QStringList notices
        = QorHost::logTexts().filter(QStringLiteral("Server notice for device dev49 (49): "));
    // One notice gives one line, however long it is.
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().contains(QLatin1String("NOTICE:  outcome xxx")),
        qPrintable(notices.first().left(200)));
    QVERIFY2(notices.first().endsWith(QLatin1String(" characters)")),
        qPrintable(notices.first().right(100)));
    // 4096 characters, 37 for "Server notice for device dev49 (49): " and 23 for the ending with a
    // seven-digit length come to 4156, so 4300 leaves some room but no uncut notice.
    QVERIFY(notices.first().size() < 4300);
}

// After the server ended the session, the cycle's later statements do not
// reach the driver, which would warn on the host's standard error for each.
void TestOutcomes::nothingRunsOnAClosedConnection()
{
    const DeviceInstancePlugin device = TestSupport::serverDevice(50);
    // Opens the session that is ended next, so the writes below meet a connection that was good a
    // moment ago.
    LogList first
        = batch(device, { readEntry(QStringLiteral("a"), QStringLiteral("SELECT 1 AS a")) });
    PsqlQuery::readData(&first, m_host);
    QCOMPARE(endPluginSessions(), QString());

    QorHost::addMapping(QStringLiteral("w0"));
    QorHost::addMapping(QStringLiteral("w1"));
    QorHost::addMapping(QStringLiteral("w2"));
    LogList writes = batch(device,
        { writeEntry(QStringLiteral("w0"), insert(1)), writeEntry(QStringLiteral("w1"), insert(2)),
            writeEntry(QStringLiteral("w2"), insert(3)) });
    qtWarnings.clear();
    // The handler is in place only for the write and is taken out before the checks, so that none
    // of their messages are collected.
    previousHandler = qInstallMessageHandler(collectWarning);
    PsqlQuery::writeData(&writes, m_host);
    qInstallMessageHandler(previousHandler);
    QVERIFY2(qtWarnings.filter(QStringLiteral("database not open")).isEmpty(),
        qPrintable(qtWarnings.join(QLatin1Char('\n'))));
    // Sent before the loss was known, in one pipeline with the first, or
    // not sent at all: either way, no connection, and not written.
    for (int i = 1; i < 3; ++i) {
        // Starts at w1: the first write is the one that discovers the loss, and its error may be
        // worded differently.
        const QString error = QorHost::mapping(QStringLiteral("w%1").arg(i)).lastError;
        QVERIFY2(error.contains(QLatin1String("not connected to the database server")),
            qPrintable(error));
        // The mappings count from 0 and the keys from 1, so w1 goes with insert(2).
        QVERIFY2(error.endsWith(QStringLiteral(" Query: ") + insert(i + 1)), qPrintable(error));
    }
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM outcome_rows")), 0);
}

void TestOutcomes::writeFailures_data()
{
    using PsqlQuery::WriteFailure;
    QTest::addColumn<QString>("error");
    // A column of this type needs the metatype declaration at the top of the file.
    QTest::addColumn<WriteFailure>("failure");

    // The server answered with an error, so the statement is known to have had no effect.
    QTest::newRow("the server's error") << "ERROR:  relation \"no_such_table\" does not "
                                           "exist\n(42P01) QPSQL: Unable to create query"
                                        << WriteFailure::Failed;
    // This text and the next two come from the functions that produce them, so the sorting is
    // tested against the wording in use and not against a copy of it.
    QTest::newRow("not sent: not connected")
        << PsqlQuery::notConnectedOutcome(insert(1)).error.text() << WriteFailure::NotRun;
    QTest::newRow("not sent: a copy to the client")
        << PsqlQuery::clientCopyError().text() << WriteFailure::NotRun;
    QTest::newRow("not sent: connections torn down")
        << PsqlQuery::tornDownError().error.text() << WriteFailure::NotRun;
    // Without a connection nothing was sent, so the write can count as not run and not as unknown.
    QTest::newRow("the device did not open")
        << "Failed to open database: connection to server at \"127.0.0.1\", port 1 failed: "
           "Connection refused"
        << WriteFailure::NotRun;
    QTest::newRow("sent in a pipeline, no result")
        << "The connection was lost before the statement's result arrived (not connected to the "
           "database server); whether it took effect is unknown"
        << WriteFailure::Unknown;
    // The statement was sent and no answer came back, so neither success nor failure may be
    // claimed.
    QTest::newRow("the deadline closed the connection")
        << "The server did not answer the statement within 1200 ms (statement_timeout + "
           "network_timeout): connection closed by the client; whether the statement took "
           "effect is unknown"
        << WriteFailure::Unknown;
    // The words "server closed the connection unexpectedly" also occur in the row after this one.
    // There a FATAL message from the server comes first and settles that the statement failed.
    // Here nothing does.
    QTest::newRow("broken without the server's word")
        << "server closed the connection unexpectedly\n\tThis probably means the server "
           "terminated abnormally\n\tbefore or while processing the request.\nQPSQL: Unable to "
           "create query"
        << WriteFailure::Unknown;
    // The server ended the session under the statement: it rolled it back.
    QTest::newRow("ended by the server")
        << "FATAL:  terminating connection due to administrator command\nserver closed the "
           "connection unexpectedly\n(57P01) QPSQL: Unable to create query"
        << WriteFailure::Failed;
    // A lost connection is named here too, but the text states that the statements did not take
    // effect, and that outweighs it.
    QTest::newRow("its transaction lost with the connection")
        << "The statement's transaction was not committed: the connection was lost before its "
           "end; its statements did not take effect"
        << WriteFailure::Failed;
    // The cause that the text names lost no connection of its own.
    QTest::newRow("its transaction rolled back, the cause named")
        << "The statement's transaction was rolled back, not committed: statement 2 failed: "
           "ERROR:  lost connection to the queue (P0001); its statements did not take effect"
        << WriteFailure::Failed;
}

void TestOutcomes::writeFailures()
{
    QFETCH(QString, error);
    QFETCH(PsqlQuery::WriteFailure, failure);
    // The sorting works on the text alone, so a changed wording in one of the messages above can
    // change its class.
    QCOMPARE(PsqlQuery::writeFailureOf(error), failure);
}

PSQL_TEST_MAIN(TestOutcomes)
#include "tst_outcomes.moc"
