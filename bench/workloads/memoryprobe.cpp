// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// psqlbench --memory-probe: the child process behind the growth workload's
// memory figures, and a way to run one contender alone.
#include "run.h"

#include <QElapsedTimer>

#include <cstdio>

#include <malloc.h>

namespace Bench {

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

} // namespace Bench
