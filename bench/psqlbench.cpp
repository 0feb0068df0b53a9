// The plugin's read and write cycles next to the alternatives, measured side
// by side on the same server and data: interleaved rounds, medians, ratios.
//
//   psqlbench [--quick] [--rounds N] [--out DIR] [--plugin FILE] [--without-plugin]
//             [--only poll,bulk,zone,growth,threads,write]
//   psqlbench --memory-probe plugin|poll|raw|driver|json ROWS [--repeat N] [--without-stamp]
//
// It needs the server settings that scripts/with-postgres exports. --quick runs
// every workload once on tiny sizes and checks the results, for the test
// command; the full run is scripts/bench.
#include "benchsupport.h"
#include "contenders.h"

#include <qorhostcontrol.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <ctime>

#include <functional>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace Bench;

namespace {

// Exit code that tells CTest the benchmark was skipped (no server).
constexpr int kSkipped = 77;

volatile qint64 g_sink = 0;

struct Options {
    bool quick = false;
    int rounds = 5;
    QString outDir;
    QString pluginFile = QStringLiteral(PSQL_PLUGIN_FILE);
    bool withoutPlugin = false;
    QStringList only;
    // Child mode: one run of one contender, reporting its peak memory.
    QString probeContender;
    int probeRows = 0;
    bool probeWithoutStamp = false;
    int probeRepeat = 0;
};

struct Sizes {
    int pollRows = 1000;
    // Poll samples are short and many: a burst of the shared machine then
    // spoils few of them, and the median passes over it.
    int pollCycles = 50;
    int pollRoundsPerRound = 6;
    int bulkRows = 100000;
    QVector<int> growthRows { 1000, 10000, 100000, 1000000 };
    int growthTargetRows = 200000; // rows per sample at the small sizes
    QVector<int> threadCounts { 1, 2, 4, 8 };
    int threadCycles = 400;
    // The thread and write samples take about a second each; more of them
    // than rounds let the median pass over the shared machine's bursts.
    int threadSamplesPerRound = 2;
    int writeItems = 1000;
    int writeSamplesPerRound = 4;
};

Sizes quickSizes()
{
    Sizes s;
    s.pollRows = 50;
    s.pollCycles = 2;
    s.pollRoundsPerRound = 1;
    s.bulkRows = 200;
    s.growthRows = { 20, 200 };
    s.growthTargetRows = 0;
    s.threadCounts = { 1, 2 };
    s.threadCycles = 3;
    s.threadSamplesPerRound = 1;
    s.writeItems = 25;
    s.writeSamplesPerRound = 1;
    return s;
}

int maxBulkRows(const Sizes &s)
{
    int rows = s.bulkRows;
    for (int n : s.growthRows)
        rows = qMax(rows, n);
    return rows;
}

// One contender of a workload: run() does reps operations and is timed;
// prepare() and finish() around it are not. check() runs once after the
// warm-up and returns an error text when the results are wrong.
struct Contender {
    QString name;
    std::function<void()> prepare;
    std::function<qint64()> run;
    std::function<void()> finish;
    std::function<QString()> check;
    int reps = 1;
    // Set by a contender that times itself (a child process): the seconds
    // of its last run, which then replace the time measured around run().
    std::shared_ptr<double> ownSeconds;
};

class Report {
public:
    void line(const QString &text = QString())
    {
        m_lines.append(text);
        std::printf("%s\n", qPrintable(text));
        std::fflush(stdout);
    }
    bool write(const QString &file) const
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(m_lines.join(QLatin1Char('\n')).toUtf8());
        f.write("\n");
        return true;
    }

private:
    QStringList m_lines;
};

bool g_failed = false;

void fail(const QString &text)
{
    std::fprintf(stderr, "bench: FAIL: %s\n", qPrintable(text));
    g_failed = true;
}

// This thread's processor time so far: in user space and in the kernel.
struct CpuTime {
    double user = 0;
    double system = 0;
};

CpuTime threadCpu()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds
        = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return { seconds(usage.ru_utime), seconds(usage.ru_stime) };
}

// The wall time per operation; *cpu gets this thread's processor time per
// operation (the client's own work and its system calls).
double timeOnce(Contender &c, CpuTime *cpu = nullptr)
{
    if (c.prepare)
        c.prepare();
    QElapsedTimer timer;
    const CpuTime cpuStart = threadCpu();
    timer.start();
    g_sink = g_sink + c.run();
    double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (cpu) {
        const CpuTime cpuEnd = threadCpu();
        cpu->user = (cpuEnd.user - cpuStart.user) / c.reps;
        cpu->system = (cpuEnd.system - cpuStart.system) / c.reps;
    }
    if (c.ownSeconds && *c.ownSeconds >= 0)
        seconds = *c.ownSeconds;
    if (c.finish)
        c.finish();
    return seconds / c.reps;
}

// Interleaved rounds: every contender once per round, the order rotated from
// round to round, so that a slow moment of the shared machine hits all of
// them alike. Returns the median seconds per operation of each contender;
// cpuMedians, if given, gets the median processor seconds of this thread.
QVector<double> interleaved(
    QVector<Contender> &contenders, int rounds, QVector<CpuTime> *cpuMedians = nullptr)
{
    for (Contender &c : contenders) {
        timeOnce(c); // warm-up: connections, caches, first allocations
        if (c.check) {
            const QString error = c.check();
            if (!error.isEmpty())
                fail(c.name + QStringLiteral(": ") + error);
        }
    }
    QVector<QVector<double>> samples(contenders.size());
    QVector<QVector<double>> userSamples(contenders.size());
    QVector<QVector<double>> systemSamples(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < contenders.size(); ++k) {
            const int i = (k + r) % contenders.size();
            CpuTime cpu;
            samples[i].append(timeOnce(contenders[i], &cpu));
            userSamples[i].append(cpu.user);
            systemSamples[i].append(cpu.system);
        }
    }
    QVector<double> medians;
    for (const QVector<double> &s : samples)
        medians.append(median(s));
    if (cpuMedians) {
        cpuMedians->clear();
        for (int i = 0; i < contenders.size(); ++i)
            cpuMedians->append({ median(userSamples[i]), median(systemSamples[i]) });
    }
    return medians;
}

