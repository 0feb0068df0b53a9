// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Growth: time and peak memory per row at growing row counts.
#include "run.h"

#include <QMap>

namespace Bench {

// For each row count this times the contenders in turn, then has each one's memory probed, and
// writes both per row into the report table, with the times also going to growthTsv. The plugin's
// figures are kept by row count for the closing comparison of large against small.
void Run::growth()
{
    // Contender names as the table shows them, and as the memory probe takes them.
    QStringList names { QStringLiteral("raw"), QStringLiteral("raw, same text"),
        QStringLiteral("driver"), QStringLiteral("server JSON") };
    // Runs parallel to names, and both must follow the order of the contenders built in the loop,
    // because probeNames.at(i) is paired with contenders[i]. A contender added in one place only
    // would shift the columns or probe the wrong client.
    QStringList probeNames { QStringLiteral("raw"), QStringLiteral("rawtext"),
        QStringLiteral("driver"), QStringLiteral("json") };
    if (psycopg && psycopg->isReady()) {
        names.append(QStringLiteral("psycopg"));
        probeNames.append(QStringLiteral("psycopg"));
    }
    if (plugin) {
        names.prepend(QStringLiteral("plugin"));
        probeNames.prepend(QStringLiteral("plugin"));
    }
    report.line(QStringLiteral("## Growth: the bulk statement (8 columns) at growing row counts"));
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
        // Small counts are repeated so that each measurement covers about growthTargetRows rows:
        // with a target of 100,000, 1,000 rows run 100 times. A count above the target divides to
        // 0 and is raised to 1.
        const int reps = qMax(1, sizes.growthTargetRows / rows);
        QVector<Contender> contenders { rawReads({ statement }, reps, rows),
            rawText(statement, reps, rows, 8), driverReads({ statement }, reps, rows),
            serverJson(statement, reps, rows) };
        addClients(&contenders, { statement }, reps, rows, 8);
        if (plugin)
            contenders.prepend(pluginRead(QStringLiteral("plugin"), { statement }, reps, rows, 8));
        const QVector<double> medians = interleaved(contenders, options.rounds);
        QString row = QStringLiteral("| %L1 |").arg(rows);
        QString tsv = QString::number(rows);
        qint64 textBytes = 0;
        QMap<QString, ProbeResult> probes;
        for (int i = 0; i < contenders.size(); ++i) {
            // Keyed by the contender's name, not the probe's, so the lookup after the loop asks
            // for "raw, same text" rather than "rawtext".
            ProbeResult &probe = probes[contenders[i].name];
            memoryProbe(options, probeNames.at(i), rows, &probe);
            if (contenders[i].name == QLatin1String("plugin")) {
                textBytes = probe.text;
                pluginPerRow[rows] = medians[i] / rows;
                pluginPeak[rows] = probe.peak;
                pluginText[rows] = probe.text;
            }
            // Medians are in seconds per run: 0.002 s for 1,000 rows prints as 2.000 µs per row.
            // The memory figure is an integer division and drops the fraction.
            row += QStringLiteral(" %1 | %2 |")
                       .arg(QString::number(medians[i] / rows * 1e6, 'f', 3))
                       .arg(probe.peak / rows);
            tsv += QStringLiteral("\t%1").arg(medians[i] / rows * 1e6, 0, 'f', 4);
        }
        // Only the plugin's probe sets textBytes, so without the plugin the column reads n/a.
        row += textBytes ? QStringLiteral(" %1 |").arg(textBytes / rows) : QStringLiteral(" n/a |");
        report.line(row);
        growthTsv.append(tsv);
        // The hand-written client's probe wrote the plugin's text too.
        const ProbeResult pluginProbe = probes.value(QStringLiteral("plugin"));
        const ProbeResult rawProbe = probes.value(QStringLiteral("raw, same text"));
        // Both are meant to produce the same text, so differing digests mean that their times and
        // memory don't describe equal work.
        if (plugin && pluginProbe.digest != rawProbe.digest)
            fail(QStringLiteral("growth, %1 rows: the memory probes of the plugin and of raw, "
                                "same text wrote different texts")
                     .arg(rows));
    }
    report.line();
    if (plugin && sizes.growthRows.size() >= 2) {
        // With three or more counts the second is the baseline: 1,000, 10,000 and 100,000 compare
        // the last with 10,000. This leaves out the smallest count, where fixed costs per
        // statement weigh most on each row. The list has to be in ascending order.
        const int small = sizes.growthRows.size() > 2 ? sizes.growthRows[1] : sizes.growthRows[0];
        const int large = sizes.growthRows.last();
        report.line(QStringLiteral("- Plugin time per row at %L1 rows / at %L2 rows: %3")
                        .arg(large)
                        .arg(small)
                        .arg(ratio(pluginPerRow[large], pluginPerRow[small])));
        report.line(QStringLiteral("- Plugin peak memory at %L1 rows / item text size (UTF-8): %2 "
                                   "(peak %3 MiB, text %4 MiB)")
                        .arg(large)
                        .arg(ratio(double(pluginPeak[large]), double(pluginText[large])))
                        .arg(double(pluginPeak[large]) / (1 << 20), 0, 'f', 1)
                        .arg(double(pluginText[large]) / (1 << 20), 0, 'f', 1));
        report.line();
        // Time that grows in step with the rows gives a ratio near 1.0, and 2.4 µs against 2.0 µs
        // gives 1.2. Quadratic growth over ten times the rows would come out near 10.
        goal(QStringLiteral("growth: plugin time per row, %L1 / %L2 rows").arg(large).arg(small),
            pluginPerRow[large] / pluginPerRow[small], 1.3, true);
    }
}

} // namespace Bench
