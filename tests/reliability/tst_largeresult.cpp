// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Large results in one item: many rows and many columns. The item text must
// be the whole result, exactly; the resident memory before, at the peak and
// after the cycle and the size of its log are reported (not asserted); no
// log line carries more than the first 4,096 characters of the item text.
//
// The 1,000,000-row case runs only with PSQL_TEST_LARGE=1 (scripts/reliability
// sets it); smaller row counts run always.
#include "cyclecheck.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

// A log line shows at most 4,096 characters of each text it carries (an
// error line carries the statement and the error text), and its length.
constexpr int kLongestLogLine = 2 * (4096 + 32) + 200;

// Lets the peak of the next step be read on its own.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace

class TestLargeResult : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void manyRows_data();
    void manyRows();
    void manyColumns_data();
    void manyColumns();

private:
    QString readAndMeasure(const QString &statement, const QString &what);
    void reportReleased(const QString &what);

    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    int m_leakingLines = 0;
    int m_longestLine = 0;
};

void TestLargeResult::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // Megabytes of item text in a log line, millions of times over: not kept.
    QorHost::setLogEcho(false);
}

void TestLargeResult::cleanup()
{
    QCOMPARE(m_leakingLines, 0);
    QVERIFY2(m_longestLine <= kLongestLogLine,
        qPrintable(QStringLiteral("a log line of %1 characters").arg(m_longestLine)));
    m_longestLine = 0;
    m_plugin.stopPlugin();
    QorHost::reset();
}

QString TestLargeResult::readAndMeasure(const QString &statement, const QString &what)
{
    // The lines are not kept, so they are scanned for the password here.
    QorHost::setLogKeep(false);
    const QString password = m_settings.password;
    qint64 logBytes = 0;
    int longestLine = 0;
    QorHost::setLogSink([&, password](const QorHost::LogLine &line) {
        if (line.text.contains(password))
            ++m_leakingLines;
        logBytes += line.text.toUtf8().size() + 1;
        longestLine = qMax(longestLine, int(line.text.size()));
    });
    malloc_trim(0);
    const long before = TestSupport::processStatusKiB("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    LogList list = batch(TestSupport::serverDevice(401),
        { readEntry(QStringLiteral("large"), statement, kOldValue) });
    m_plugin.readData(&list);
    const qint64 elapsed = timer.elapsed();
    const long peak = TestSupport::processStatusKiB("VmHWM:");
    const QString text = value(list, 0);
    const int textBytes = text.size() * 2;
    QorHost::setLogSink({});
    QorHost::setLogKeep(true);
    qInfo("%s: cycle %lld ms, item text %d characters (%d KiB as UTF-16); RSS %ld KiB before, peak "
          "%ld KiB; log %lld bytes, longest line %d characters",
        qPrintable(what), static_cast<long long>(elapsed), int(text.size()), textBytes / 1024,
        before, peak, static_cast<long long>(logBytes), longestLine);
    m_longestLine = qMax(m_longestLine, longestLine);
    return text;
}

// Called once the item text and its checks are gone.
void TestLargeResult::reportReleased(const QString &what)
{
    const long after = TestSupport::processStatusKiB("VmRSS:");
    malloc_trim(0);
    qInfo("%s: RSS %ld KiB after the cycle, %ld KiB after malloc_trim", qPrintable(what), after,
        TestSupport::processStatusKiB("VmRSS:"));
}

void TestLargeResult::manyRows_data()
{
    QTest::addColumn<int>("rows");
    QTest::newRow("10000 rows") << 10000;
    QTest::newRow("100000 rows") << 100000;
    QTest::newRow("1000000 rows") << 1000000;
}

void TestLargeResult::manyRows()
{
    QFETCH(int, rows);
    if (rows > 100000 && qEnvironmentVariableIntValue("PSQL_TEST_LARGE") != 1)
        QSKIP("set PSQL_TEST_LARGE=1 (scripts/reliability) for the largest result");
    const QString what = QStringLiteral("%1 rows x 3 columns").arg(rows);
    {
        const QString text = readAndMeasure(
            QStringLiteral("SELECT n, 'r' || n AS t, n * 0.5 AS h FROM generate_series(1, %1) n")
                .arg(rows),
            what);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QJsonArray array = document.array();
        QCOMPARE(array.size(), rows);
        for (int i = 0; i < rows; ++i) {
            const QJsonObject row = array.at(i).toObject();
            const int n = i + 1;
            if (row.value(QLatin1String("n")).toInt() != n
                || row.value(QLatin1String("t")).toString() != QStringLiteral("r%1").arg(n)
                || row.value(QLatin1String("h")).toDouble() != n * 0.5)
                QFAIL(qPrintable(QStringLiteral("row %1 is %2")
                                     .arg(n)
                                     .arg(QString::fromUtf8(
                                         QJsonDocument(row).toJson(QJsonDocument::Compact)))));
        }
    }
    reportReleased(what);
}

void TestLargeResult::manyColumns_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    QTest::newRow("1000 columns, 1 row") << 1000 << 1;
    QTest::newRow("1000 columns, 1000 rows") << 1000 << 1000;
    QTest::newRow("1600 columns (the server's most), 10 rows") << 1600 << 10;
}

void TestLargeResult::manyColumns()
{
    QFETCH(int, columns);
    QFETCH(int, rows);
    QStringList list;
    for (int c = 0; c < columns; ++c)
        list.append(QStringLiteral("n + %1 AS c%2").arg(c).arg(c, 4, 10, QLatin1Char('0')));
    const QString what = QStringLiteral("%1 rows x %2 columns").arg(rows).arg(columns);
    {
        const QString text
            = readAndMeasure(QStringLiteral("SELECT %1 FROM generate_series(1, %2) n")
                                 .arg(list.join(QStringLiteral(", ")))
                                 .arg(rows),
                what);
        QJsonParseError error;
        const QJsonArray array = QJsonDocument::fromJson(text.toUtf8(), &error).array();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        QCOMPARE(array.size(), rows);
        for (int r = 0; r < rows; ++r) {
            const QJsonObject row = array.at(r).toObject();
            QCOMPARE(row.size(), columns);
            for (int c = 0; c < columns; ++c) {
                const QString key = QStringLiteral("c%1").arg(c, 4, 10, QLatin1Char('0'));
                if (row.value(key).toInt(-1) != r + 1 + c)
                    QFAIL(qPrintable(QStringLiteral("row %1 column %2 is wrong").arg(r).arg(key)));
            }
        }
    }
    reportReleased(what);
}

PSQL_TEST_MAIN(TestLargeResult)
#include "tst_largeresult.moc"
