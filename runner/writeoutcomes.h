// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What came of each statement of a write batch. The batch's entries share
// the write item's one host mapping, whose error text the last error leaves:
// it may name a statement that was written and hide the one that failed
// first. The host's records of every text that the plugin left on the
// mapping, each with its entry, keep them all, in the order they came.
#ifndef PSQL_RUNNER_WRITEOUTCOMES_H
#define PSQL_RUNNER_WRITEOUTCOMES_H

#include <qorhostcontrol.h>
#include <qorrecords.h>

#include <QList>
#include <QString>

struct WriteOutcomes {
    enum class Outcome { Failed, NotRun, Unknown };
    struct Failure {
        int statement = 0; // counted from 1, as the batch holds them
        Outcome outcome = Outcome::Failed;
        QString error; // without the statement that the mapping text ends with
    };

    int written = 0; // no error: each took effect, or had nothing to run
    int failed = 0; // did not take effect
    int notRun = 0; // never sent to the server
    int unknown = 0; // the connection was lost while it ran
    // By the first error of each: the statement whose error made a
    // transaction fail comes before those that it undid or that failed after.
    QList<Failure> failures;
};

// records: the write item's mapping records of the batch's writeData() call.
WriteOutcomes writeOutcomesOf(const LogList &batch, const QList<QorHost::MappingRecord> &records);

#endif
