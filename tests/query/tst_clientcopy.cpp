// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Statements that copy to or from the client (COPY ... TO STDOUT, COPY ...
// FROM STDIN) never run: Qt's driver would loop on them in the calling
// thread while its memory grows. Each form is tried on the server first,
// through libpq, which serves the copy; what the server does there is the
// truth that the cycles' refusal is held to. The cycles refuse such a
// statement with its error where the statement's error goes, and the
// session goes on.
#include "queryfixture.h"

#include <connection/connectioncache.h>
#include <query/cycles.h>
#include <query/queryoutcome.h>
#include <query/statementfacts.h>

#include <plugininterface.h>

#include <QFile>
#include <QRandomGenerator>

#include <libpq-fe.h>

using namespace QueryFixture;

namespace {

// Spelt out here rather than taken from the plugin: forms() and deviceStatement() compare the
// whole list of logged warnings with this one text, so a change of the plugin's wording, or a
// second warning for one refusal, fails them.
const QString kCopyWarning = QStringLiteral(
    "A query cannot contain a COPY to or from the client (TO STDOUT, FROM STDIN).");

// Asks the plugin for its own error, so the comparisons with lastError follow a change of that
// wording.
QString copyError()
{
    return PsqlQuery::clientCopyError().text();
}

// What the statement step asks of a text before it runs it.
bool copiesToClient(const QString &text)
{
    // Judges by the text alone, with no session at hand, so one answer has to cover both settings
    // of standard_conforming_strings: it must be true as soon as either reading contains a copy.
    return PsqlQuery::StatementFacts::of(text).clientCopy();
}

long rssKiB()
{
    return TestSupport::processStatusKiB("VmRSS:");
}

// A libpq session of the test's own, which serves a copy as a client must.
class ServerProbe {
public:
    // The two flags are independent. A text whose copy ran and whose next statement then failed
    // has both set, and copied stays true although the server rolls the text back.
    struct Outcome {
        bool copied = false; // the server started a copy to or from the client
        bool failed = false; // some statement of the text failed
        QString error;
    };

    // Connects in the constructor and blocks until that has succeeded or failed; callers check
    // isOpen() before they rely on run(). With standardStrings false the session reads a backslash
    // in a plain '...' literal as an escape for as long as it lasts.
    ServerProbe(const TestSupport::ServerSettings &settings, bool standardStrings)
    {
        // These byte arrays must live until PQconnectdbParams() returns, because the values array
        // holds bare pointers into them.
        const QByteArray port = QByteArray::number(settings.port);
        const QByteArray host = settings.host.toUtf8();
        const QByteArray database = settings.database.toUtf8();
        const QByteArray user = settings.user.toUtf8();
        const QByteArray password = settings.password.toUtf8();
        // keys and values are read in parallel up to the null pointer that ends each, so an entry
        // added to one needs its partner at the same place in the other.
        const char *keys[]
            = { "host", "port", "dbname", "user", "password", "client_encoding", nullptr };
        const char *values[] = { host.constData(), port.constData(), database.constData(),
            user.constData(), password.constData(), "UTF8", nullptr };
        // The 0 keeps libpq from expanding the database name as a connection string. Even a failed
        // attempt gives back an object, which holds the error text and has to be finished like an
        // open one.
        m_connection = PQconnectdbParams(keys, values, 0);
        // The server's warnings about backslashes are expected here.
        PQsetNoticeProcessor(
            m_connection, [](void *, const char *) {}, nullptr);
        if (isOpen() && !standardStrings)
            run(QStringLiteral("SET standard_conforming_strings = off"));
    }
    ~ServerProbe()
    {
        PQfinish(m_connection);
    }
    bool isOpen() const
    {
        return PQstatus(m_connection) == CONNECTION_OK;
    }
    QString openError() const
    {
        return QString::fromUtf8(PQerrorMessage(m_connection));
    }

    // Runs the text as one simple query, as Qt's driver sends it.
    Outcome run(const QString &text)
    {
        Outcome outcome;
        // The simple query protocol takes several statements in one text and runs them as one
        // transaction unless the text controls transactions itself. A syntax error anywhere stops
        // the text before its first statement, and a failure at run time skips the statements
        // after it, so a copy behind a failed statement never shows as copied.
        if (!PQsendQuery(m_connection, text.toUtf8().constData())) {
            outcome.failed = true;
            outcome.error = QString::fromUtf8(PQerrorMessage(m_connection));
            return outcome;
        }
        // Results must be fetched until null comes back, or the connection stays busy and the next
        // PQsendQuery() on it fails; randomTexts() sends all its texts through the same two
        // probes. There is one result for each statement that ran, and a copy is followed by a
        // further one with its final status.
        while (PGresult *result = PQgetResult(m_connection)) {
            switch (PQresultStatus(result)) {
            case PGRES_COPY_OUT: {
                outcome.copied = true;
                char *row = nullptr;
                // With 0 the call waits for the next row. Each row is allocated by libpq and freed
                // here; a negative return means the end of the data or an error, and the error
                // then arrives with the next PQgetResult().
                while (PQgetCopyData(m_connection, &row, 0) > 0)
                    PQfreemem(row);
                break;
            }
            case PGRES_COPY_IN:
                outcome.copied = true;
                // A null message ends the copy normally, with no rows sent, so COPY ... FROM STDIN
                // succeeds and leaves the table as it was. Without this call PQgetResult() would
                // report the same copy state again and again and the loop would not end.
                PQputCopyEnd(m_connection, nullptr);
                break;
            case PGRES_COPY_BOTH:
                outcome.copied = true;
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_BAD_RESPONSE:
                outcome.failed = true;
                outcome.error += QString::fromUtf8(PQresultErrorMessage(result));
                break;
            // Rows, completed commands and an empty query land here: they count neither as a copy
            // nor as a failure.
            default:
                break;
            }
            PQclear(result);
        }
        return outcome;
    }

private:
    PGconn *m_connection = nullptr;
};

// Random texts of statements with literals, comments and quoting that hide
// ";" and keywords from the server, some of them real copies to the client;
// some get a quoting character inserted at random, which may change where
// the server's literals end.
class TextMaker {
public:
    // The draws all come from this one generator, so the seed decides which texts are made;
    // randomTexts() prints it with the number of a failing text.
    explicit TextMaker(quint32 seed) : m_random(seed)
    {
    }

