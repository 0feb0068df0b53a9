// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The session state that a cycle leaves behind: a transaction block that a
// read statement or a write batch opens and never ends is rolled back at the
// end of the cycle, with the error on the statement that opened it, so that
// later writes of the same thread's session are neither invisible to others
// nor lost at stop. A transaction spread over a batch's entries still works.
// And a write batch whose connection does not open reports every write.
#include "queryfixture.h"

#include <sql.h>

using namespace QueryFixture;

namespace {

// Written without closing punctuation, because the full error goes on after it: with ", after
// statement 3 failed: ..." when a statement inside the block failed, or with "; its statements did
// not take effect" when none did. The tests therefore look for it with contains() and join the
// longer forms from it.
const QString kRolledBack
    = QStringLiteral("An open transaction was rolled back at the end of the cycle");

// Counted outside the plugin's own session, so rows that sit in a transaction the plugin still
// holds open do not show up here. A count therefore proves that rows were committed, not just that
// the INSERT ran.
int rowCount()
{
    return adminCount(QStringLiteral("SELECT count(*) FROM transaction_rows"));
}

// n is the primary key, so inserting the same n twice is how these tests provoke a "duplicate key"
// error. writeLeavesTransactionOpen() also counts the inserts by the upper-case word INSERT in
// this text.
QString insert(int n)
{
    return QStringLiteral("INSERT INTO transaction_rows VALUES (%1)").arg(n);
}

} // namespace

// Each test drives batches through m_plugin, then compares two things: the error each entry's
// mapping, item or device was left with, and the rows that really landed. Both are needed, since a
// lost write with an empty error and a landed write with an error are equally wrong.
class TestTransactions : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() and cleanupTestCase() once around the whole run, but init() and
    // cleanup() around every data row, so each row starts with an empty table.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // Qt Test pairs a slot with its _data slot by name; renaming one without the other leaves the
    // test without its rows.
    void readLeavesTransactionOpen_data();
    void readLeavesTransactionOpen();
    void writeLeavesTransactionOpen_data();
    void writeLeavesTransactionOpen();
    void transactionOverEntries_data();
    void transactionOverEntries();
    void transactionNotCommitted_data();
    void transactionNotCommitted();
    void textCommitsPartWay_data();
    void textCommitsPartWay();
    void connectionLostInTransaction();
    void deviceStatementLeavesTransactionOpen();
    void unopenedConnectionReportsEveryWrite();

    // A transaction that fails names the write whose error made it fail.
    void failedTransactionNamesItsCause_data();
    void failedTransactionNamesItsCause();

private:
    // Shared by all tests. Within one test the second batch has to go through this same object on
    // the same thread, or it would not show whether the first batch left its session in order.
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

void TestTransactions::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // A table left by a run that was cut short would make the CREATE below fail.
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS transaction_rows")), QString());
    // The primary key serves two purposes: it makes repeated inserts fail, and it is what
    // transaction_refs refers to, since its REFERENCES names no column.
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE transaction_rows (n int PRIMARY KEY)")),
        QString());
}

void TestTransactions::init()
{
    QorHost::reset();
    // TRUNCATE needs an exclusive lock and is refused while another table has a foreign key to
    // this one. A session still inside a transaction that touched the table would block it, and a
    // leftover transaction_refs would make it fail.
    QCOMPARE(TestSupport::adminExec(QStringLiteral("TRUNCATE transaction_rows")), QString());
}

void TestTransactions::cleanup()
{
    m_plugin.stopPlugin();
}

void TestTransactions::cleanupTestCase()
{
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS transaction_rows"));
}

