// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What the cycles learn of a statement's text, and that they learn it once:
// the facts of representative texts under both readings of
// standard_conforming_strings, the unreported settings' words found as
// QString finds them, and the calling thread's keep, which reads a text
// once however often it is asked, again after a teardown, and apart from
// every other thread's. Needs no server.
#include "testsupport.h"

#include <query/logexcerpt.h>
#include <query/statementfacts.h>

#include <QByteArrayList>
#include <QThread>

using PsqlQuery::StatementFacts;

namespace {

// The guard's messages in full. facts() compares them with guardWarnings() letter for letter and
// in order, so a change to the library's wording has to be made here as well.
const QString kUpdate = QStringLiteral("A read query cannot contain a UPDATE statement.");
const QString kDelete = QStringLiteral("A read query cannot contain a DELETE statement.");
const QString kInsert = QStringLiteral("A read query cannot contain a INSERT statement.");
const QString kDrop = QStringLiteral("A read query cannot contain a DROP statement.");

// The yes-or-no facts that hold, by name, in a fixed order.
QStringList heldFacts(const StatementFacts &facts)
{
    QStringList held;
    const auto add = [&held](bool holds, const char *name) {
        if (holds)
            held.append(QLatin1String(name));
    };
    // The order of these calls is part of the contract: facts() compares the resulting list with
    // the names split from a row's "held" column. A row that says "session copy" would fail where
    // "copy session" passes. A further fact needs a call here and its name in each row where it
    // holds.
    add(facts.several(), "several");
    add(facts.clientCopy(), "copy");
    add(facts.holdsParameter(), "parameter");
    add(facts.readsCursors(), "cursors");
    add(facts.mayChangeUnreportedSettings(), "settings");
    // The reason doubles as the flag: an empty one means that the text can be sent. Its wording is
    // checked apart, in unsendableReason().
    add(!facts.unsendableReason().isEmpty(), "unsendable");
    add(facts.controlsSession(), "session");
    // In the rows below, "join" stands alone: a text that holds one of the facts above does not
    // have it. An empty text, or one with nothing but a comment, holds neither.
    add(facts.mayJoinRun(), "join");
    return held;
}

// words() returns a QVector while the "words" column is a QByteArrayList. In Qt 5 these are
// unrelated types, and QCOMPARE wants both sides alike, hence the copy.
QByteArrayList asList(const QVector<QByteArray> &words)
{
    return QByteArrayList(words.begin(), words.end());
}

// A text never asked for before in this program.
QString freshText(const char *what)
{
    // A plain static without a lock, so this is called only on the thread that runs the tests;
    // keptPerThread() makes its text before it starts the other thread.
    static int count = 0;
    // The first arg() fills %1 and the second %2. So "what" may hold a semicolon, as in "once;
    // SELECT 2", but no place marker of its own: the second arg() would fill a %1 in it and leave
    // the number out of the name.
    return QStringLiteral("SELECT %1 AS fresh_%2").arg(QLatin1String(what)).arg(++count);
}

} // namespace

// Qt Test runs the private slots in the order of declaration and calls a test once for each row of
// the _data slot that shares its name. The tests that count readings depend on no order: each
// takes statementReadings() first, checks the difference, and asks for texts from freshText(),
// which no earlier test can have left in the keep.
class TestStatementFacts : public QObject {
    Q_OBJECT

private slots:
    void facts_data();
    void facts();
    void unsendableReason_data();
    void unsendableReason();
    void settingsWordsAsQStringFindsThem();

    void readOncePerText();
    void readAgainAfterTheDrop();
    void keepIsBounded();
    void keptPerThread();
};