QString ms(double seconds)
{
    return QString::number(seconds * 1e3, 'f', seconds < 0.01 ? 3 : 1);
}

QString us(double seconds)
{
    return QString::number(seconds * 1e6, 'f', 2);
}

QString ratio(double a, double b)
{
    return b > 0 ? QString::number(a / b, 'f', 2) + QStringLiteral("×") : QStringLiteral("n/a");
}

// Counts the rows of an item text and checks that it is a JSON array of objects.
QString checkItemText(const QString &text, int rows, int columns)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return QStringLiteral("item text is no JSON array: ") + text.left(200);
    const QJsonArray array = doc.array();
    if (array.size() != rows)
        return QStringLiteral("item text has %1 rows, expected %2").arg(array.size()).arg(rows);
    if (!array.isEmpty() && array.first().toObject().size() != columns)
        return QStringLiteral("item text row has %1 members, expected %2")
            .arg(array.first().toObject().size())
            .arg(columns);
    return QString();
}

struct Run {
    Options options;
    Sizes sizes;
    ServerSettings settings;
    PGconn *admin = nullptr;
    PGconn *raw = nullptr;
    QORInterface *plugin = nullptr;
    DeviceInstancePlugin device;
    DriverReader *driver = nullptr;
    PsycopgClient *psycopg = nullptr;
    Report report;
    QStringList growthTsv;
    // The goals' rows, each measured by its workload: "| goal | measured | met |".
    QStringList goals;

    void goal(const QString &what, double measured, double limit, bool atMost)
    {
        const bool met = atMost ? measured <= limit : measured >= limit;
        goals.append(QStringLiteral("| %1 %2 %3 | %4 | %5 |")
                         .arg(what, atMost ? QStringLiteral("≤") : QStringLiteral("≥"))
                         .arg(limit, 0, 'f', 2)
                         .arg(measured, 0, 'f', 2)
                         .arg(met ? QStringLiteral("yes") : QStringLiteral("no")));
    }

    void goalsSection()
    {
        if (goals.isEmpty() || !plugin)
            return;
        report.line(QStringLiteral("## Goals"));
        report.line();
        report.line(QStringLiteral("Each goal as measured by its workload above, in this run."));
        report.line();
        report.line(QStringLiteral("| goal | measured | met |"));
        report.line(QStringLiteral("|---|---:|---|"));
        for (const QString &row : goals)
            report.line(row);
        report.line();
    }

    bool wants(const QString &workload) const
    {
        return options.only.isEmpty() || options.only.contains(workload);
    }

    Contender pluginRead(const QString &name, const QStringList &statements, int reps, int rows,
        int columns, bool keepLog = false)
    {
        auto batches = std::make_shared<QVector<LogList>>();
        Contender c;
        c.name = name;
        c.reps = reps;
        c.prepare = [=] {
            *batches = freshBatches(reps, device, statements, false);
            if (keepLog)
                QorHost::setLogKeep(true);
        };
        c.run = [=] {
            qint64 sum = 0;
            for (LogList &batch : *batches) {
                plugin->readData(&batch);
                sum += batch.items.size();
            }
            return sum;
        };
        c.finish = [=] {
            if (keepLog) {
                QorHost::setLogKeep(false);
                QorHost::clearLog();
            }
        };
        c.check = [=] {
            for (const QString &value : batchValues(batches->last())) {
                const QString error = checkItemText(value, rows, columns);
                if (!error.isEmpty())
                    return error;
            }
            return QString();
        };
        return c;
    }

    Contender rawReads(const QStringList &statements, int reps, int rows)
    {
        const QVector<QByteArray> bytes = utf8Statements(statements);
        auto seen = std::make_shared<int>(-1);
        Contender c;
        c.name = QStringLiteral("raw");
        c.reps = reps;
        c.run = [=] {
            qint64 sum = 0;
            for (int r = 0; r < reps; ++r) {
                for (const QByteArray &statement : bytes)
                    sum += rawRead(raw, statement, seen.get());
            }
            return sum;
        };
        c.check = [=] {
            return *seen == rows ? QString()
                                 : QStringLiteral("%1 rows, expected %2").arg(*seen).arg(rows);
        };
        return c;
    }

    Contender driverReads(const QStringList &statements, int reps, int rows, bool values = true)
    {
        auto seen = std::make_shared<int>(-1);
        Contender c;
        c.name = values ? QStringLiteral("driver") : QStringLiteral("driver, statement only");
        c.reps = reps;
        c.run = [=] {
            qint64 sum = 0;
            for (int r = 0; r < reps; ++r) {
                for (const QString &statement : statements)
                    sum += driver->read(statement, seen.get(), values);
            }
            return sum;
        };
        c.check = [=] {
            return *seen == rows ? QString()
                                 : QStringLiteral("%1 rows, expected %2").arg(*seen).arg(rows);
        };
        return c;
    }

    Contender serverJson(const QString &statement, int reps, int rows)
    {
        const QByteArray bytes = serverJsonStatement(statement).toUtf8();
        auto text = std::make_shared<QByteArray>();
        Contender c;
        c.name = QStringLiteral("server JSON");
        c.reps = reps;
        c.run = [=] {
            qint64 sum = 0;
            for (int r = 0; r < reps; ++r)
                sum += serverJsonRead(raw, bytes, r == 0 ? text.get() : nullptr);
            return sum;
        };
        c.check = [=] {
            const QJsonDocument doc = QJsonDocument::fromJson(*text);
            return doc.isArray() && doc.array().size() == rows
                ? QString()
                : QStringLiteral("server JSON is no array of %1 rows").arg(rows);
        };
        return c;
    }

