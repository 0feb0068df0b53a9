// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The item text read from the server's own text (PsqlQuery::toJson,
// PsqlQuery::readStreamed with the rows read as they arrive, and a pipeline
// of libpq, its rows read whole and as they arrive) against the text built
// from the driver's values (PsqlQuery::toJsonByValues), byte for byte:
// every type, hostile values, result shapes, and date-times under every
// combination of client and server time zone. Also the driver's values as
// the read path reproduces them for its rare types and for column mode's
// plain text, against the driver itself, and date-times of every session
// time zone against the instant that they are.
#include "testsupport.h"
#include "valuestatements.h"

#include <connection/nativehandle.h>
#include <query/pipeline.h>
#include <query/resulttext.h>
#include <query/statementfacts.h>
#include <query/streamedread.h>
#include <sqljson/postgrestext.h>
#include <sqljson/sqljsonconversion.h>

#include <QDateTime>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>

#include <cmath>
#include <cstring>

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

using FirstRow = QVector<QPair<QString, QString>>;

// The statement read in a pipeline on the connection, as a read cycle reads
// the items that it sends together: its rows whole or as they arrive, and
// column mode's plain texts of the first row.
PsqlQuery::StatementRead readPipelined(
    const QSqlDatabase &db, const QString &statement, bool rowByRow, FirstRow *firstRow)
{
    PsqlQuery::Pipeline pipeline(PsqlConnection::nativeConnection(db));
    PsqlQuery::StatementRead read;
    if (!pipeline.ok()
        || !pipeline.send(0, statement, PsqlQuery::StatementUse::ItemText, rowByRow)) {
        read.outcome.error = QSqlError(QStringLiteral("the pipeline could not send it"));
        return read;
    }
    return pipeline.takeNext(firstRow);
}

// Runs the statement as the plugin's connections run it and compares the
// ways of writing its rows; an empty text when they agree.
QString compareTexts(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(statement))
        return QStringLiteral("statement failed: ") + TestSupport::describe(query.lastError());
    query.next();
    // Column mode's plain texts of the first row, as the driver gives them
    // when the statement runs alone.
    FirstRow driverRow;
    const QSqlRecord record = query.record();
    for (int c = 0; c < record.count(); ++c)
        driverRow.append(
            { record.fieldName(c), query.isValid() ? query.value(c).toString() : QString() });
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
    // The same rows sent in a pipeline, where the statement may go there.
    const PsqlQuery::StatementFacts facts = PsqlQuery::StatementFacts::of(statement);
    if (!facts.mayJoinRun() || !facts.passesGuard())
        return QString();
    for (const bool rowByRow : { false, true }) {
        const QString way
            = rowByRow ? QStringLiteral("pipelined, row by row: ") : QStringLiteral("pipelined: ");
        FirstRow firstRow;
        const PsqlQuery::StatementRead pipelined
            = readPipelined(db, statement, rowByRow, &firstRow);
        if (pipelined.outcome.error.type() != QSqlError::NoError)
            return way + TestSupport::describe(pipelined.outcome.error);
        if (pipelined.text != reference && !(pipelined.text.isNull() && record.isEmpty()))
            return way + firstDifference(pipelined.text, reference);
        for (int c = 0; c < driverRow.size(); ++c) {
            if (c >= firstRow.size() || firstRow.at(c) != driverRow.at(c))
                return way
                    + QStringLiteral("column mode's text of column %1 (%2): \"%3\", the "
                                     "driver's: \"%4\"")
                          .arg(c)
                          .arg(driverRow.at(c).first,
                              c < firstRow.size() ? firstRow.at(c).second : QStringLiteral("none"),
                              driverRow.at(c).second);
        }
    }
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

// The item text of the statement as the reference writes it.
QString referenceText(const QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(statement))
        return QStringLiteral("statement failed: ") + TestSupport::describe(query.lastError());
    query.next();
    return PsqlQuery::toJsonByValues(&query);
}

QString setServerZone(const QSqlDatabase &db, const QByteArray &zone)
{
    QSqlQuery set(db);
    if (!set.exec(QStringLiteral("SET TIME ZONE '%1'").arg(QString::fromLatin1(zone))))
        return TestSupport::describe(set.lastError());
    return QString();
}

// Instants that the sessions of zones with old rules write in local mean
// time, with offsets of seconds ("+00:53:28" in Europe/Berlin before 1893,
// "-04:56:02" in America/New_York before 1883, "-00:44:30" in
// Africa/Monrovia until 1972), BC in some, or in the year 10000: each
// with its item value where the host's zone is UTC. Whole milliseconds, so
// that the epoch's milliseconds tell the instant exactly.
struct Instant {
    const char *text;
    const char *utc;
};