void TestStatementFacts::facts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArrayList>("words");
    QTest::addColumn<QString>("held"); // heldFacts(), blank-separated
    QTest::addColumn<QStringList>("warnings");

    const QStringList none;
    const QByteArrayList select { "select" };

    // Without a statement there are no words, and the text may not join a run either. The literals
    // in these rows are stored as QString, which is what the columns declare.
    QTest::newRow("empty") << QString() << QByteArrayList() << "" << none;
    QTest::newRow("blanks and a comment") << " -- nothing\n" << QByteArrayList() << "" << none;
    QTest::newRow("one statement") << "SELECT 1" << select << "join" << none;
    QTest::newRow("a trailing semicolon") << "SELECT 1;" << select << "join" << none;
    // A statement that starts with something other than a word still has its entry, an empty one,
    // so that words() keeps one entry per statement.
    QTest::newRow("first word not a word")
        << "(SELECT 1)" << QByteArrayList { "" } << "join" << none;
    QTest::newRow("first word in lower case") << "Select 1" << select << "join" << none;

    // Statements.
    QTest::newRow("two statements")
        << "SELECT 1; select 2" << QByteArrayList { "select", "select" } << "several" << none;
    // In this row and the next three the semicolon lies inside a string, a dollar quote, a quoted
    // name or a comment. None of these ends a statement, so there is a single word and "join"
    // holds.
    QTest::newRow("semicolon in a string") << "SELECT ';'" << select << "join" << none;
    QTest::newRow("semicolon in a dollar quote") << "SELECT $x$;$x$" << select << "join" << none;
    QTest::newRow("semicolon in a quoted name") << "SELECT 1 AS \";\"" << select << "join" << none;
    QTest::newRow("semicolon in a comment") << "SELECT 1 /* ; */ -- ;" << select << "join" << none;
    // SQL joins two string literals that only blanks and a newline part. Here the quote on the
    // second line belongs to a comment, so it must not open a continuation: one that did would
    // swallow the semicolon and hide the second SELECT.
    QTest::newRow("a quote in a comment after a string continues nothing")
        << "SELECT 'a'\n-- b '\n; SELECT 2 --'" << QByteArrayList { "select", "select" }
        << "several" << none;
    // Parts with nothing in them are dropped before counting. This text has four semicolons but
    // one statement, so it is not "several" and may still join.
    QTest::newRow("empty statements between") << ";;SELECT 1;;" << select << "join" << none;

    // Copies to the client.
    QTest::newRow("copy to stdout")
        << "COPY t TO STDOUT" << QByteArrayList { "copy" } << "copy session" << none;
    QTest::newRow("copy from stdin, lower case")
        << "copy t from stdin" << QByteArrayList { "copy" } << "copy session" << none;
    // The target decides about "copy": only STDOUT and STDIN pass the rows through the client.
    // "session" holds for either kind of COPY.
    QTest::newRow("copy to a file")
        << "COPY t TO '/tmp/rows'" << QByteArrayList { "copy" } << "session" << none;
    QTest::newRow("copy as a later statement")
        << "SELECT 1; COPY (SELECT 1) TO STDOUT" << QByteArrayList { "select", "copy" }
        << "several copy session" << none;
    QTest::newRow("copy words as names")
        << "SELECT 1 AS copy, 2 AS stdout" << select << "join" << none;
    QTest::newRow("copy in a string") << "SELECT 'x; COPY t TO STDOUT'" << select << "join" << none;

    // Parameters, and what only looks like one.
    QTest::newRow("parameter") << "SELECT $1" << select << "parameter" << none;
    QTest::newRow("parameter after a comment")
        << "SELECT /* $ */ $12 + 1" << select << "parameter" << none;
    QTest::newRow("parameter in an anonymous dollar quote")
        << "SELECT $$ $1 $$" << select << "join" << none;
    QTest::newRow("parameter in a tagged dollar quote")
        << "SELECT $a$ $1 $a$" << select << "join" << none;
    QTest::newRow("parameter in a string") << "SELECT '$1'" << select << "join" << none;
    // The backslash escapes the second quote, so the string runs on to the last one and $1 is
    // inside it. Read without escapes, the string would end after the backslash and $1 would count
    // as a parameter.
    QTest::newRow("parameter in an escape string")
        << "SELECT E'\\' $1'" << select << "join" << none;
    QTest::newRow("parameter as a quoted name") << "SELECT 1 AS \"$1\"" << select << "join" << none;
    // A dollar sign may continue an unquoted name, so a$1 is one name and not "a" followed by a
    // parameter.
    QTest::newRow("dollar and digits inside a name")
        << "SELECT a$1 FROM t" << select << "join" << none;
    QTest::newRow("parameter in a line comment") << "SELECT 1 -- $1" << select << "join" << none;
    QTest::newRow("parameter in a block comment")
        << "SELECT 1 /* /* $1 */ */" << select << "join" << none;
    QTest::newRow("a dollar without digits") << "SELECT $ 1" << select << "join" << none;

    // The session's cursors.
    QTest::newRow("pg_cursors") << "SELECT name FROM pg_cursors" << select << "cursors" << none;
    QTest::newRow("pg_cursors qualified, any case")
        << "SELECT * FROM PG_CATALOG.PG_Cursors" << select << "cursors" << none;
    QTest::newRow("pg_cursors quoted")
        << "SELECT * FROM pg_catalog.\"pg_cursors\"" << select << "cursors" << none;
    QTest::newRow("pg_cursors quoted as a Unicode name")
        << "SELECT * FROM U&\"pg_cursors\"" << select << "cursors" << none;
    QTest::newRow("the function that the view reads")
        << "SELECT count(*) FROM pg_cursor()" << select << "cursors" << none;
    // An unquoted name is folded to lower case, a quoted one keeps its case. So PG_Cursors above
    // is the view, while "PG_CURSORS" is a different relation.
    QTest::newRow("quoted capitals name another relation")
        << "SELECT * FROM \"PG_CURSORS\"" << select << "join" << none;
    QTest::newRow("pg_cursors in a string") << "SELECT 'pg_cursors'" << select << "join" << none;
    QTest::newRow("pg_cursors in a comment")
        << "SELECT 1 -- pg_cursors" << select << "join" << none;
    // The name has to match as a whole, and the dollar sign in pg_cursors$1 is part of the name.
    // The settings' words below are looser: they count inside longer names too.
    QTest::newRow("pg_cursors inside a longer name")
        << "SELECT * FROM my_pg_cursors, pg_cursors_old, pg_cursors$1" << select << "join" << none;

    // Settings that the server does not report: any spelling counts.
    QTest::newRow("set_config") << "SELECT set_config('bytea_output', 'escape', false)" << select
                                << "settings" << none;
    QTest::newRow("set extra_float_digits")
        << "SET Extra_Float_Digits = 3" << QByteArrayList { "set" } << "settings session" << none;
    QTest::newRow("reset all") << "RESET ALL" << QByteArrayList { "reset" } << "settings session"
                               << none;
    QTest::newRow("discard in a comment")
        << "SELECT 1 /* DISCARD */" << select << "settings" << none;
    // "preset" contains "reset". The words are sought in the raw text without regard to names,
    // strings or comments, so a harmless text may be flagged; as the row shows, it then loses
    // "join".
    QTest::newRow("reset inside a longer name")
        << "SELECT preset FROM t" << select << "settings" << none;
    // U+017F folds to "s" when case is ignored, so a comparison of ASCII letters alone would miss
    // this spelling. settingsWordsAsQStringFindsThem() tries every such replacement.
    QTest::newRow("reset spelled with a long s")
        << QStringLiteral("SELECT 1 AS re\u017Fet") << select << "settings" << none;
    QTest::newRow("a reported setting")
        << "SET DateStyle = ISO" << QByteArrayList { "set" } << "session" << none;

    // Texts that the driver cannot send.
    QTest::newRow("NUL") << QStringLiteral("SELECT 1") + QChar(0) << select << "unsendable" << none;
    QTest::newRow("lone surrogate")
        << QStringLiteral("SELECT '") + QChar(0xD800) + QLatin1Char('\'') << select << "unsendable"
        << none;
    // The counterpart of the row above: a high surrogate followed by a low one is one character
    // with a UTF-8 form, so it is no fault.
    QTest::newRow("surrogate pair")
        << QStringLiteral("SELECT '\U0001F600'") << select << "join" << none;

    // With standard_conforming_strings off, a backslash in '...' escapes.
    QTest::newRow("escaped quote hides statements when off")
        << "SELECT 'a\\'; SELECT 2; --'" << QByteArrayList { "select", "select" } << "several"
        << none;
    // With the setting on, '' stands for a quote and the string runs to the end of the text: one
    // statement. With it off, \' is the quote, the string ends before the first semicolon, and
    // three statements follow one another, the last starting with a bare quote and so with an
    // empty word. A fact found under either reading holds, and words() comes from the reading with
    // more statements.
    QTest::newRow("statements found only when off")
        << "SELECT '\\'';SELECT 2;'" << QByteArrayList { "select", "select", "" } << "several"
        << none;
    QTest::newRow("copy found only when off")
        << "SELECT '\\'';COPY t TO STDOUT;'" << QByteArrayList { "select", "copy", "" }
        << "several copy session" << none;
    QTest::newRow("parameter found only when off")
        << "SELECT '\\'';SELECT $1;'" << QByteArrayList { "select", "select", "" }
        << "several parameter" << none;
    // Here the standard reading is the one that finds the fact: the string ends after the
    // backslash and FROM pg_cursors follows. With escapes the string reaches the last quote and
    // hides the name.
    QTest::newRow("pg_cursors found only when on")
        << "SELECT 'a\\' FROM pg_cursors --'" << select << "cursors" << none;
    // Both readings find two statements: select and update with the setting on, select and delete
    // with it off. The tie goes to the standard reading. The guard takes neither; it cuts at both
    // semicolons and so reports UPDATE and DELETE.
    QTest::newRow("as many statements either way: the standard reading's words")
        << "SELECT '\\';update' ; delete" << QByteArrayList { "select", "update" } << "several"
        << QStringList { kUpdate, kDelete };
    QTest::newRow("escape string reads escapes either way")
        << "SELECT E'\\''; SELECT 2" << QByteArrayList { "select", "select" } << "several" << none;
    // The second literal continues the E'' string and inherits its escapes, so \' does not end it
    // and the rest of the text lies inside. Taken as a plain string, it would end there and let
    // out a second SELECT.
    QTest::newRow("string continued on the next line")
        << "SELECT E'a'\n'\\'; SELECT 2; --'" << select << "join" << none;

    // Transactions and the session.
    QTest::newRow("begin") << "BEGIN" << QByteArrayList { "begin" } << "session" << none;
    QTest::newRow("commit after a write")
        << "INSERT INTO t VALUES (1); COMMIT" << QByteArrayList { "insert", "commit" }
        << "several session" << QStringList { kInsert };
    QTest::newRow("listen") << "LISTEN c" << QByteArrayList { "listen" } << "session" << none;

    // The read guard splits the raw text at every ";" and looks at the
    // start of each part: it is no reading of SQL.
    QTest::newRow("guard: update")
        << "UPDATE t SET a = 1" << QByteArrayList { "update" } << "join" << QStringList { kUpdate };
    QTest::newRow("guard: delete in the second part")
        << "select 1; delete from t" << QByteArrayList { "select", "delete" } << "several"
        << QStringList { kDelete };
    QTest::newRow("guard: parts in order")
        << "drop table a;update b set c = 1" << QByteArrayList { "drop", "update" } << "several"
        << QStringList { kDrop, kUpdate };
    // The cut leaves "select '" and "update'", and the second part draws the warning although SQL
    // sees a single SELECT. "join" holds all the same: the guard's verdict has no part in
    // mayJoinRun().
    QTest::newRow("guard: split inside a string")
        << "select ';update'" << select << "join" << QStringList { kUpdate };
    QTest::newRow("guard: keyword beyond the window")
        << "select updated_at from t" << select << "join" << none;
    // The guard finds the comment at the start of the part and gives no warning, while words()
    // skips it and reports "insert". The two can therefore disagree about one text.
    QTest::newRow("guard: insert after a comment passes")
        << "/* nightly */ INSERT INTO t VALUES (1)" << QByteArrayList { "insert" } << "join"
        << none;
}

