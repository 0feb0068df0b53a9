// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Poll: the ten-statement batch of one device, as the host polls it.
#include "run.h"

namespace Bench {

// Times every contender on the same ten statements and writes one table row for each. Results are
// matched by position only: medians[i] and cpu[i] belong to contenders[i], so the order of the
// list matters to the ratio and the goal.
void Run::poll()
{
    const QStringList statements = pollStatements(1);
    const int reps = sizes.pollCycles;
    QVector<Contender> contenders { rawReads(statements, reps, 1), driverReads(statements, reps, 1),
        driverReads(statements, reps, 1, false) };
    addClients(&contenders, statements, reps, 1, 4);
    if (plugin) {
        // Going in front makes the plugin index 0 and moves raw from 0 to 1. The choice of rawTime
        // and the goal at the end both rely on this.
        contenders.prepend(pluginRead(QStringLiteral("plugin"), statements, reps, 1, 4));
        contenders.append(
            pluginRead(QStringLiteral("plugin, log kept"), statements, reps, 1, 4, true));
    }
    QVector<CpuTime> cpu;
    const QVector<double> medians
        = interleaved(contenders, options.rounds * sizes.pollRoundsPerRound, &cpu);
    const double rawTime = medians[plugin ? 1 : 0];
    report.line(
        QStringLiteral("## Poll: a batch of 10 one-row selects by primary key (int4, float8, "
                       "text, timestamptz), reused connection"));
    report.line();
    report.line(QStringLiteral("Medians of %1 interleaved samples of %2 batches each.")
                    .arg(options.rounds * sizes.pollRoundsPerRound)
                    .arg(sizes.pollCycles));
    report.line();
    report.line(QStringLiteral("| contender | per batch (µs) | ratio to raw | client user CPU (µs) "
                               "| client system CPU (µs) |"));
    report.line(QStringLiteral("|---|---:|---:|---:|---:|"));
    for (int i = 0; i < contenders.size(); ++i) {
        // A contender that times itself works in a child process, so this thread's processor time
        // would not show its client work.
        const bool own = bool(contenders[i].ownSeconds);
        report.line(QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                        .arg(contenders[i].name, us(medians[i]), ratio(medians[i], rawTime),
                            own ? QStringLiteral("n/a") : us(cpu[i].user),
                            own ? QStringLiteral("n/a") : us(cpu[i].system)));
    }
    report.line();
    // medians[0] is the plugin only when there is one; otherwise it is raw. 105 µs against 100 µs
    // gives 1.05, which meets the limit.
    if (plugin)
        goal(QStringLiteral("poll: plugin / raw"), medians[0] / rawTime, 1.10, true);
}

} // namespace Bench