    QString text()
    {
        QString text;
        // One to three statements, so a copy can stand first, in the middle or last.
        const int statements = 1 + pick(3);
        for (int s = 0; s < statements; ++s) {
            if (s > 0)
                text += one(kSeparators);
            text += statement();
        }
        // About one text in three gets an insertion. The + 1 lets it fall after the last character
        // too.
        if (pick(3) == 0)
            text.insert(pick(text.size() + 1), one(kInserted));
        return text;
    }

private:
    QString statement()
    {
        // Seven equally likely draws: 0 to 2 make a copy, 3 and 4 a SELECT with an alias or a
        // comment, and both 5 and 6 fall to the default with its two literals.
        switch (pick(7)) {
        case 0:
            return QStringLiteral("COPY (SELECT %1) TO STDOUT").arg(one(kLiterals));
        case 1:
            // Names the table that initTestCase() creates; without it the server would fail the
            // statement instead of starting a copy.
            return QStringLiteral("COPY client_copy_rows FROM STDIN");
        case 2:
            return QStringLiteral("copy client_copy_rows to stdout");
        case 3:
            return QStringLiteral("SELECT %1 AS %2").arg(one(kLiterals), one(kAliases));
        case 4:
            // The newline closes the comment, so that a separator added after it counts. A literal
            // that holds a newline itself ends the comment early: with 'a', newline, 'b' the
            // second string is outside it.
            return QStringLiteral("SELECT 1 -- %1\n").arg(one(kLiterals));
        default:
            return QStringLiteral("SELECT %1, %2").arg(one(kLiterals), one(kLiterals));
        }
    }
    // Gives 0 to count - 1; count must be positive.
    int pick(int count)
    {
        return int(m_random.bounded(quint32(count)));
    }
    QString one(const QStringList &list)
    {
        return list.at(pick(list.size()));
    }

    QRandomGenerator m_random;

    // The entries are C++ escaped: "'x\\'" is the SQL text 'x\', a finished string with
    // standard_conforming_strings on and an unfinished one with it off, where \' is a quote
    // inside. Others hide a semicolon, a comment opener or a whole COPY in quotes, or, like 1$a$,
    // open a dollar quote that only later text can close.
    const QStringList kLiterals { QStringLiteral("'a;b'"), QStringLiteral("'it''s'"),
        QStringLiteral("'x\\'"), QStringLiteral("'x\\'''"), QStringLiteral("E'\\''"),
        QStringLiteral("E'\\\\'"), QStringLiteral("$$;$$"), QStringLiteral("$q$ ' $$ ; $q$"),
        QStringLiteral("B'01'"), QStringLiteral("X'1F'"), QStringLiteral("U&'\\0041'"),
        QStringLiteral("'a'\n'b'"), QStringLiteral("E'a'\n'\\''"), QStringLiteral("'a' -- c\n'b'"),
        QStringLiteral("'; COPY (SELECT 2) TO STDOUT; '"), QStringLiteral("'--'"),
        QStringLiteral("'/*'"), QStringLiteral("$$'$$"), QStringLiteral("'$$'"),
        QStringLiteral("/* ; copy */ 1"), QStringLiteral("/* /* */ ; */ 2"), QStringLiteral("1$a$"),
        QStringLiteral("'\\'"), QStringLiteral("E'\\'; COPY x TO STDOUT; '"),
        QStringLiteral("'stdout'"), QStringLiteral("N'n'") };
    // Names that must not be taken for syntax: the bare words of a copy, dollars inside an
    // identifier, and quoted identifiers holding a semicolon, a comment opener or a lone single
    // quote.
    const QStringList kAliases { QStringLiteral("copy"), QStringLiteral("stdout"),
        QStringLiteral("\"a;b\""), QStringLiteral("x$y$"), QStringLiteral("\"--\""),
        QStringLiteral("\"\"\"'\"") };
    // Each holds one semicolon that really separates. The fourth has another inside a comment, and
    // the last puts a comment in front of the next statement, whose first word must still be
    // found.
    const QStringList kSeparators { QStringLiteral(";"), QStringLiteral("; "),
        QStringLiteral(";\n"), QStringLiteral(" /* c;opy */ ;"), QStringLiteral(";-- x\n") };
    // Each piece can open, close or alter a literal or comment, or split the text at a new place,
    // and so move everything behind it into or out of quoting.
    const QStringList kInserted { QStringLiteral("'"), QStringLiteral("\""), QStringLiteral("$"),
        QStringLiteral("$$"), QStringLiteral("\\"), QStringLiteral("*/"), QStringLiteral("/*"),
        QStringLiteral("--"), QStringLiteral("\n"), QStringLiteral("E"), QStringLiteral(";") };
};

} // namespace