// Checks one row twice: first through analyse(), which works the facts out on the spot, then
// through of(), which goes by way of the thread's keep. Both have to give the row's values.
void TestStatementFacts::facts()
{
    QFETCH(QString, text);
    QFETCH(QByteArrayList, words);
    QFETCH(QString, held);
    QFETCH(QStringList, warnings);

    const StatementFacts facts = StatementFacts::analyse(text);
    QCOMPARE(facts.text(), text);
    // Empty means without characters: the row with blanks and a comment has no words and is still
    // not empty.
    QCOMPARE(facts.isEmpty(), text.isEmpty());
    QCOMPARE(facts.forLog(), PsqlQuery::statementForLog(text));
    QCOMPARE(asList(facts.words()), words);
    // SkipEmptyParts turns an empty "held" into an empty list. Without it the split would give one
    // empty name, which heldFacts() never yields.
    QCOMPARE(heldFacts(facts), held.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    QCOMPARE(facts.guardWarnings(), warnings);
    QCOMPARE(facts.passesGuard(), warnings.isEmpty());

    // The kept facts are the same.
    const StatementFacts kept = StatementFacts::of(text);
    QCOMPARE(asList(kept.words()), words);
    QCOMPARE(heldFacts(kept), heldFacts(facts));
    QCOMPARE(kept.guardWarnings(), warnings);
}

// Each text is a single SELECT with at most the faults named, so that the reason alone decides
// whether it may join a run; unsendableReason() relies on this.
void TestStatementFacts::unsendableReason_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");

    const QString nul = QStringLiteral(
        "it holds a NUL character (U+0000), at which the text sent to the server would end");
    // Takes the code as four capital hex digits, the form in which the message has to show it.
    const auto surrogate = [](const char *code) {
        return QStringLiteral("it holds a lone surrogate (U+%1), which has no UTF-8 form")
            .arg(QLatin1String(code));
    };
    const QString select = QStringLiteral("SELECT ");
    QTest::newRow("sendable") << QStringLiteral("SELECT '\u00e4\U0001F600'") << QString();
    QTest::newRow("NUL in a string")
        << select + QLatin1Char('\'') + QChar(0) + QLatin1Char('\'') << nul;
    QTest::newRow("high surrogate at the end") << select + QChar(0xD83D) << surrogate("D83D");
    QTest::newRow("low surrogate alone")
        << select + QChar(0xDE00) + QLatin1Char('1') << surrogate("DE00");
    // A low surrogate cannot start a pair, so the fault is already at U+DE00 and the high one
    // after it is not reached. The rows below likewise expect whichever fault comes first, be it a
    // surrogate or a NUL.
    QTest::newRow("pair the wrong way round")
        << select + QChar(0xDE00) + QChar(0xD83D) << surrogate("DE00");
    QTest::newRow("the first fault is told")
        << select + QChar(0xDBFF) + QChar(0) << surrogate("DBFF");
    QTest::newRow("NUL before a lone surrogate") << select + QChar(0) + QChar(0xDC00) << nul;
}