const Instant kInstants[] = {
    { "0001-01-01 00:00:00+00", "0001-01-01T00:00:00.000" },
    { "0044-03-15 12:00:00+00 BC", "-0043-03-15T12:00:00.000" },
    { "4713-01-01 00:00:00.25+00 BC", "-4712-01-01T00:00:00.250" },
    { "1850-01-01 00:00:00+00", "1850-01-01T00:00:00.000" },
    { "1883-11-18 16:59:59.5+00", "1883-11-18T16:59:59.500" },
    { "1892-03-01 12:00:00+00", "1892-03-01T12:00:00.000" },
    { "1900-01-01 00:00:00+00", "1900-01-01T00:00:00.000" },
    { "1937-06-30 23:59:59.999+00", "1937-06-30T23:59:59.999" },
    { "1970-01-04 00:00:00+00", "1970-01-04T00:00:00.000" },
    { "1972-01-06 12:34:56.789+00", "1972-01-06T12:34:56.789" },
    { "2024-03-05 13:04:05.006+00", "2024-03-05T13:04:05.006" },
    { "9999-12-31 23:59:59.999+00", "9999-12-31T23:59:59.999" },
};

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
    void sameInstant_data();
    void sameInstant();
    void exactValues_data();
    void exactValues();
    void byteaValues_data();
    void byteaValues();
    void floatDigits_data();
    void floatDigits();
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
    // As the driver sets it when it opens a connection.
    QSqlQuery(m_db).exec(QStringLiteral("SET bytea_output TO escape"));
    QSqlQuery(m_db).exec(QStringLiteral("RESET extra_float_digits"));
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

// A timestamptz reads as its instant in the host's zone whatever the
// session's TimeZone and the offset that it makes the server write: the
// item text of each way against the one that the instant's milliseconds
// since the epoch give, which no zone changes.
void TestResultText::sameInstant_data()
{
    timeZones_data();
}

void TestResultText::sameInstant()
{
    QFETCH(QByteArray, clientZone);
    QFETCH(QByteArray, serverZone);
    ValueStatements::setClientZone(clientZone);
    const QString setError = setServerZone(m_db, serverZone);
    QVERIFY2(setError.isEmpty(), qPrintable(setError));
    QStringList texts;
    for (const Instant &instant : kInstants)
        texts.append(QStringLiteral("'%1'").arg(QString::fromLatin1(instant.text)));
    const QString statement
        = QStringLiteral("SELECT t AS v, (extract(epoch FROM t) * 1000)::int8 AS ms FROM "
                         "unnest(ARRAY[%1]::timestamptz[]) t")
              .arg(texts.join(QStringLiteral(", ")));

    QSqlQuery epochs(m_db);
    QVERIFY2(epochs.exec(statement), qPrintable(TestSupport::describe(epochs.lastError())));
    QStringList rows;
    int i = 0;
    while (epochs.next()) {
        const qint64 msecs = epochs.value(1).toLongLong();
        const QJsonValue value = SqlJson::postgresValueToJson(
            QVariant(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toLocalTime()), 1184);
        const QString expected = value.toString();
        if (clientZone == "UTC")
            QVERIFY2(expected == QLatin1String(kInstants[i].utc),
                qPrintable(QStringLiteral("%1 is %2").arg(kInstants[i].text, expected)));
        rows.append(QStringLiteral("{\"ms\":%1,\"v\":\"%2\"}").arg(msecs).arg(expected));
        ++i;
    }
    QCOMPARE(i, int(sizeof kInstants / sizeof kInstants[0]));
    const QString expected = QLatin1Char('[') + rows.join(QLatin1Char(',')) + QLatin1Char(']');

    const QString reference = referenceText(m_db, statement);
    QVERIFY2(reference == expected, qPrintable(firstDifference(reference, expected)));
    const QString difference = compareTexts(m_db, statement);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Dates and timestamps of the years 1 and 9999 and BC, in ISO 8601's signed
// years (44 BC is -0043, 1 BC 0000), under the zones of host and session,
// which do not change them; what the driver cannot read stays null.
void TestResultText::exactValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("item");
    const auto add = [](const char *name, const char *value, const char *item) {
        QTest::newRow(name) << QString::fromLatin1(value) << QString::fromLatin1(item);
    };
    add("date, year 1", "date '0001-01-01'", "\"0001-01-01\"");
    add("date, year 9999", "date '9999-12-31'", "\"9999-12-31\"");
    add("date, 1 BC", "date '0001-12-31 BC'", "\"0000-12-31\"");
    add("date, 44 BC", "date '0044-03-15 BC'", "\"-0043-03-15\"");
    add("date, leap day of 5 BC", "date '0005-02-29 BC'", "\"-0004-02-29\"");
    add("date, the earliest", "date '4714-11-24 BC'", "\"-4713-11-24\"");
    add("date, made from a negative year", "make_date(-44, 3, 15)", "\"-0043-03-15\"");
    add("timestamp, year 1", "timestamp '0001-01-01 00:00:00'", "\"0001-01-01T00:00:00.000\"");
    add("timestamp, year 9999", "timestamp '9999-12-31 23:59:59.999999'",
        "\"9999-12-31T23:59:59.999\"");
    add("timestamp, 1 BC", "timestamp '0001-01-01 00:00:00 BC'", "\"0000-01-01T00:00:00.000\"");
    add("timestamp, 44 BC", "timestamp '0044-03-15 12:00:00.5 BC'", "\"-0043-03-15T12:00:00.500\"");
    add("timestamp, the earliest", "timestamp '4714-11-24 00:00:00 BC'",
        "\"-4713-11-24T00:00:00.000\"");
    add("date, year 10000", "date '10000-01-01'", "null");
    add("date, infinity", "date 'infinity'", "null");
    add("timestamp, -infinity", "timestamp '-infinity'", "null");
}

