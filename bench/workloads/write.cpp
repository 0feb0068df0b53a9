// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Write: a batch of single-row inserts.
#include "run.h"

namespace Bench {

// Times one batch of single-row inserts through the plugin, when there is one, and through raw
// libpq. Both contenders get the same statement list, truncate statement and row-count check, and
// interleaved() returns their medians in contender order, which the table and the goal index by
// position.
void Run::write()
{
    QStringList statements;
    for (int k = 1; k <= sizes.writeItems; ++k)
        statements.append(writeStatement(k));
    const QString truncate
        = QStringLiteral("TRUNCATE %1 RESTART IDENTITY").arg(QLatin1String(Tables::kWrite));
    auto countRows = [this] {
        // toInt() yields 0 for text that is not a number, so an unreadable count shows up as 0
        // rows written.
        return scalarRaw(
            admin, QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(Tables::kWrite)))
            .toInt();
    };
    const int expected = sizes.writeItems;
    const auto check = [=] {
        const int n = countRows();
        return n == expected ? QString()
                             : QStringLiteral("%1 rows written, expected %2").arg(n).arg(expected);
    };
    QVector<Contender> contenders;
    if (plugin)
        contenders.append(pluginWrites(device, statements, truncate, check));
    contenders.append(rawWrites(QStringLiteral("raw"), raw, statements, truncate, check));
    const QVector<double> medians
        = interleaved(contenders, options.rounds * sizes.writeSamplesPerRound);
    // Raw is appended last with or without the plugin, so last() finds its median in both cases.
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
    // Index 0 is the plugin only when it was appended; otherwise it is raw, and the ratio would
    // compare raw with itself.
    if (plugin)
        goal(QStringLiteral("write: plugin / raw"), medians[0] / rawTime, 1.15, true);
}

} // namespace Bench
