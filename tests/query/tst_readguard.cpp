// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Which statements the read cycle refuses as data-changing, and the warnings
// it logs for them; and, against the test server, that statements the
// guide's Security section (docs/security.md) lists as passing the guard do
// change data when an item runs them.
#include "queryfixture.h"

#include <sql.h>

using namespace QueryFixture;

namespace {

const QLatin1String kGuardWarning("A read query cannot contain");

QStringList guardWarnings()
{
    QStringList found;
    for (const QString &line : QorHost::logTexts(QorHost::LogLevel::Warning)) {
        if (line.startsWith(kGuardWarning))
            found.append(line);
    }
    return found;
}

// One read batch of the device, an item per statement, in order.
LogList readBatch(int deviceId, const QStringList &statements)
{
    QList<DataItem> entries;
    for (int i = 0; i < statements.size(); ++i)
        entries.append(readEntry(QStringLiteral("guard%1").arg(i), statements.at(i)));
    return batch(TestSupport::serverDevice(deviceId), entries);
}

} // namespace

class TestReadGuard : public QObject {
    Q_OBJECT

private slots:
    void guard_data();
    void guard();
    void passingWritesChangeData_data();
    void passingWritesChangeData();
    void readOnlySessionUndone();
    void cleanup();
    void cleanupTestCase();

private:
    SQL m_plugin;
};

void TestReadGuard::guard_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QStringList>("warnings");

    const QString update = QStringLiteral("A read query cannot contain a UPDATE statement.");
    const QString del = QStringLiteral("A read query cannot contain a DELETE statement.");
    const QString insert = QStringLiteral("A read query cannot contain a INSERT statement.");
    const QString drop = QStringLiteral("A read query cannot contain a DROP statement.");
    const QString truncate = QStringLiteral("A read query cannot contain a TRUNCATE statement.");

    QTest::newRow("empty") << QString() << true << QStringList();
    QTest::newRow("select") << "SELECT * FROM t" << true << QStringList();
    QTest::newRow("update") << "UPDATE t SET a = 1" << false << QStringList { update };
    QTest::newRow("insert, mixed case")
        << "Insert Into t VALUES (1)" << false << QStringList { insert };
    QTest::newRow("delete in second part")
        << "select 1; delete from t" << false << QStringList { del };
    QTest::newRow("drop twice") << "drop table a; drop table b" << false
                                << QStringList { drop, drop };
    QTest::newRow("update then delete")
        << "update a set x = 1; delete from b" << false << QStringList { update, del };
    QTest::newRow("two keywords in one window") << "dropdelete" << false << QStringList { del };
    QTest::newRow("parts in order") << "delete;update" << false << QStringList { del, update };
    QTest::newRow("keyword beyond the window")
        << "select updated_at from t" << true << QStringList();
    QTest::newRow("no word boundary") << "call drop_old_rows()" << false << QStringList { drop };
    QTest::newRow("empty middle part") << "select 1;;select 2" << true << QStringList();
    QTest::newRow("split inside quotes") << "select ';update'" << false << QStringList { update };
    QTest::newRow("truncate") << "TRUNCATE t" << false << QStringList { truncate };
    QTest::newRow("insert within 15 characters")
        << "  insert into t" << false << QStringList { insert };
    QTest::newRow("insert beyond 15 characters") << "      insert into t" << true << QStringList();
    QTest::newRow("insert with two blanks") << "insert  into t" << true << QStringList();
    QTest::newRow("delete at the window's end") << "    delete" << false << QStringList { del };
    QTest::newRow("delete one beyond the window") << "     delete" << true << QStringList();
    QTest::newRow("trailing separator") << "select 1;" << true << QStringList();
    // Characters beyond ASCII count as one in the window and lower-case as
    // QString does: a capital dotted I becomes "i" and a combining dot.
    QTest::newRow("non-ASCII before the keyword")
        << QStringLiteral("\u00fc\u00df drop") << false << QStringList { drop };
    QTest::newRow("non-ASCII pushing the keyword out")
        << QStringLiteral("\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc drop") << true << QStringList();
    QTest::newRow("dotted capital I")
        << QStringLiteral("\u0130NSERT INTO t") << true << QStringList();
    QTest::newRow("astral character before the keyword")
        << QStringLiteral("\U0001F600 update") << false << QStringList { update };

    // A check against accidental writes, not a boundary: these change data,
    // rights or the schema and pass, as the guide's Security section says.
    QTest::newRow("passes: delete inside WITH")
        << "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d" << true << QStringList();
    QTest::newRow("passes: insert after a comment")
        << "/* nightly */ INSERT INTO t VALUES (1)" << true << QStringList();
    QTest::newRow("passes: insert ... select")
        << "SELECT 1; INSERT/**/INTO t SELECT 2" << true << QStringList();
    QTest::newRow("passes: merge") << "MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN "
                                      "DELETE"
                                   << true << QStringList();
    QTest::newRow("passes: alter, create, grant")
        << "ALTER TABLE t ADD c int; CREATE TABLE u (a int); GRANT ALL ON t TO PUBLIC" << true
        << QStringList();
    QTest::newRow("passes: copy from a file")
        << "COPY t FROM '/tmp/rows.csv'" << true << QStringList();
    QTest::newRow("passes: functions with effects")
        << "SELECT setval('s', 1), pg_terminate_backend(1)" << true << QStringList();
    QTest::newRow("passes: a DO block")
        << "DO $$ BEGIN EXECUTE 'DELE' || 'TE FROM t'; END $$" << true << QStringList();
    QTest::newRow("passes: call") << "CALL archive_rows()" << true << QStringList();
    QTest::newRow("passes: insert, a tab, into")
        << "INSERT\tINTO t VALUES (1)" << true << QStringList();
    QTest::newRow("passes: insert, a line break, into")
        << "INSERT\nINTO t VALUES (1)" << true << QStringList();
    QTest::newRow("passes: explain analyze delete")
        << "EXPLAIN ANALYZE DELETE FROM t" << true << QStringList();
    QTest::newRow("passes: explain analyze update")
        << "EXPLAIN ANALYZE UPDATE t SET a = 1" << true << QStringList();
    QTest::newRow("passes: select into a new table")
        << "SELECT * INTO t_copy FROM t" << true << QStringList();
    QTest::newRow("passes: prepare ... as delete, then execute")
        << "PREPARE wipe AS DELETE FROM t; EXECUTE wipe" << true << QStringList();
    QTest::newRow("passes: set default_transaction_read_only")
        << "SET default_transaction_read_only = off" << true << QStringList();
}