// The forms differ in what the statement gives back: a bare BEGIN has no columns, "BEGIN; SELECT 1
// AS n" ends with a row, and the division by zero leaves the block in its failed state, where the
// server refuses everything but its end.
void TestTransactions::readLeavesTransactionOpen_data()
{
    QTest::addColumn<QString>("statement");
    QTest::newRow("BEGIN") << QStringLiteral("BEGIN");
    QTest::newRow("lower case, blanks") << QStringLiteral("  begin transaction ");
    QTest::newRow("START TRANSACTION")
        << QStringLiteral("START TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    QTest::newRow("BEGIN then a select") << QStringLiteral("BEGIN; SELECT 1 AS n");
    QTest::newRow("failed inside") << QStringLiteral("BEGIN; SELECT 1/0 AS n");
}

// The next write of the same thread, on the same session, must land for
// everyone, and the opening statement reports what happened.
void TestTransactions::readLeavesTransactionOpen()
{
    QFETCH(QString, statement);
    const DeviceInstancePlugin device = TestSupport::serverDevice(61);
    // The second item runs while the block is still open. It is there to show that the error goes
    // to the item that opened the block, not to the last one read.
    LogList reads = batch(device,
        { readEntry(QStringLiteral("opener"), statement),
            readEntry(QStringLiteral("after"), QStringLiteral("SELECT 2 AS n")) });
    QVERIFY(m_plugin.readData(&reads));
    const QString error = reads.items.at(0).item.lastError;
    QVERIFY2(error.contains(kRolledBack), qPrintable(error));

    // Had the block stayed open, this INSERT would have joined it: the mapping would be free of
    // errors while the row count below stayed 0.
    LogList writes = batch(device, { writeEntry(QStringLiteral("w"), insert(1)) });
    QorHost::addMapping(QStringLiteral("w"));
    QVERIFY(m_plugin.writeData(&writes));
    QVERIFY2(QorHost::mapping(QStringLiteral("w")).lastError.isEmpty(),
        qPrintable(QorHost::mapping(QStringLiteral("w")).lastError));
    QCOMPARE(rowCount(), 1);
}

// opener is the index, from 0, of the BEGIN whose block is still open at the end of the batch. In
// the last row that is 3, the second BEGIN, because the COMMIT at index 2 already closed the
// first.
void TestTransactions::writeLeavesTransactionOpen_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<int>("opener");
    QTest::newRow("BEGIN and an insert") << QStringList { QStringLiteral("BEGIN"), insert(1) } << 0;
    QTest::newRow("insert, then BEGIN and an insert")
        << QStringList { insert(1), QStringLiteral("BEGIN"), insert(2) } << 1;
    QTest::newRow("failed state") << QStringList { QStringLiteral("BEGIN"), insert(1),
        QStringLiteral("SELECT 1/0") }
                                  << 0;
    QTest::newRow("BEGIN, COMMIT, BEGIN") << QStringList { QStringLiteral("BEGIN"), insert(1),
        QStringLiteral("COMMIT"), QStringLiteral("BEGIN"), insert(2) }
                                          << 3;
}

// What ran inside the open transaction is gone, and its opener's mapping
// says so; the session is usable for the next batch.
void TestTransactions::writeLeavesTransactionOpen()
{
    QFETCH(QStringList, statements);
    QFETCH(int, opener);
    const DeviceInstancePlugin device = TestSupport::serverDevice(62);
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("s"));
    LogList writes = batch(device, entries);
    QVERIFY(m_plugin.writeData(&writes));
    const QString error = QorHost::mapping(QStringLiteral("s%1").arg(opener)).lastError;
    QVERIFY2(error.contains(kRolledBack), qPrintable(error));
    // The statement at the end of the error ties it to the opener, which matters where the same
    // batch holds two BEGINs.
    QVERIFY2(error.endsWith(QStringLiteral(" Query: ") + statements.at(opener)), qPrintable(error));
    // In these rows every insert ahead of the opener was committed, either by itself or by an
    // earlier COMMIT. For "BEGIN, COMMIT, BEGIN" the first three statements hold one INSERT, so
    // one row must remain, and two after the next batch.
    const int committedBefore = statements.mid(0, opener).filter(QStringLiteral("INSERT")).size();
    QCOMPARE(rowCount(), committedBefore);

    // The key 99 is used by no row above, so a failure here can only come from the state of the
    // session.
    LogList next = batch(device, { writeEntry(QStringLiteral("next"), insert(99)) });
    QorHost::addMapping(QStringLiteral("next"));
    QVERIFY(m_plugin.writeData(&next));
    QVERIFY(QorHost::mapping(QStringLiteral("next")).lastError.isEmpty());
    QCOMPARE(rowCount(), committedBefore + 1);
}

