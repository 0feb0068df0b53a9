// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A cycle's statements in the order they run, each planned once: what it is
// for, where its error goes, what its cycle does with its result, and the
// runs that go to the server together. Internal to the library.
#ifndef PSQL_BATCHPLAN_H
#define PSQL_BATCHPLAN_H

#include "queryoutcome.h"
#include "statementfacts.h"
#include "streamedread.h"

#include <QPair>
#include <QString>
#include <QVector>

#include <functional>

namespace PsqlQuery {

// How a statement's result is taken and judged.
enum class StatementUse {
    // A read: its rows become item text; an error or an empty outcome is
    // recorded and the text is not stored.
    ItemText,
    // The device statement in column mode: its first row's plain texts; as
    // ItemText, and an error is recorded a second time.
    FirstRow,
    // A write: nothing is read; only an error is recorded.
    Command,
    // Initialisation's run of the device statement: its first row's column
    // names; an error or an empty outcome is only a warning.
    InitialQuery,
};

// What came of a statement.
enum class StepResult {
    Refused, // the guard refused it
    Passed, // empty and passed over, or not run with its error recorded
    Failed, // it ran; the outcome was not storable
    Done, // it ran and its result was handed to the caller
};

// Each column's name and the plain text of its value in the first row, as
// the driver's value reads (QVariant::toString()); empty texts without a
// row.
using FirstRow = QVector<QPair<QString, QString>>;

// Where a statement goes: nowhere (it never reaches the server: refused,
// empty, or not sendable), into a run with its neighbours, or alone.
enum class Placement { Skipped, Joins, Alone };

// One statement of a cycle as its cycle wants it run.
struct PlannedStatement {
    StatementFacts facts;
    StatementUse use = StatementUse::Command;
    ErrorTarget target = ErrorTarget::device(nullptr);
    // The read guard first; a refused statement is passed over.
    bool guarded = false;
    // An empty statement is passed over without any check.
    bool skipEmpty = false;
    // Not run once another thread has torn the device's connections down.
    bool refuseTornDown = true;
    // The session's transaction state after the statement is watched.
    bool watchTransaction = true;
    // Called when its turn comes, before anything of it is logged (its
    // cycle's line), and once it is over, with what came of it: the item
    // text of a stored ItemText, the first row of FirstRow and
    // InitialQuery.
    std::function<void()> announce;
    std::function<void(StepResult, StatementRead &, const FirstRow &)> done;
    // Set by planRuns().
    Placement placement = Placement::Alone;
};

// Statements that follow one another in the plan: several that join go to
// the server together, in one pipeline.
struct Run {
    int first = 0;
    int count = 0;
    bool together = false;
};

// The statements in runs, in order, each placed once: a statement that
// must run alone is a run of its own, and ends the run before it. Linear in
// the number of statements.
QVector<Run> planRuns(QVector<PlannedStatement> &statements, bool pipelineAllowed);

} // namespace PsqlQuery

#endif
