// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Threads: devices polled by several threads at once, next to libpq's
// pipeline mode on as many threads, and how both scale.
#include "run.h"

#include <QElapsedTimer>
#include <QMap>
#include <QThread>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Bench {

namespace {

// Workers that live for the whole run, each with its own device (so its
// own cached plugin connection) and its own libpq connection.
class Workers {
public:
    using Job = std::function<void(int kind)>;
    // Threads start in the body, when all members are initialised, including those declared after
    // m_threads. They go to sleep at once, because m_generation and their own seen are both 0.
    explicit Workers(const QVector<Job> &jobs) : m_jobs(jobs)
    {
        for (int i = 0; i < m_jobs.size(); ++i)
            m_threads.emplace_back([this, i] { loop(i); });
    }
    // The flag is set under the mutex, so a worker about to sleep cannot miss it. Joining happens
    // after the lock is released, since each worker needs the mutex to wake up and leave.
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
            // The job's description changes as one step under the lock, so no worker can see a new
            // generation with an old kind or count.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_active = n;
            m_kind = kind;
            m_remaining = n;
            // A counter, not a flag: each worker compares it with the last value it saw and so
            // takes every job at most once, with nobody having to reset anything.
            ++m_generation;
            // The clock starts before the lock is released, so no worker can begin earlier; the
            // time to wake them is part of the result.
            timer.start();
        }
        m_wake.notify_all();
        std::unique_lock<std::mutex> lock(m_mutex);
        // If the workers finished before this point, the condition already holds and the wait
        // returns at once, so a notification sent too early does no harm.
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
                // Workers beyond the first n remember the generation and sleep again without
                // counting down. With n = 2 of 16, m_remaining starts at 2 and only workers 0 and
                // 1 lower it.
                if (index >= m_active)
                    continue;
                // Copied under the lock, because the job itself runs without it; holding it would
                // make the workers take turns.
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
    // This and the fields below are read and written only with m_mutex held.
    int m_active = 0;
    int m_kind = 0;
    int m_remaining = 0;
    int m_generation = 0;
};

} // namespace

