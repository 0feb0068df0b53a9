// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Log lines that carry a value, a statement or an error text carry at most
// its first 4,096 characters and then its length; the records (item values,
// errors, mappings) keep the whole text.
#include "queryfixture.h"

#include <sql.h>

using namespace QueryFixture;

namespace {

// Each test builds a text of a chosen length, sends it to a real server through the plugin's
// readData or writeData, and compares the one log line it produced with the exact expected text.
// The lengths lie just below, at, just above and far beyond the limit, so an error of one
// character at the cut shows. The same tests check that the item, device or mapping record still
// holds the uncut text. A mapping is added before the write that reports into it, and the log is
// emptied between a test's read and its write.
constexpr int kShown = 4096;

// The log's form of a text, as the lines must show it.
QString excerpt(const QString &text)
{
    // A text of exactly 4096 comes back unchanged. Past this test there are at least 4097 units,
    // so reading index 4095 below is within range.
    if (text.size() <= kShown)
        return text;
    // Index 4095 is the last unit that fits. When it is a high surrogate its partner sits at 4096,
    // beyond the cut, so the cut moves to 4095 units rather than leave half a pair.
    const int kept = text.at(kShown - 1).isHighSurrogate() ? kShown - 1 : kShown;
    // The number is the size of the whole text in UTF-16 units, not of the part kept: 5000 units
    // with a pair at 4095 give 4095 units and "(5000 characters)".
    return text.left(kept) + QStringLiteral(" \u2026 (%1 characters)").arg(text.size());
}

// Digits that change along the text, so that a cut in the wrong place shows.
QString filler(int length)
{
    QString text;
    text.reserve(length);
    // One digit is added per turn, so the text ends at exactly the length asked for: filler(12) is
    // 012345678901. A length of zero or less gives an empty text.
    for (int i = 0; text.size() < length; ++i)
        text += QString::number(i % 10);
    return text;
}

// A statement of exactly length characters: head, then a comment as filler.
QString statementOfLength(const QString &head, int length)
{
    const QString start = head + QStringLiteral(" --");
    // The filler has no line break, so the server takes all of it as comment. The head and " --"
    // must fit into length, or the result is longer than asked: "SELECT 7 AS n" takes 13 + 3
    // characters, which leaves 24 digits of 40.
    return start + filler(length - start.size());
}

// Finds the single line with this prefix. When there is none, or more than one, it returns a
// marker text that names the prefix, so the caller's comparison fails and says why.
QString lineStartingWith(const QString &prefix)
{
    QString found;
    for (const QString &line : QorHost::logTexts()) {
        if (line.startsWith(prefix)) {
            // A null string means nothing was found yet, so a second match is seen here and not
            // silently preferred or ignored.
            if (!found.isNull())
                return QStringLiteral("<more than one line starts with ") + prefix
                    + QLatin1Char('>');
            found = line;
        }
    }
    return found.isNull() ? QStringLiteral("<no line starts with ") + prefix + QLatin1Char('>')
                          : found;
}

// Compares without printing megabytes when they differ.
#define COMPARE_LONG(actual, expected)                                                             \
    do {                                                                                           \
        const QString a_ = (actual);                                                               \
        const QString e_ = (expected);                                                             \
        QVERIFY2(a_ == e_,                                                                         \
            qPrintable(                                                                            \
                QStringLiteral("%1 characters, expected %2; starts \"%3\", expected \"%4\"; "      \
                               "ends \"%5\", expected \"%6\"")                                     \
                    .arg(a_.size())                                                                \
                    .arg(e_.size())                                                                \
                    .arg(a_.left(60), e_.left(60), a_.right(60), e_.right(60))));                  \
    } while (false)

} // namespace

// One plugin object serves all rows, so cleanup() stops it after each of them.
class TestLogLines : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void valueLine_data();
    void valueLine();
    void statementLines_data();
    void statementLines();
    void errorLines_data();
    void errorLines();
    void emptyOutcomeLine_data();
    void emptyOutcomeLine();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

void TestLogLines::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // Megabytes per line: kept for the checks, not printed.
    QorHost::setLogEcho(false);
    // A table left by a run that broke off would make the CREATE below fail. An empty text from
    // adminExec counts as success.
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS log_line_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE log_line_rows (n int)")), QString());
}

void TestLogLines::init()
{
    // Qt Test calls this before every data row. Lines left from an earlier row would count as
    // second matches in lineStartingWith().
    QorHost::reset();
}

void TestLogLines::cleanup()
{
    // Stopping comes first, so that what the host records during the stop is cleared as well.
    m_plugin.stopPlugin();
    QorHost::reset();
}

void TestLogLines::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS log_line_rows"));
    QorHost::setLogEcho(true);
}