    Contender psycopgReads(const QStringList &statements, int reps, int rows, int columns)
    {
        auto last = std::make_shared<PsycopgClient::Answer>();
        Contender c;
        c.name = QStringLiteral("psycopg");
        c.reps = reps;
        c.ownSeconds = std::make_shared<double>(-1);
        const std::shared_ptr<double> own = c.ownSeconds;
        c.run = [=] {
            *last = psycopg->read(statements, reps);
            *own = last->seconds;
            return qint64(last->bytes);
        };
        c.check = [=] {
            if (last->seconds < 0)
                return psycopg->errorText();
            if (last->rows != rows || (rows > 0 && last->columns != columns))
                return QStringLiteral("%1 rows of %2 members, expected %3 of %4")
                    .arg(last->rows)
                    .arg(last->columns)
                    .arg(rows)
                    .arg(columns);
            return QString();
        };
        return c;
    }

    // The contenders that a client library in a child process adds, when it
    // is there.
    void addClients(QVector<Contender> *contenders, const QStringList &statements, int reps,
        int rows, int columns)
    {
        if (psycopg && psycopg->isReady())
            contenders->append(psycopgReads(statements, reps, rows, columns));
    }

    bool setUp()
    {
        QString error;
        admin = connectRaw(settings, &error);
        raw = admin ? connectRaw(settings, &error) : nullptr;
        if (!raw) {
            fail(QStringLiteral("cannot connect with libpq: ") + error);
            return false;
        }
        const bool probing = !options.probeContender.isEmpty();
        // A memory probe finds the tables that its parent made; run alone
        // (for profiling) it makes them.
        const bool prepared = probing && tableRows(admin, Tables::kBulk) >= options.probeRows
                && tableRows(admin, Tables::kPoll) > 0
            ? true
            : prepareTables(
                admin, sizes.pollRows, probing ? options.probeRows : maxBulkRows(sizes));
        if (!prepared) {
            fail(QStringLiteral("cannot create the benchmark tables"));
            return false;
        }
        driver = new DriverReader(settings, QStringLiteral("bench_driver"));
        if (!driver->isOpen()) {
            fail(QStringLiteral("cannot connect with Qt SQL: ") + driver->errorText());
            return false;
        }

        if (!probing) {
            psycopg = new PsycopgClient;
            if (!psycopg->isReady())
                std::fprintf(
                    stderr, "bench: no psycopg contender: %s\n", qPrintable(psycopg->errorText()));
        }

        // Log lines neither go to standard error nor pile up in memory, so
        // that the host stand-in's logging does not dominate; one contender
        // keeps them in memory, as the real host does with its log.
        QorHost::setLogEcho(false);
        QorHost::setLogKeep(false);
        device = serverDevice(settings, 1, QStringLiteral("bench"));
        if (!options.withoutPlugin) {
            plugin = loadPlugin(options.pluginFile, &error);
            if (!plugin) {
                fail(QStringLiteral("cannot load the plugin: ") + error);
                return false;
            }
            QList<DeviceInstancePlugin> devices { device };
            for (int i = 0; i < 8; ++i)
                devices.append(
                    serverDevice(settings, 100 + i, QStringLiteral("bench thread %1").arg(i)));
            QorHost::setDevices(devices);
            plugin->init();
        }
        return true;
    }

    void tearDown()
    {
        if (plugin)
            plugin->stopPlugin();
        delete driver;
        driver = nullptr;
        delete psycopg;
        psycopg = nullptr;
        if (raw)
            PQfinish(raw);
        if (admin)
            PQfinish(admin);
    }

    void header()
    {
        report.line(QStringLiteral("# libpsql benchmark results"));
        report.line();
        for (const QString &line : machineDescription(admin))
            report.line(QStringLiteral("- ") + line);
        report.line(
            QStringLiteral("- Rounds: %1, interleaved; figures are medians%2")
                .arg(options.rounds)
                .arg(options.quick ? QStringLiteral(" (quick mode: tiny sizes, not a measurement)")
                                   : QString()));
        report.line(
            QStringLiteral("- Host log: echo off, not kept, unless the row says \"log kept\""));
        report.line();
    }

    QStringList pollStatements(int first) const
    {
        QStringList statements;
        for (int i = 0; i < 10; ++i)
            statements.append(pollStatement(first + i));
        return statements;
    }

    void poll()
    {
        const QStringList statements = pollStatements(1);
        const int reps = sizes.pollCycles;
        QVector<Contender> contenders { rawReads(statements, reps, 1),
            driverReads(statements, reps, 1), driverReads(statements, reps, 1, false) };
        addClients(&contenders, statements, reps, 1, 4);
        if (plugin) {
            contenders.prepend(pluginRead(QStringLiteral("plugin"), statements, reps, 1, 4));
            contenders.append(
                pluginRead(QStringLiteral("plugin, log kept"), statements, reps, 1, 4, true));
        }
        QVector<CpuTime> cpu;
        const QVector<double> medians
            = interleaved(contenders, options.rounds * sizes.pollRoundsPerRound, &cpu);
        const double rawTime = medians[plugin ? 1 : 0];
        report.line(
            QStringLiteral("## Poll: a batch of 10 one-row selects by primary key (int4, float8, "
                           "text, timestamptz), reused connection"));
        report.line();
        report.line(QStringLiteral("Medians of %1 interleaved samples of %2 batches each.")
                        .arg(options.rounds * sizes.pollRoundsPerRound)
                        .arg(sizes.pollCycles));
        report.line();
        report.line(
            QStringLiteral("| contender | per batch (µs) | ratio to raw | client user CPU (µs) "
                           "| client system CPU (µs) |"));
        report.line(QStringLiteral("|---|---:|---:|---:|---:|"));
        for (int i = 0; i < contenders.size(); ++i) {
            const bool own = bool(contenders[i].ownSeconds);
            report.line(QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                            .arg(contenders[i].name, us(medians[i]), ratio(medians[i], rawTime),
                                own ? QStringLiteral("n/a") : us(cpu[i].user),
                                own ? QStringLiteral("n/a") : us(cpu[i].system)));
        }
        report.line();
        if (plugin)
            goal(QStringLiteral("poll: plugin / raw"), medians[0] / rawTime, 1.10, true);
    }

