// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A soak: several threads run read and write cycles for several devices on
// one plugin object while another connection terminates the plugin's server
// sessions at random moments. Every cycle's outcome is judged as a user would
// judge it; the plugin's sessions never exceed one per device and thread;
// the resident memory is reported at the first and the last thousand cycles.
//
// Sizes come from the environment (defaults keep the test short):
//   PSQL_SOAK_THREADS (3), PSQL_SOAK_DEVICES (2),
//   PSQL_SOAK_CYCLES per thread and device (500),
//   PSQL_SOAK_TERMINATE_MS, the mean pause between terminations (40).
#include "cyclecheck.h"

#include <plugininterface.h>

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace CycleCheck;
using namespace QueryFixture;

namespace {

const QString kTable = QStringLiteral("soak_rows");
constexpr int kEntries = 4;
constexpr int kFirstDevice = 301;

int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

long residentKiB()
{
    return TestSupport::processStatusKiB("VmRSS:");
}

// As the host does, the test registers and removes its own connections
// under the host's database mutex, which the plugin takes for its own.
struct HostDatabaseLock {
    HostDatabaseLock()
    {
        Database::lockDatabaseMutex();
    }
    ~HostDatabaseLock()
    {
        Database::unlockDatabaseMutex();
    }
};

void removeConnection(const QString &name)
{
    HostDatabaseLock lock;
    QSqlDatabase::removeDatabase(name);
}

// A connection of the calling thread for checking rows; the fixture's
// application name keeps it out of the terminator's reach.
QSqlDatabase verifier(const QString &name)
{
    TestSupport::ServerSettings settings;
    TestSupport::serverSettings(&settings);
    QSqlDatabase db;
    {
        HostDatabaseLock lock;
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    }
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(settings.database);
    db.setUserName(settings.user);
    db.setPassword(settings.password);
    db.setConnectOptions(
        QStringLiteral("application_name=") + TestSupport::fixtureApplicationName());
    db.open();
    return db;
}

// The plugin's sessions of this program, tagged by its application name.
QString pluginSessionsWhere()
{
    return QStringLiteral("FROM pg_stat_activity WHERE application_name = '%1' "
                          "AND pid <> pg_backend_pid()")
        .arg(TestSupport::applicationName());
}

// A counting semaphore on the standard library: ThreadSanitizer sees its
// locks, which it cannot for QSemaphore inside Qt Core.
class Semaphore {
public:
    void release(int n = 1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count += n;
        m_changed.notify_all();
    }
    void acquire(int n = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_count >= n; });
        m_count -= n;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

} // namespace

class TestSoak : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void soak();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
};

void TestSoak::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS soak_rows")), QString());
    QCOMPARE(
        TestSupport::adminExec(QStringLiteral("CREATE TABLE soak_rows (n bigint PRIMARY KEY)")),
        QString());
}

void TestSoak::cleanupTestCase()
{
    m_plugin.stopPlugin();
    freshAdmin();
    TestSupport::adminExec(QStringLiteral("DROP TABLE IF EXISTS soak_rows"));
}

