// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Transaction: one write batch of BEGIN, N single-row inserts and COMMIT,
// at two sizes, next to raw libpq running the same statements one PQexec at
// a time: whether the batch's time grows with N and not faster.
#include "run.h"

namespace Bench {

void Run::transaction()
{
    const QString truncate
        = QStringLiteral("TRUNCATE %1 RESTART IDENTITY").arg(QLatin1String(Tables::kWrite));
    // Every row there, and all of them from one transaction: a batch that
    // ran its inserts outside BEGIN would leave one xmin per row.
    const auto writtenInOne = [this](int expected) {
        const QString counts = scalarRaw(admin,
            QStringLiteral("SELECT count(*) || ' ' || count(DISTINCT xmin::text) FROM %1")
                .arg(QLatin1String(Tables::kWrite)));
        const QString wanted = QStringLiteral("%1 %2").arg(expected).arg(expected > 0 ? 1 : 0);
        return counts == wanted
            ? QString()
            : QStringLiteral("rows and transactions \"%1\", expected \"%2\"").arg(counts, wanted);
    };

    const QVector<int> &sizesN = sizes.transactionInserts;
    QVector<Contender> contenders;
    for (int n : sizesN) {
        QStringList statements { QStringLiteral("BEGIN") };
        for (int k = 1; k <= n; ++k)
            statements.append(writeStatement(k));
        statements.append(QStringLiteral("COMMIT"));
        const auto check = [=] { return writtenInOne(n); };
        if (plugin)
            contenders.append(pluginWrites(device, statements, truncate, check));
        contenders.append(rawWrites(QStringLiteral("raw"), raw, statements, truncate, check));
    }
    // Both sizes in the same rounds, so that the ratio between them sees
    // the shared machine alike.
    const int samples = options.rounds * sizes.transactionSamplesPerRound;
    const QVector<double> medians = interleaved(contenders, samples);
    const int perSize = plugin ? 2 : 1;
    const auto pluginTime = [&](int s) { return plugin ? medians[s * perSize] : -1.0; };
    const auto rawTime = [&](int s) { return medians[s * perSize + perSize - 1]; };

    report.line(QStringLiteral("## Transaction: one write batch of BEGIN, N single-row inserts "
                               "and COMMIT"));
    report.line();
    report.line(
        QStringLiteral("The write workload's insert, into a table emptied before each batch; raw "
                       "libpq runs the same statements with one `PQexec` each. Both sizes in "
                       "the same rounds: medians of %1 interleaved samples of one batch each.")
            .arg(samples));
    report.line();
    report.line(QStringLiteral("| inserts | plugin (ms) | raw (ms) | plugin / raw |"));
    report.line(QStringLiteral("|---:|---:|---:|---:|"));
    for (int s = 0; s < sizesN.size(); ++s)
        report.line(QStringLiteral("| %1 | %2 | %3 | %4 |")
                        .arg(QStringLiteral("%L1").arg(sizesN[s]),
                            plugin ? ms(pluginTime(s)) : QStringLiteral("n/a"), ms(rawTime(s)),
                            plugin ? ratio(pluginTime(s), rawTime(s)) : QStringLiteral("n/a")));
    report.line();
    if (sizesN.size() < 2)
        return;
    const int last = sizesN.size() - 1;
    const QString growth = QStringLiteral("%L1 / %L2 inserts").arg(sizesN[last]).arg(sizesN[0]);
    const double linear = double(sizesN[last]) / sizesN[0];
    report.line(QStringLiteral("- Time at %1 (linear: %2×): plugin %3, raw %4")
                    .arg(growth, QString::number(linear, 'f', 2),
                        plugin ? ratio(pluginTime(last), pluginTime(0)) : QStringLiteral("n/a"),
                        ratio(rawTime(last), rawTime(0))));
    report.line();
    // A third above linear: at 1,000 and 6,000 inserts, at most 8×.
    if (plugin)
        goal(QStringLiteral("transaction: plugin time, %1").arg(growth),
            pluginTime(last) / pluginTime(0), linear * 4 / 3, true);
}

} // namespace Bench
