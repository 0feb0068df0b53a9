// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The one way the cycles and initialisation run a statement on a held
// connection. In this order: the read-statement guard, the torn-down check,
// the refusal of a text that cannot be sent and of copies to the client,
// the deadline, the run, the check for a connection that the deadline
// closed, the outcome, the session settings that the values depend on,
// and the watch on the session's transaction. The caller chooses the
// statement, where its text goes and where its error goes. Internal to the library.
#ifndef PSQL_STATEMENTSTEP_H
#define PSQL_STATEMENTSTEP_H

#include "pipeline.h"
#include "queryoutcome.h"
#include "streamedread.h"

#include <qorrecords.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class PluginInterface;
class QSqlQuery;

namespace PsqlConnection {
class ConnectionLease;
class StatementDeadline;
} // namespace PsqlConnection

namespace PsqlQuery {

// How a statement's result is taken and judged.
enum class StatementUse {
    // A read: its rows become item text; an error or an empty outcome is
    // recorded and the text is not stored.
    ItemText,
    // The device statement in column mode: the query stands on its first
    // row; as ItemText, and an error is recorded a second time.
    FirstRow,
    // A write: nothing is read; only an error is recorded.
    Command,
    // Initialisation's run of the device statement: the query stands on its
    // first row; an error or an empty outcome is only a warning.
    InitialQuery,
};

struct StatementOptions {
    StatementUse use = StatementUse::Command;
    // The read-statement guard first; a refused statement is passed over.
    bool guarded = false;
    // An empty statement is passed over without any check.
    bool skipEmpty = false;
    // Not run once another thread has torn the device's connections down.
    bool refuseTornDown = true;
    // The session's transaction state after the statement is watched.
    bool watchTransaction = true;
};

// What came of a statement.
enum class StepResult {
    Refused, // the guard refused it
    Passed, // empty and passed over, or not run with its error recorded
    Failed, // it ran; the outcome was not storable
    Done, // it ran and its result was handed to the caller
};

// The statements of one cycle on the lease's connection.
class StatementStep {
public:
    StatementStep(const PsqlConnection::ConnectionLease &lease, DeviceInstancePlugin *device,
        PluginInterface &host);

    // The result's item text, for a statement used as ItemText, called at
    // the end, once the whole text is known to have run. The query on its first row, for
    // FirstRow and InitialQuery, called before the later statements of the
    // text are read: the sink only takes what it needs, and the caller
    // stores it when run() answers Done.
    using TextSink = std::function<void(StatementRead &read)>;
    using RowSink = std::function<void(QSqlQuery &query)>;

    StepResult run(const QString &statement, const ErrorTarget &target,
        const StatementOptions &options, const TextSink &text = {}, const RowSink &row = {});

    // Statements sent together in one pipeline (pipeline.h), each then
    // taken with runSent() in the order sent, as run() would run it for
    // ItemText, FirstRow (the first row's column names and plain texts go
    // to firstRow) or Command;
    // false when the connection cannot take a pipeline now (they then run
    // one by one with run()). endPipeline() reads what is left and leaves
    // pipeline mode.
    bool sendTogether(const QStringList &statements);
    StepResult runSent(const QString &statement, const ErrorTarget &target, StatementUse use,
        const TextSink &text = {}, QVector<QPair<QString, QString>> *firstRow = nullptr);
    void endPipeline();

    // At the cycle's end: rolls back a transaction that the statements left
    // open, unless the connections were torn down.
    void finish();

private:
    // Sets back the session settings that the statement changed, with an
    // error for it; true when it did.
    bool restoreSettings(const QString &statement, const ErrorTarget &target);
    // Logs what the deadline did, and hands a stored text to its sink.
    StepResult finishStatement(PsqlConnection::StatementDeadline &deadline, StepResult result,
        const TextSink &text, StatementRead &read);
    void recordSettingsChange(const QString &statement, const ErrorTarget &target,
        const QStringList &changed, bool restored);
    // Logs the server's notices and drops the notifications that arrived.
    void takeSessionMessages();

    std::unique_ptr<Pipeline> m_pipeline;
    bool m_settingsChanged = false; // in the pipeline: set back at its end
    const PsqlConnection::ConnectionLease &m_lease;
    DeviceInstancePlugin *m_device;
    PluginInterface &m_host;
    TransactionWatch m_transaction;
};

} // namespace PsqlQuery

#endif
