// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Bulk: one item of many rows, with and without the timestamptz column.
#include "run.h"

namespace Bench {

// Times every contender on the same statement, first with all 8 columns and then without the
// timestamptz one, and reports each median beside the plugin's. The goals are set on the first
// pass only.
void Run::bulk()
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
        // Has to agree with the columns that bulkStatement selects for the same flag.
        const int columns = withStamp ? 8 : 7;
        QVector<Contender> contenders { rawReads({ statement }, 1, sizes.bulkRows),
            rawText(statement, 1, sizes.bulkRows, columns),
            driverReads({ statement }, 1, sizes.bulkRows),
            serverJson(statement, 1, sizes.bulkRows) };
        addClients(&contenders, { statement }, 1, sizes.bulkRows, columns);
        if (plugin) {
            // Goes to the front because medians[0] is read as the plugin's time below; medians has
            // the order of contenders.
            contenders.prepend(
                pluginRead(QStringLiteral("plugin"), { statement }, 1, sizes.bulkRows, columns));
            if (withStamp)
                contenders.append(pluginRead(QStringLiteral("plugin, log kept"), { statement }, 1,
                    sizes.bulkRows, columns, true));
        }
        const QVector<double> medians = interleaved(contenders, options.rounds);
        const double pluginTime = plugin ? medians[0] : 0.0;
        const QString label
            = withStamp ? QStringLiteral("all 8") : QStringLiteral("7, without timestamptz");
        for (int i = 0; i < contenders.size(); ++i) {
            // A ratio above 1 means that the plugin was slower: 12 ms against 10 ms is 1.2.
            report.line(QStringLiteral("| %1 | %2 | %3 | %4 |")
                            .arg(label, contenders[i].name, ms(medians[i]),
                                plugin ? ratio(pluginTime, medians[i]) : QStringLiteral("n/a")));
        }
        // Looks a median up by name, since positions shift with the plugin and the optional
        // clients. The name must match the contender's exactly, or the result is 0.0 and the goal
        // divides by it.
        const auto timeOf = [&](const QString &name) {
            for (int i = 0; i < contenders.size(); ++i) {
                if (contenders[i].name == name)
                    return medians[i];
            }
            return 0.0;
        };
        if (plugin && withStamp) {
            goal(QStringLiteral("bulk: plugin / server JSON"),
                pluginTime / timeOf(QStringLiteral("server JSON")), 1.0, true);
            goal(QStringLiteral("bulk: plugin / raw"), pluginTime / timeOf(QStringLiteral("raw")),
                1.6, true);
            goal(QStringLiteral("bulk: plugin / raw, same text"),
                pluginTime / timeOf(QStringLiteral("raw, same text")), 1.05, true);
        }
    }
    report.line();
}

} // namespace Bench
