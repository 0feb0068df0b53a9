// Cycles through pgbouncer in session pooling mode, with pgbouncer restarted
// between cycles. scripts/with-pgbouncer starts a pgbouncer of the test's own
// (a ctest fixture, or scripts/reliability) and gives its port
// (PSQL_TEST_PGBOUNCER_PORT) and a restart command
// (PSQL_TEST_PGBOUNCER_RESTART); without them the test fails where the run
// requires a server, and skips otherwise.
#include "cyclecheck.h"

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kTable = QStringLiteral("bouncer_rows");
constexpr int kEntries = 5;

QString runShell(const QString &command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), command });
    if (!process.waitForFinished(60000))
        return QStringLiteral("did not finish: ") + command;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("failed: %1: %2")
            .arg(command, QString::fromLocal8Bit(process.readAll()));
    return QString();
}

} // namespace

class TestPgbouncer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void restartBetweenCycles();

private:
    Outcome cycle(const DeviceInstancePlugin &device, int tag);

    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    int m_port = 0;
};

void TestPgbouncer::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    m_port = qEnvironmentVariableIntValue("PSQL_TEST_PGBOUNCER_PORT");
    if (m_port <= 0 || qEnvironmentVariable("PSQL_TEST_PGBOUNCER_RESTART").isEmpty()) {
        if (TestSupport::serverRequired())
            QFAIL("the test run promised a server but gave no pgbouncer (scripts/with-pgbouncer)");
        QSKIP("no pgbouncer: scripts/with-pgbouncer starts one (scripts/install-deps pgbouncer)");
    }
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS bouncer_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE bouncer_rows (n bigint PRIMARY KEY)")),
        QString());
}

void TestPgbouncer::cleanupTestCase()
{
    m_plugin.stopPlugin();
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS bouncer_rows"));
}

Outcome TestPgbouncer::cycle(const DeviceInstancePlugin &device, int tag)
{
    Outcome outcome;
    LogList reads = batch(device, readEntries(tag, kEntries));
    m_plugin.readData(&reads);
    outcome.add(judgeRead(reads, tag));
    LogList writes = batch(device, writeEntries(kTable, tag, kEntries));
    m_plugin.writeData(&writes);
    outcome.add(judgeWrite(TestSupport::adminConnection(), writes, kTable, tag));
    return outcome;
}

void TestPgbouncer::restartBetweenCycles()
{
    QorHost::reset();
    DeviceInstancePlugin device = TestSupport::serverDevice(501);
    device.parameters[QStringLiteral("port")] = QString::number(m_port);
    const int restarts = 5;
    int tag = 5000;
    const Outcome first = cycle(device, ++tag);
    QVERIFY2(first.allCorrect(), qPrintable(first.describe()));
    Outcome afterRestart;
    for (int i = 0; i < restarts; ++i) {
        QCOMPARE(runShell(qEnvironmentVariable("PSQL_TEST_PGBOUNCER_RESTART")), QString());
        const Outcome faulted = cycle(device, ++tag);
        QVERIFY2(faulted.wrong == 0, qPrintable(faulted.describe()));
        afterRestart.add(faulted);
        const Outcome recovered = cycle(device, ++tag);
        QVERIFY2(recovered.allCorrect(),
            qPrintable(QStringLiteral("not recovered: ") + recovered.describe()));
    }
    qInfo("pgbouncer: %d restarts; the cycles right after them: %s", restarts,
        qPrintable(afterRestart.describe()));
}

PSQL_TEST_MAIN(TestPgbouncer)
#include "tst_pgbouncer.moc"