// A ROLLBACK that the batch itself asks for is no failure: no rows land, yet none of the four
// mappings may hold an error.
void TestTransactions::transactionOverEntries_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("rows");
    QTest::newRow("COMMIT") << QStringLiteral("COMMIT") << 2;
    QTest::newRow("END") << QStringLiteral("END") << 2;
    QTest::newRow("ROLLBACK") << QStringLiteral("ROLLBACK") << 0;
}

void TestTransactions::transactionOverEntries()
{
    QFETCH(QString, end);
    QFETCH(int, rows);
    const DeviceInstancePlugin device = TestSupport::serverDevice(63);
    const QStringList statements { QStringLiteral("BEGIN"), insert(1), insert(2), end };
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("s"));
    LogList writes = batch(device, entries);
    QVERIFY(m_plugin.writeData(&writes));
    for (int i = 0; i < statements.size(); ++i) {
        const QString error = QorHost::mapping(QStringLiteral("s%1").arg(i)).lastError;
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QCOMPARE(rowCount(), rows);
}

// A transaction that ends without its commit: every write of it that
// looked written gets an error, and a COMMIT that the server answered with
// ROLLBACK is an error itself.
void TestTransactions::transactionNotCommitted_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QString>("commitError");

    // Twelve entries: BEGIN at index 0, ten inserts that succeed at 1 to 10, and the failing
    // select at 11. Each row below appends its own end to a copy, so the list itself stays as it
    // is.
    QStringList failed { QStringLiteral("BEGIN") };
    for (int n = 1; n <= 10; ++n)
        failed.append(insert(n));
    failed.append(QStringLiteral("SELECT 1/0"));
    // PostgreSQL does not report an error for COMMIT in a failed transaction; it carries out a
    // rollback and answers with the command tag ROLLBACK. Judged by success alone, this COMMIT
    // would look fine.
    QTest::newRow("COMMIT after an error")
        << (QStringList(failed) << QStringLiteral("COMMIT")) << "rolled back, not committed";
    QTest::newRow("END after an error")
        << (QStringList(failed) << QStringLiteral("end")) << "rolled back, not committed";
    QTest::newRow("commit in lower case, with blanks") << (QStringList(failed)
        << QStringLiteral("  commit work ")) << "rolled back, not committed";
    // Every result of a text is judged, not only its last.
    QTest::newRow("COMMIT; BEGIN after an error")
        << (QStringList(failed) << QStringLiteral("COMMIT; BEGIN")) << "rolled back, not committed";
    // The last result here is a select that succeeds, so the refused COMMIT shows only in the
    // result before it.
    QTest::newRow("COMMIT; SELECT 1 after an error") << (QStringList(failed)
        << QStringLiteral("COMMIT; SELECT 1")) << "rolled back, not committed";
    // The key is INITIALLY IMMEDIATE, so without SET CONSTRAINTS the insert itself would fail.
    // Deferred, the reference to the absent row 999 is checked at COMMIT, after every earlier
    // entry has succeeded.
    QTest::newRow("a deferred key that fails at COMMIT") << QStringList { QStringLiteral("BEGIN"),
        QStringLiteral("SET CONSTRAINTS ALL DEFERRED"),
        QStringLiteral("INSERT INTO transaction_refs VALUES (1, 999)"), insert(1),
        QStringLiteral("COMMIT") } << "violates foreign key constraint";
}