// Starts one pool of workers for the largest thread count, warms it up, then takes samples of each
// pair of thread count and kind, and reports the medians. Smaller counts use the first n workers
// of the same pool, so no sample pays for starting threads or connecting.
void Run::threads()
{
    const int maxThreads = threadDevices();
    const int cycles = sizes.threadCycles;
    enum Kind { Warm = 0, PluginTzUnset = 1, PluginTzSet = 2, Pipeline = 3, Release = 4 };
    struct WorkerState {
        DeviceInstancePlugin device;
        QStringList statements;
        QVector<QByteArray> bytes;
        PGconn *raw = nullptr;
        // Filled and cleared by the main thread between runs and used by the worker during one. It
        // needs no lock of its own: the mutex in Workers orders the two.
        QVector<LogList> batches;
        // Pipelined cycles in which a statement failed or gave no rows.
        int pipelineFailures = 0;
        QString error;
    };
    QVector<std::shared_ptr<WorkerState>> states;
    QVector<Workers::Job> jobs;
    for (int i = 0; i < maxThreads; ++i) {
        auto state = std::make_shared<WorkerState>();
        state->device = serverDevice(settings, 100 + i, QStringLiteral("bench thread %1").arg(i));
        // Each device reads its own ten keys: worker 0 takes 1 to 10, worker 2 takes 21 to 30. The
        // poll table must reach 10 times the number of threads, 160 rows for 16.
        state->statements = pollStatements(1 + 10 * i);
        state->bytes = utf8Statements(state->statements);
        states.append(state);
        jobs.append([this, state, cycles](int kind) {
            switch (kind) {
            case Warm: {
                QString error;
                state->raw = connectRaw(settings, &error);
                if (!state->raw) {
                    // Only noted here; the main thread reports it once the warm-up run has ended.
                    state->error = error;
                    break;
                }
                int succeeded = 0;
                QVector<QByteArray> stamps;
                rawPipeline(state->raw, state->bytes, &succeeded, &stamps);
                // An empty stamp counts as a missing row, so a statement that succeeded without
                // returning one is caught too.
                if (succeeded != state->bytes.size() || stamps.contains(QByteArray()))
                    state->error = QStringLiteral("pipeline: %1 of %2 statements gave their row")
                                       .arg(succeeded)
                                       .arg(state->bytes.size());
                break;
            }
            case PluginTzUnset:
            case PluginTzSet:
                // Both kinds do the same work. They differ only in the zone that sample() selects
                // before it wakes the workers.
                for (LogList &batch : state->batches)
                    plugin->readData(&batch);
                break;
            case Pipeline:
                for (int c = 0; c < cycles; ++c) {
                    int succeeded = 0;
                    g_sink = g_sink + rawPipeline(state->raw, state->bytes, &succeeded);
                    // Counts cycles, not statements: a cycle that lost three statements adds 1.
                    if (succeeded != state->bytes.size())
                        ++state->pipelineFailures;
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
    // Declared after states and jobs, so it is destroyed first: whichever way the function is
    // left, the threads are joined while their states still exist.
    Workers workers(jobs);
    workers.run(maxThreads, Warm);
    for (const auto &state : states) {
        if (!state->error.isEmpty())
            fail(QStringLiteral("thread warm-up: ") + state->error);
    }

    // The position in this list picks the kind of a slot below and the order of the columns.
    // Without the plugin the pipeline is the only kind.
    QVector<int> kinds { Pipeline };
    if (plugin)
        kinds << PluginTzUnset << PluginTzSet;
    const auto kindName = [](int kind) {
        switch (kind) {
        case PluginTzUnset:
            return QStringLiteral("plugin, TZ unset");
        case PluginTzSet:
            return QStringLiteral("plugin, TZ=:/etc/localtime");
        default:
            return QStringLiteral("libpq pipeline");
        }
    };
    // Each thread's last item texts in the warm-up, by kind: the same zone,
    // named or not, gives the same texts.
    QMap<int, QVector<QStringList>> warmTexts;
    // rates[kind][threads] = cycles per second of all threads together
    QMap<int, QMap<int, QVector<double>>> rates;
    // Takes one sample. Choosing the zone, building the batches, checking and clearing them all
    // happen while the workers sleep, so only workers.run() is timed.
    auto sample = [&](int n, int kind, bool check) {
        const bool pluginKind = kind == PluginTzUnset || kind == PluginTzSet;
        // TZ changes while no worker converts a time.
        selectZone(kind == PluginTzUnset ? Zone::Unset
                : kind == PluginTzSet    ? Zone::LocalTimeFile
                                         : Zone::Original);
        if (pluginKind) {
            // One batch per cycle for each worker in use, since a batch that has been read already
            // holds its results.
            for (int i = 0; i < n; ++i)
                states[i]->batches
                    = freshBatches(cycles, states[i]->device, states[i]->statements, false);
        }
        const double seconds = workers.run(n, kind);
        if (pluginKind) {
            for (int i = 0; i < n; ++i) {
                if (check) {
                    // Only each worker's last batch is checked: every text must be one row of four
                    // members.
                    const QStringList texts = batchValues(states[i]->batches.last());
                    for (const QString &text : texts) {
                        const QString error = checkItemText(text, 1, 4);
                        if (!error.isEmpty())
                            fail(QStringLiteral("%1, %2 threads: %3")
                                     .arg(kindName(kind))
                                     .arg(n)
                                     .arg(error));
                    }
                    // Kept at the largest count only, so that both plugin kinds collect texts of
                    // the same workers in the same order and can be compared directly.
                    if (n == maxThreads)
                        warmTexts[kind].append(texts);
                }
                states[i]->batches.clear();
            }
        }
        // Each of the n workers did all the cycles: 4 threads with 400 cycles in 0.5 s make 3200
        // per second.
        return double(n) * cycles / seconds;
    };
    for (int n : sizes.threadCounts) {
        for (int kind : kinds)
            sample(n, kind, true); // warm-up of this thread count, checked
    }
    if (plugin && warmTexts.value(PluginTzUnset) != warmTexts.value(PluginTzSet))
        fail(QStringLiteral("threads: the item texts with TZ unset and with TZ set differ"));
    const int samplesPerRound = sizes.threadCounts.size() * kinds.size();
    for (int r = 0; r < options.rounds * sizes.threadSamplesPerRound; ++r) {
        for (int k = 0; k < samplesPerRound; ++k) {
            // Each round starts one slot later than the one before. With 5 thread counts and 3
            // kinds there are 15 slots, and round 2 runs slots 2 to 14, then 0 and 1.
            const int slot = (k + r) % samplesPerRound;
            // With 3 kinds, slot 7 is thread count 7 / 3 = 2, which is 4 threads, and kind 7 % 3 =
            // 1, the plugin with TZ unset.
            const int n = sizes.threadCounts[slot / kinds.size()];
            const int kind = kinds[slot % kinds.size()];
            rates[kind][n].append(sample(n, kind, false));
        }
    }
    // The zone is a setting of the whole process, so it is put back before anything else runs.
    selectZone(Zone::Original);
    // Goes to all workers, as each opened a connection in the warm-up; those that failed to
    // connect hold null and skip PQfinish.
    workers.run(maxThreads, Release);
    int pipelineFailures = 0;
    for (const auto &state : states)
        pipelineFailures += state->pipelineFailures;
    // Covers the warm-up samples as well as the timed ones, as the counters are never reset.
    if (pipelineFailures > 0)
        fail(QStringLiteral("threads: %1 pipelined cycles lost a statement").arg(pipelineFailures));

    report.line(
        QStringLiteral("## Threads: each thread polls its own device (the poll batch) %1 times")
            .arg(cycles));
    report.line();
    report.line(QStringLiteral(
        "Read cycles (the batch of 10 one-row statements) per second of all threads "
        "together, medians of %1 interleaved samples. Each thread has its own device, so "
        "its own plugin connection, and its own libpq connection, on which libpq's "
        "pipeline mode sends a cycle's statements at once, each with its sync, and then "
        "reads them. The plugin runs with TZ unset and with the same zone named "
        "(TZ=:/etc/localtime), set while no thread runs; \"/ pipeline\" is its rate "
        "divided by the pipeline's at the same thread count, scaling the rate divided by "
        "N times the one-thread rate. The machine has %2 logical cores, shared with the "
        "server.")
                    .arg(options.rounds * sizes.threadSamplesPerRound)
                    .arg(QThread::idealThreadCount()));
    report.line();
    QString head = QStringLiteral("| threads |");
    QString rule = QStringLiteral("|---:|");
    QStringList tsvHead { QStringLiteral("threads") };
    for (int kind : kinds) {
        head += QStringLiteral(" %1 cycles/s |").arg(kindName(kind));
        rule += QStringLiteral("---:|");
        if (kind != Pipeline) {
            head += QStringLiteral(" / pipeline |");
            rule += QStringLiteral("---:|");
        }
        head += QStringLiteral(" scaling |");
        rule += QStringLiteral("---:|");
        tsvHead.append(kindName(kind));
    }
    report.line(head);
    report.line(rule);
    // The file for the plots gets the plain rates, without the ratio and scaling columns of the
    // report.
    threadsTsv.append(tsvHead.join(QLatin1Char('\t')));
    for (int n : sizes.threadCounts) {
        QString row = QStringLiteral("| %1 |").arg(n);
        QString tsv = QString::number(n);
        const double pipeline = median(rates[Pipeline][n]);
        for (int kind : kinds) {
            const double rate = median(rates[kind][n]);
            // The base is the first entry of threadCounts, so scaling is relative to one thread
            // only while that entry is 1. With 2000 cycles/s for one thread and 6000 for four, it
            // is 6000 / (4 * 2000) = 0.75.
            const double one = median(rates[kind][sizes.threadCounts.first()]);
            row += QStringLiteral(" %1 |").arg(rate, 0, 'f', 0);
            if (kind != Pipeline)
                row += QStringLiteral(" %1 |").arg(ratio(rate, pipeline));
            row += QStringLiteral(" %1 |").arg(
                one > 0 ? QString::number(rate / (n * one), 'f', 2) : QStringLiteral("n/a"));
            tsv += QStringLiteral("\t%1").arg(rate, 0, 'f', 1);
        }
        report.line(row);
        threadsTsv.append(tsv);
    }
    report.line();
    if (!plugin)
        return;
    for (int n : { 1, 8, 16 }) {
        const double pipeline = median(rates[Pipeline].value(n));
        // Counts that this run did not measure give no goal; the quick sizes, with 1 and 2
        // threads, leave just the first. The test for a positive rate also keeps the division
        // below from dividing by zero.
        if (sizes.threadCounts.contains(n) && pipeline > 0)
            goal(QStringLiteral("threads: plugin, TZ unset / libpq pipeline, %1 %2")
                     .arg(n)
                     .arg(n == 1 ? QStringLiteral("thread") : QStringLiteral("threads")),
                median(rates[PluginTzUnset][n]) / pipeline, 0.9, false);
    }
}

} // namespace Bench
