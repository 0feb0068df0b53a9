// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A json value whose object repeats a key, the earlier value an array of
// about 3.7 KB, read over and over: through the plugin's read cycle against
// the real server, and through the exported value conversion alone. The
// resident memory must stay flat; it is reported after the first and after
// the last thousand cycles.
//
// PSQL_JSON_SOAK_CYCLES sets the number of cycles of each (100,000; 2,000
// under AddressSanitizer, where resident memory tells nothing).
#include "cyclecheck.h"

#include <sqljson/sqljsonconversion.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

// AddressSanitizer holds freed blocks back in its quarantine, so resident
// memory grows under it without a leak; there LeakSanitizer judges instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#    if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryTells = false;
#    else
constexpr bool kResidentMemoryTells = true;
#    endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

// Growth allowed between the first and the last thousand cycles. A value
// that leaked even a tenth of its own size per cycle would pass it within a
// few thousand cycles.
constexpr long kAllowedGrowthKiB = 2048;

// Under AddressSanitizer, where LeakSanitizer judges at the end, a few
// thousand cycles tell as much as many.
int cycleCount()
{
    bool ok = false;
    const int cycles = qEnvironmentVariableIntValue("PSQL_JSON_SOAK_CYCLES", &ok);
    if (ok && cycles >= 2000)
        return cycles;
    return kResidentMemoryTells ? 100000 : 2000;
}

long residentKiB()
{
    return TestSupport::processStatusKiB("VmRSS:");
}

// {"samples":[...about 3.7 KB...],"unit":"degC","samples":{"count":123}}
QString repeatedKeyDocument()
{
    QString samples;
    for (int i = 0; i < 123; ++i) {
        if (i)
            samples += QLatin1Char(',');
        samples += QStringLiteral("{\"t\":%1,\"v\":%2.25,\"s\":\"ok\"}").arg(1000 + i).arg(i % 50);
    }
    return QStringLiteral("{\"samples\":[%1],\"unit\":\"degC\",\"samples\":{\"count\":123}}")
        .arg(samples);
}

// The later "samples" wins.
const QString kExpectedValue = QStringLiteral("{\"samples\":{\"count\":123},\"unit\":\"degC\"}");

// Runs cycles, measuring after the first thousand and after the last cycle,
// and stops at the first wrong value or once the growth is past the
// allowance. A cycle that gives a null text failed with its error recorded
// (a test beside this one ended the plugin's session): it is counted.
struct Soak {
    long firstThousandKiB = -1;
    long lastKiB = -1;
    int cyclesRun = 0;
    int failedRecorded = 0;
    QString wrongValue; // the first value that was not the expected one

    template<typename Cycle> void run(int cycles, const QString &expected, Cycle cycle)
    {
        for (int c = 1; c <= cycles; ++c) {
            const QString value = cycle();
            ++cyclesRun;
            if (value.isNull()) {
                ++failedRecorded;
            } else if (value != expected) {
                wrongValue = value;
                return;
            }
            if (c % 1000 && c != cycles)
                continue;
            // What glibc keeps of freed memory is no leak.
            malloc_trim(0);
            const long resident = residentKiB();
            if (c == 1000) {
                firstThousandKiB = resident;
                continue;
            }
            lastKiB = resident;
            if (kResidentMemoryTells && resident - firstThousandKiB > kAllowedGrowthKiB)
                return;
        }
    }

    long growthKiB() const
    {
        return lastKiB - firstThousandKiB;
    }

    QString report(const char *what) const
    {
        return QStringLiteral("%1: %2 cycles (%6 failed with their error), RSS %3 KiB after the "
                              "first thousand, %4 KiB after the last (%5 KiB more)")
            .arg(QLatin1String(what))
            .arg(cyclesRun)
            .arg(firstThousandKiB)
            .arg(lastKiB)
            .arg(growthKiB())
            .arg(failedRecorded);
    }
};

} // namespace

class TestJsonSoak : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void conversionStaysFlat();
    void readCyclesStayFlat();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    bool m_haveServer = false;
};

void TestJsonSoak::initTestCase()
{
    QorHost::reset();
    if (!TestSupport::serverSettings(&m_settings))
        return;
    m_haveServer = true;
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS json_soak")), QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("CREATE TABLE json_soak (id int, doc json)")),
        QString());
    QSqlQuery insert(TestSupport::adminConnection());
    QVERIFY2(insert.prepare(QStringLiteral("INSERT INTO json_soak VALUES (1, ?::json)")),
        qPrintable(TestSupport::describe(insert.lastError())));
    insert.addBindValue(repeatedKeyDocument());
    QVERIFY2(insert.exec(), qPrintable(TestSupport::describe(insert.lastError())));
}

void TestJsonSoak::cleanupTestCase()
{
    m_plugin.stopPlugin();
    if (m_haveServer)
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS json_soak"));
}

void TestJsonSoak::conversionStaysFlat()
{
    const QVariant document(repeatedKeyDocument());
    QVERIFY(document.toString().size() > 3600);
    Soak soak;
    soak.run(cycleCount(), kExpectedValue, [&document] {
        const QJsonValue value = SqlJson::postgresValueToJson(document, 114);
        return value.isObject()
            ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
            : QStringLiteral("(no object)");
    });
    const QString report = soak.report("conversion alone");
    qInfo("%s", qPrintable(report));
    QVERIFY2(soak.wrongValue.isNull(), qPrintable(soak.wrongValue.left(200)));
    QVERIFY2(soak.firstThousandKiB > 0 && soak.lastKiB > 0, "no resident memory figures");
    if (kResidentMemoryTells)
        QVERIFY2(soak.growthKiB() <= kAllowedGrowthKiB, qPrintable(report));
    QCOMPARE(soak.cyclesRun, cycleCount());
    QCOMPARE(soak.failedRecorded, 0);
}

void TestJsonSoak::readCyclesStayFlat()
{
    PSQL_REQUIRE_SERVER(m_settings);
    // The stand-in host would keep every log line of the run.
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    const DeviceInstancePlugin device = TestSupport::serverDevice(401);
    QString error;
    Soak soak;
    soak.run(cycleCount(), QStringLiteral("[{\"doc\":%1}]").arg(kExpectedValue), [&] {
        LogList list = batch(device,
            { readEntry(
                QStringLiteral("doc"), QStringLiteral("SELECT doc FROM json_soak"), kOldValue) });
        m_plugin.readData(&list);
        error = list.items.at(0).item.lastError + list.device.lastError;
        const QString text = value(list, 0);
        return text == kOldValue && !error.isEmpty() ? QString() : text;
    });
    const QString report = soak.report("read cycles through the plugin");
    qInfo("%s", qPrintable(report));
    QVERIFY2(soak.wrongValue.isNull(),
        qPrintable(
            soak.wrongValue.left(200) + QStringLiteral(" (error: ") + error + QStringLiteral(")")));
    QVERIFY2(soak.firstThousandKiB > 0 && soak.lastKiB > 0, "no resident memory figures");
    if (kResidentMemoryTells)
        QVERIFY2(soak.growthKiB() <= kAllowedGrowthKiB, qPrintable(report));
    QCOMPARE(soak.cyclesRun, cycleCount());
    // Sessions ended beside it cost a cycle or a few each, not the soak.
    QVERIFY2(soak.failedRecorded <= soak.cyclesRun / 100, qPrintable(report));
}

PSQL_TEST_MAIN(TestJsonSoak)
#include "tst_jsonsoak.moc"