    void bulk()
    {
        report.line(
            QStringLiteral("## Bulk: one item selecting %L1 rows of 8 columns (int4, int8, float8, "
                           "numeric(12,3), text, bool, timestamptz, jsonb)")
                .arg(sizes.bulkRows));
        report.line();
        report.line(QStringLiteral("| columns | contender | median (ms) | plugin / this |"));
        report.line(QStringLiteral("|---|---|---:|---:|"));
        for (bool withStamp : { true, false }) {
            const QString statement = bulkStatement(sizes.bulkRows, withStamp);
            const int columns = withStamp ? 8 : 7;
            QVector<Contender> contenders { rawReads({ statement }, 1, sizes.bulkRows),
                driverReads({ statement }, 1, sizes.bulkRows),
                serverJson(statement, 1, sizes.bulkRows) };
            addClients(&contenders, { statement }, 1, sizes.bulkRows, columns);
            if (plugin) {
                contenders.prepend(pluginRead(
                    QStringLiteral("plugin"), { statement }, 1, sizes.bulkRows, columns));
                if (withStamp)
                    contenders.append(pluginRead(QStringLiteral("plugin, log kept"), { statement },
                        1, sizes.bulkRows, columns, true));
            }
            const QVector<double> medians = interleaved(contenders, options.rounds);
            const double pluginTime = plugin ? medians[0] : 0.0;
            const QString label
                = withStamp ? QStringLiteral("all 8") : QStringLiteral("7, without timestamptz");
            for (int i = 0; i < contenders.size(); ++i) {
                report.line(
                    QStringLiteral("| %1 | %2 | %3 | %4 |")
                        .arg(label, contenders[i].name, ms(medians[i]),
                            plugin ? ratio(pluginTime, medians[i]) : QStringLiteral("n/a")));
            }
            // Plugin first, then raw, driver and the server's JSON.
            if (plugin && withStamp) {
                goal(QStringLiteral("bulk: plugin / server JSON"), pluginTime / medians[3], 1.0,
                    true);
                goal(QStringLiteral("bulk: plugin / raw"), pluginTime / medians[1], 1.6, true);
            }
        }
        report.line();
    }

    // The contender with TZ set to the zone of /etc/localtime, or unset, for
    // its runs; TZ is as it was otherwise.
    static Contender inZone(Contender c, bool tzSet)
    {
        const QByteArray original = qgetenv("TZ");
        const bool wasSet = qEnvironmentVariableIsSet("TZ");
        const auto prepare = c.prepare;
        const auto finish = c.finish;
        c.name += tzSet ? QStringLiteral(", TZ=:/etc/localtime") : QStringLiteral(", TZ unset");
        c.prepare = [=] {
            if (tzSet)
                qputenv("TZ", ":/etc/localtime");
            else
                qunsetenv("TZ");
            tzset();
            if (prepare)
                prepare();
        };
        c.finish = [=] {
            if (finish)
                finish();
            if (wasSet)
                qputenv("TZ", original);
            else
                qunsetenv("TZ");
            tzset();
        };
        return c;
    }

    // What the timestamptz column costs, with TZ unset and set, in the same
    // run and interleaved: glibc looks at /etc/localtime again at every
    // local-time conversion when TZ is unset.
    void zone()
    {
        const QString statement = stampStatement(sizes.bulkRows);
        const int rows = sizes.bulkRows;
        QVector<Contender> contenders { rawReads({ statement }, 1, rows),
            inZone(driverReads({ statement }, 1, rows), false),
            inZone(driverReads({ statement }, 1, rows), true) };
        if (plugin) {
            contenders.prepend(
                inZone(pluginRead(QStringLiteral("plugin"), { statement }, 1, rows, 1), true));
            contenders.prepend(
                inZone(pluginRead(QStringLiteral("plugin"), { statement }, 1, rows, 1), false));
        }
        const QVector<double> medians = interleaved(contenders, options.rounds);
        const int rawIndex = plugin ? 2 : 0;
        const double rawTime = medians[rawIndex];
        report.line(QStringLiteral("## Time zone: one item selecting the timestamptz column alone, "
                                   "%L1 rows, TZ unset and set")
                        .arg(rows));
        report.line();
        report.line(QStringLiteral(
            "In the same run, interleaved: a contender's runs unset TZ or set it to the zone of "
            "/etc/localtime (the same zone). \"Beyond raw\" is the time per value beyond raw "
            "libpq's."));
        report.line();
        report.line(QStringLiteral("| contender | median (ms) | beyond raw (µs/value) |"));
        report.line(QStringLiteral("|---|---:|---:|"));
        for (int i = 0; i < contenders.size(); ++i)
            report.line(QStringLiteral("| %1 | %2 | %3 |")
                            .arg(contenders[i].name, ms(medians[i]))
                            .arg((medians[i] - rawTime) / rows * 1e6, 0, 'f', 3));
        report.line();
        const auto beyond = [&](int i) { return qMax(medians[i] - rawTime, 1e-9); };
        if (plugin) {
            report.line(QStringLiteral("- Plugin, TZ unset / TZ set: %1 in all, %2 beyond raw")
                            .arg(ratio(medians[0], medians[1]), ratio(beyond(0), beyond(1))));
            goal(QStringLiteral("timestamptz: plugin TZ unset / TZ set"), medians[0] / medians[1],
                1.2, true);
        }
        report.line(QStringLiteral("- Driver, TZ unset / TZ set: %1 in all, %2 beyond raw")
                        .arg(ratio(medians[rawIndex + 1], medians[rawIndex + 2]),
                            ratio(beyond(rawIndex + 1), beyond(rawIndex + 2))));
        report.line();
    }

