// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "batchplan.h"

namespace PsqlQuery {

namespace {

// Splits a batch into consecutive runs of statements and records how each statement is placed. The
// checks here go from the guard to emptiness, then to whether the statement can be sent, and last
// to whether it may share a run; the first match decides. planRuns() stores the answer in the
// statement and groups neighbours by it.
Placement placementOf(const PlannedStatement &statement)
{
    const StatementFacts &facts = statement.facts;
    if (statement.guarded && !facts.passesGuard())
        return Placement::Skipped;
    if (facts.isEmpty())
        return statement.skipEmpty || statement.use == StatementUse::Command ? Placement::Skipped
                                                                             : Placement::Alone;
    if (!facts.unsendableReason().isEmpty() || facts.clientCopy())
        return Placement::Skipped;
    // Initialisation's statement is judged on its own.
    if (statement.use == StatementUse::InitialQuery || !statement.watchTransaction)
        return Placement::Alone;
    return facts.mayJoinRun() ? Placement::Joins : Placement::Alone;
}

} // namespace

QVector<Run> planRuns(QVector<PlannedStatement> &statements, bool pipelineAllowed)
{
    QVector<Run> runs;
    Run run;
    int joining = 0;
    const auto close = [&]() {
        // Lets close() be called with nothing pending, so two Alone statements in a row leave no
        // empty run between them.
        if (run.count == 0)
            return;
        // Skipped statements lengthen a run but do not count as joining: Joins, Skipped, Joins has
        // count 3 and joining 2, so it may go together, whereas Joins, Skipped may not.
        run.together = pipelineAllowed && joining >= 2;
        runs.append(run);
        run = Run();
        joining = 0;
    };
    for (int i = 0; i < statements.size(); ++i) {
        const Placement placement = placementOf(statements.at(i));
        statements[i].placement = placement;
        if (placement == Placement::Alone) {
            // Closing first keeps the runs in statement order: Joins, Joins, Alone, Joins gives
            // runs starting at 0, 2 and 3.
            close();
            runs.append({ i, 1, false });
            continue;
        }
        if (run.count == 0)
            run.first = i;
        ++run.count;
        if (placement == Placement::Joins)
            ++joining;
    }
    // Adds the run that is still open when the statements end.
    close();
    return runs;
}

} // namespace PsqlQuery
