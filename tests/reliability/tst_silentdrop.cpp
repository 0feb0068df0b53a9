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

#include <memory>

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
    LogList warm = batch(device, readEntries(6000, 1));
    m_plugin.readData(&warm);
    QVERIFY2(judgeRead(warm, 6000).allCorrect(), "no good cycle before the drop");

    QCOMPARE(startDrop(m_settings.port), QString());
    LogList reads = batch(device, readEntries(6001, 3));
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QThread> worker(QThread::create([&] { m_plugin.readData(&reads); }));
    worker->start();
    qint64 releasedAt = -1;
    if (dropSeconds > 0) {
        const bool returned = worker->wait(ulong(dropSeconds) * 1000);
        releasedAt = timer.elapsed();
        QCOMPARE(stopDrop(), QString());
        qInfo("silent drop: cycle %s during the %d s drop", returned ? "returned" : "still blocked",
            dropSeconds);
    }
    worker->wait();
    const qint64 blocked = timer.elapsed();
    if (dropSeconds <= 0)
        QCOMPARE(stopDrop(), QString());
    const Outcome outcome = judgeRead(reads, 6001);
    qInfo("silent drop: the cycle blocked %.1f s in all%s; outcome: %s; device error: %s",
        blocked / 1000.0,
        releasedAt < 0 ? " (drop kept until it returned)"
                       : qPrintable(QStringLiteral(", %1 s after the drop ended")
                                        .arg((blocked - releasedAt) / 1000.0, 0, 'f', 1)),
        qPrintable(outcome.describe()), qPrintable(reads.device.lastError.left(200)));
    QVERIFY2(outcome.wrong == 0, qPrintable(outcome.describe()));

    // Recovery within the next cycle once packets flow again.
    LogList next = batch(device, readEntries(6002, 3));
    m_plugin.readData(&next);
    const Outcome first = judgeRead(next, 6002);
    LogList after = batch(device, readEntries(6003, 3));
    m_plugin.readData(&after);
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