// Qt Test runs initTestCase() once, then init() and cleanup() around each test and data row. The
// cycles use device ids of their own: 60 in the check made by initTestCase(), and 61 to 64 in the
// tests that run cycles, one id for each.
class TestClientCopy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void detection_data();
    void detection();
    void forms_data();
    void forms();
    void deviceStatement_data();
    void deviceStatement();
    void sessionWithoutStandardStrings();
    void memoryStaysFlat();
    void randomTexts();

private:
    bool cyclesRefuseMissingTableCopy();
    int backendPid(const LogList &list, int index);

    PluginInterface m_host;
    // A port other than 0 tells cleanupTestCase() that there is a server and so a table to drop.
    TestSupport::ServerSettings m_settings;
    // Starts false and is set only as the last step of initTestCase(), so a preparation that stops
    // early also keeps copies away from the cycles.
    bool m_cyclesRefuse = false;
};

// A macro because QFAIL returns from the function it stands in; in a helper it would leave only
// the helper and the test would go on to the copy. Use it after PSQL_REQUIRE_SERVER: with no
// server the flag is still false, and the message would blame the cycles.
#define REQUIRE_CYCLES_REFUSE()                                                                    \
    do {                                                                                           \
        if (!m_cyclesRefuse)                                                                       \
            QFAIL("a cycle ran a copy of a missing table; copies that the server starts would "    \
                  "never end, so none is tried");                                                  \
    } while (false)

void TestClientCopy::initTestCase()
{
    // The detection table needs no server; the other tests each require one.
    if (!TestSupport::serverSettings(&m_settings))
        return;
    QVERIFY2(TestSupport::adminConnection().isOpen(),
        qPrintable(TestSupport::describe(TestSupport::adminConnection().lastError())));
    // Clears what an interrupted run may have left, so that the CREATE below cannot meet an
    // existing table. adminExec() gives an empty text on success.
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS client_copy_rows")), QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE client_copy_rows (a text)")),
        QString());
    m_cyclesRefuse = cyclesRefuseMissingTableCopy();
}

// Whether every cycle refuses a copy of a missing table, which the server
// would fail rather than start: a cycle that ran it shows the server's
// error instead of hanging. Only then do the tests hand the cycles copies
// that the server would start.
bool TestClientCopy::cyclesRefuseMissingTableCopy()
{
    // The table must not exist: that is what makes the server answer with an error at once if a
    // cycle does run the statement.
    const QString statement = QStringLiteral("COPY client_copy_missing TO STDOUT");
    bool refused = true;
    // The statement is tried on every route the tests use later: as an item's query, as the
    // device's query in both store types, and as a written value. Each route reports in its own
    // place, namely the item, the device or the mapping.
    LogList reads = batch(TestSupport::serverDevice(60),
        { readEntry(QStringLiteral("item"), statement, QStringLiteral("old")) });
    PsqlQuery::readData(&reads, m_host);
    refused = refused && reads.items[0].item.lastError == copyError();
    for (const QString &storeType : { QStringLiteral("0"), QStringLiteral("2") }) {
        DeviceInstancePlugin device = TestSupport::serverDevice(60);
        device.parameters[QStringLiteral("store_type")] = storeType;
        device.parameters[QStringLiteral("query")] = statement;
        // The entry has no statement of its own; the device's query parameter is the text under
        // test here.
        LogList deviceReads = batch(
            device, { readEntry(QStringLiteral("60_RESULT"), QString(), QStringLiteral("old")) });
        PsqlQuery::readData(&deviceReads, m_host);
        refused = refused && deviceReads.device.lastError == copyError();
    }
    LogList writes
        = batch(TestSupport::serverDevice(60), { writeEntry(QStringLiteral("item"), statement) });
    QorHost::addMapping(QStringLiteral("item"));
    PsqlQuery::writeData(&writes, m_host);
    // Only the start is compared, because a write's error goes on with the query, as forms()
    // checks in full.
    refused = refused && QorHost::mapping(QStringLiteral("item")).lastError.startsWith(copyError());
    // init() and cleanup() do not run around initTestCase(), so the connections and host state
    // used here have to be cleared by hand before the first test.
    PsqlConnection::removeAllSQLdatabases(m_host);
    QorHost::reset();
    return refused;
}

void TestClientCopy::init()
{
    // Some tests compare the complete list of warnings, so nothing logged by an earlier test or
    // row may remain.
    QorHost::reset();
}

void TestClientCopy::cleanup()
{
    // Ends the sessions as well, and with them settings such as the one
    // sessionWithoutStandardStrings() changes.
    PsqlConnection::removeAllSQLdatabases(m_host);
    // Restored here and not at the end of memoryStaysFlat(), because a failed check leaves that
    // function early.
    QorHost::setLogKeep(true);
    QorHost::setLogEcho(true);
}

void TestClientCopy::cleanupTestCase()
{
    if (m_settings.port)
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS client_copy_rows"));
}