void TestLogLines::valueLine_data()
{
    QTest::addColumn<int>("length"); // of the item value
    QTest::addColumn<int>("highSurrogateAt"); // -1: none
    QTest::addColumn<int>("shown"); // characters of the value in the line
    QTest::addColumn<QString>("suffix");

    // The expected cut is spelled out in numbers here and not taken from excerpt(), so these rows
    // do not depend on that helper being right.
    QTest::newRow("short") << 11 << -1 << 11 << QString();
    QTest::newRow("4095") << 4095 << -1 << 4095 << QString();
    QTest::newRow("4096") << 4096 << -1 << 4096 << QString();
    QTest::newRow("4097") << 4097 << -1 << 4096 << QStringLiteral(" \u2026 (4097 characters)");
    QTest::newRow("1000000") << 1000000 << -1 << 4096
                             << QStringLiteral(" \u2026 (1000000 characters)");
    // A character of two UTF-16 units across the cut is left out whole.
    QTest::newRow("pair across the cut")
        << 5000 << 4095 << 4095 << QStringLiteral(" \u2026 (5000 characters)");
    // The high half is at 4094 and the low half at 4095, so the pair just fits and all 4096 units
    // are shown.
    QTest::newRow("pair before the cut")
        << 5000 << 4094 << 4096 << QStringLiteral(" \u2026 (5000 characters)");
    QTest::newRow("pair ends 4096") << 4096 << 4094 << 4096 << QString();
}

// The length under test is that of the whole JSON value, so the text in the statement is 10
// shorter: 4097 needs 4087 digits.
void TestLogLines::valueLine()
{
    QFETCH(int, length);
    QFETCH(int, highSurrogateAt);
    QFETCH(int, shown);
    QFETCH(QString, suffix);

    // The value is [{"v":"<text>"}]: 10 characters around the text.
    const int before = 7;
    QString text = filler(length - 10);
    // Positions in the table count from the start of the value, and the text begins at index 7 of
    // it: 4095 there is 4088 here. Two digits give way to the two units of the pair, so the length
    // stays the same.
    if (highSurrogateAt >= 0)
        text.replace(highSurrogateAt - before, 2, QStringLiteral("\U0001F600"));
    const QString statement = QStringLiteral("SELECT '%1'::text AS v").arg(text);
    LogList list
        = batch(TestSupport::serverDevice(51), { readEntry(QStringLiteral("big"), statement) });
    QVERIFY(m_plugin.readData(&list));
    QVERIFY2(list.items[0].item.lastError.isEmpty(), qPrintable(list.items[0].item.lastError));
    const QString value = QueryFixture::value(list, 0);
    // The item has to hold the full value before the line is judged, since the expected line is
    // cut from it.
    QCOMPARE(value.size(), length);
    QCOMPARE(value, QStringLiteral("[{\"v\":\"") + text + QStringLiteral("\"}]"));

    const QString prefix = QStringLiteral("Done reading SQL item: big Value: ");
    COMPARE_LONG(lineStartingWith(prefix), prefix + value.left(shown) + suffix);
}

void TestLogLines::statementLines_data()
{
    QTest::addColumn<int>("length"); // of the statement
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("suffix");

    QTest::newRow("short") << 40 << 40 << QString();
    QTest::newRow("4095") << 4095 << 4095 << QString();
    QTest::newRow("4096") << 4096 << 4096 << QString();
    QTest::newRow("4097") << 4097 << 4096 << QStringLiteral(" \u2026 (4097 characters)");
    QTest::newRow("1000000") << 1000000 << 4096 << QStringLiteral(" \u2026 (1000000 characters)");
}

void TestLogLines::statementLines()
{
    QFETCH(int, length);
    QFETCH(int, shown);
    QFETCH(QString, suffix);

    // The length goes into a trailing comment, so the result stays the same small value whatever
    // the row, and only the statement in the line grows.
    const QString read = statementOfLength(QStringLiteral("SELECT 7 AS n"), length);
    LogList readList
        = batch(TestSupport::serverDevice(52), { readEntry(QStringLiteral("long"), read) });
    QVERIFY(m_plugin.readData(&readList));
    QCOMPARE(QueryFixture::value(readList, 0), QStringLiteral(R"([{"n":7}])"));
    const QString readPrefix = QStringLiteral("Reading SQL item: long Query: ");
    COMPARE_LONG(lineStartingWith(readPrefix), readPrefix + read.left(shown) + suffix);

    // Leaves only the write's lines for the check at the end.
    QorHost::clearLog();
    const QString write
        = statementOfLength(QStringLiteral("INSERT INTO log_line_rows VALUES (7)"), length);
    LogList writeList
        = batch(TestSupport::serverDevice(52), { writeEntry(QStringLiteral("long"), write) });
    // The write's error is read from this mapping, so it has to exist before writeData runs.
    QorHost::addMapping(QStringLiteral("long"));
    QVERIFY(m_plugin.writeData(&writeList));
    QVERIFY2(QorHost::mapping(QStringLiteral("long")).lastError.isEmpty(),
        qPrintable(QorHost::mapping(QStringLiteral("long")).lastError.left(200)));
    // Shows that the statement ran whole although its line is cut.
    QCOMPARE(adminCount(QStringLiteral("SELECT count(*) FROM log_line_rows WHERE n = 7")), 1);
    // The table is created once for all rows. Without this the second row would count 2.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE log_line_rows")), QString());
    const QString writePrefix = QStringLiteral("Write query to long Query: ");
    COMPARE_LONG(lineStartingWith(writePrefix), writePrefix + write.left(shown) + suffix);
}

