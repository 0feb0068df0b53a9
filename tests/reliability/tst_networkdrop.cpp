// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A network that stops carrying packets: nftables drops every packet to and
// from the server's port while a device opens its connection, reads or
// writes. Each blocked call must end at about the device's bound (the
// connect timeout for an open, the network timeout on an open connection),
// far within the minutes that the kernel alone would keep trying, with its
// error recorded; the first cycle after the drop ends must be correct.
//
// Runs in a network namespace of its own beside a cluster of its own
// (own-network and scripts/with-postgres, see CMakeLists.txt), so the drop
// meets no other test; it checks that it is inside that namespace before it
// drops anything. Without root it skips as a whole.
#include "blockedcycle.h"

#include <QTemporaryFile>

#include <sys/stat.h>

using namespace BlockedCycle;
using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kNftTable = QStringLiteral("libpsql_network_drop");
const QString kTable = QStringLiteral("drop_rows");

// The calls below end after 2 s, 10 s or 20 s. Unbounded, the kernel
// retries a SYN for about 130 s and unacknowledged data for about 15
// minutes; the bound lies between, with room for a loaded machine.
constexpr std::chrono::seconds kBound(90);

QString nft(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("nft"), arguments);
    if (!process.waitForStarted(10000))
        return QStringLiteral("nft could not be started (install nftables)");
    if (!process.waitForFinished(30000))
        return QStringLiteral("nft did not finish");
    const QString text = QString::fromLocal8Bit(process.readAll()).trimmed();
    if (output)
        *output = text;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("nft %1: %2").arg(arguments.join(QLatin1Char(' ')), text);
    return QString();
}

QString stopDrop()
{
    QString tables;
    const QString error = nft({ QStringLiteral("list"), QStringLiteral("tables") }, &tables);
    if (!error.isEmpty() || !tables.contains(kNftTable))
        return error;
    return nft(
        { QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"), kNftTable });
}

QString startDrop(int port)
{
    stopDrop();
    const QString script = QStringLiteral("table inet %1 {\n"
                                          "  chain output {\n"
                                          "    type filter hook output priority 0; policy accept;\n"
                                          "    oif \"lo\" tcp dport %2 drop\n"
                                          "    oif \"lo\" tcp sport %2 drop\n"
                                          "  }\n"
                                          "}\n")
                               .arg(kNftTable)
                               .arg(port);
    QTemporaryFile file;
    if (!file.open())
        return QStringLiteral("no temporary file");
    file.write(script.toUtf8());
    file.flush();
    return nft({ QStringLiteral("-f"), file.fileName() });
}

// The inode of the process's network namespace, as own-network gives it.
QString networkNamespace()
{
    struct stat status;
    if (::stat("/proc/self/ns/net", &status) != 0)
        return QString();
    return QString::number(quint64(status.st_ino));
}

DeviceInstancePlugin dropDevice(int id, const QStringList &parameters)
{
    DeviceInstancePlugin device = TestSupport::serverDevice(id, QStringLiteral("drop%1").arg(id));
    for (const QString &parameter : parameters) {
        const int equals = parameter.indexOf(QLatin1Char('='));
        device.parameters[parameter.left(equals)] = parameter.mid(equals + 1);
    }
    return device;
}

} // namespace

class TestNetworkDrop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void openToBlackHole_data();
    void openToBlackHole();
    void deadNetwork_data();
    void deadNetwork();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    bool m_ownNetwork = false;
};

void TestNetworkDrop::initTestCase()
{
    const QString missing = qEnvironmentVariable("PSQL_TEST_OWN_NETWORK_MISSING");
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no network of its own: ") + missing));
    // Dropping the packets of a shared server would break the tests beside.
    const QString own = qEnvironmentVariable("PSQL_TEST_OWN_NETWORK");
    if (own.isEmpty() || networkNamespace() != own)
        QSKIP("not inside a network namespace of its own: run it through ctest (own-network)");
    m_ownNetwork = true;
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(stopDrop(), QString());
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS drop_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE drop_rows (n bigint PRIMARY KEY)")),
        QString());
}

void TestNetworkDrop::init()
{
    QorHost::reset();
}

void TestNetworkDrop::cleanup()
{
    QCOMPARE(stopDrop(), QString());
    m_plugin.stopPlugin();
}

void TestNetworkDrop::cleanupTestCase()
{
    if (!m_ownNetwork)
        return;
    stopDrop();
    freshAdmin();
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS drop_rows"));
}

void TestNetworkDrop::openToBlackHole_data()
{
    QTest::addColumn<int>("id"); // the device's
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<bool>("write");

    QTest::newRow("read, connect_timeout 2") << 801 << QStringList { "connect_timeout=2" } << false;
    QTest::newRow("write, connect_timeout 2") << 802 << QStringList { "connect_timeout=2" } << true;
    QTest::newRow("read, default connect_timeout") << 803 << QStringList() << false;
}

