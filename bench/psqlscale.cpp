// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Many devices in one host process: the plugin, loaded as the host loads
// it, polled by several threads against one server (directly or through a
// pooler), while the server's sessions, the cycles per second and the
// process's memory are measured. The plugin keeps one connection per device
// and thread: "pinned" gives each device one thread of its own (sessions =
// devices), "shared" lets every thread poll every device, as a host's pool
// of threads may (sessions = devices x threads).
//
//   psqlscale [--devices N] [--threads T] [--seconds S] [--assignment pinned|shared]
//             [--port P] [--database D] [--label TEXT] [--quick]
//
// The server comes from PSQL_TEST_* (scripts/with-postgres); --port and
// --database name a pooler in front of it instead. The plugin's sessions on
// the server are counted through a connection of the program's own, straight
// to the server: with --port they are the pooler's server connections of the
// test role (the server is then to be the run's own), otherwise the
// sessions carrying the program's application name. --quick: a small run
// with a fixed number of rounds whose counts are checked (exit 1 when a
// count is wrong, 77 without a server).
#include "benchsupport.h"

#include <qorhostcontrol.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
    int devices = 200;
    int threads = 8;
    int seconds = 20;
    bool shared = true;
    int port = 0; // 0: the server's
    QString database;
    QString label;
    bool quick = false;
    int rounds = 0; // with --quick: rounds over every thread's devices
};

bool parse(const QStringList &arguments, Options *options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        bool ok = true;
        if (a == QLatin1String("--devices")) {
            options->devices = next.toInt(&ok);
            ++i;
        } else if (a == QLatin1String("--threads")) {
            options->threads = next.toInt(&ok);
            ++i;
        } else if (a == QLatin1String("--seconds")) {
            options->seconds = next.toInt(&ok);
            ++i;
        } else if (a == QLatin1String("--assignment")) {
            ok = next == QLatin1String("pinned") || next == QLatin1String("shared");
            options->shared = next == QLatin1String("shared");
            ++i;
        } else if (a == QLatin1String("--port")) {
            options->port = next.toInt(&ok);
            ++i;
        } else if (a == QLatin1String("--database")) {
            options->database = next;
            ++i;
        } else if (a == QLatin1String("--label")) {
            options->label = next;
            ++i;
        } else if (a == QLatin1String("--quick")) {
            options->quick = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "psqlscale: bad argument %s\n", qPrintable(a));
            return false;
        }
    }
    if (options->quick) {
        options->devices = 12;
        options->threads = 3;
        options->rounds = 3;
    }
    return options->devices > 0 && options->threads > 0 && options->seconds > 0;
}

QString applicationName()
{
    return QStringLiteral("psqlscale_%1").arg(QCoreApplication::applicationPid());
}

// The plugin's sessions as the server sees them.
int serverSessions(PGconn *admin, const Bench::ServerSettings &settings, bool pooled)
{
    const QString statement = pooled
        ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = '%1' "
                         "AND backend_type = 'client backend' AND pid <> pg_backend_pid()")
              .arg(settings.user)
        : QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = '%1'")
              .arg(applicationName());
    const QString value = Bench::scalarRaw(admin, statement);
    return value.isNull() ? -1 : value.toInt();
}

// The plugin's connections in this process, as Qt SQL has them registered.
int clientConnections()
{
    int count = 0;
    for (const QString &name : QSqlDatabase::connectionNames()) {
        if (name.startsWith(QLatin1String("psql_")))
            ++count;
    }
    return count;
}

struct Totals {
    std::atomic<long long> cycles { 0 };
    std::atomic<long long> failed { 0 };
    std::atomic<int> pairsOpened { 0 }; // pairs polled at least once so far
    std::mutex pairsMutex;
    std::set<std::pair<int, Qt::HANDLE>> pairs; // device and thread that polled it
};

