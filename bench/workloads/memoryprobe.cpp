// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// psqlbench --memory-probe: the child process behind the memory figures of
// the growth and memory workloads, and a way to run one contender alone.
#include "run.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <string>

#include <malloc.h>

namespace Bench {

namespace {

QByteArray digestOf(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex();
}

} // namespace

bool memoryProbe(const Options &options, const QString &contender, int size, ProbeResult *result)
{
    if (contender == QLatin1String("psycopg")) {
        if (PsycopgClient::memory(bulkStatement(size, true), &result->peak, &result->text))
            return true;
        fail(QStringLiteral("memory probe psycopg %1 failed").arg(size));
        return false;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments { QStringLiteral("--memory-probe"), contender, QString::number(size),
        QStringLiteral("--plugin"), options.pluginFile };
    if (options.withoutPlugin)
        arguments.append(QStringLiteral("--without-plugin"));
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
        fail(QStringLiteral("memory probe %1 %2 failed").arg(contender).arg(size));
        return false;
    }
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 4 || fields[0] != "memory") {
        fail(QStringLiteral("memory probe %1 %2 printed no result").arg(contender).arg(size));
        return false;
    }
    result->peak = fields[1].toLongLong();
    result->text = fields[2].toLongLong();
    result->digest = fields[3] == "-" ? QByteArray() : fields[3];
    return true;
}

// Child mode: open everything, then run one contender alone. The first run's
// peak memory is reported (the memory probe of the growth and memory
// workloads); with --repeat the run is repeated and timed, which is the way
// to profile one contender (perf, valgrind) without the others.
int probe(Run &b)
{
    const QString &contender = b.options.probeContender;
    const bool large = contender.startsWith(QLatin1String("bytea"));
    const QString statement = large
        ? largeValueStatement(b.options.probeRows)
        : bulkStatement(b.options.probeRows, !b.options.probeWithoutStamp);
    const QString warm = large ? largeValueStatement(8) : bulkStatement(1, true);
    qint64 before = 0;
    qint64 text = 0;
    qint64 peakSeen = -1;
    QByteArray digest;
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
    // bytes, the values' bytes, the server's JSON text) and keeps the
    // digest of an item text.
    std::function<qint64()> once;
    if ((contender == QLatin1String("plugin") || contender == QLatin1String("bytea")) && b.plugin) {
        LogList first = readBatch(b.device, { warm });
        b.plugin->readData(&first);
        once = [&] {
            LogList batch = readBatch(b.device, { statement });
            b.plugin->readData(&batch);
            // The peak of the cycle, before the UTF-8 copy that measures the
            // text adds its own.
            notePeak();
            const QByteArray utf8 = batchValues(batch).value(0).toUtf8();
            digest = digestOf(utf8);
            return qint64(utf8.size());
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
    } else if (contender == QLatin1String("rawtext") || contender == QLatin1String("bytea-raw")) {
        const auto write = large ? rawByteaText : rawItemText;
        std::string first;
        write(b.raw, warm.toUtf8(), &first);
        const QByteArray bytes = statement.toUtf8();
        once = [&, bytes, write] {
            std::string itemText;
            const qint64 size = write(b.raw, bytes, &itemText);
            notePeak();
            digest = digestOf(QByteArray::fromRawData(itemText.data(), int(itemText.size())));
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
    std::printf("memory %lld %lld %s\n", static_cast<long long>(peak), static_cast<long long>(text),
        digest.isEmpty() ? "-" : digest.constData());
    if (!seconds.isEmpty())
        std::fprintf(stderr, "bench: %s, %d rows: median %.1f ms of %d runs\n",
            qPrintable(contender), b.options.probeRows, median(seconds) * 1e3, int(seconds.size()));
    return 0;
}

} // namespace Bench
