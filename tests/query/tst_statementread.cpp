// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The read of a statement with its rows read as they arrive
// (PsqlQuery::readStreamed) against the read of its result whole
// (PsqlQuery::readWhole, the way of QSqlQuery(statement, database)): the
// same outcome (error texts, type and code, the statement texts, columns
// and affected rows), the same item text and the same session state
// afterwards, for every type and result shape, statements that fail at once
// or after many rows, texts of several statements and statements that are
// no select; and a session that ends in the middle of its rows is a lost
// connection either way.
#include "testsupport.h"
#include "valuestatements.h"

#include <connection/connectionloss.h>
#include <connection/nativehandle.h>
#include <query/queryoutcome.h>
#include <query/resulttext.h>
#include <query/statementfacts.h>
#include <query/streamedread.h>

#include <QSqlDriver>

#include <libpq-fe.h>

using PsqlQuery::StatementRead;
using ValueStatements::Statement;

namespace {

QString shown(const StatementRead &read)
{
    const PsqlQuery::StatementOutcome &o = read.outcome;
    return QStringLiteral("error type %1, driver text \"%2\", database text \"%3\", code \"%4\"; "
                          "statement \"%5\", executed \"%6\"; %7 columns, %8 rows affected, "
                          "%9 rows; text %10")
        .arg(int(o.error.type()))
        .arg(o.error.driverText(), o.error.databaseText(), o.error.nativeErrorCode(),
            o.statement.left(80), o.executed.left(80))
        .arg(o.columns)
        .arg(o.rowsAffected)
        .arg(read.rows)
        .arg(read.text.left(200))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

// An empty text when both reads agree.
QString difference(const StatementRead &streamed, const StatementRead &whole)
{
    const PsqlQuery::StatementOutcome &a = streamed.outcome;
    const PsqlQuery::StatementOutcome &b = whole.outcome;
    const bool same = a.error.type() == b.error.type()
        && a.error.driverText() == b.error.driverText()
        && a.error.databaseText() == b.error.databaseText()
        && a.error.nativeErrorCode() == b.error.nativeErrorCode() && a.statement == b.statement
        && a.executed == b.executed && a.columns == b.columns && a.rowsAffected == b.rowsAffected
        && streamed.text == whole.text
        // The rows counted before an error are not the whole read's.
        && (streamed.rows == whole.rows || streamed.rows < 0
            || a.error.type() != QSqlError::NoError);
    if (same)
        return QString();
    return QStringLiteral("row by row: %1\nwhole:      %2").arg(shown(streamed), shown(whole));
}

PGTransactionStatusType sessionState(const QSqlDatabase &db)
{
    return PQtransactionStatus(PsqlConnection::nativeConnection(db));
}

void addStatements(const QVector<Statement> &statements)
{
    for (const Statement &s : statements)
        QTest::newRow(s.name) << s.sql;
}

} // namespace

class TestStatementRead : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void sameAsWhole_data();
    void sameAsWhole();
    void chosenWayIsTheSame_data();
    void chosenWayIsTheSame();
    void sessionEndsAmidTheRows();

private:
    QSqlDatabase m_db;
};

void TestStatementRead::initTestCase()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    m_db = TestSupport::openServerConnection(QStringLiteral("statement_read"));
    QVERIFY2(m_db.isOpen(), qPrintable(TestSupport::describe(m_db.lastError())));
    // As the plugin's connections read numbers.
    m_db.setNumericalPrecisionPolicy(QSql::HighPrecision);
}

void TestStatementRead::cleanup()
{
    QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
}

void TestStatementRead::sameAsWhole_data()
{
    QTest::addColumn<QString>("statement");
    addStatements(ValueStatements::typeStatements());
    addStatements(ValueStatements::hostileStatements());
    addStatements(ValueStatements::shapeStatements());
    addStatements(ValueStatements::dateTimeStatements());
    const auto row = [](const char *name, const char *statement) {
        QTest::newRow(name) << QString::fromUtf8(statement);
    };
    row("many rows", "SELECT i, i * 2 AS twice, 'r' || i AS t FROM generate_series(1, 20000) i");
    row("fails after many rows",
        "SELECT 100000 / (12000 - i) AS x FROM generate_series(1, 20000) i");
    row("fails at the first row", "SELECT 1 / 0 AS x");
    row("fails on a cast after rows",
        "SELECT (CASE WHEN i < 3000 THEN i::text ELSE 'x' END)::int AS n "
        "FROM generate_series(1, 4000) i");
    row("syntax error", "SELEC 1");
    row("no such table", "SELECT * FROM no_such_table_of_this_test");
    row("later statement fails", "SELECT 1 AS a; SELECT 1 / 0");
    row("later statement fails after rows",
        "SELECT 1 AS a; SELECT 10 / (500 - i) FROM generate_series(1, 1000) i");
    row("first statement fails", "SELECT 1 / 0; SELECT 2 AS b");
    row("first of several fails after rows",
        "SELECT 10 / (500 - i) AS x FROM generate_series(1, 1000) i; SELECT 2 AS b");
    row("no rows", "SELECT 1 AS a WHERE false");
    row("no columns, no rows", "SELECT WHERE false");
    row("a command", "DO $$ BEGIN END $$");
    row("a command, then rows", "DO $$ BEGIN END $$; SELECT 1 AS a");
    row("show", "SHOW server_encoding");
    row("values", "VALUES (1, 'a'), (2, NULL)");
    row("empty statement", ";");
    row("blank", " ");
    row("only a comment", "-- nothing");
    row("transaction left open", "BEGIN; SELECT 1 AS a");
    row("transaction failed", "BEGIN; SELECT 1 / 0");
    row("notices", "DO $$ BEGIN RAISE NOTICE 'n'; END $$; SELECT 1 AS a");
    row("large values", "SELECT repeat('x', 300000) AS a, i FROM generate_series(1, 30) i");
}

