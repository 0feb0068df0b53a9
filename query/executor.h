// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The one way the cycles and initialisation run their planned statements
// on a held connection. For each statement, in this order: the
// read-statement guard, the torn-down check, the refusal of a text that
// cannot be sent and of copies to the client, the deadline, the run (alone,
// or its result taken from the pipeline its run went in), the check for a
// connection that the deadline closed, the outcome, the session settings
// that the values depend on, and the watch on the session's transaction.
// Each statement is placed and checked once. Internal to the library.
#ifndef PSQL_EXECUTOR_H
#define PSQL_EXECUTOR_H

#include "batchplan.h"
#include "pipeline.h"
#include "queryoutcome.h"

#include <qorrecords.h>

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class PluginInterface;

namespace PsqlConnection {
class ConnectionLease;
class StatementDeadline;
} // namespace PsqlConnection

namespace PsqlQuery {

// The statements of one cycle on the lease's connection.
class Executor {
public:
    Executor(const PsqlConnection::ConnectionLease &lease, DeviceInstancePlugin *device,
        PluginInterface &host);

    // Runs the statements as planned (planRuns()), in order: each is
    // announced, run or taken from its run's pipeline, and handed to its
    // done().
    void execute(QVector<PlannedStatement> &statements);

    // At the cycle's end: rolls back a transaction that the statements left
    // open, unless the connections were torn down.
    void finish();

private:
    // A statement that never reaches the server: the answer, or none when
    // it is to be sent.
    bool passOver(const PlannedStatement &statement, StepResult *result);
    // number: the statement's place in the cycle, counted from 1.
    StepResult runAlone(
        PlannedStatement &statement, int number, StatementRead *read, FirstRow *firstRow);
    // Sends the run's statements that join it in one pipeline, if the
    // connection can take one now.
    void sendTogether(const QVector<PlannedStatement> &statements, const Run &run);
    StepResult takeSent(PlannedStatement &statement, StatementRead *read, FirstRow *firstRow);
    // Ends the pipeline and sets back what its statements changed.
    void endPipeline();

    // Sets back the session settings that the statement changed, with an
    // error for it; true when it did.
    bool restoreSettings(const PlannedStatement &statement);
    // The settings that the run's statements changed, each seen as it came.
    bool checkRunSettings(const PlannedStatement &statement);
    void recordSettingsChange(
        const PlannedStatement &statement, const QStringList &changed, bool restored);
    // Logs the server's notices and drops the notifications that arrived.
    void takeSessionMessages(bool dropNotifications = true);
    // Hands a stored text to its sink; logs what the deadline did.
    StepResult finishStatement(PsqlConnection::StatementDeadline &deadline, StepResult result);

    std::unique_ptr<Pipeline> m_pipeline;
    // The reported settings that the run's statements have changed so far,
    // by name, with their values.
    using RunSettings = QVector<QPair<QString, QByteArray>>;
    RunSettings m_runChanged;
    const PsqlConnection::ConnectionLease &m_lease;
    DeviceInstancePlugin *m_device;
    PluginInterface &m_host;
    TransactionWatch m_transaction;
};

} // namespace PsqlQuery

#endif