    // Peak resident memory of one run of one contender, measured in a child
    // process of its own so that no earlier run's heap is counted.
    bool memoryProbe(const QString &contender, int rows, qint64 *peak, qint64 *textBytes)
    {
        if (contender == QLatin1String("psycopg")) {
            if (PsycopgClient::memory(bulkStatement(rows, true), peak, textBytes))
                return true;
            fail(QStringLiteral("memory probe psycopg %1 failed").arg(rows));
            return false;
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments { QStringLiteral("--memory-probe"), contender, QString::number(rows),
            QStringLiteral("--plugin"), options.pluginFile };
        if (options.withoutPlugin)
            arguments.append(QStringLiteral("--without-plugin"));
        child.start(QCoreApplication::applicationFilePath(), arguments);
        if (!child.waitForFinished(600000) || child.exitCode() != 0) {
            fail(QStringLiteral("memory probe %1 %2 failed").arg(contender).arg(rows));
            return false;
        }
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() != 3 || fields[0] != "memory") {
            fail(QStringLiteral("memory probe %1 %2 printed no result").arg(contender).arg(rows));
            return false;
        }
        *peak = fields[1].toLongLong();
        *textBytes = fields[2].toLongLong();
        return true;
    }

    void growth()
    {
        // Contender names as the table shows them, and as the memory probe takes them.
        QStringList names { QStringLiteral("raw"), QStringLiteral("driver"),
            QStringLiteral("server JSON") };
        QStringList probeNames { QStringLiteral("raw"), QStringLiteral("driver"),
            QStringLiteral("json") };
        if (psycopg && psycopg->isReady()) {
            names.append(QStringLiteral("psycopg"));
            probeNames.append(QStringLiteral("psycopg"));
        }
        if (plugin) {
            names.prepend(QStringLiteral("plugin"));
            probeNames.prepend(QStringLiteral("plugin"));
        }
        report.line(
            QStringLiteral("## Growth: the bulk statement (8 columns) at growing row counts"));
        report.line();
        report.line(
            QStringLiteral("Time per row (µs) and peak resident memory per row (bytes) of one run, "
                           "measured in a fresh process; \"text\" is the item text's size in "
                           "UTF-8 bytes per row."));
        report.line();
        QString head = QStringLiteral("| rows |");
        QString rule = QStringLiteral("|---:|");
        for (const QString &name : names) {
            head += QStringLiteral(" %1 µs/row | %1 B/row |").arg(name);
            rule += QStringLiteral("---:|---:|");
        }
        report.line(head + QStringLiteral(" text B/row |"));
        report.line(rule + QStringLiteral("---:|"));
        growthTsv.append(QStringLiteral("rows\t") + names.join(QLatin1Char('\t')));

        QMap<int, double> pluginPerRow;
        QMap<int, qint64> pluginPeak, pluginText;
        for (int rows : sizes.growthRows) {
            const QString statement = bulkStatement(rows, true);
            const int reps = qMax(1, sizes.growthTargetRows / rows);
            QVector<Contender> contenders { rawReads({ statement }, reps, rows),
                driverReads({ statement }, reps, rows), serverJson(statement, reps, rows) };
            addClients(&contenders, { statement }, reps, rows, 8);
            if (plugin)
                contenders.prepend(
                    pluginRead(QStringLiteral("plugin"), { statement }, reps, rows, 8));
            const QVector<double> medians = interleaved(contenders, options.rounds);
            QString row = QStringLiteral("| %L1 |").arg(rows);
            QString tsv = QString::number(rows);
            qint64 textBytes = 0;
            for (int i = 0; i < contenders.size(); ++i) {
                qint64 peak = 0, text = 0;
                memoryProbe(probeNames.at(i), rows, &peak, &text);
                if (contenders[i].name == QLatin1String("plugin")) {
                    textBytes = text;
                    pluginPerRow[rows] = medians[i] / rows;
                    pluginPeak[rows] = peak;
                    pluginText[rows] = text;
                }
                row += QStringLiteral(" %1 | %2 |")
                           .arg(QString::number(medians[i] / rows * 1e6, 'f', 3))
                           .arg(peak / rows);
                tsv += QStringLiteral("\t%1").arg(medians[i] / rows * 1e6, 0, 'f', 4);
            }
            row += textBytes ? QStringLiteral(" %1 |").arg(textBytes / rows)
                             : QStringLiteral(" n/a |");
            report.line(row);
            growthTsv.append(tsv);
        }
        report.line();
        if (plugin && sizes.growthRows.size() >= 2) {
            const int small
                = sizes.growthRows.size() > 2 ? sizes.growthRows[1] : sizes.growthRows[0];
            const int large = sizes.growthRows.last();
            report.line(QStringLiteral("- Plugin time per row at %L1 rows / at %L2 rows: %3")
                            .arg(large)
                            .arg(small)
                            .arg(ratio(pluginPerRow[large], pluginPerRow[small])));
            report.line(
                QStringLiteral("- Plugin peak memory at %L1 rows / item text size (UTF-8): %2 "
                               "(peak %3 MiB, text %4 MiB)")
                    .arg(large)
                    .arg(ratio(double(pluginPeak[large]), double(pluginText[large])))
                    .arg(double(pluginPeak[large]) / (1 << 20), 0, 'f', 1)
                    .arg(double(pluginText[large]) / (1 << 20), 0, 'f', 1));
            report.line();
            goal(
                QStringLiteral("growth: plugin time per row, %L1 / %L2 rows").arg(large).arg(small),
                pluginPerRow[large] / pluginPerRow[small], 1.3, true);
            goal(QStringLiteral("growth: plugin peak memory / item text, %L1 rows").arg(large),
                double(pluginPeak[large]) / double(pluginText[large]), 2.5, true);
        }
    }