void TestResultText::exactValues()
{
    QFETCH(QString, value);
    QFETCH(QString, item);
    const QString statement = QStringLiteral("SELECT %1 AS v").arg(value);
    const QString expected = QStringLiteral("[{\"v\":%1}]").arg(item);
    for (const QByteArray client : { "UTC", "Europe/Berlin", "America/New_York" }) {
        ValueStatements::setClientZone(client);
        for (const QByteArray server : { "UTC", "Europe/Berlin", "America/New_York" }) {
            const QString setError = setServerZone(m_db, server);
            QVERIFY2(setError.isEmpty(), qPrintable(setError));
            const QString where
                = QStringLiteral("TZ %1, server %2: ")
                      .arg(QString::fromLatin1(client), QString::fromLatin1(server));
            const QString reference = referenceText(m_db, statement);
            QVERIFY2(
                reference == expected, qPrintable(where + firstDifference(reference, expected)));
            const QString difference = compareTexts(m_db, statement);
            QVERIFY2(difference.isEmpty(), qPrintable(where + difference));
        }
    }
}

// bytea values in both of the server's forms: hex, and escape, which the
// driver's connections ask for. Around Base64's padding and beyond the
// blocks that the read path reads at a time (768 bytes), with the bytes that
// the escape form writes as octal digits, backslashes, and text that runs on
// for blocks before a zero byte ends column mode's plain text.
void TestResultText::byteaValues_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("value");
    const QVector<QPair<const char *, const char *>> values {
        { "empty", "''::bytea" },
        { "1 byte", "'\\xfb'::bytea" },
        { "2 bytes", "'\\x00ff'::bytea" },
        { "3 bytes", "'\\x5c7834'::bytea" },
        { "4 bytes", "'\\xdeadbeef'::bytea" },
        { "bytes 00 to ff",
            "(SELECT string_agg(set_byte('\\x00'::bytea, 0, b), ''::bytea ORDER BY b) "
            "FROM generate_series(0, 255) b)" },
        { "one block and a byte", "decode(repeat('5c00ff7f80e9', 128) || '41', 'hex')" },
        { "many blocks",
            "(SELECT string_agg(decode(md5(i::text), 'hex'), ''::bytea ORDER BY i) "
            "FROM generate_series(1, 5000) i)" },
        { "text over blocks, then a zero byte",
            "convert_to(repeat('gr\u00fc\\ \"', 400), 'UTF8') || '\\x00ff'::bytea" },
    };
    for (const char *output : { "hex", "escape" }) {
        for (const auto &value : values)
            QTest::addRow("%s: %s", output, value.first)
                << QString::fromLatin1(output) << QString::fromUtf8(value.second);
    }
}

void TestResultText::byteaValues()
{
    QFETCH(QString, output);
    QFETCH(QString, value);
    QSqlQuery set(m_db);
    QVERIFY2(set.exec(QStringLiteral("SET bytea_output TO %1").arg(output)),
        qPrintable(TestSupport::describe(set.lastError())));
    const QString statement = QStringLiteral("SELECT %1 AS v, 7 AS n, NULL::bytea AS z").arg(value);
    // The server sends the form asked for.
    QSqlQuery query(m_db);
    QVERIFY2(query.exec(statement), qPrintable(TestSupport::describe(query.lastError())));
    const PGresult *result = PsqlConnection::nativeResult(query);
    QVERIFY(result && PQntuples(result) == 1);
    const bool hex = std::strncmp(PQgetvalue(result, 0, 0), "\\x", 2) == 0;
    QCOMPARE(hex, output == QLatin1String("hex"));
    const QString difference = compareTexts(m_db, statement);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Float texts as the session's extra_float_digits has the server write
// them: the shortest digits that read back (above 0), or up to 15 + the
// setting's digits, down to one (-15).
void TestResultText::floatDigits_data()
{
    QTest::addColumn<int>("extraDigits");
    for (const int digits : { 3, 1, 0, -1, -3, -8, -15 })
        QTest::newRow(qPrintable(QStringLiteral("extra_float_digits %1").arg(digits))) << digits;
}

void TestResultText::floatDigits()
{
    QFETCH(int, extraDigits);
    QSqlQuery set(m_db);
    QVERIFY2(set.exec(QStringLiteral("SET extra_float_digits = %1").arg(extraDigits)),
        qPrintable(TestSupport::describe(set.lastError())));
    QVector<Statement> statements;
    for (const Statement &s :
        ValueStatements::typeStatements() + ValueStatements::hostileStatements()) {
        if (s.sql.contains(QLatin1String("float")))
            statements.append(s);
    }
    QVERIFY(statements.size() >= 5);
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
