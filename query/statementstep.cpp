// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "statementstep.h"

#include "logexcerpt.h"
#include "readstatementguard.h"
#include "statementfacts.h"

#include <connection/connectioncache.h>
#include <connection/nativehandle.h>
#include <connection/sessionmessages.h>
#include <connection/sessionsettings.h>
#include <connection/statementdeadline.h>

#include <plugininterface.h>

#include <QSqlQuery>
#include <QSqlRecord>

namespace PsqlQuery {
namespace {

// What the outcome of a statement that returned means for its records, by
// its use (initialisation's is judged on its own): a read's error or empty
// outcome is recorded by the outcome check, the device statement's error in
// column mode once more, a write's error alone. A connection that the
// deadline closed is the statement's error instead.
StepResult judge(StatementUse use, const StatementOutcome &outcome, const QString &statement,
    const PsqlConnection::StatementDeadline &deadline, const ErrorTarget &target,
    PluginInterface &host)
{
    if (deadline.closedConnection()) {
        recordStatementError(RecordedError(deadline.error(), RecordedError::Kind::ConnectionLost),
            statement, target, host);
        return StepResult::Failed;
    }
    const RecordedError failure(outcome.error, outcome.errorKind);
    const bool failed = outcome.error.type() != QSqlError::NoError;
    switch (use) {
    case StatementUse::ItemText:
        return processOutcome(outcome, target, host) ? StepResult::Done : StepResult::Failed;
    case StatementUse::FirstRow:
        if (processOutcome(outcome, target, host))
            return StepResult::Done;
        // The outcome check already handled the error once; an empty
        // outcome is no error and keeps its device text.
        if (failed)
            recordStatementError(failure, outcome.statement, target, host);
        return StepResult::Failed;
    case StatementUse::Command:
    case StatementUse::InitialQuery:
        break;
    }
    if (failed)
        recordStatementError(failure, outcome.statement, target, host);
    return failed ? StepResult::Failed : StepResult::Done;
}

// The statement runs within the deadline; the deadline ends as soon as the
// statement has returned, before its outcome is judged. The query and its
// result end before the caller reads the session's state.
StepResult runWithin(PsqlConnection::StatementDeadline &deadline, const QString &statement,
    const QSqlDatabase &database, const ErrorTarget &target, StatementUse use, StatementRead *read,
    const StatementStep::RowSink &row, PluginInterface &host, bool *answeredRollback)
{
    // The driver refuses to run a statement once the server ended the
    // session, with a warning on the host's standard error: the outcome is
    // the same without it.
    const bool open = statement.isEmpty() || database.isOpen();
    if (use == StatementUse::ItemText) {
        // The rows are read as they arrive, straight into the item text.
        if (open)
            *read = readStatement(statement, database);
        else
            read->outcome = notConnectedOutcome(statement);
        deadline.end();
        *answeredRollback = read->outcome.answeredRollback;
        return judge(use, read->outcome, statement, deadline, target, host);
    }

    // A text of several statements is run with its results read as they
    // arrive: read whole, the driver would read a copy that a later one
    // starts for ever.
    const bool several = StatementFacts::of(statement).several();
    QSqlQuery query = open ? runStatement(statement, database, several) : QSqlQuery();
    StatementOutcome outcome = open ? outcomeOf(query) : notConnectedOutcome(statement);
    const bool onFirstRow = open && use != StatementUse::Command;
    if (onFirstRow) {
        // The row sink only takes what it needs of the first row: the rest
        // of the text may still fail.
        const bool onRow = query.next();
        if (row && outcome.error.type() == QSqlError::NoError
            && !(outcome.columns == 0 && outcome.rowsAffected == 0)
            && (onRow || use == StatementUse::FirstRow))
            row(query);
    }
    if (open)
        readLaterResults(&query, &outcome, several);
    deadline.end();
    *answeredRollback = outcome.answeredRollback;

    if (use == StatementUse::InitialQuery) {
        // Initialisation only learns the columns: what goes wrong is a
        // warning, and the read cycles record their own errors later.
        const QSqlError error = deadline.closedConnection() ? deadline.error() : outcome.error;
        if (error.type() != QSqlError::NoError) {
            host.logWarning(QStringLiteral("Initial query error. Error: ")
                + errorForLog(error.text(), outcome.statement) + QStringLiteral(" Query: ")
                + statementForLog(outcome.statement));
            return StepResult::Failed;
        }
        if (outcome.columns == 0 && outcome.rowsAffected == 0) {
            host.logWarning(
                QStringLiteral("Empty query. Query: ") + statementForLog(outcome.executed));
            return StepResult::Failed;
        }
        return StepResult::Done;
    }
    return judge(use, outcome, statement, deadline, target, host);
}

} // namespace

StatementStep::StatementStep(const PsqlConnection::ConnectionLease &lease,
    DeviceInstancePlugin *device, PluginInterface &host)
    : m_lease(lease), m_device(device), m_host(host), m_transaction(lease.database(), device)
{
}

StepResult StatementStep::run(const QString &statement, const ErrorTarget &target,
    const StatementOptions &options, const TextSink &text, const RowSink &row)
{
    if (options.guarded && !isValidReadStatement(statement, m_host))
        return StepResult::Refused;
    if (options.skipEmpty && statement.isEmpty())
        return StepResult::Passed;
    if (options.refuseTornDown && m_lease.isTornDown()) {
        recordStatementError(tornDownError(), statement, target, m_host);
        return StepResult::Passed;
    }
    if (refuseUnsendable(statement, target, m_host) || refuseClientCopy(statement, target, m_host))
        return StepResult::Passed;

    PsqlConnection::StatementDeadline deadline(m_lease.deadlineTarget(), *m_device, m_host);
    StatementEnd end;
    StatementRead read;
    StepResult result = runWithin(deadline, statement, m_lease.database(), target, options.use,
        &read, row, m_host, &end.answeredRollback);
    takeSessionMessages();
    if (restoreSettings(statement, target) && result == StepResult::Done)
        result = StepResult::Failed;
    end.failed = result == StepResult::Failed;
    if (options.watchTransaction && !m_transaction.afterStatement(statement, target, end, m_host))
        result = StepResult::Failed;
    return finishStatement(deadline, result, text, read);
}

StepResult StatementStep::finishStatement(PsqlConnection::StatementDeadline &deadline,
    StepResult result, const TextSink &text, StatementRead &read)
{
    // The driver keeps a connection whose socket the deadline shut down; the
    // next request must replace it.
    if (deadline.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
    if (result == StepResult::Done && text)
        text(read);
    return result;
}

void StatementStep::takeSessionMessages()
{
    PsqlConnection::dropNotifications(PsqlConnection::nativeConnection(m_lease.database()));
    for (const QString &notice : PsqlConnection::takeNotices())
        m_host.logDebug(QStringLiteral("Server notice for device ") + m_device->name
            + QStringLiteral(" (") + QString::number(m_device->id) + QStringLiteral("): ")
            + logExcerpt(notice));
}

void StatementStep::recordSettingsChange(
    const QString &statement, const ErrorTarget &target, const QStringList &changed, bool restored)
{
    const QString names = changed.join(QLatin1String(", "));
    m_host.logWarning(QStringLiteral("A statement changed the session settings that the "
                                     "plugin's values depend on (")
        + names + QStringLiteral("); they are set back."));
    recordStatementError(
        RecordedError(
            QSqlError(QStringLiteral("The statement changed the session settings ") + names
                    + (restored ? QStringLiteral(", on which the plugin's values "
                                                 "depend; they were set back to "
                                                 "their values at the start of "
                                                 "the connection")
                                : QStringLiteral(", on which the plugin's values "
                                                 "depend; the end of its "
                                                 "transaction sets them back")),
                QString(), QSqlError::StatementError),
            RecordedError::Kind::ConnectionKept),
        statement, target, m_host);
}

bool StatementStep::restoreSettings(const QString &statement, const ErrorTarget &target)
{
    const std::shared_ptr<const PsqlConnection::SessionBaseline> &baseline
        = m_lease.sessionBaseline();
    PGconn *connection = PsqlConnection::nativeConnection(m_lease.database());
    if (!baseline || !connection || PQstatus(connection) != CONNECTION_OK)
        return false;
    // What the server reports is looked at for free; the rest is asked for
    // only after a statement that may have changed it.
    const bool askUnreported = StatementFacts::of(statement).mayChangeUnreportedSettings();
    PsqlConnection::StatementDeadline deadline(
        askUnreported ? m_lease.deadlineTarget() : nullptr, *m_device, m_host);
    const QStringList changed
        = PsqlConnection::changedSettings(connection, *baseline, askUnreported);
    if (changed.isEmpty()) {
        if (deadline.finish())
            PsqlConnection::markQtConnectionForReconnect(m_device);
        return false;
    }
    PsqlConnection::StatementDeadline restoring(m_lease.deadlineTarget(), *m_device, m_host);
    const bool restored = PsqlConnection::restoreSettings(connection, *baseline, changed);
    recordSettingsChange(statement, target, changed, restored);
    if (deadline.finish() || restoring.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
    return true;
}

bool StatementStep::sendTogether(const QStringList &statements)
{
    m_pipeline.reset();
    if (m_lease.isTornDown() || !m_lease.sessionBaseline())
        return false;
    auto pipeline
        = std::make_unique<Pipeline>(PsqlConnection::nativeConnection(m_lease.database()));
    if (!pipeline->ok())
        return false;
    for (const QString &statement : statements) {
        // What was sent is read and judged; what could not be sent runs on
        // its own.
        if (!pipeline->send(statement))
            break;
    }
    m_pipeline = std::move(pipeline);
    m_settingsChanged = false;
    return true;
}

StepResult StatementStep::runSent(const QString &statement, const ErrorTarget &target,
    StatementUse use, const TextSink &text, QVector<QPair<QString, QString>> *firstRow)
{
    // The deadline runs from the moment the result before it arrived: the
    // server runs the statements one after the other.
    PsqlConnection::StatementDeadline deadline(m_lease.deadlineTarget(), *m_device, m_host);
    const bool reads = use == StatementUse::ItemText;
    StatementRead read = m_pipeline->next(statement, reads && !readFewLastTime(statement),
        use == StatementUse::Command, use == StatementUse::FirstRow ? firstRow : nullptr);
    if (reads)
        rememberRows(statement, read.rows);
    deadline.end();
    StepResult result = judge(use, read.outcome, statement, deadline, target, m_host);
    takeSessionMessages();
    // A reported setting that a statement changed (a function may set one)
    // is set back once the pipeline has ended; the statement says so now.
    const std::shared_ptr<const PsqlConnection::SessionBaseline> &baseline
        = m_lease.sessionBaseline();
    PGconn *connection = PsqlConnection::nativeConnection(m_lease.database());
    if (baseline && connection && !m_settingsChanged) {
        const QStringList changed = PsqlConnection::changedSettings(connection, *baseline, false);
        if (!changed.isEmpty()) {
            m_settingsChanged = true;
            recordSettingsChange(statement, target, changed, true);
            result = StepResult::Failed;
        }
    }
    return finishStatement(deadline, result, text, read);
}

void StatementStep::endPipeline()
{
    m_pipeline.reset();
    if (!m_settingsChanged)
        return;
    m_settingsChanged = false;
    const std::shared_ptr<const PsqlConnection::SessionBaseline> &baseline
        = m_lease.sessionBaseline();
    PGconn *connection = PsqlConnection::nativeConnection(m_lease.database());
    if (!baseline || !connection || PQstatus(connection) != CONNECTION_OK)
        return;
    PsqlConnection::StatementDeadline deadline(m_lease.deadlineTarget(), *m_device, m_host);
    PsqlConnection::restoreSettings(
        connection, *baseline, PsqlConnection::changedSettings(connection, *baseline, false));
    if (deadline.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
}

void StatementStep::finish()
{
    if (!m_lease.isTornDown())
        m_transaction.endOfCycle(m_host);
    takeSessionMessages();
}

} // namespace PsqlQuery