    // Workers that live for the whole run, each with its own device (so its
    // own cached plugin connection) and its own libpq connection.
    class Workers {
    public:
        using Job = std::function<void(int kind)>;
        explicit Workers(const QVector<Job> &jobs) : m_jobs(jobs)
        {
            for (int i = 0; i < m_jobs.size(); ++i)
                m_threads.emplace_back([this, i] { loop(i); });
        }
        ~Workers()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            m_wake.notify_all();
            for (std::thread &t : m_threads)
                t.join();
        }
        // Runs the job on the first n workers at once; returns the seconds
        // from the start until the last one finished.
        double run(int n, int kind)
        {
            QElapsedTimer timer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_active = n;
                m_kind = kind;
                m_remaining = n;
                ++m_generation;
                timer.start();
            }
            m_wake.notify_all();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_done.wait(lock, [this] { return m_remaining == 0; });
            return double(timer.nsecsElapsed()) / 1e9;
        }

    private:
        void loop(int index)
        {
            int seen = 0;
            for (;;) {
                int kind = 0;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                    if (m_stop)
                        return;
                    seen = m_generation;
                    if (index >= m_active)
                        continue;
                    kind = m_kind;
                }
                // at(): a non-const subscript would detach the shared vector.
                m_jobs.at(index)(kind);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (--m_remaining == 0)
                    m_done.notify_all();
            }
        }

        QVector<Job> m_jobs;
        std::vector<std::thread> m_threads;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::condition_variable m_done;
        bool m_stop = false;
        int m_active = 0;
        int m_kind = 0;
        int m_remaining = 0;
        int m_generation = 0;
    };

    void threads()
    {
        const int maxThreads = sizes.threadCounts.last();
        const int cycles = sizes.threadCycles;
        enum Kind { Warm = 0, Plugin = 1, Raw = 2, Release = 3 };
        struct WorkerState {
            DeviceInstancePlugin device;
            QStringList statements;
            QVector<QByteArray> bytes;
            PGconn *raw = nullptr;
            QVector<LogList> batches;
            QString error;
        };
        QVector<std::shared_ptr<WorkerState>> states;
        QVector<Workers::Job> jobs;
        for (int i = 0; i < maxThreads; ++i) {
            auto state = std::make_shared<WorkerState>();
            state->device
                = serverDevice(settings, 100 + i, QStringLiteral("bench thread %1").arg(i));
            state->statements = pollStatements(1 + 10 * i);
            state->bytes = utf8Statements(state->statements);
            states.append(state);
            jobs.append([this, state, cycles](int kind) {
                switch (kind) {
                case Warm: {
                    QString error;
                    state->raw = connectRaw(settings, &error);
                    if (!state->raw)
                        state->error = error;
                    if (plugin) {
                        LogList batch = readBatch(state->device, state->statements);
                        plugin->readData(&batch);
                        const QString check = checkItemText(batchValues(batch).value(9), 1, 4);
                        if (!check.isEmpty())
                            state->error = check;
                    }
                    break;
                }
                case Plugin:
                    for (LogList &batch : state->batches)
                        plugin->readData(&batch);
                    break;
                case Raw:
                    for (int c = 0; c < cycles; ++c) {
                        for (const QByteArray &statement : state->bytes)
                            g_sink = g_sink + rawRead(state->raw, statement);
                    }
                    break;
                case Release:
                    if (state->raw)
                        PQfinish(state->raw);
                    state->raw = nullptr;
                    break;
                }
            });
        }
        Workers workers(jobs);
        workers.run(maxThreads, Warm);
        for (const auto &state : states) {
            if (!state->error.isEmpty())
                fail(QStringLiteral("thread warm-up: ") + state->error);
        }

        QVector<int> kinds { Raw };
        if (plugin)
            kinds.prepend(Plugin);
        // rates[kind][threads] = cycles per second of all threads together
        QMap<int, QMap<int, QVector<double>>> rates;
        auto sample = [&](int n, int kind) {
            if (kind == Plugin) {
                for (int i = 0; i < n; ++i)
                    states[i]->batches
                        = freshBatches(cycles, states[i]->device, states[i]->statements, false);
            }
            const double seconds = workers.run(n, kind);
            if (kind == Plugin) {
                for (int i = 0; i < n; ++i)
                    states[i]->batches.clear();
            }
            return double(n) * cycles / seconds;
        };
        for (int n : sizes.threadCounts) {
            for (int kind : kinds)
                sample(n, kind); // warm-up of this thread count
        }
        for (int r = 0; r < options.rounds * sizes.threadSamplesPerRound; ++r) {
            for (int k = 0; k < sizes.threadCounts.size() * kinds.size(); ++k) {
                const int slot = (k + r) % (sizes.threadCounts.size() * kinds.size());
                const int n = sizes.threadCounts[slot / kinds.size()];
                const int kind = kinds[slot % kinds.size()];
                rates[kind][n].append(sample(n, kind));
            }
        }
        workers.run(maxThreads, Release);

        report.line(
            QStringLiteral("## Threads: each thread polls its own device (the poll batch) %1 times")
                .arg(cycles));
        report.line();
        report.line(QStringLiteral(
            "Aggregate batches per second, medians of %1 interleaved samples; scaling is the "
            "rate divided by N times the one-thread rate. The machine has %2 logical cores, "
            "shared with the server.")
                        .arg(options.rounds * sizes.threadSamplesPerRound)
                        .arg(QThread::idealThreadCount()));
        report.line();
        QString head = QStringLiteral("| threads |");
        QString rule = QStringLiteral("|---:|");
        for (int kind : kinds) {
            const QString name = kind == Plugin ? QStringLiteral("plugin") : QStringLiteral("raw");
            head += QStringLiteral(" %1 batches/s | %1 scaling |").arg(name);
            rule += QStringLiteral("---:|---:|");
        }
        report.line(head);
        report.line(rule);
        for (int n : sizes.threadCounts) {
            QString row = QStringLiteral("| %1 |").arg(n);
            for (int kind : kinds) {
                const double rate = median(rates[kind][n]);
                const double one = median(rates[kind][sizes.threadCounts.first()]);
                row += QStringLiteral(" %1 | %2 |")
                           .arg(rate, 0, 'f', 0)
                           .arg(one > 0 ? QString::number(rate / (n * one), 'f', 2)
                                        : QStringLiteral("n/a"));
            }
            report.line(row);
        }
        report.line();
        const int four = sizes.threadCounts.indexOf(4);
        if (plugin && four >= 0) {
            const double one = median(rates[Plugin][sizes.threadCounts.first()]);
            if (one > 0)
                goal(QStringLiteral("threads: plugin scaling at 4 threads"),
                    median(rates[Plugin][4]) / (4 * one), 0.8, false);
        }
    }

    void write()
    {
        QStringList statements;
        for (int k = 1; k <= sizes.writeItems; ++k)
            statements.append(writeStatement(k));
        const QVector<QByteArray> bytes = utf8Statements(statements);
        const QString truncate
            = QStringLiteral("TRUNCATE %1 RESTART IDENTITY").arg(QLatin1String(Tables::kWrite));
        auto countRows = [this] {
            return scalarRaw(
                admin, QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(Tables::kWrite)))
                .toInt();
        };
        const int expected = sizes.writeItems;
        QVector<Contender> contenders;
        if (plugin) {
            auto batch = std::make_shared<QVector<LogList>>();
            Contender c;
            c.name = QStringLiteral("plugin");
            c.prepare = [=] {
                execRaw(admin, truncate);
                *batch = freshBatches(1, device, statements, true);
            };
            c.run = [=] {
                plugin->writeData(&batch->first());
                return qint64(batch->first().items.size());
            };
            c.check = [=] {
                const int n = countRows();
                return n == expected
                    ? QString()
                    : QStringLiteral("%1 rows written, expected %2").arg(n).arg(expected);
            };
            contenders.append(c);
        }
        Contender r;
        r.name = QStringLiteral("raw");
        r.prepare = [=] { execRaw(admin, truncate); };
        r.run = [=] {
            qint64 ok = 0;
            for (const QByteArray &statement : bytes)
                ok += rawWrite(raw, statement);
            return ok;
        };
        r.check = [=] {
            const int n = countRows();
            return n == expected
                ? QString()
                : QStringLiteral("%1 rows written, expected %2").arg(n).arg(expected);
        };
        contenders.append(r);
        const QVector<double> medians
            = interleaved(contenders, options.rounds * sizes.writeSamplesPerRound);
        const double rawTime = medians.last();
        report.line(
            QStringLiteral("## Write: a batch of %L1 single-row inserts").arg(sizes.writeItems));
        report.line();
        report.line(QStringLiteral("Medians of %1 interleaved samples of one batch each.")
                        .arg(options.rounds * sizes.writeSamplesPerRound));
        report.line();
        report.line(QStringLiteral("| contender | per batch (ms) | ratio to raw |"));
        report.line(QStringLiteral("|---|---:|---:|"));
        for (int i = 0; i < contenders.size(); ++i)
            report.line(QStringLiteral("| %1 | %2 | %3 |")
                            .arg(contenders[i].name, ms(medians[i]), ratio(medians[i], rawTime)));
        report.line();
        if (plugin)
            goal(QStringLiteral("write: plugin / raw"), medians[0] / rawTime, 1.15, true);
    }
};