void TestLogLines::errorLines_data()
{
    QTest::addColumn<int>("statementLength");
    QTest::addColumn<int>("messageLength"); // of the error the statement raises

    // Statement and error text cross the limit separately and then together, so a cut applied to
    // only one of them, or to the joined line, shows.
    QTest::newRow("both short") << 100 << 20;
    QTest::newRow("statement 4096") << 4096 << 20;
    QTest::newRow("statement 4097") << 4097 << 20;
    QTest::newRow("error text beyond 4096") << 100 << 5000;
    QTest::newRow("both large") << 1000000 << 100000;
}

void TestLogLines::errorLines()
{
    QFETCH(int, statementLength);
    QFETCH(int, messageLength);

    // Only %1 is replaced by arg(). The bare % in quotes is left for the server, which fills it
    // with the repeated letter.
    const QString statement = statementOfLength(
        QStringLiteral("DO $$BEGIN RAISE EXCEPTION '%', repeat('e', %1); END$$").arg(messageLength),
        statementLength);
    // Fails if the head alone outgrew the length asked for, which would shift every expectation
    // below.
    QCOMPARE(statement.size(), statementLength);

    // A read: the outcome check's line, then the recording's line, both
    // with the statement that failed.
    LogList readList = batch(TestSupport::serverDevice(53),
        { readEntry(QStringLiteral("failing"), statement, QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&readList));
    QCOMPARE(QueryFixture::value(readList, 0), QStringLiteral("old"));
    const QString error = readList.items[0].item.lastError;
    // An unbroken run of messageLength letters proves that the record was not cut. The full text
    // is longer still, so the lengths in the expected lines come from error.size().
    QVERIFY2(error.contains(QString(messageLength, QLatin1Char('e'))), qPrintable(error.left(200)));
    QVERIFY2(error.size() > messageLength, qPrintable(error.left(200)));
    // The two prefixes differ from their second word on, so each search finds its own line and
    // also proves that it was logged once.
    const QString processPrefix = QStringLiteral("Error processing query. Query: ");
    COMPARE_LONG(lineStartingWith(processPrefix),
        processPrefix + excerpt(statement) + QStringLiteral(" Error: ") + excerpt(error)
            + QStringLiteral(" (Process query)"));
    const QString recordPrefix = QStringLiteral("Error query. Query: ");
    COMPARE_LONG(lineStartingWith(recordPrefix),
        recordPrefix + excerpt(statement) + QStringLiteral(" Error: ") + excerpt(error));

    // A write: the mapping keeps the whole error and statement.
    QorHost::clearLog();
    LogList writeList = batch(
        TestSupport::serverDevice(53), { writeEntry(QStringLiteral("failing"), statement) });
    QorHost::addMapping(QStringLiteral("failing"));
    QVERIFY(m_plugin.writeData(&writeList));
    // Also shows that a write reports the same error text as the read did, with the statement
    // added.
    COMPARE_LONG(QorHost::mapping(QStringLiteral("failing")).lastError,
        error + QStringLiteral(" Query: ") + statement);
    COMPARE_LONG(lineStartingWith(recordPrefix),
        recordPrefix + excerpt(statement) + QStringLiteral(" Error: ") + excerpt(error));
}

void TestLogLines::emptyOutcomeLine_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("suffix");

    QTest::newRow("4096") << 4096 << 4096 << QString();
    QTest::newRow("4097") << 4097 << 4096 << QStringLiteral(" \u2026 (4097 characters)");
    QTest::newRow("1000000") << 1000000 << 4096 << QStringLiteral(" \u2026 (1000000 characters)");
}

void TestLogLines::emptyOutcomeLine()
{
    QFETCH(int, length);
    QFETCH(int, shown);
    QFETCH(QString, suffix);

    const QString statement
        = statementOfLength(QStringLiteral("SET search_path TO public"), length);
    DeviceInstancePlugin device = TestSupport::serverDevice(54);
    // The statement belongs to the device here and the item's own is empty, so the outcome is
    // recorded on the device. SET returns no rows, which makes it an empty outcome and not an
    // error.
    device.parameters[QStringLiteral("query")] = statement;
    LogList list = batch(
        device, { readEntry(QStringLiteral("54_x_RESULT"), QString(), QStringLiteral("old")) });
    QVERIFY(m_plugin.readData(&list));
    const QString prefix = QStringLiteral("Empty query. Query: ");
    COMPARE_LONG(list.device.lastError, prefix + statement);
    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    // Exactly one warning: the same outcome must not be reported twice.
    QCOMPARE(warnings.size(), 1);
    COMPARE_LONG(warnings.first(), prefix + statement.left(shown) + suffix);
}

// The class with Q_OBJECT is declared in this source file, so its moc output has to be included
// below, after the class.
PSQL_TEST_MAIN(TestLogLines)
#include "tst_loglines.moc"