void TestStatementRead::sameAsWhole()
{
    QFETCH(QString, statement);
    const StatementRead whole
        = PsqlQuery::readWhole(statement, m_db, PsqlQuery::StatementFacts::of(statement).several());
    const PGTransactionStatusType wholeState = sessionState(m_db);
    QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
    const StatementRead streamed = PsqlQuery::readStreamed(
        statement, m_db, PsqlQuery::StatementFacts::of(statement).several());
    const PGTransactionStatusType streamedState = sessionState(m_db);
    const QString why = difference(streamed, whole);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(int(streamedState), int(wholeState));
    // The whole read is the read cycle's way; its text is held to the
    // driver's values in tst_resulttext.
    if (whole.outcome.error.type() == QSqlError::NoError && whole.outcome.columns > 0) {
        QSqlQuery query(m_db);
        QVERIFY2(query.exec(statement), qPrintable(TestSupport::describe(query.lastError())));
        query.next();
        QCOMPARE(streamed.text, PsqlQuery::toJsonByValues(&query));
    }
}

void TestStatementRead::chosenWayIsTheSame_data()
{
    QTest::addColumn<QString>("statement");
    QTest::newRow("one row") << QStringLiteral(
        "SELECT 1 AS a, timestamptz '2024-03-31 01:30:00+00' AS t");
    QTest::newRow("many rows") << QStringLiteral(
        "SELECT i, timestamptz '2024-03-31 01:30:00+00' + i * interval '7 min' AS t "
        "FROM generate_series(1, 5000) i");
    QTest::newRow("fails") << QStringLiteral(
        "SELECT 10 / (100 - i) FROM generate_series(1, 200) i");
    QTest::newRow("no rows") << QStringLiteral("SELECT 1 AS a WHERE false");
}

// The read cycle's choice between the two ways follows the rows of the
// last read of the same text; every read gives what the whole read gives.
void TestStatementRead::chosenWayIsTheSame()
{
    QFETCH(QString, statement);
    const StatementRead whole
        = PsqlQuery::readWhole(statement, m_db, PsqlQuery::StatementFacts::of(statement).several());
    for (int i = 0; i < 3; ++i) {
        const StatementRead read = PsqlQuery::readStatement(
            statement, m_db, PsqlQuery::StatementFacts::of(statement).several());
        const QString why = difference(read, whole);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("read %1: ").arg(i) + why));
    }
}

// The session ends itself after some thousands of rows: read either way,
// the outcome is the same error, from which the same is concluded about the
// connection.
void TestStatementRead::sessionEndsAmidTheRows()
{
    const QString statement = QStringLiteral(
        "SELECT i, CASE WHEN i = 5000 THEN pg_terminate_backend(pg_backend_pid()) END AS ended "
        "FROM generate_series(1, 100000) i");
    StatementRead reads[2];
    for (int streamed = 0; streamed < 2; ++streamed) {
        const QString name = QStringLiteral("statement_read_lost_%1").arg(streamed);
        {
            QSqlDatabase db = TestSupport::openServerConnection(name);
            QVERIFY2(db.isOpen(), qPrintable(TestSupport::describe(db.lastError())));
            reads[streamed] = streamed ? PsqlQuery::readStreamed(
                                  statement, db, PsqlQuery::StatementFacts::of(statement).several())
                                       : PsqlQuery::readWhole(statement, db,
                                           PsqlQuery::StatementFacts::of(statement).several());
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    const StatementRead &whole = reads[0];
    const StatementRead &streamed = reads[1];
    QVERIFY2(whole.outcome.error.type() != QSqlError::NoError, qPrintable(shown(whole)));
    const QString why = difference(streamed, whole);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(PsqlConnection::isLikelyConnectionError(streamed.outcome.error),
        PsqlConnection::isLikelyConnectionError(whole.outcome.error));
}

PSQL_TEST_MAIN(TestStatementRead)
#include "tst_statementread.moc"