// One thread's poll loop over its devices.
void poll(QORInterface *plugin, const QList<DeviceInstancePlugin> &devices,
    const std::vector<int> &mine, const Options &options, const std::atomic<bool> &stop,
    Totals *totals)
{
    std::set<std::pair<int, Qt::HANDLE>> pairs;
    const Qt::HANDLE self = QThread::currentThreadId();
    for (int round = 0; !stop.load() && (options.rounds == 0 || round < options.rounds); ++round) {
        for (const int index : mine) {
            if (stop.load())
                break;
            const DeviceInstancePlugin &device = devices.at(index);
            LogList batch;
            batch.device = device;
            DataItem entry;
            entry.item.uid = QStringLiteral("%1_poll").arg(device.id);
            entry.item.name = entry.item.uid;
            entry.item.parameters[QStringLiteral("query_default")]
                = QStringLiteral("SELECT %1 AS d, now() AS t").arg(device.id);
            batch.items.append(entry);
            plugin->readData(&batch);
            const QString value = batch.items.first().values.value(QStringLiteral("value"));
            const bool good = batch.device.lastError.isEmpty()
                && batch.items.first().item.lastError.isEmpty()
                && value.startsWith(QStringLiteral("[{\"d\":%1,").arg(device.id));
            if (!good)
                ++totals->failed;
            ++totals->cycles;
            if (pairs.insert({ device.id, self }).second)
                ++totals->pairsOpened;
        }
    }
    std::lock_guard<std::mutex> lock(totals->pairsMutex);
    totals->pairs.insert(pairs.begin(), pairs.end());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse(app.arguments(), &options))
        return 2;
    Bench::ServerSettings settings;
    if (!Bench::serverSettings(&settings)) {
        std::fprintf(stderr, "psqlscale: no server (run it through scripts/with-postgres)\n");
        return 77;
    }
    QString error;
    PGconn *admin = Bench::connectRaw(settings, &error);
    if (!admin) {
        std::fprintf(stderr, "psqlscale: %s\n", qPrintable(error));
        return 1;
    }
    const bool pooled = options.port > 0;

    QorHost::reset();
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    QORInterface *plugin = Bench::loadPlugin(QStringLiteral(PSQL_PLUGIN_FILE), &error);
    if (!plugin) {
        std::fprintf(stderr, "psqlscale: %s\n", qPrintable(error));
        return 1;
    }
    QList<DeviceInstancePlugin> devices;
    for (int d = 0; d < options.devices; ++d) {
        DeviceInstancePlugin device
            = Bench::serverDevice(settings, 1000 + d, QStringLiteral("scale%1").arg(d));
        if (pooled)
            device.parameters[QStringLiteral("port")] = QString::number(options.port);
        if (!options.database.isEmpty())
            device.parameters[QStringLiteral("database")] = options.database;
        device.parameters[QStringLiteral("application_name")] = applicationName();
        devices.append(device);
    }
    QorHost::setDevices(devices);
    plugin->init();

    const qint64 rssBefore = Bench::residentBytes();
    const int sessionsBefore = serverSessions(admin, settings, pooled);
    std::vector<std::vector<int>> assigned(size_t(options.threads));
    for (int t = 0; t < options.threads; ++t) {
        for (int d = 0; d < options.devices; ++d) {
            // Shared: each thread begins elsewhere, as a pool's threads would.
            if (options.shared)
                assigned[size_t(t)].push_back(
                    (d + t * options.devices / options.threads) % options.devices);
            else if (d % options.threads == t)
                assigned[size_t(t)].push_back(d);
        }
    }

    Totals totals;
    std::atomic<bool> stop { false };
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < options.threads; ++t)
        workers.emplace_back(poll, plugin, std::cref(devices), std::cref(assigned[size_t(t)]),
            std::cref(options), std::cref(stop), &totals);

    const int expected = options.shared ? options.devices * options.threads : options.devices;
    // Samples every 100 ms; the quick run ends when its rounds are done. The
    // steady rate counts from the moment every pair had its connection.
    int peakSessions = 0;
    qint64 peakRss = 0;
    long long cyclesWhenOpen = 0;
    qint64 openMs = -1;
    if (!options.quick) {
        qint64 nextSample = 0;
        while (clock.elapsed() < qint64(options.seconds) * 1000) {
            QThread::msleep(20);
            if (openMs < 0 && totals.pairsOpened.load() == expected) {
                cyclesWhenOpen = totals.cycles.load();
                openMs = clock.elapsed();
            }
            if (clock.elapsed() >= nextSample) {
                nextSample += 1000;
                peakSessions = qMax(peakSessions, serverSessions(admin, settings, pooled));
                peakRss = qMax(peakRss, Bench::residentBytes());
            }
        }
        stop = true;
    }
    for (std::thread &worker : workers)
        worker.join();
    const qint64 elapsedMs = clock.elapsed();
    const int sessionsPolling = serverSessions(admin, settings, pooled);
    const int clientsPolling = clientConnections();
    peakSessions = qMax(peakSessions, sessionsPolling);
    const qint64 rssPolling = Bench::residentBytes();
    peakRss = qMax(peakRss, rssPolling);

    QElapsedTimer stopClock;
    stopClock.start();
    plugin->stopPlugin();
    const qint64 stopMs = stopClock.elapsed();
    int sessionsAfter = serverSessions(admin, settings, pooled);
    qint64 goneMs = 0;
    QElapsedTimer gone;
    gone.start();
    while (sessionsAfter > 0 && gone.elapsed() < 10000 && !pooled) {
        QThread::msleep(50);
        sessionsAfter = serverSessions(admin, settings, pooled);
    }
    goneMs = gone.elapsed();
    const int clientsAfter = clientConnections();
    const qint64 rssAfter = Bench::residentBytes();
    PQfinish(admin);

    const long long cycles = totals.cycles.load();
    const double rate = openMs < 0 || elapsedMs == openMs
        ? cycles * 1000.0 / qMax<qint64>(1, elapsedMs)
        : (cycles - cyclesWhenOpen) * 1000.0 / qMax<qint64>(1, elapsedMs - openMs);
    const int expectedPairs = int(totals.pairs.size());
    std::printf("%s: %d devices, %d threads, %s, %s\n",
        qPrintable(options.label.isEmpty() ? QStringLiteral("run") : options.label),
        options.devices, options.threads, options.shared ? "shared" : "pinned",
        pooled ? qPrintable(
            QStringLiteral("through port %1, database %2")
                .arg(options.port)
                .arg(options.database.isEmpty() ? settings.database : options.database))
               : "directly");
    std::printf("  cycles: %lld in %.1f s, %lld failed; every connection open after %s; "
                "%.0f cycles/s %s\n",
        cycles, elapsedMs / 1000.0, totals.failed.load(),
        openMs < 0 ? (options.quick ? "(not sampled)" : "(never)")
                   : qPrintable(QStringLiteral("%1 s").arg(openMs / 1000.0, 0, 'f', 1)),
        rate, openMs < 0 ? "(over the whole run)" : "(from then on)");
    std::printf("  device-thread pairs polled: %d (expected %d); plugin connections: %d\n",
        expectedPairs, expected, clientsPolling);
    std::printf("  server sessions: before %d, polling %d (peak %d), after stop %d "
                "(%lld ms for stopPlugin, %lld ms until counted)\n",
        sessionsBefore, sessionsPolling, peakSessions, sessionsAfter, stopMs, goneMs);
    std::printf("  plugin connections after stop: %d\n", clientsAfter);
    std::printf("  resident memory: %.1f MiB before, %.1f MiB polling (peak %.1f), %.1f MiB "
                "after stop\n",
        rssBefore / 1048576.0, rssPolling / 1048576.0, peakRss / 1048576.0, rssAfter / 1048576.0);

    if (!options.quick)
        return 0;
    bool ok = true;
    const auto check = [&ok](bool condition, const char *what) {
        if (!condition) {
            std::fprintf(stderr, "psqlscale: FAIL: %s\n", what);
            ok = false;
        }
    };
    check(totals.failed.load() == 0, "every cycle read its value");
    check(expectedPairs == expected, "every thread polled its devices");
    check(clientsPolling == expected, "one plugin connection per device and thread");
    check(pooled || sessionsPolling == expected, "one server session per device and thread");
    check(clientsAfter == 0, "no plugin connection after stopPlugin");
    check(pooled || sessionsAfter == 0, "no server session after stopPlugin");
    return ok ? 0 : 1;
}
