// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The item text read from the server's own text (PsqlQuery::toJson, and
// PsqlQuery::readStreamed with the rows read as they arrive) against the
// text built from the driver's values (PsqlQuery::toJsonByValues), byte for
// byte: every type, hostile values, result shapes, and date-times under
// every combination of client and server time zone. Also the driver's
// values as the read path reproduces them for its rare types, against the
// driver itself.
#include "testsupport.h"
#include "valuestatements.h"

#include <connection/nativehandle.h>
#include <query/resulttext.h>
#include <query/statementfacts.h>
#include <query/streamedread.h>
#include <sqljson/postgrestext.h>

#include <QDateTime>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>

#include <cmath>

#include <libpq-fe.h>

using ValueStatements::Statement;

namespace {

QString firstDifference(const QString &actual, const QString &expected)
{
    int at = 0;
    while (at < actual.size() && at < expected.size() && actual.at(at) == expected.at(at))
        ++at;
    return QStringLiteral("texts differ at %1 (lengths %2 and %3):\n  read:      …%4…\n  "
                          "reference: …%5…")
        .arg(at)
        .arg(actual.size())
        .arg(expected.size())
        .arg(actual.mid(qMax(0, at - 60), 160), expected.mid(qMax(0, at - 60), 160));
}

// Runs the statement as the plugin's connections run it and compares both
// ways of writing its rows; an empty text when they agree.
QString compareTexts(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(statement))
        return QStringLiteral("statement failed: ") + TestSupport::describe(query.lastError());
    query.next();
    const QString read = PsqlQuery::toJson(&query);
    const QString reference = PsqlQuery::toJsonByValues(&query);
    if (read != reference)
        return firstDifference(read, reference);
    // The same rows read one by one as they arrive.
    const PsqlQuery::StatementRead streamed = PsqlQuery::readStreamed(
        statement, db, PsqlQuery::StatementFacts::of(statement).several());
    if (streamed.outcome.error.type() != QSqlError::NoError)
        return QStringLiteral("read row by row: ") + TestSupport::describe(streamed.outcome.error);
    if (streamed.text != reference && !(streamed.text.isNull() && query.record().isEmpty()))
        return QStringLiteral("read row by row: ") + firstDifference(streamed.text, reference);
    return QString();
}

bool sameVariant(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid() || a.userType() != b.userType() || a.isNull() != b.isNull())
        return false;
    switch (a.userType()) {
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    case QMetaType::QDateTime: {
        const QDateTime x = a.toDateTime(), y = b.toDateTime();
        return x.isValid() == y.isValid() && x.timeSpec() == y.timeSpec()
            && x.toString(Qt::ISODateWithMs) == y.toString(Qt::ISODateWithMs);
    }
    default:
        return a == b;
    }
}

QString shown(const QVariant &v)
{
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(v.typeName()), v.toString());
}

// Every row's values as the driver gives them and as postgresDriverValue()
// gives them from the server's text; an empty text when all agree.
QString compareDriverValues(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(statement))
        return QStringLiteral("statement failed: ") + TestSupport::describe(query.lastError());
    const PGresult *result = PsqlConnection::nativeResult(query);
    if (!result)
        return QStringLiteral("no PGresult");
    const int columns = PQnfields(result);
    int row = 0;
    while (query.next() && row < 400) {
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result, row, c))
                continue;
            const QVariant own = SqlJson::postgresDriverValue(
                int(PQftype(result, c)), PQgetvalue(result, row, c), true);
            const QVariant driver = query.value(c);
            if (!sameVariant(own, driver))
                return QStringLiteral("row %1, column %2 (type %3, text %4): %5, the driver: %6")
                    .arg(row)
                    .arg(c)
                    .arg(PQftype(result, c))
                    .arg(QString::fromUtf8(PQgetvalue(result, row, c)).left(80), shown(own),
                        shown(driver));
        }
        ++row;
    }
    return QString();
}

void addStatements(const QVector<Statement> &statements)
{
    for (const Statement &s : statements)
        QTest::newRow(s.name) << s.sql;
}

} // namespace

class TestResultText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void texts_data();
    void texts();
    void driverValues_data();
    void driverValues();
    void timeZones_data();
    void timeZones();
    void catalogTypes();

private:
    QSqlDatabase m_db;
    QByteArray m_zone;
    bool m_zoneSet = false;
};

void TestResultText::initTestCase()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    m_db = TestSupport::adminConnection();
    QVERIFY2(m_db.isOpen(), qPrintable(TestSupport::describe(m_db.lastError())));
    // As the plugin's connections read numbers.
    m_db.setNumericalPrecisionPolicy(QSql::HighPrecision);
    m_zoneSet = qEnvironmentVariableIsSet("TZ");
    m_zone = qgetenv("TZ");
}