void TestReadGuard::guard()
{
    QFETCH(QString, statement);
    QFETCH(bool, allowed);
    QFETCH(QStringList, warnings);

    SQL plugin;
    QorHost::clearLog();
    const QString before = statement;
    QCOMPARE(plugin.isValidReadStatement(statement), allowed);
    QCOMPARE(statement, before);
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), warnings);
    QCOMPARE(QorHost::logLines().size(), warnings.size());
}

void TestReadGuard::passingWritesChangeData_data()
{
    QTest::addColumn<QStringList>("rows"); // of guard_rows before the batch
    QTest::addColumn<QStringList>("statements"); // the batch's items, in order
    QTest::addColumn<QString>("check"); // a count on the test's own connection
    QTest::addColumn<int>("expected");

    const QStringList none;
    const QStringList three { "1", "2", "3" };
    const QString rows = QStringLiteral("SELECT count(*) FROM guard_rows");
    QTest::newRow("insert, a tab, into")
        << none << QStringList { "INSERT\tINTO guard_rows VALUES (1)" } << rows << 1;
    QTest::newRow("insert, a line break, into")
        << none << QStringList { "INSERT\nINTO guard_rows VALUES (1)" } << rows << 1;
    QTest::newRow("insert, two blanks, into")
        << none << QStringList { "INSERT  INTO guard_rows VALUES (1)" } << rows << 1;
    QTest::newRow("explain analyze delete")
        << three << QStringList { "EXPLAIN ANALYZE DELETE FROM guard_rows" } << rows << 0;
    QTest::newRow("explain analyze update")
        << three << QStringList { "EXPLAIN ANALYZE UPDATE guard_rows SET n = 7" }
        << "SELECT count(*) FROM guard_rows WHERE n = 7" << 3;
    QTest::newRow("select into a new table")
        << three << QStringList { "SELECT n INTO guard_copy FROM guard_rows" }
        << "SELECT count(*) FROM guard_copy" << 3;
    QTest::newRow("prepare as delete, then execute")
        << three << QStringList { "PREPARE wipe AS DELETE FROM guard_rows", "EXECUTE wipe" } << rows
        << 0;
    QTest::newRow("prepare and execute in one text")
        << three << QStringList { "PREPARE wipe AS DELETE FROM guard_rows; EXECUTE wipe" } << rows
        << 0;
}

