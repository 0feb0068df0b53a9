// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Threads: devices polled by several threads at once, and how that scales.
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

} // namespace

void Run::threads()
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
        state->device = serverDevice(settings, 100 + i, QStringLiteral("bench thread %1").arg(i));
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

} // namespace Bench