void TestStatementFacts::unsendableReason()
{
    QFETCH(QString, text);
    QFETCH(QString, reason);
    QCOMPARE(StatementFacts::analyse(text).unsendableReason(), reason);
    QCOMPARE(StatementFacts::analyse(text).mayJoinRun(), reason.isEmpty());
}

// Each letter of each word in turn replaced by every UTF-16 unit: the text
// spells the word exactly when QString's case-insensitive search finds it,
// as the cycles always asked.
void TestStatementFacts::settingsWordsAsQStringFindsThem()
{
    const char *const words[]
        = { "extra_float_digits", "bytea_output", "reset", "discard", "set_config" };
    int spelled = 0;
    for (const char *word : words) {
        const QString plain = QLatin1String(word);
        QVERIFY(StatementFacts::analyse(plain.toUpper()).mayChangeUnreportedSettings());
        // One letter short is not enough: "rese" must not count as "reset".
        QVERIFY(
            !StatementFacts::analyse(plain.left(plain.size() - 1)).mayChangeUnreportedSettings());
        for (int at = 0; at < plain.size(); ++at) {
            // Starts at 1, which leaves out NUL. The words have 52 characters together, so this
            // makes about 3.4 million readings; analyse() is used because of() would also pass
            // each text through the keep.
            for (uint unit = 1; unit <= 0xFFFF; ++unit) {
                QString text = plain;
                text[at] = QChar(ushort(unit));
                // The text is as long as the word, so containing it means being equal but for
                // case. Asking about this one word is enough, since no single replacement turns
                // one of the five words into a text that contains another.
                const bool expected = text.contains(plain, Qt::CaseInsensitive);
                if (StatementFacts::analyse(text).mayChangeUnreportedSettings() != expected)
                    QFAIL(qPrintable(QStringLiteral("%1 with U+%2 at %3: expected %4")
                                         .arg(plain)
                                         .arg(unit, 4, 16, QLatin1Char('0'))
                                         .arg(at)
                                         .arg(expected)));
                // Adds 1 for each spelling found. The total guards against a loop that passes
                // because both sides always say no.
                spelled += expected;
            }
        }
    }
    // Both cases of each of the 48 letters, the 4 underscores, and U+017F
    // (a long s) for each of the 4 "s".
    QCOMPARE(spelled, 2 * 48 + 4 + 4);
}