void TestTransactions::transactionNotCommitted()
{
    QFETCH(QStringList, statements);
    QFETCH(QString, commitError);
    // Created here and not in initTestCase(), because its foreign key would make the TRUNCATE in
    // init() fail for the other tests.
    QCOMPARE(TestSupport::adminExec(QStringLiteral(
                 "CREATE TABLE IF NOT EXISTS transaction_refs (n int PRIMARY KEY, "
                 "ref int REFERENCES transaction_rows DEFERRABLE INITIALLY IMMEDIATE)")),
        QString());
    const DeviceInstancePlugin device = TestSupport::serverDevice(66);
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("s"));
    LogList writes = batch(device, entries);
    QVERIFY(m_plugin.writeData(&writes));
    // Dropped ahead of the checks below: a failed check returns from the function at once, and the
    // table would then stay in the way of the next TRUNCATE.
    TestSupport::adminExec(QStringLiteral("DROP TABLE transaction_refs"));

    QCOMPARE(rowCount(), 0);
    // No entry is exempt, BEGIN included, and each error must end with its own statement, not with
    // the one that caused the failure.
    for (int i = 0; i < statements.size(); ++i) {
        const QString error = QorHost::mapping(QStringLiteral("s%1").arg(i)).lastError;
        QVERIFY2(!error.isEmpty(), qPrintable(statements.at(i)));
        QVERIFY2(error.endsWith(QStringLiteral(" Query: ") + statements.at(i)), qPrintable(error));
    }
    const QString last
        = QorHost::mapping(QStringLiteral("s%1").arg(statements.size() - 1)).lastError;
    QVERIFY2(last.contains(commitError), qPrintable(last));
    // Entry 1 succeeded when it ran, an insert in most rows and the SET CONSTRAINTS in the last,
    // so its error can only have been added once the transaction's end was known.
    QVERIFY2(QorHost::mapping(QStringLiteral("s1"))
                 .lastError.contains(QLatin1String("did not take effect")),
        qPrintable(QorHost::mapping(QStringLiteral("s1")).lastError));

    // The session goes on: the next batch writes.
    LogList next = batch(device, { writeEntry(QStringLiteral("next"), insert(99)) });
    QorHost::addMapping(QStringLiteral("next"));
    QVERIFY(m_plugin.writeData(&next));
    // In the "COMMIT; BEGIN" row this also shows that the block opened by the trailing BEGIN was
    // closed; otherwise the insert would be reported as lost and the count would stay 0.
    QCOMPARE(QorHost::mapping(QStringLiteral("next")).lastError, QString());
    QCOMPARE(rowCount(), 1);
}

// A text that commits part-way and then fails: what came before its COMMIT
// has landed, and the error says up to which of its statements; writes of
// the batch's transaction that the COMMIT committed keep no error.
void TestTransactions::textCommitsPartWay_data()
{
    // committedUpTo is the position of the COMMIT within its own text, counted from 1, and not the
    // entry's place in the batch.
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("committedUpTo");

    // The insert is statement 1 and the COMMIT statement 2, so one row stays and the error names
    // 2.
    QTest::newRow("one insert, then a duplicate")
        << QStringList { insert(1) + QStringLiteral("; COMMIT; ") + insert(1) } << 1 << 2;
    // The COMMIT is statement 3. What follows it in the text runs as a new transaction of its own,
    // so the duplicate of 1 also undoes the insert of 3, and two rows remain.
    QTest::newRow("two inserts, another, then a duplicate") << QStringList { insert(1)
        + QStringLiteral("; ") + insert(2) + QStringLiteral("; COMMIT; ") + insert(3)
        + QStringLiteral("; ") + insert(1) } << 2 << 3;
    // The COMMIT inside the third entry ends the block that the first entry opened: 5 and 6 both
    // land, and the failing second insert of 5 undoes neither.
    QTest::newRow("inside the batch's transaction") << QStringList { QStringLiteral("BEGIN"),
        insert(5), insert(6) + QStringLiteral("; COMMIT; ") + insert(5) }
                                                    << 2 << 2;
}

void TestTransactions::textCommitsPartWay()
{
    QFETCH(QStringList, statements);
    QFETCH(int, rows);
    QFETCH(int, committedUpTo);
    const DeviceInstancePlugin device = TestSupport::serverDevice(68);
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("s"));
    LogList writes = batch(device, entries);
    QVERIFY(m_plugin.writeData(&writes));
    QCOMPARE(rowCount(), rows);
    const int last = statements.size() - 1;
    // The entries before the last were committed by the COMMIT inside the last one's text, so that
    // text's later failure must not mark them. With a single entry the loop does not run.
    for (int i = 0; i < last; ++i) {
        const QString error = QorHost::mapping(QStringLiteral("s%1").arg(i)).lastError;
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const QString error = QorHost::mapping(QStringLiteral("s%1").arg(last)).lastError;
    QVERIFY2(error.contains(QLatin1String("duplicate key")), qPrintable(error));
    QVERIFY2(
        error.contains(
            QStringLiteral("up to its COMMIT, its statement %1, took effect").arg(committedUpTo)),
        qPrintable(error));
}