void TestClientCopy::detection_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");

    QTest::newRow("empty") << QString() << false;
    QTest::newRow("copy to stdout") << "COPY (SELECT 1) TO STDOUT" << true;
    QTest::newRow("copy from stdin, lower case") << "copy t from stdin" << true;
    QTest::newRow("mixed case") << "cOpY t tO sTdOuT" << true;
    // The server accepts either word in either direction, so the direction must not matter to the
    // detection; forms_data() has the same two cases for the server to confirm.
    QTest::newRow("swapped: to stdin") << "COPY t TO STDIN" << true;
    QTest::newRow("swapped: from stdout") << "COPY t FROM STDOUT" << true;
    QTest::newRow("no blank before the parenthesis") << "COPY(SELECT 1)TO STDOUT" << true;
    QTest::newRow("after blanks") << " \t\r\n\f\vCOPY t TO STDOUT" << true;
    QTest::newRow("after a line comment") << "-- x\nCOPY t TO STDOUT" << true;
    QTest::newRow("after a line comment ending in CR") << "-- x\rCOPY t TO STDOUT" << true;
    QTest::newRow("after nested comments") << "/* a /* b */ c */COPY t TO STDOUT" << true;
    QTest::newRow("comments between the words") << "COPY/**/t/**/TO--\nSTDOUT" << true;
    QTest::newRow("second part") << "SELECT 1; COPY t TO STDOUT" << true;
    QTest::newRow("third part after an empty one") << "SELECT 1;;copy t from stdin;" << true;
    QTest::newRow("after a semicolon in a string") << "SELECT ';'; COPY t TO STDOUT" << true;
    QTest::newRow("after a doubled quote") << "SELECT 'it''s'; COPY t TO STDOUT" << true;
    // The text is SELECT 'a\'; COPY t TO STDOUT; --'. With standard strings the literal ends after
    // the backslash and the copy runs; with escapes \' is a quote inside and the literal reaches
    // to the last quote. One reading that copies is enough to refuse.
    QTest::newRow("after a string with a backslash")
        << "SELECT 'a\\'; COPY t TO STDOUT; --'" << true;
    QTest::newRow("after an escaped backslash") << "SELECT E'\\\\'; COPY t TO STDOUT" << true;
    // The mirror case, 'a\'' and then the copy: with escapes the literal is a' and ends there,
    // while with standard strings '' is a doubled quote and the literal runs on to the last quote.
    QTest::newRow("read either way: backslash quote doubled")
        << "SELECT 'a\\'' ; COPY t TO STDOUT; --'" << true;
    QTest::newRow("after bits") << "SELECT B'01\\'; COPY t TO STDOUT" << true;
    // Backslashes mean nothing in bit strings under either setting, so '' is a doubled quote and
    // the copy stays inside the literal. A plain string of the same shape is refused, as above.
    QTest::newRow("bits ignore backslashes") << "SELECT B'0\\'' ; COPY t TO STDOUT; --'" << false;
    QTest::newRow("after a dollar quote") << "SELECT $$;$$; COPY t TO STDOUT" << true;
    QTest::newRow("after a tagged dollar quote") << "SELECT $a$ $$ $a$; COPY t TO STDOUT" << true;
    QTest::newRow("after a quoted identifier")
        << "SELECT 1 AS \"a;\"\"b\"; COPY t TO STDOUT" << true;
    // The dollars belong to the names. If $y$ were taken as an opening quote, it would reach to
    // the one in y$y$ and hide the copy between them.
    QTest::newRow("after an identifier with dollars")
        << "SELECT 1 AS x$y$; COPY t TO STDOUT; SELECT 2 AS y$y$" << true;
    // After a number, unlike after a name, $a$ does open a quote; it closes before the second
    // semicolon.
    QTest::newRow("dollar quote after a number") << "SELECT 1$a$;$a$; COPY t TO STDOUT" << true;
    QTest::newRow("after a continued string") << "SELECT 'a'\n'b'; COPY t TO STDOUT" << true;
    QTest::newRow("after a Unicode string") << "SELECT U&'\\0041'; COPY t TO STDOUT" << true;
    // This copies to a file, yet it is refused: in a statement that begins with COPY the bare word
    // counts wherever it stands, even as a column name. The check would rather refuse too much
    // than let a copy through.
    QTest::newRow("stdin in the query") << "COPY (SELECT 1 AS stdin) TO '/f'" << true;
    QTest::newRow("non-ASCII around")
        << QStringLiteral("SELECT 'ä'; COPY (SELECT 'ö') TO STDOUT") << true;

    QTest::newRow("select") << "SELECT 1" << false;
    QTest::newRow("copy to a file") << "COPY t TO '/tmp/x'" << false;
    QTest::newRow("copy to a program") << "COPY t TO PROGRAM 'cat'" << false;
    QTest::newRow("stdout as a string") << "COPY t TO 'stdout'" << false;
    QTest::newRow("stdout quoted") << "COPY t TO \"stdout\"" << false;
    QTest::newRow("stdout in a comment") << "COPY t TO /* stdout */ '/f'" << false;
    QTest::newRow("copy not first") << "SELECT 1 AS copy, 2 AS stdout" << false;
    QTest::newRow("copy in parentheses") << "(COPY t TO STDOUT)" << false;
    QTest::newRow("copy after explain") << "EXPLAIN COPY t TO STDOUT" << false;
    QTest::newRow("words in another part") << "SELECT 1 AS copy; SELECT 2 AS stdout" << false;
    // Only whole words match; letters, digits, underscores, and in the next row a dollar, make it
    // another word.
    QTest::newRow("longer words") << "COPYx t TO STDOUT; COPY t TO STDOUTx; copy_ t to stdin"
                                  << false;
    QTest::newRow("dollar in a word") << "COPY$ t TO STDOUT; COPY t TO STDOUT$" << false;
    QTest::newRow("non-ASCII letter in a word") << QStringLiteral("COPYé t TO STDOUT") << false;
    QTest::newRow("in a string") << "SELECT 'COPY t TO STDOUT'" << false;
    QTest::newRow("in a line comment") << "SELECT 1 -- ; COPY t TO STDOUT" << false;
    QTest::newRow("in a block comment") << "SELECT 1 /* ; COPY t TO STDOUT */" << false;
    QTest::newRow("in a nested comment") << "SELECT 1 /* /* */ ; COPY t TO STDOUT */" << false;
    QTest::newRow("in a dollar quote") << "SELECT $$; COPY t TO STDOUT$$" << false;
    QTest::newRow("in a tagged dollar quote") << "SELECT $q$ $$; COPY t TO STDOUT; $$ $q$" << false;
    QTest::newRow("in a quoted identifier") << "SELECT 1 AS \"x; COPY t TO STDOUT\"" << false;
    QTest::newRow("after a doubled quote in a string")
        << "SELECT 'it''s; COPY t TO STDOUT'" << false;
    QTest::newRow("in an escaped string") << "SELECT E'\\'; COPY t TO STDOUT; --'" << false;
    // A string continued after a newline keeps the kind of its first piece, so the backslash in
    // the second piece still escapes its quote and the copy stays inside.
    QTest::newRow("in a continued escaped string")
        << "SELECT E'a'\n'\\'; COPY t TO STDOUT; --'" << false;
    QTest::newRow("in a string continued across a comment")
        << "SELECT E'a' -- c\n'\\'; COPY t TO STDOUT; --'" << false;
    QTest::newRow("in a Unicode identifier") << "SELECT 1 AS U&\"; COPY t TO STDOUT\"" << false;
    // $1 ends as a parameter, and the $a$ behind it opens a quote that is never closed, so the
    // rest of the text belongs to that quote.
    QTest::newRow("dollar quote after a parameter") << "SELECT $1$a$; COPY t TO STDOUT" << false;
    QTest::newRow("in an unterminated string") << "SELECT '; COPY t TO STDOUT" << false;
    QTest::newRow("in an unterminated comment") << "SELECT /* ; COPY t TO STDOUT" << false;
}