// A device that has no connection yet opens one while every packet drops.
void TestNetworkDrop::openToBlackHole()
{
    QFETCH(int, id);
    QFETCH(QStringList, parameters);
    QFETCH(bool, write);

    const DeviceInstancePlugin device = dropDevice(id, parameters);
    const int tag = id * 10;
    CycleThread thread;
    LogList reads = batch(device, readEntries(tag, 2));
    LogList writes = batch(device, writeEntries(kTable, tag, 2));
    QCOMPARE(startDrop(m_settings.port), QString());
    std::future<void> pending;
    const qint64 elapsed = thread.run(
        [&] { write ? m_plugin.writeData(&writes) : m_plugin.readData(&reads); }, kBound, &pending);
    QCOMPARE(stopDrop(), QString());
    if (elapsed < 0)
        pending.wait();
    qInfo("open to a black hole: ended after %.1f s", elapsed / 1000.0);
    QVERIFY2(elapsed >= 0, "the open did not end within its bound");

    const LogList &blocked = write ? writes : reads;
    QVERIFY2(blocked.device.lastError.startsWith(QStringLiteral("Failed to open database: ")),
        qPrintable(blocked.device.lastError));
    QVERIFY2(blocked.device.lastError.contains(QStringLiteral("timeout expired")),
        qPrintable(blocked.device.lastError));
    if (write) {
        for (const QString &error : mappingErrors(writes))
            QVERIFY2(error.startsWith(blocked.device.lastError), qPrintable(error));
    } else {
        const Outcome outcome = judgeRead(reads, tag);
        QVERIFY2(outcome.wrong == 0 && outcome.correct == 0, qPrintable(outcome.describe()));
    }

    // The first cycle after the drop opens the connection and is correct.
    LogList next = batch(device, readEntries(tag + 1, 2));
    QVERIFY(thread.run([&] { m_plugin.readData(&next); }, kBound) >= 0);
    const Outcome recovered = judgeRead(next, tag + 1);
    QVERIFY2(recovered.allCorrect(), qPrintable(recovered.describe()));
    LogList written = batch(device, writeEntries(kTable, tag + 2, 2));
    QVERIFY(thread.run([&] { m_plugin.writeData(&written); }, kBound) >= 0);
    const Outcome rows = judgeWrite(freshAdmin(), written, kTable, tag + 2);
    QVERIFY2(rows.allCorrect(), qPrintable(rows.describe()));
}

void TestNetworkDrop::deadNetwork_data()
{
    QTest::addColumn<int>("id"); // the device's
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<bool>("write");

    QTest::newRow("read, network_timeout 2") << 811 << QStringList { "network_timeout=2" } << false;
    QTest::newRow("write, network_timeout 2") << 812 << QStringList { "network_timeout=2" } << true;
    // The network's bound comes long before the statement's deadline.
    QTest::newRow("read with a statement timeout, network_timeout 2")
        << 813 << QStringList { "network_timeout=2", "statement_timeout=60000" } << false;
    QTest::newRow("read, default network_timeout") << 814 << QStringList() << false;
}

// The connection is open and idle when every packet starts to drop; the
// next cycle's statements are sent into the void.
void TestNetworkDrop::deadNetwork()
{
    QFETCH(int, id);
    QFETCH(QStringList, parameters);
    QFETCH(bool, write);

    const DeviceInstancePlugin device = dropDevice(id, parameters);
    const int tag = id * 10;
    CycleThread thread;
    LogList warm = batch(device, readEntries(tag, 2));
    QVERIFY(thread.run([&] { m_plugin.readData(&warm); }, kBound) >= 0);
    QVERIFY2(judgeRead(warm, tag).allCorrect(), "no good cycle before the drop");

    LogList reads = batch(device, readEntries(tag + 1, 2));
    LogList writes = batch(device, writeEntries(kTable, tag + 1, 2));
    QCOMPARE(startDrop(m_settings.port), QString());
    std::future<void> pending;
    const qint64 elapsed = thread.run(
        [&] { write ? m_plugin.writeData(&writes) : m_plugin.readData(&reads); }, kBound, &pending);
    QCOMPARE(stopDrop(), QString());
    if (elapsed < 0)
        pending.wait();
    qInfo("dead network: the %s cycle ended after %.1f s", write ? "write" : "read",
        elapsed / 1000.0);
    QVERIFY2(elapsed >= 0, "the cycle did not end within its bound");
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList());

    if (write) {
        const Outcome outcome = judgeWrite(freshAdmin(), writes, kTable, tag + 1);
        QVERIFY2(outcome.wrong == 0 && outcome.correct == 0, qPrintable(outcome.describe()));
        qInfo("dead network: first write error: %s", qPrintable(mappingErrors(writes).first()));
    } else {
        const Outcome outcome = judgeRead(reads, tag + 1);
        QVERIFY2(outcome.wrong == 0 && outcome.correct == 0, qPrintable(outcome.describe()));
        qInfo("dead network: first item error: %s",
            qPrintable(reads.items.first().item.lastError.simplified()));
    }

    LogList next = batch(device, readEntries(tag + 2, 2));
    QVERIFY(thread.run([&] { m_plugin.readData(&next); }, kBound) >= 0);
    const Outcome recovered = judgeRead(next, tag + 2);
    QVERIFY2(recovered.allCorrect(), qPrintable(recovered.describe()));
    LogList written = batch(device, writeEntries(kTable, tag + 3, 2));
    QVERIFY(thread.run([&] { m_plugin.writeData(&written); }, kBound) >= 0);
    const Outcome rows = judgeWrite(freshAdmin(), written, kTable, tag + 3);
    QVERIFY2(rows.allCorrect(), qPrintable(rows.describe()));
}

PSQL_TEST_MAIN(TestNetworkDrop)
#include "tst_networkdrop.moc"