// The backend ends inside a transaction: what ran in it before is gone,
// and its writes say so, as do the ones after.
void TestTransactions::connectionLostInTransaction()
{
    // The batch has 28 entries: BEGIN at 0, inserts of 1 to 24 at the same indexes, the sleep at
    // 25, one more insert at 26 and the COMMIT at 27.
    const DeviceInstancePlugin device = TestSupport::serverDevice(67);
    QStringList statements { QStringLiteral("BEGIN") };
    for (int n = 1; n <= 24; ++n)
        statements.append(insert(n));
    // The sleep holds the session inside its transaction long enough to be ended there. Its column
    // alias is the text handed to the terminator below, so the two must be changed together.
    statements.append(QStringLiteral("SELECT pg_sleep(5) AS lost_in_transaction"));
    statements.append(insert(25));
    statements.append(QStringLiteral("COMMIT"));
    const QList<DataItem> entries = mappedWrites(statements, QStringLiteral("s"));
    LogList writes = batch(device, entries);
    // Set up before writeData(), which runs the sleeping statement itself and returns only after
    // the batch is through.
    SessionTerminator terminator(QStringLiteral("lost_in_transaction"));
    QVERIFY(m_plugin.writeData(&writes));
    QVERIFY(terminator.wait());

    // This covers the insert of 25 as well: it must not land by itself on a new connection after
    // the transaction it belonged to was lost.
    QCOMPARE(rowCount(), 0);
    for (int i = 0; i < statements.size(); ++i) {
        const QString error = QorHost::mapping(QStringLiteral("s%1").arg(i)).lastError;
        QVERIFY2(!error.isEmpty(), qPrintable(statements.at(i)));
        // Entries 0 to 24 had succeeded before the loss and get this text afterwards. The sleep
        // and what follows it failed in their own right, so for them only some error is required.
        if (i <= 24)
            QVERIFY2(error.contains(QLatin1String("the connection was lost before its end")),
                qPrintable(error));
    }
}

// In result mode the device statement's error goes on the device.
void TestTransactions::deviceStatementLeavesTransactionOpen()
{
    // The entry carries no statement of its own; the statement comes from the device's query
    // parameter, which is why the error is expected on reads.device and not on the item.
    DeviceInstancePlugin device = TestSupport::serverDevice(64);
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    device.parameters[QStringLiteral("query")] = QStringLiteral("BEGIN; SELECT 1 AS a, 2 AS b");
    DataItem result = readEntry(QStringLiteral("64_RESULT"), QString());
    result.item.uid = QStringLiteral("64_RESULT");
    LogList reads = batch(device, { result });
    QVERIFY(m_plugin.readData(&reads));
    QVERIFY2(reads.device.lastError.contains(kRolledBack), qPrintable(reads.device.lastError));

    // No mapping is added for this write, so the row count alone tells whether it landed outside
    // the device statement's block.
    LogList writes = batch(device, { writeEntry(QStringLiteral("w"), insert(5)) });
    QVERIFY(m_plugin.writeData(&writes));
    QCOMPARE(rowCount(), 1);
}

// No statement ran, so none may look written: each mapping gets the
// device's connection error with its statement, as a failed statement's
// mapping would; entries without a mapping are passed over.
void TestTransactions::unopenedConnectionReportsEveryWrite()
{
    DeviceInstancePlugin device = TestSupport::serverDevice(65, QStringLiteral("dev65"));
    device.parameters[QStringLiteral("database")] = QStringLiteral("no_such_database");
    // The entry without a mapping stands between the two mapped ones, so passing over it must not
    // end the loop over the entries.
    LogList writes = batch(device,
        { writeEntry(QStringLiteral("a"), insert(1)),
            writeEntry(QStringLiteral("unmapped"), insert(2)),
            writeEntry(QStringLiteral("b"), insert(3)) });
    QorHost::addMapping(QStringLiteral("a"));
    QorHost::addMapping(QStringLiteral("b"));
    QVERIFY(m_plugin.writeData(&writes));
    QVERIFY(writes.device.lastError.startsWith(QStringLiteral("Failed to open database: ")));
    // Compared whole, not by contains(): the mapping's text is exactly the device's error followed
    // by the entry's own statement.
    QCOMPARE(QorHost::mapping(QStringLiteral("a")).lastError,
        writes.device.lastError + QStringLiteral(" Query: ") + insert(1));
    QCOMPARE(QorHost::mapping(QStringLiteral("b")).lastError,
        writes.device.lastError + QStringLiteral(" Query: ") + insert(3));
    QCOMPARE(rowCount(), 0);
    // The write cycle's log lines are those of a cycle without a connection.
    const QStringList lines = QorHost::logTexts();
    // The count covers all three entries, the unmapped one included, although none was run.
    QCOMPARE(lines.last(), QStringLiteral("Writing done to dev65 Count: 3"));
    for (const QString &line : lines)
        QVERIFY2(!line.startsWith(QStringLiteral("Write query")), qPrintable(line));
}