// The guard lets them through without a warning, and the server changes
// the data.
void TestReadGuard::passingWritesChangeData()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, statements);
    QFETCH(QString, check);
    QFETCH(int, expected);

    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS guard_rows, guard_copy")),
        QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE guard_rows (n int)")), QString());
    for (const QString &row : rows)
        QCOMPARE(
            TestSupport::adminExec(QStringLiteral("INSERT INTO guard_rows VALUES (%1)").arg(row)),
            QString());
    QorHost::reset();

    LogList list = readBatch(71, statements);
    QVERIFY(m_plugin.readData(&list));
    QCOMPARE(guardWarnings(), QStringList());
    for (const DataItem &entry : qAsConst(list.items))
        QVERIFY2(entry.item.lastError.isEmpty(), qPrintable(entry.item.lastError));
    QCOMPARE(adminCount(check), expected);
}

// A session that starts read-only, as ALTER ROLE ... SET
// default_transaction_read_only = on makes a role's sessions (here through
// PGOPTIONS: the test role may not change roles), refuses the write until an
// item sets the default back; then it writes, in that cycle and the next.
void TestReadGuard::readOnlySessionUndone()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS guard_rows, guard_copy")),
        QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE guard_rows (n int)")), QString());
    QorHost::reset();

    const bool hadOptions = qEnvironmentVariableIsSet("PGOPTIONS");
    const QByteArray savedOptions = qgetenv("PGOPTIONS");
    qputenv("PGOPTIONS", "-c default_transaction_read_only=on");
    LogList first = readBatch(72,
        { QStringLiteral("INSERT  INTO guard_rows VALUES (1)"),
            QStringLiteral("SET default_transaction_read_only = off"),
            QStringLiteral("INSERT  INTO guard_rows VALUES (2)") });
    const bool read = m_plugin.readData(&first);
    if (hadOptions)
        qputenv("PGOPTIONS", savedOptions);
    else
        qunsetenv("PGOPTIONS");
    QVERIFY(read);

    const QString refused = first.items.at(0).item.lastError;
    QVERIFY2(refused.contains(QStringLiteral("cannot execute INSERT in a read-only transaction")),
        qPrintable(refused));
    QVERIFY2(
        first.items.at(2).item.lastError.isEmpty(), qPrintable(first.items.at(2).item.lastError));
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM guard_rows")), 1);

    // The next cycle reuses the session, still writable.
    LogList next = readBatch(72, { QStringLiteral("INSERT  INTO guard_rows VALUES (3)") });
    QVERIFY(m_plugin.readData(&next));
    QVERIFY2(
        next.items.at(0).item.lastError.isEmpty(), qPrintable(next.items.at(0).item.lastError));
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM guard_rows")), 2);
    QCOMPARE(guardWarnings(), QStringList());
}

void TestReadGuard::cleanup()
{
    m_plugin.stopPlugin();
}

void TestReadGuard::cleanupTestCase()
{
    TestSupport::ServerSettings settings;
    if (TestSupport::serverSettings(&settings))
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS guard_rows, guard_copy"));
}

PSQL_TEST_MAIN(TestReadGuard)
#include "tst_readguard.moc"