void TestClientCopy::detection()
{
    QFETCH(QString, text);
    QFETCH(bool, refused);
    QCOMPARE(copiesToClient(text), refused);
}

void TestClientCopy::forms_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("refused");
    // Whether the server starts a copy to the client, with
    // standard_conforming_strings on (its default) and off.
    QTest::addColumn<bool>("copiesStandard");
    QTest::addColumn<bool>("copiesEscape");

    // The server really runs these statements, so they name the table made by initTestCase().
    const QString t = QStringLiteral("client_copy_rows");
    // A new row must have refused true whenever either server column is true: forms() stops at a
    // row that would hand the cycles a copy.
    auto add = [](const char *name, const QString &statement, bool refused, bool copiesStandard,
                   bool copiesEscape) {
        QTest::newRow(name) << statement << refused << copiesStandard << copiesEscape;
    };

    add("query to stdout", "COPY (SELECT 1) TO STDOUT", true, true, true);
    add("table from stdin", "copy " + t + " from stdin", true, true, true);
    add("mixed case", "Copy " + t + " To StdOut", true, true, true);
    add("with options", "COPY " + t + " TO STDOUT WITH (FORMAT csv, HEADER)", true, true, true);
    add("old binary form", "COPY BINARY " + t + " TO STDOUT", true, true, true);
    add("columns and a condition", "COPY " + t + " (a) FROM STDIN WITH (FORMAT text) WHERE a > 'x'",
        true, true, true);
    add("doubled parentheses", "COPY ((SELECT 1)) TO STDOUT", true, true, true);
    add("no blanks", "COPY(SELECT 1)TO STDOUT", true, true, true);
    add("values", "COPY (VALUES (1)) TO STDOUT", true, true, true);
    add("to stdin", "COPY " + t + " TO STDIN", true, true, true);
    add("from stdout", "COPY " + t + " FROM STDOUT", true, true, true);
    add("after a line comment", "-- x\nCOPY (SELECT 1) TO STDOUT", true, true, true);
    add("after nested comments", "/* a /* b */ c */ COPY (SELECT 1) TO STDOUT", true, true, true);
    add("after blanks", " \t\n COPY (SELECT 1) TO STDOUT", true, true, true);
    add("comments between the words", "COPY /* c */ (SELECT 1) TO -- c\n STDOUT", true, true, true);
    add("second part", "SELECT 1; COPY (SELECT 1) TO STDOUT", true, true, true);
    add("first of two parts", "COPY (SELECT 1) TO STDOUT; SELECT 1", true, true, true);
    add("after a semicolon in a string", "SELECT ';'; COPY (SELECT 1) TO STDOUT", true, true, true);
    add("semicolon inside", "COPY (SELECT 'a;b') TO STDOUT", true, true, true);
    add("after a dollar quote", "SELECT $$;$$; COPY (SELECT 1) TO STDOUT", true, true, true);
    add("after an identifier with dollars",
        "SELECT 1 AS x$y$; COPY (SELECT 1) TO STDOUT; SELECT 2 AS y$y$", true, true, true);
    add("after a doubled quote", "SELECT 'it''s'; COPY (SELECT 1) TO STDOUT", true, true, true);
    add("after a quoted identifier", "SELECT 1 AS \"a;\"\"b\"; COPY (SELECT 1) TO STDOUT", true,
        true, true);
    add("after an escaped backslash", "SELECT E'\\\\'; COPY (SELECT 1) TO STDOUT", true, true,
        true);
    add("after bits", "SELECT B'01'; COPY (SELECT 1) TO STDOUT", true, true, true);
    add("after a continued string", "SELECT 'a'\n'b'; COPY (SELECT 1) TO STDOUT", true, true, true);
    // The comment after the newline runs to its line's end: its quote
    // continues nothing.
    add("after a quote in a comment after a string",
        "SELECT 'a'\n-- b '\n; COPY (SELECT 1) TO STDOUT --'", true, true, true);
    // With the setting off the literal swallows the copy, and the server runs one plain SELECT.
    add("after a backslash, standard strings", "SELECT 'a\\'; COPY (SELECT 1) TO STDOUT; --'", true,
        true, false);
    add("after a backslash quote, escape strings", "SELECT 'a\\'' ; COPY (SELECT 1) TO STDOUT; --'",
        true, false, true);
    // With standard_conforming_strings off the server rejects U&'...' strings, so the whole text
    // fails and nothing is copied.
    add("after a Unicode string", "SELECT U&'\\0041'; COPY (SELECT 1) TO STDOUT", true, true,
        false);
    // Refused though the server would not copy: STDOUT names a table here.
    add("table named stdout", "COPY stdout FROM '/nonexistent'", true, false, false);

    add("select", "SELECT 1 AS n", false, false, false);
    add("in a string", "SELECT 'COPY (SELECT 1) TO STDOUT'", false, false, false);
    add("words as names", "SELECT 1 AS copy, 2 AS stdout", false, false, false);
    add("words in other parts", "SELECT 1 AS copy; SELECT 2 AS stdout", false, false, false);
    add("name holding copy", "SELECT copy_count FROM (SELECT 1 AS copy_count) s", false, false,
        false);
    add("in a line comment", "SELECT 1 -- ; COPY (SELECT 1) TO STDOUT", false, false, false);
    add("in a block comment", "SELECT 1 /* ; COPY (SELECT 1) TO STDOUT */", false, false, false);
    add("in a nested comment", "SELECT 1 /* /* */ ; COPY (SELECT 1) TO STDOUT */", false, false,
        false);
    add("in a dollar quote", "SELECT $$; COPY (SELECT 1) TO STDOUT$$", false, false, false);
    add("in a tagged dollar quote", "SELECT $q$ $$; COPY (SELECT 1) TO STDOUT; $$ $q$", false,
        false, false);
    add("in a quoted identifier", "SELECT 1 AS \"x; COPY (SELECT 1) TO STDOUT\"", false, false,
        false);
    add("after a doubled quote in a string", "SELECT 'it''s; COPY (SELECT 1) TO STDOUT'", false,
        false, false);
    add("in an escaped string", "SELECT E'\\'; COPY (SELECT 1) TO STDOUT; --'", false, false,
        false);
    add("in a continued escaped string", "SELECT E'a'\n'\\'; COPY (SELECT 1) TO STDOUT; --'", false,
        false, false);
    add("in a string continued across a comment",
        "SELECT E'a' -- c\n'\\'; COPY (SELECT 1) TO STDOUT; --'", false, false, false);
    add("copy to a file", "COPY " + t + " TO '/nonexistent/psql-copy'", false, false, false);
    // The program runs on the server and takes the rows there, so none travel to the client.
    add("copy to a program", "COPY " + t + " TO PROGRAM 'cat'", false, false, false);
    add("copy from a program", "COPY " + t + " FROM PROGRAM 'cat'", false, false, false);
    add("stdout as a file name", "COPY " + t + " TO 'stdout'", false, false, false);
    add("stdout quoted", "COPY " + t + " TO \"stdout\"", false, false, false);
    // In this row and the next two COPY is not the first word of its statement. The server rejects
    // all three as syntax errors, so letting them through starts no copy.
    add("copy in parentheses", "(COPY (SELECT 1) TO STDOUT)", false, false, false);
    add("copy after explain", "EXPLAIN COPY (SELECT 1) TO STDOUT", false, false, false);
    add("copy after with", "WITH x AS (SELECT 1) COPY (SELECT 1) TO STDOUT", false, false, false);
    // The inner COPY is only string data to the detection. PL/pgSQL itself refuses to copy to or
    // from the client, so the server answers with an error.
    add("copy in PL/pgSQL", "DO $$BEGIN EXECUTE 'COPY " + t + " TO STDOUT'; END$$", false, false,
        false);
}