// All entries share one mapping, as a host's write item does, so that only
// the host's records keep each entry's error. records: the entries, from 0,
// in the order in which they got their errors; texts: what each one holds.
void TestTransactions::failedTransactionNamesItsCause_data()
{
    QTest::addColumn<QStringList>("statements");
    // records counts entries from 0, while "statement N" in the texts counts them from 1 across
    // the whole batch: entry 2 is "statement 3". The count does not start again with a new
    // transaction, so in the row with two of them the second failure, at entry 5, is "statement
    // 6".
    QTest::addColumn<QList<int>>("records");
    QTest::addColumn<QStringList>("texts");

    const QString byZero = QStringLiteral("division by zero");
    const QString aborted = QStringLiteral("current transaction is aborted");
    // refused is the text for the COMMIT itself; undone is for the statements that had succeeded
    // and were then lost with it.
    const QString refused = QStringLiteral("The transaction was rolled back, not committed: ");
    const QString undone
        = QStringLiteral("The statement's transaction was rolled back, not committed: ");
    const QString dropped = QStringLiteral("did not take effect");
    // Entries 2, 3 and 4 get their errors as they run: the division, the insert refused in the
    // aborted block, and the COMMIT. Only then are 0 and 1, which had looked written, marked in
    // batch order. The cause named is statement 3, the first failure, not the insert refused
    // because of it.
    QTest::newRow("COMMIT answered ROLLBACK")
        << QStringList { QStringLiteral("BEGIN"), insert(1), QStringLiteral("SELECT 1/0"),
               insert(2), QStringLiteral("COMMIT") }
        << QList<int> { 2, 3, 4, 0, 1 }
        << QStringList { byZero, aborted,
               refused + QStringLiteral("statement 3 failed: ERROR:  ") + byZero,
               undone + QStringLiteral("statement 3 failed: ERROR:  ") + byZero,
               undone + QStringLiteral("statement 3 failed: ERROR:  ") + byZero };
    // A text of several statements counts as one: the failing select is the second in its text,
    // but the cause is given as statement 3, the entry's place in the batch.
    QTest::newRow("a statement of a text fails")
        << QStringList { QStringLiteral("BEGIN"), insert(1), QStringLiteral("SELECT 1; SELECT 1/0"),
               QStringLiteral("COMMIT") }
        << QList<int> { 2, 3, 0, 1 }
        << QStringList { byZero, refused + QStringLiteral("statement 3 failed: "),
               undone + QStringLiteral("statement 3 failed: "),
               undone + QStringLiteral("statement 3 failed: ") };
    // The COMMIT's own error is the cause.
    QTest::newRow("a deferred key fails at COMMIT")
        << QStringList { QStringLiteral("BEGIN"), QStringLiteral("SET CONSTRAINTS ALL DEFERRED"),
               QStringLiteral("INSERT INTO transaction_refs VALUES (1, 999)"), insert(1),
               QStringLiteral("COMMIT") }
        << QList<int> { 4, 0, 1, 2, 3 }
        << QStringList { QStringLiteral("violates foreign key constraint"),
               undone + QStringLiteral("statement 5 failed: "),
               undone + QStringLiteral("statement 5 failed: "),
               undone + QStringLiteral("statement 5 failed: "),
               undone + QStringLiteral("statement 5 failed: ") };
    // There is no COMMIT to refuse, so the end of the cycle marks entries 0 and 1. Entry 2 keeps
    // the one error it got when it failed and is not recorded a second time.
    QTest::newRow("left open after a failure")
        << QStringList { QStringLiteral("BEGIN"), insert(1), QStringLiteral("SELECT 1/0") }
        << QList<int> { 2, 0, 1 }
        << QStringList { byZero,
               kRolledBack + QStringLiteral(", after statement 3 failed: ERROR:  ") + byZero,
               kRolledBack + QStringLiteral(", after statement 3 failed: ERROR:  ") + byZero };
    // Each transaction names its own cause.
    QTest::newRow("two transactions, each with a failure")
        << QStringList { QStringLiteral("BEGIN"), QStringLiteral("SELECT 1/0"),
               QStringLiteral("COMMIT"), QStringLiteral("BEGIN"), insert(1), insert(1),
               QStringLiteral("COMMIT") }
        << QList<int> { 1, 2, 0, 5, 6, 3, 4 }
        << QStringList { byZero, refused + QStringLiteral("statement 2 failed: "),
               undone + QStringLiteral("statement 2 failed: "), QStringLiteral("duplicate key"),
               refused + QStringLiteral("statement 6 failed: "),
               undone + QStringLiteral("statement 6 failed: "),
               undone + QStringLiteral("statement 6 failed: ") };
    // Without a failure of its own the text stays as it was.
    QTest::newRow("left open, nothing failed")
        << QStringList { QStringLiteral("BEGIN"), insert(1) } << QList<int> { 0, 1 }
        << QStringList { kRolledBack + QStringLiteral("; its statements ") + dropped,
               kRolledBack + QStringLiteral("; its statements ") + dropped };
}