void TestSoak::soak()
{
    const int threads = setting("PSQL_SOAK_THREADS", 3);
    const int devices = setting("PSQL_SOAK_DEVICES", 2);
    const int cycles = setting("PSQL_SOAK_CYCLES", 500);
    const int terminateMs = setting("PSQL_SOAK_TERMINATE_MS", 40);
    QorHost::reset();

    // The log of thousands of cycles is scanned as it goes, not kept.
    const QString password = m_settings.password;
    QAtomicInt logLines, leakingLines;
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    QorHost::setLogSink([&](const QorHost::LogLine &line) {
        logLines.ref();
        if (line.text.contains(password))
            leakingLines.ref();
    });

    QMutex resultMutex;
    Outcome total;
    int failedCycles = 0, failedTwice = 0;
    QAtomicInt cyclesDone;
    long rssAtFirstThousand = -1;
    const long rssAtStart = residentKiB();
    QAtomicInt stop;
    QAtomicInt terminations, maxSessions;

    QElapsedTimer timer;
    timer.start();
    // std::thread rather than QThread: ThreadSanitizer sees its joins.
    std::thread terminator([&] {
        {
            QSqlDatabase db = verifier(QStringLiteral("soak_terminator"));
            QSqlQuery query(db);
            while (!stop.loadAcquire()) {
                QThread::msleep(QRandomGenerator::global()->bounded(2 * terminateMs));
                if (query.exec(QStringLiteral("SELECT count(*) ") + pluginSessionsWhere())
                    && query.next()) {
                    const int sessions = query.value(0).toInt();
                    if (sessions > maxSessions.loadRelaxed())
                        maxSessions.storeRelaxed(sessions);
                }
                // One random plugin session at a time.
                if (query.exec(QStringLiteral("SELECT pg_terminate_backend(pid) ")
                        + pluginSessionsWhere() + QStringLiteral(" ORDER BY random() LIMIT 1"))
                    && query.next() && query.value(0).toBool())
                    terminations.ref();
            }
        }
        removeConnection(QStringLiteral("soak_terminator"));
    });

    // After its cycles each worker waits until the terminator has stopped,
    // then runs two more cycles per device: the second must be correct
    // throughout, and each worker keeps exactly one session per device.
    Semaphore reachedEnd, finalGo;
    Outcome last;
    auto runCycle = [&](QSqlDatabase &db, int t, int d, int c) {
        const DeviceInstancePlugin device = TestSupport::serverDevice(kFirstDevice + d);
        const int tag = ((t * 10 + d) * 100000) + c;
        LogList reads = batch(device, readEntries(tag, kEntries));
        m_plugin.readData(&reads);
        Outcome outcome = judgeRead(reads, tag);
        // One set of mappings per thread and device, as a host has.
        LogList writes
            = batch(device, writeEntries(kTable, tag, kEntries, QString(), -1, t * 10 + d));
        const QStringList errorsBefore = mappingErrors(writes);
        m_plugin.writeData(&writes);
        outcome.add(judgeWrite(db, writes, kTable, tag, errorsBefore));
        return outcome;
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const QString name = QStringLiteral("soak_verifier_%1").arg(t);
            {
                QSqlDatabase db = verifier(name);
                QVector<bool> failedBefore(devices, false);
                for (int c = 0; c < cycles; ++c) {
                    for (int d = 0; d < devices; ++d) {
                        const Outcome outcome = runCycle(db, t, d, c);
                        const bool failed = !outcome.allCorrect();
                        const int done = cyclesDone.fetchAndAddRelaxed(2) + 2;
                        QMutexLocker locker(&resultMutex);
                        total.add(outcome);
                        if (total.problems.size() > 20)
                            total.problems = total.problems.mid(0, 20);
                        failedCycles += failed;
                        failedTwice += failed && failedBefore[d];
                        failedBefore[d] = failed;
                        if (rssAtFirstThousand < 0 && done >= 1000)
                            rssAtFirstThousand = residentKiB();
                    }
                }
                reachedEnd.release();
                finalGo.acquire();
                for (int d = 0; d < devices; ++d) {
                    const Outcome settling = runCycle(db, t, d, cycles);
                    const Outcome outcome = runCycle(db, t, d, cycles + 1);
                    QMutexLocker locker(&resultMutex);
                    total.wrong += settling.wrong;
                    total.problems += settling.problems;
                    last.add(outcome);
                }
            }
            removeConnection(name);
        });
    }
    reachedEnd.acquire(threads);
    const qint64 elapsed = timer.elapsed();
    const long rssAtEnd = residentKiB();
    stop.storeRelease(1);
    terminator.join();
    finalGo.release(threads);
    for (std::thread &worker : workers)
        worker.join();
    QorHost::setLogSink({});
    QorHost::setLogKeep(true);
    QorHost::setLogEcho(true);

    freshAdmin();
    const int sessions = TestSupport::pluginSessions();
    qInfo("soak: %d threads x %d devices x %d cycles = %d read and %d write cycles of %d "
          "statements in %lld ms",
        threads, devices, cycles, threads * devices * cycles, threads * devices * cycles, kEntries,
        static_cast<long long>(elapsed));
    qInfo("soak: %d sessions terminated; outcomes: %s", terminations.loadRelaxed(),
        qPrintable(total.describe()));
    qInfo(
        "soak: %d of %d read+write cycle pairs saw a failure, %d of them right after a failed pair",
        failedCycles, threads * devices * cycles, failedTwice);
    qInfo("soak: plugin sessions at most %d while running, %d at the end (threads x devices = %d)",
        maxSessions.loadRelaxed(), sessions, threads * devices);
    qInfo("soak: RSS %ld KiB at start, %ld KiB after the first 1000 cycles, %ld KiB after the last",
        rssAtStart, rssAtFirstThousand, rssAtEnd);
    qInfo("soak: %d log lines scanned, %d held the password", logLines.loadRelaxed(),
        leakingLines.loadRelaxed());

    QVERIFY2(total.wrong == 0, qPrintable(total.describe()));
    QVERIFY2(last.allCorrect(),
        qPrintable(QStringLiteral("cycles after the terminations: ") + last.describe()));
    QVERIFY2(terminations.loadRelaxed() > 0, "the terminator ended no session");
    QVERIFY2(maxSessions.loadRelaxed() <= threads * devices,
        qPrintable(QStringLiteral("%1 plugin sessions at once").arg(maxSessions.loadRelaxed())));
    QCOMPARE(sessions, threads * devices);
    QCOMPARE(leakingLines.loadRelaxed(), 0);
}

PSQL_TEST_MAIN(TestSoak)
#include "tst_soak.moc"