// Takes the number out of a one-row result: [{"pid":4711}] loses its prefix and the closing }] and
// gives 4711. A text of another shape, such as an empty value, gives -1, so callers check for a
// value above 0 before comparing.
int TestClientCopy::backendPid(const LogList &list, int index)
{
    const QString text = value(list, index);
    const QString prefix = QStringLiteral("[{\"pid\":");
    if (!text.startsWith(prefix))
        return -1;
    return text.mid(prefix.size()).chopped(2).toInt();
}

void TestClientCopy::forms()
{
    QFETCH(QString, statement);
    QFETCH(bool, refused);
    QFETCH(bool, copiesStandard);
    QFETCH(bool, copiesEscape);
    PSQL_REQUIRE_SERVER(m_settings);
    REQUIRE_CYCLES_REFUSE();

    // What the server does with the text.
    for (const bool standardStrings : { true, false }) {
        // A new session for each setting and row, so nothing that one statement leaves behind can
        // change what the next one does.
        ServerProbe probe(m_settings, standardStrings);
        QVERIFY2(probe.isOpen(), qPrintable(probe.openError()));
        const ServerProbe::Outcome outcome = probe.run(statement);
        QVERIFY2(outcome.copied == (standardStrings ? copiesStandard : copiesEscape),
            qPrintable(
                QStringLiteral("standard_conforming_strings %1: the server %2 (%3)")
                    .arg(standardStrings ? QStringLiteral("on") : QStringLiteral("off"),
                        outcome.copied ? QStringLiteral("copies") : QStringLiteral("does not copy"),
                        outcome.error)));
    }
    // Never hand the driver a copy that the refusal would let through.
    QCOMPARE(copiesToClient(statement), refused);
    // Must stay ahead of the cycles: a row that the server copies and the detection lets through
    // would hang readData().
    QVERIFY(refused || (!copiesStandard && !copiesEscape));

    const QString pid = QStringLiteral("SELECT pg_backend_pid() AS pid");
    // The form stands between two queries for the backend's process id. Equal ids show that the
    // session survived the form and was not replaced by a new connection.
    LogList reads = batch(TestSupport::serverDevice(61),
        { readEntry(QStringLiteral("before"), pid),
            readEntry(QStringLiteral("form"), statement, QStringLiteral("old")),
            readEntry(QStringLiteral("after"), pid),
            readEntry(QStringLiteral("next"), QStringLiteral("SELECT 1 AS n")) });
    PsqlQuery::readData(&reads, m_host);
    const QString itemError = reads.items[1].item.lastError;
    if (refused) {
        QCOMPARE(value(reads, 1), QStringLiteral("old"));
        QCOMPARE(itemError, copyError());
        QVERIFY2(reads.device.lastError.isEmpty(), qPrintable(reads.device.lastError));
        QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList { kCopyWarning });
        QVERIFY(QorHost::logTexts().contains(QStringLiteral("Error query. Query: ") + statement
            + QStringLiteral(" Error: ") + copyError()));
    } else {
        // A statement that is let through may still fail on the server, as many rows here do; it
        // just must not carry the refusal's error.
        QVERIFY2(itemError != copyError(), qPrintable(itemError));
        QVERIFY(!QorHost::logTexts(QorHost::LogLevel::Warning).contains(kCopyWarning));
    }
    // The same session serves the statements after it.
    QVERIFY2(backendPid(reads, 0) > 0, qPrintable(value(reads, 0)));
    QCOMPARE(backendPid(reads, 2), backendPid(reads, 0));
    QCOMPARE(value(reads, 3), QStringLiteral(R"([{"n":1}])"));

    // The read above has logged its warning already; without this the write's check would find
    // two.
    QorHost::clearLog();
    // The row's name makes the marker unique, so the count below is 1 for this row's insert alone.
    // It goes into the SQL unescaped, so row names must not contain a single quote.
    const QString marker = QStringLiteral("after %1").arg(QTest::currentDataTag());
    LogList writes = batch(TestSupport::serverDevice(61),
        { writeEntry(QStringLiteral("form"), statement),
            writeEntry(QStringLiteral("after"),
                QStringLiteral("INSERT INTO client_copy_rows VALUES ('%1')").arg(marker)) });
    QorHost::addMapping(QStringLiteral("form"));
    QorHost::addMapping(QStringLiteral("after"));
    PsqlQuery::writeData(&writes, m_host);
    const QString mappingError = QorHost::mapping(QStringLiteral("form")).lastError;
    if (refused) {
        QCOMPARE(mappingError, copyError() + QStringLiteral(" Query: ") + statement);
        QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList { kCopyWarning });
    } else {
        QVERIFY2(!mappingError.startsWith(copyError()), qPrintable(mappingError));
    }
    QVERIFY2(QorHost::mapping(QStringLiteral("after")).lastError.isEmpty(),
        qPrintable(QorHost::mapping(QStringLiteral("after")).lastError));
    // Counted over the admin connection, which sees the row only once the plugin's session has
    // committed it.
    QCOMPARE(
        adminCount(
            QStringLiteral("SELECT count(*) FROM client_copy_rows WHERE a = '%1'").arg(marker)),
        1);
    QVERIFY2(writes.device.lastError.isEmpty(), qPrintable(writes.device.lastError));
}

