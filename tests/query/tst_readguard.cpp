// Which statements the read cycle refuses as data-changing, and the warnings
// it logs for them.
#include "testsupport.h"

#include <sql.h>

class TestReadGuard : public QObject {
    Q_OBJECT

private slots:
    void guard_data();
    void guard();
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
    // rights or the schema and pass, as the README says.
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

PSQL_TEST_MAIN(TestReadGuard)
#include "tst_readguard.moc"