void TestResultText::cleanup()
{
    QSqlQuery(m_db).exec(QStringLiteral("RESET TIME ZONE"));
    if (m_zoneSet)
        ValueStatements::setClientZone(m_zone);
    else
        ValueStatements::setClientZone(QByteArray());
}

void TestResultText::texts_data()
{
    QTest::addColumn<QString>("statement");
    addStatements(ValueStatements::typeStatements());
    addStatements(ValueStatements::hostileStatements());
    addStatements(ValueStatements::shapeStatements());
    addStatements(ValueStatements::dateTimeStatements());
}

void TestResultText::texts()
{
    QFETCH(QString, statement);
    const QString difference = compareTexts(m_db, statement);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestResultText::driverValues_data()
{
    texts_data();
}

void TestResultText::driverValues()
{
    QFETCH(QString, statement);
    if (statement.contains(QLatin1Char(';')))
        QSKIP("the driver's values of several statements are those of the first");
    ValueStatements::setClientZone("Europe/Berlin");
    QSqlQuery(m_db).exec(QStringLiteral("SET TIME ZONE 'America/St_Johns'"));
    const QString difference = compareDriverValues(m_db, statement);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestResultText::timeZones_data()
{
    QTest::addColumn<QByteArray>("clientZone");
    QTest::addColumn<QByteArray>("serverZone");
    for (const QByteArray &client : ValueStatements::clientZones()) {
        for (const QByteArray &server : ValueStatements::serverZones()) {
            const QByteArray name
                = "TZ " + (client.isEmpty() ? QByteArray("unset") : client) + ", server " + server;
            QTest::newRow(name.constData()) << client << server;
        }
    }
}

void TestResultText::timeZones()
{
    QFETCH(QByteArray, clientZone);
    QFETCH(QByteArray, serverZone);
    ValueStatements::setClientZone(clientZone);
    QSqlQuery set(m_db);
    QVERIFY2(set.exec(QStringLiteral("SET TIME ZONE '%1'").arg(QString::fromLatin1(serverZone))),
        qPrintable(TestSupport::describe(set.lastError())));
    QVector<Statement> statements = ValueStatements::dateTimeStatements();
    statements += ValueStatements::typeStatements();
    for (const Statement &s : statements) {
        const QString difference = compareTexts(m_db, s.sql);
        QVERIFY2(difference.isEmpty(), qPrintable(QString::fromUtf8(s.name) + ": " + difference));
    }
}

// Every type of the catalog: a NULL of it, and the candidate texts that it
// accepts. The row types of other tests' tables, which come and go while
// this test runs beside them, are left out.
void TestResultText::catalogTypes()
{
    QSqlQuery types(m_db);
    QVERIFY2(types.exec(QStringLiteral(
                 "SELECT format_type(oid, NULL) FROM pg_type WHERE typisdefined AND typtype IN "
                 "('b', 'e', 'r', 'm', 'd', 'c') AND typname NOT LIKE 'pg_toast%' "
                 "AND typnamespace IN ('pg_catalog'::regnamespace, "
                 "'information_schema'::regnamespace) ORDER BY oid")),
        qPrintable(TestSupport::describe(types.lastError())));
    QStringList names;
    while (types.next())
        names.append(types.value(0).toString());
    QVERIFY(names.size() > 100);
    const QStringList candidates { QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("-1.5"),
        QStringLiteral("t"), QStringLiteral(""), QStringLiteral("a"), QStringLiteral("{}"),
        QStringLiteral("{1,2}"), QStringLiteral("(0,0)"), QStringLiteral("[1,2]"),
        QStringLiteral("2024-01-01 12:00:00+01"), QStringLiteral("12:00"), QStringLiteral("\"x\""),
        QStringLiteral("00:11:22:33:44:55") };
    int values = 0;
    for (const QString &name : names) {
        QStringList columns { QStringLiteral("NULL::%1 AS n").arg(name) };
        for (int i = 0; i < candidates.size(); ++i) {
            const QString literal
                = QStringLiteral("'%1'::%2").arg(QString(candidates[i]).replace("'", "''"), name);
            QSqlQuery probe(m_db);
            if (probe.exec(QStringLiteral("SELECT ") + literal)) {
                columns.append(QStringLiteral("%1 AS v%2").arg(literal).arg(i));
                ++values;
            }
        }
        const QString statement = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", "));
        const QString difference = compareTexts(m_db, statement);
        QVERIFY2(difference.isEmpty(), qPrintable(name + QStringLiteral(": ") + difference));
    }
    QVERIFY(values > 100);
}

PSQL_TEST_MAIN(TestResultText)
#include "tst_resulttext.moc"