void TestClientCopy::deviceStatement_data()
{
    QTest::addColumn<QString>("storeType");
    QTest::addColumn<QString>("uid");

    // Store type 0 puts one column's value into the entry named after that column, type 2 the
    // whole result as JSON into one entry. The uids begin with the device id, so they must change
    // together with the 62 in deviceStatement().
    QTest::newRow("column mode") << "0"
                                 << "62_a_RESULT";
    QTest::newRow("result mode") << "2"
                                 << "62_RESULT";
}

void TestClientCopy::deviceStatement()
{
    QFETCH(QString, storeType);
    QFETCH(QString, uid);
    PSQL_REQUIRE_SERVER(m_settings);
    REQUIRE_CYCLES_REFUSE();

    // The first part alone would give a row to store. The text is refused as a whole, so the entry
    // has to keep its old value instead of taking 1.
    const QString statement = QStringLiteral("SELECT 1 AS a; COPY (SELECT 1 AS a) TO STDOUT");
    // Were it not refused, the cycle would never end.
    QVERIFY(copiesToClient(statement));
    DeviceInstancePlugin device = TestSupport::serverDevice(62);
    device.parameters[QStringLiteral("store_type")] = storeType;
    device.parameters[QStringLiteral("query")] = statement;
    // The first entry is fed by the device's query, the second has a query of its own and must
    // still be read. The error belongs to the device, so the first item's own error stays empty.
    LogList list = batch(device,
        { readEntry(uid, QString(), QStringLiteral("old")),
            readEntry(QStringLiteral("item"), QStringLiteral("SELECT 2 AS n")) });
    PsqlQuery::readData(&list, m_host);
    QCOMPARE(list.device.lastError, copyError());
    QCOMPARE(value(list, 0), QStringLiteral("old"));
    QVERIFY2(list.items[0].item.lastError.isEmpty(), qPrintable(list.items[0].item.lastError));
    QCOMPARE(value(list, 1), QStringLiteral(R"([{"n":2}])"));
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList { kCopyWarning });

    // The device's next cycle reads on the same connection.
    device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 3 AS a, 4 AS b");
    LogList next = batch(device, { readEntry(uid, QString(), QStringLiteral("old")) });
    PsqlQuery::readData(&next, m_host);
    QVERIFY2(next.device.lastError.isEmpty(), qPrintable(next.device.lastError));
    // Column mode gives the bare value of a, result mode the row with both columns.
    QCOMPARE(value(next, 0),
        storeType == QLatin1String("0") ? QStringLiteral("3")
                                        : QStringLiteral(R"([{"a":3,"b":4}])"));
}