// Counts readings against one baseline throughout: 1 after the first text, 2 after the second, 4
// after two calls of analyse(), and still 4 when the first text is asked for again.
void TestStatementFacts::readOncePerText()
{
    const QString text = freshText("once; SELECT 2");
    const quint64 before = PsqlQuery::statementReadings();
    const StatementFacts first = StatementFacts::of(text);
    for (int i = 0; i < 100; ++i)
        QCOMPARE(StatementFacts::of(text).words(), first.words());
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(1));

    // Another text is read once too; the first stays kept.
    const QString other = freshText("other");
    StatementFacts::of(other);
    StatementFacts::of(other);
    StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(2));

    // Worked out now is read every time, and changes no kept facts.
    StatementFacts::analyse(text);
    StatementFacts::analyse(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(4));
    StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(4));
}

void TestStatementFacts::readAgainAfterTheDrop()
{
    const QString text = freshText("dropped");
    const quint64 before = PsqlQuery::statementReadings();
    StatementFacts::of(text);
    // Empties the calling thread's keep but leaves the count running, so the two readings around
    // it add up to 2.
    PsqlQuery::dropStatementFacts();
    const StatementFacts again = StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(2));
    QCOMPARE(asList(again.words()), QByteArrayList { "select" });
    StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(2));
}

