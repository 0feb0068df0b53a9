// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The plugin's read and write cycles next to the alternatives, measured side
// by side on the same server and data: interleaved rounds, medians, ratios.
//
//   psqlbench [--quick] [--rounds N] [--out DIR] [--plugin FILE] [--without-plugin]
//             [--only poll,bulk,zone,growth,threads,write,latency,transaction,memory]
//   psqlbench --memory-probe plugin|poll|raw|rawtext|driver|json ROWS [--repeat N]
//             [--without-stamp]
//   psqlbench --memory-probe bytea|bytea-raw BYTES [--repeat N]
//
// It needs the server settings that scripts/with-postgres exports. --quick runs
// every workload once on tiny sizes and checks the results, for the test
// command; the full run is scripts/bench.
//
// The workloads, one file each, and what they share are in workloads/.
#include "workloads/run.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

using namespace Bench;

namespace {

// Exit code that tells CTest the benchmark was skipped (no server).
constexpr int kSkipped = 77;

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
                "[--without-plugin]\n"
                "    [--only poll,bulk,zone,growth,threads,write,latency,transaction,memory]\n"
                "       psqlbench --memory-probe plugin|poll|raw|rawtext|driver|json ROWS "
                "[--repeat N] [--without-stamp]\n"
                "       psqlbench --memory-probe bytea|bytea-raw BYTES [--repeat N]\n");
            return false;
        }
    }
    return true;
}

// A plot's data, one line each; none for a workload that did not run.
void writeDataFile(const QString &file, const QStringList &lines)
{
    QFile tsv(file);
    if (!lines.isEmpty() && tsv.open(QIODevice::WriteOnly | QIODevice::Truncate))
        tsv.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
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
        if (b.wants(QStringLiteral("latency")))
            b.latency();
        if (b.wants(QStringLiteral("transaction")))
            b.transaction();
        if (b.wants(QStringLiteral("memory")))
            b.memory();
        b.goalsSection();
        if (!b.options.outDir.isEmpty()) {
            QDir().mkpath(b.options.outDir);
            b.report.write(b.options.outDir + QStringLiteral("/results.md"));
            writeDataFile(b.options.outDir + QStringLiteral("/growth.tsv"), b.growthTsv);
            writeDataFile(b.options.outDir + QStringLiteral("/threads.tsv"), b.threadsTsv);
        }
        rc = failed() ? 1 : 0;
    }
    b.tearDown();
    return rc;
}