void TestClientCopy::sessionWithoutStandardStrings()
{
    PSQL_REQUIRE_SERVER(m_settings);
    REQUIRE_CYCLES_REFUSE();
    // On this session the text is a SELECT of one string and then a copy.
    const QString statement = QStringLiteral("SELECT 'a\\'' AS s; COPY (SELECT 1) TO STDOUT; --'");
    QVERIFY(copiesToClient(statement));
    // The order matters: the SET has to come before the form, and the last entry proves that the
    // session was still the changed one when the form was refused.
    LogList list = batch(TestSupport::serverDevice(63),
        { readEntry(
              QStringLiteral("switch"), QStringLiteral("SET standard_conforming_strings = off")),
            readEntry(QStringLiteral("form"), statement, QStringLiteral("old")),
            readEntry(QStringLiteral("setting"),
                QStringLiteral("SELECT current_setting('standard_conforming_strings') AS s")) });
    PsqlQuery::readData(&list, m_host);
    QCOMPARE(value(list, 1), QStringLiteral("old"));
    QCOMPARE(list.items[1].item.lastError, copyError());
    QCOMPARE(value(list, 2), QStringLiteral(R"([{"s":"off"}])"));
}

void TestClientCopy::memoryStaysFlat()
{
    PSQL_REQUIRE_SERVER(m_settings);
    REQUIRE_CYCLES_REFUSE();
    const QString statement = QStringLiteral("COPY (SELECT 1) TO STDOUT");
    QVERIFY(copiesToClient(statement));
    // Kept log texts of several hundred refusals would add to the very memory that is measured.
    QorHost::setLogKeep(false);
    QorHost::setLogEcho(false);
    long first = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        LogList reads = batch(TestSupport::serverDevice(64),
            { readEntry(QStringLiteral("form"), statement, QStringLiteral("old")) });
        PsqlQuery::readData(&reads, m_host);
        LogList writes = batch(
            TestSupport::serverDevice(64), { writeEntry(QStringLiteral("form"), statement) });
        PsqlQuery::writeData(&writes, m_host);
        QCOMPARE(reads.items[0].item.lastError, copyError());
        // The tenth cycle is the baseline, so memory taken once for the connection and for caches
        // does not count as growth.
        if (cycle == 9)
            first = rssKiB();
    }
    const long last = rssKiB();
    qInfo("200 read and 200 write cycles refusing a copy: RSS %ld KiB after 10, %ld KiB after 200",
        first, last);
    // Were the statement run, memory would grow by about 1 GB a second.
    QVERIFY2(last - first < 64 * 1024,
        qPrintable(QStringLiteral("RSS grew by %1 KiB").arg(last - first)));
}

// The texts go only to the probes and never to a cycle, so REQUIRE_CYCLES_REFUSE is not needed: a
// copy that the detection misses is served by libpq and shows up as a failed check.
void TestClientCopy::randomTexts()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // Both sessions serve all the texts, so they differ only in how they read backslashes.
    ServerProbe standard(m_settings, true);
    ServerProbe escape(m_settings, false);
    QVERIFY2(standard.isOpen(), qPrintable(standard.openError()));
    QVERIFY2(escape.isOpen(), qPrintable(escape.openError()));

    const quint32 seed = 20240611;
    TextMaker maker(seed);
    int copied = 0, refused = 0, ranClean = 0;
    for (int i = 0; i < 1500; ++i) {
        const QString text = maker.text();
        const bool refuses = copiesToClient(text);
        const ServerProbe::Outcome onStandard = standard.run(text);
        const ServerProbe::Outcome onEscape = escape.run(text);
        refused += refuses;
        copied += onStandard.copied || onEscape.copied;
        const QString shown = QStringLiteral("text %1 of seed %2: [%3]").arg(i).arg(seed).arg(text);
        // This direction holds for every text, failed or not: whatever copies in either session
        // must be refused.
        QVERIFY2(refuses || (!onStandard.copied && !onEscape.copied),
            qPrintable(shown + QStringLiteral(" copies on the server but is not refused")));
        // Where the server ran every statement either way, it agrees.
        if (!onStandard.failed && !onEscape.failed) {
            // The other direction can be asked only here. In a text that fails, a copy may stand
            // behind the failing statement and never start, although the detection rightly sees
            // it.
            ++ranClean;
            QVERIFY2(refuses == (onStandard.copied || onEscape.copied),
                qPrintable(shown + QStringLiteral(" is refused without copying on the server")));
        }
    }
    // Shows how much the run has proved: with few copies or few texts that ran without error, the
    // checks above would pass while testing little.
    qInfo("1500 texts: %d copy on the server, %d refused, %d ran without error either way", copied,
        refused, ranClean);
}

PSQL_TEST_MAIN(TestClientCopy)
#include "tst_clientcopy.moc"