// Shows the limits by their effect, a text being read again, and not by their exact values, so the
// keep's size can change as long as it stays below what is asked for here.
void TestStatementFacts::keepIsBounded()
{
    const QString text = freshText("bounded");
    const quint64 before = PsqlQuery::statementReadings();
    StatementFacts::of(text);
    for (int i = 0; i < 10000; ++i)
        StatementFacts::of(freshText("filler"));
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(10001));
    // Kept ones gave way to the others, so it is read once more.
    StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(10002));

    // So many characters at most: a huge text is not kept at all, and large
    // ones give way to each other.
    const QString huge = freshText("huge ") + QString(300 * 1024, QLatin1Char('x'));
    // Two calls, two readings: with more than 300 * 1024 characters the text is turned away, and
    // the second call finds nothing kept. The count goes from 10002 to 10004.
    StatementFacts::of(huge);
    StatementFacts::of(huge);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(10004));
    const QString large = freshText("large ") + QString(200 * 1024, QLatin1Char('y'));
    StatementFacts::of(large);
    for (int i = 0; i < 20; ++i)
        StatementFacts::of(freshText("filler ") + QString(200 * 1024, QLatin1Char('z')));
    // A new baseline, because the large texts in between were read as well. With the first one
    // they come to 21 texts of over 200 * 1024 characters, more than four million together, and
    // the first has to be gone by now.
    const quint64 beforeLarge = PsqlQuery::statementReadings();
    StatementFacts::of(large);
    QCOMPARE(PsqlQuery::statementReadings() - beforeLarge, quint64(1));
}

void TestStatementFacts::keptPerThread()
{
    const QString text = freshText("threads; COPY t TO STDOUT");
    const quint64 before = PsqlQuery::statementReadings();
    const StatementFacts here = StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(1));

    quint64 readThere = 0;
    bool copyThere = false;
    // The lambda only gathers results, and the checks follow on the test's own thread, since
    // QCOMPARE and QVERIFY report a failure by returning from the function they stand in. The
    // count is taken at the start there too, because statementReadings() counts for the calling
    // thread.
    QThread *thread = QThread::create([&] {
        const quint64 start = PsqlQuery::statementReadings();
        copyThere = StatementFacts::of(text).clientCopy();
        StatementFacts::of(text);
        readThere = PsqlQuery::statementReadings() - start;
    });
    thread->start();
    // The lambda writes to this function's locals by reference, so they may be read only once the
    // thread has finished.
    QVERIFY(thread->wait(30000));
    delete thread;

    // The other thread read the text for itself, once; this one's keep and
    // count stay as they were.
    QCOMPARE(readThere, quint64(1));
    QCOMPARE(copyThere, here.clientCopy());
    QVERIFY(copyThere);
    StatementFacts::of(text);
    QCOMPARE(PsqlQuery::statementReadings() - before, quint64(1));
}

// The class is declared in this .cpp file, so the .moc file that moc generates for it has to be
// included here, below the declaration.
PSQL_TEST_MAIN(TestStatementFacts)
#include "tst_statementfacts.moc"