void TestTransactions::failedTransactionNamesItsCause()
{
    QFETCH(QStringList, statements);
    QFETCH(QList<int>, records);
    QFETCH(QStringList, texts);
    QCOMPARE(TestSupport::adminExec(QStringLiteral(
                 "CREATE TABLE IF NOT EXISTS transaction_refs (n int PRIMARY KEY, "
                 "ref int REFERENCES transaction_rows DEFERRABLE INITIALLY IMMEDIATE)")),
        QString());
    const DeviceInstancePlugin device = TestSupport::serverDevice(69);
    QList<DataItem> entries;
    for (const QString &statement : qAsConst(statements))
        entries.append(writeEntry(QStringLiteral("w"), statement));
    QorHost::addMapping(QStringLiteral("w"));
    // Switched on for this one write and off again after the records are taken, so the other tests
    // run without it.
    QorHost::keepMappingRecords(true);
    LogList writes = batch(device, entries);
    QVERIFY(m_plugin.writeData(&writes));
    const QList<QorHost::MappingRecord> recorded = QorHost::mappingRecords(QStringLiteral("w"));
    QorHost::keepMappingRecords(false);
    TestSupport::adminExec(QStringLiteral("DROP TABLE transaction_refs"));
    // Holds for every row, since none of their transactions commits.
    QCOMPARE(rowCount(), 0);

    QStringList all;
    for (const QorHost::MappingRecord &record : recorded)
        all.append(record.lastError);
    const QString shown = all.join(QLatin1Char('\n'));
    // Checked before the loop, which indexes both lists alike. The message is all recorded errors
    // together, as a wrong number or order is hard to make out from a single one.
    QVERIFY2(recorded.size() == records.size(), qPrintable(shown));
    for (int i = 0; i < records.size(); ++i) {
        const int entry = records.at(i);
        // Compares addresses, as all entries share the name "w" and could not be told apart by it.
        // This relies on at(), which never detaches the list; a non-const operator[] could copy
        // the items and change their addresses.
        QVERIFY2(recorded.at(i).entry == &writes.items.at(entry), qPrintable(shown));
        const QString &text = recorded.at(i).lastError;
        QVERIFY2(text.contains(texts.at(i))
                && text.endsWith(QStringLiteral(" Query: ") + statements.at(entry)),
            qPrintable(texts.at(i) + QStringLiteral("\nnot in:\n") + shown));
    }
    // The mapping itself holds the last, as before.
    QCOMPARE(QorHost::mapping(QStringLiteral("w")).lastError, recorded.last().lastError);
}

// Q_OBJECT is used in a .cpp file here, so the moc output has to be included at the end, after the
// class is complete.
PSQL_TEST_MAIN(TestTransactions)
#include "tst_transactions.moc"