// Child mode: open everything, then run one contender alone. The first run's
// peak memory is reported (the memory probe of the growth workload); with
// --repeat the run is repeated and timed, which is the way to profile one
// contender (perf, valgrind) without the others.
int probe(Run &b)
{
    const QString statement = bulkStatement(b.options.probeRows, !b.options.probeWithoutStamp);
    const QString warm = bulkStatement(1, true);
    const QString &contender = b.options.probeContender;
    qint64 before = 0;
    qint64 text = 0;
    qint64 peakSeen = -1;
    auto notePeak = [&] {
        if (peakSeen < 0)
            peakSeen = peakResidentBytes();
    };
    auto start = [&] {
        malloc_trim(0);
        before = residentBytes();
        return resetPeakResident();
    };
    // One run; returns the size of what it produced (the item text's UTF-8
    // bytes, the values' bytes, the server's JSON text).
    std::function<qint64()> once;
    if (contender == QLatin1String("plugin") && b.plugin) {
        LogList first = readBatch(b.device, { warm });
        b.plugin->readData(&first);
        once = [&] {
            LogList batch = readBatch(b.device, { statement });
            b.plugin->readData(&batch);
            // The peak of the cycle, before the UTF-8 copy that measures the
            // text adds its own.
            notePeak();
            return qint64(batchValues(batch).value(0).toUtf8().size());
        };
    } else if (contender == QLatin1String("poll") && b.plugin) {
        // The poll batch; ROWS is the number of batches of one run.
        const QStringList statements = b.pollStatements(1);
        LogList first = readBatch(b.device, statements);
        b.plugin->readData(&first);
        once = [&, statements] {
            QVector<LogList> batches
                = freshBatches(b.options.probeRows, b.device, statements, false);
            for (LogList &batch : batches)
                b.plugin->readData(&batch);
            return qint64(batches.size());
        };
    } else if (contender == QLatin1String("raw")) {
        rawRead(b.raw, warm.toUtf8());
        const QByteArray bytes = statement.toUtf8();
        once = [&, bytes] {
            qint64 size = 0;
            PGresult *result = PQexec(b.raw, bytes.constData());
            for (int r = 0; r < PQntuples(result); ++r) {
                for (int c = 0; c < PQnfields(result); ++c)
                    size += PQgetlength(result, r, c);
            }
            PQclear(result);
            return size;
        };
    } else if (contender == QLatin1String("driver")) {
        b.driver->read(warm);
        once = [&] { return b.driver->read(statement) >= 0 ? qint64(0) : qint64(-1); };
    } else if (contender == QLatin1String("json")) {
        serverJsonRead(b.raw, serverJsonStatement(warm).toUtf8());
        const QByteArray bytes = serverJsonStatement(statement).toUtf8();
        once = [&, bytes] { return serverJsonRead(b.raw, bytes); };
    }
    if (!once || !start()) {
        std::fprintf(stderr, "bench: memory probe cannot run %s\n", qPrintable(contender));
        return 1;
    }
    text = once();
    notePeak();
    const qint64 peak = peakSeen - before;
    QVector<double> seconds;
    for (int i = 0; i < b.options.probeRepeat; ++i) {
        QElapsedTimer timer;
        timer.start();
        once();
        seconds.append(double(timer.nsecsElapsed()) / 1e9);
    }
    std::printf("memory %lld %lld\n", static_cast<long long>(peak), static_cast<long long>(text));
    if (!seconds.isEmpty())
        std::fprintf(stderr, "bench: %s, %d rows: median %.1f ms of %d runs\n",
            qPrintable(contender), b.options.probeRows, median(seconds) * 1e3, int(seconds.size()));
    return 0;
}

