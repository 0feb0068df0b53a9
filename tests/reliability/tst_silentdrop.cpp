// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A silent network drop: nftables drops every packet to and from the
// server's port on loopback. Measured, not asserted: how long a cycle on a
// cached connection blocks while the drop lasts and after it ends, and how
// long opening a connection to the black-holed address blocks. The plugin
// sets no timeouts, so these are the driver's and the kernel's.
//
// Runs only with PSQL_TEST_SILENT_DROP=1 (scripts/reliability sets it); it
// needs nft and CAP_NET_ADMIN, and skips with a message without them.
// PSQL_TEST_DROP_SECONDS (30) is how long the drop lasts during the cycle;
// 0 keeps dropping until the cycle returns by itself.
#include "cyclecheck.h"

#include <QElapsedTimer>

#include <chrono>
#include <future>
#include <thread>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kTableName = QStringLiteral("libpsql_silent_drop");

QString nft(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("nft"), arguments);
    if (!process.waitForStarted(10000))
        return QStringLiteral("nft could not be started (install nftables)");
    process.waitForFinished(30000);
    const QString text = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (output)
        *output = text;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("nft %1: %2").arg(arguments.join(QLatin1Char(' ')), text);
    return QString();
}

QString startDrop(int port)
{
    nft({ QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), kTableName });
    const QString script = QStringLiteral("table inet %1 {\n"
                                          "  chain output {\n"
                                          "    type filter hook output priority 0; policy accept;\n"
                                          "    oif \"lo\" tcp dport %2 drop\n"
                                          "    oif \"lo\" tcp sport %2 drop\n"
                                          "  }\n"
                                          "}\n")
                               .arg(kTableName)
                               .arg(port);
    QTemporaryFile file;
    if (!file.open())
        return QStringLiteral("no temporary file");
    file.write(script.toUtf8());
    file.flush();
    return nft({ QStringLiteral("-f"), file.fileName() });
}

QString stopDrop()
{
    return nft(
        { QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), kTableName });
}

} // namespace

class TestSilentDrop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cycleDuringDrop();
    void openToBlackHole();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

void TestSilentDrop::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    if (qEnvironmentVariableIntValue("PSQL_TEST_SILENT_DROP") != 1)
        QSKIP("blocks for minutes: scripts/reliability runs it (PSQL_TEST_SILENT_DROP=1)");
    QString output;
    const QString error = nft({ QStringLiteral("list"), QStringLiteral("tables") }, &output);
    if (!error.isEmpty())
        QSKIP(qPrintable(
            QStringLiteral("nftables is not usable here (needs nft and CAP_NET_ADMIN): ") + error));
}

void TestSilentDrop::cleanup()
{
    stopDrop();
    m_plugin.stopPlugin();
    QorHost::reset();
}

void TestSilentDrop::cycleDuringDrop()
{
    const int dropSeconds = qEnvironmentVariableIsSet("PSQL_TEST_DROP_SECONDS")
        ? qEnvironmentVariableIntValue("PSQL_TEST_DROP_SECONDS")
        : 30;
    const DeviceInstancePlugin device = TestSupport::serverDevice(601);
    // Connections are per thread: one worker thread opens the connection in
    // a first cycle and then runs the cycle that meets the drop on it.
    LogList warm = batch(device, readEntries(6000, 1));
    LogList reads = batch(device, readEntries(6001, 3));
    // Once packets flow again, the same thread's next cycles must recover.
    LogList next = batch(device, readEntries(6002, 3));
    LogList after = batch(device, readEntries(6003, 3));
    std::promise<void> warmed, go, done, again;
    std::thread worker([&] {
        m_plugin.readData(&warm);
        warmed.set_value();
        go.get_future().wait();
        m_plugin.readData(&reads);
        done.set_value();
        again.get_future().wait();
        m_plugin.readData(&next);
        m_plugin.readData(&after);
    });
    std::future<void> finished = done.get_future();
    warmed.get_future().wait();
    const bool warmCorrect = judgeRead(warm, 6000).allCorrect();
    const QString dropError = warmCorrect ? startDrop(m_settings.port) : QString();
    QElapsedTimer timer;
    timer.start();
    go.set_value();
    qint64 releasedAt = -1;
    if (dropSeconds > 0 && dropError.isEmpty()) {
        const bool returned
            = finished.wait_for(std::chrono::seconds(dropSeconds)) == std::future_status::ready;
        releasedAt = timer.elapsed();
        stopDrop();
        qInfo("silent drop: cycle %s during the %d s drop", returned ? "returned" : "still blocked",
            dropSeconds);
    }
    finished.wait();
    const qint64 blocked = timer.elapsed();
    stopDrop();
    again.set_value();
    worker.join();
    QVERIFY2(warmCorrect, "no good cycle before the drop");
    QCOMPARE(dropError, QString());
    qInfo("silent drop: the cycle blocked %.1f s in all%s", blocked / 1000.0,
        releasedAt < 0 ? " (drop kept until it returned)"
                       : qPrintable(QStringLiteral(", %1 s after the drop ended")
                                        .arg((blocked - releasedAt) / 1000.0, 0, 'f', 1)));
    const Outcome outcome = judgeRead(reads, 6001);
    qInfo("silent drop: outcome of the blocked cycle: %s; device error: %s",
        qPrintable(outcome.describe()), qPrintable(reads.device.lastError.left(200)));
    QVERIFY2(outcome.wrong == 0, qPrintable(outcome.describe()));

    const Outcome first = judgeRead(next, 6002);
    const Outcome second = judgeRead(after, 6003);
    qInfo("silent drop: next cycle %s; the one after %s", qPrintable(first.describe()),
        qPrintable(second.describe()));
    QVERIFY2(second.allCorrect(), qPrintable(second.describe()));
}

void TestSilentDrop::openToBlackHole()
{
    // A device without a cached connection: the open itself meets the drop.
    const DeviceInstancePlugin device = TestSupport::serverDevice(602);
    QCOMPARE(startDrop(m_settings.port), QString());
    LogList reads = batch(device, readEntries(6100, 1));
    QElapsedTimer timer;
    timer.start();
    m_plugin.readData(&reads);
    const qint64 blocked = timer.elapsed();
    QCOMPARE(stopDrop(), QString());
    qInfo("black hole: opening blocked %.1f s; device error: %s", blocked / 1000.0,
        qPrintable(reads.device.lastError.left(200)));
    const Outcome outcome = judgeRead(reads, 6100);
    QVERIFY2(outcome.wrong == 0, qPrintable(outcome.describe()));
    LogList next = batch(device, readEntries(6101, 1));
    m_plugin.readData(&next);
    QVERIFY2(judgeRead(next, 6101).allCorrect(), "not recovered after the drop ended");
}

PSQL_TEST_MAIN(TestSilentDrop)
#include "tst_silentdrop.moc"
