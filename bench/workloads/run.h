// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What psqlbench's workloads share: the options and sizes of a run, the
// contenders and their interleaved timing, the report, and the run itself
// with its connections, the loaded plugin and the goals.
#ifndef PSQL_BENCH_RUN_H
#define PSQL_BENCH_RUN_H

#include "benchsupport.h"
#include "contenders.h"
#include "delayproxy.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

namespace Bench {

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
    QVector<int> threadCounts { 1, 2, 4, 8, 16 };
    int threadCycles = 400;
    // The thread and write samples take about a second each; more of them
    // than rounds let the median pass over the shared machine's bursts.
    int threadSamplesPerRound = 2;
    int writeItems = 1000;
    int writeSamplesPerRound = 4;
    // The latency workload's delays each way (µs), cycle sizes and warm
    // cycles per size.
    QVector<int> latencyDelaysUs { 500, 2000, 10000 };
    QVector<int> latencyItems { 10, 50 };
    int latencyCycles = 30;
    // The transaction workload's inserts between BEGIN and COMMIT: two
    // sizes, the second six times the first, and samples per round.
    QVector<int> transactionInserts { 1000, 6000 };
    int transactionSamplesPerRound = 4;
    // The memory workload's one bytea value, in bytes (a multiple of 8).
    int largeValueBytes = 100000000;
};

// The sizes of --quick: every workload once, tiny, for the test command.
Sizes quickSizes();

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
    // Prints the line at once and keeps it for write().
    void line(const QString &text = QString());
    bool write(const QString &file) const;

private:
    QStringList m_lines;
};

// Prints the failure; the run then ends with exit code 1.
void fail(const QString &text);
bool failed();

// Where results go so that the compiler cannot drop the work that made them.
extern volatile qint64 g_sink;

// This thread's processor time so far: in user space and in the kernel.
struct CpuTime {
    double user = 0;
    double system = 0;
};

// Interleaved rounds: every contender once per round, the order rotated from
// round to round, so that a slow moment of the shared machine hits all of
// them alike. Returns the median seconds per operation of each contender;
// cpuMedians, if given, gets the median processor seconds of this thread.
QVector<double> interleaved(
    QVector<Contender> &contenders, int rounds, QVector<CpuTime> *cpuMedians = nullptr);

// Figures as the tables show them: milliseconds, microseconds, a ratio.
QString ms(double seconds);
QString us(double seconds);
QString ratio(double a, double b);

// Counts the rows of an item text and checks that it is a JSON array of objects.
QString checkItemText(const QString &text, int rows, int columns);
// Where two texts differ first, with a little of both from there; empty
// when they are the same.
QString firstDifference(const QByteArray &text, const QByteArray &expected);

// TZ for the runs that follow, set while no other thread converts a time:
// unset (glibc then looks at /etc/localtime again at every conversion that
// calls tzset()), the zone of /etc/localtime named (the same zone), or as
// the process had it. tzset() makes glibc read it.
enum class Zone { Unset, LocalTimeFile, Original };
void selectZone(Zone zone);

// What a memory probe reports: the peak resident memory of the run, the
// size of what it produced (the item text's UTF-8 bytes, for the item
// texts) and, for an item text, its digest, which tells whether two probes
// produced the same text.
struct ProbeResult {
    qint64 peak = 0;
    qint64 text = 0;
    QByteArray digest;
};
// One run of one contender in a child process of its own (--memory-probe),
// so that no earlier run's heap is counted. SIZE is the probe's size: rows
// of the bulk statement, or bytes of the bytea value.
bool memoryProbe(const Options &options, const QString &contender, int size, ProbeResult *result);

// One run of psqlbench: its options and sizes, its connections, the plugin
// and the report with the goals that the workloads measure.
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
    // The latency workload's proxy; it outlives the plugin's connection
    // through it, which stopPlugin() ends.
    std::unique_ptr<DelayProxy> proxy;
    Report report;
    // Data files for the plots: growth.tsv and threads.tsv.
    QStringList growthTsv;
    QStringList threadsTsv;
    // The goals' rows, each measured by its workload: "| goal | measured | met |".
    QStringList goals;

    // A goal's row of the closing table; atMost: measured must not exceed limit.
    void goal(const QString &what, double measured, double limit, bool atMost);
    void goalsSection();
    bool wants(const QString &workload) const;
    // The devices that the thread workload polls at most at once.
    int threadDevices() const;

    // Contenders on this run's connections and plugin. addClients adds those
    // of the client libraries in a child process (psycopg) that are there.
    Contender pluginRead(const QString &name, const QStringList &statements, int reps, int rows,
        int columns, bool keepLog = false);
    Contender rawReads(const QStringList &statements, int reps, int rows);
    Contender driverReads(const QStringList &statements, int reps, int rows, bool values = true);
    Contender serverJson(const QString &statement, int reps, int rows);
    // One write batch of the statements on the device, and the same
    // statements one PQexec each on the connection; prepare() runs the
    // statement that empties their table first.
    Contender pluginWrites(const DeviceInstancePlugin &on, const QStringList &statements,
        const QString &empty, std::function<QString()> check);
    Contender rawWrites(const QString &name, PGconn *connection, const QStringList &statements,
        const QString &empty, std::function<QString()> check);
    // The hand-written libpq client that writes the plugin's item text
    // (rawItemText); its text is checked byte for byte against the plugin's
    // item text of the same statement.
    Contender rawText(const QString &statement, int reps, int rows, int columns);
    // Empty when the UTF-8 text is the plugin's item text of the statement
    // (or, without the plugin, a JSON array of so many rows and members).
    QString checkSameItemText(
        const QString &statement, const QByteArray &text, int rows, int columns);
    Contender psycopgReads(const QStringList &statements, int reps, int rows, int columns);
    void addClients(QVector<Contender> *contenders, const QStringList &statements, int reps,
        int rows, int columns);

    bool setUp();
    void tearDown();
    void header();
    // The poll batch: ten one-row statements from primary key first on.
    QStringList pollStatements(int first) const;

    // The workloads, one file each, in the order a run takes them.
    void poll();
    void bulk();
    void zone();
    void growth();
    void threads();
    void write();
    void latency();
    void transaction();
    void memory();
};

// The child mode of --memory-probe: one contender alone, its peak memory.
int probe(Run &b);

} // namespace Bench

#endif