bool parseOptions(const QStringList &arguments, Options *options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        auto next = [&](QString *value) {
            if (i + 1 >= arguments.size())
                return false;
            *value = arguments.at(++i);
            return true;
        };
        QString value;
        if (a == QLatin1String("--quick")) {
            options->quick = true;
        } else if (a == QLatin1String("--without-plugin")) {
            options->withoutPlugin = true;
        } else if (a == QLatin1String("--rounds") && next(&value)) {
            options->rounds = qMax(1, value.toInt());
        } else if (a == QLatin1String("--out") && next(&value)) {
            options->outDir = value;
        } else if (a == QLatin1String("--plugin") && next(&value)) {
            options->pluginFile = value;
        } else if (a == QLatin1String("--only") && next(&value)) {
            options->only = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (a == QLatin1String("--repeat") && next(&value)) {
            options->probeRepeat = value.toInt();
        } else if (a == QLatin1String("--without-stamp")) {
            options->probeWithoutStamp = true;
        } else if (a == QLatin1String("--memory-probe") && i + 2 < arguments.size()) {
            options->probeContender = arguments.at(++i);
            options->probeRows = arguments.at(++i).toInt();
        } else {
            std::fprintf(stderr,
                "usage: psqlbench [--quick] [--rounds N] [--out DIR] [--plugin FILE] "
                "[--without-plugin] [--only poll,bulk,zone,growth,threads,write]\n"
                "       psqlbench --memory-probe plugin|poll|raw|driver|json ROWS [--repeat N] "
                "[--without-stamp]\n");
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Run b;
    if (!parseOptions(app.arguments(), &b.options))
        return 2;
    if (b.options.quick) {
        b.sizes = quickSizes();
        b.options.rounds = 1;
    }
    if (!serverSettings(&b.settings)) {
        std::fprintf(stderr, "bench: no PostgreSQL server; run it through scripts/with-postgres\n");
        // A test run that promised a server fails rather than skips.
        return qEnvironmentVariableIntValue("PSQL_TEST_REQUIRE_SERVER") == 1 ? 1 : kSkipped;
    }
    const bool probing = !b.options.probeContender.isEmpty();
    if (!b.setUp()) {
        b.tearDown();
        return 1;
    }
    int rc = 0;
    if (probing) {
        rc = probe(b);
    } else {
        b.header();
        if (b.wants(QStringLiteral("poll")))
            b.poll();
        if (b.wants(QStringLiteral("bulk")))
            b.bulk();
        if (b.wants(QStringLiteral("zone")))
            b.zone();
        if (b.wants(QStringLiteral("growth")))
            b.growth();
        if (b.wants(QStringLiteral("threads")))
            b.threads();
        if (b.wants(QStringLiteral("write")))
            b.write();
        b.goalsSection();
        if (!b.options.outDir.isEmpty()) {
            QDir().mkpath(b.options.outDir);
            b.report.write(b.options.outDir + QStringLiteral("/results.md"));
            QFile tsv(b.options.outDir + QStringLiteral("/growth.tsv"));
            if (!b.growthTsv.isEmpty() && tsv.open(QIODevice::WriteOnly | QIODevice::Truncate))
                tsv.write((b.growthTsv.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        }
        rc = g_failed ? 1 : 0;
    }
    b.tearDown();
    return rc;
}
