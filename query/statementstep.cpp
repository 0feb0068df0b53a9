#include "statementstep.h"

#include "clientcopy.h"
#include "logexcerpt.h"
#include "readstatementguard.h"

#include <connection/connectioncache.h>
#include <connection/nativehandle.h>
#include <connection/sessionsettings.h>
#include <connection/statementdeadline.h>

#include <plugininterface.h>

#include <QSqlQuery>
#include <QSqlRecord>

namespace PsqlQuery {
namespace {

// The statement runs within the deadline; the deadline ends as soon as the
// statement has returned, before its outcome is judged. The query and its
// result end before the caller reads the session's state.
StepResult runWithin(PsqlConnection::StatementDeadline &deadline, const QString &statement,
    const QSqlDatabase &database, const ErrorTarget &target, StatementUse use, StatementRead *read,
    const StatementStep::RowSink &row, PluginInterface &host, bool *answeredRollback)
{
    const auto closedByDeadline
        = [&] { return RecordedError(deadline.error(), RecordedError::Kind::ConnectionLost); };
    if (use == StatementUse::ItemText) {
        // The rows are read as they arrive, straight into the item text.
        *read = readStatement(statement, database);
        deadline.end();
        *answeredRollback = read->outcome.answeredRollback;
        if (deadline.closedConnection()) {
            recordStatementError(closedByDeadline(), statement, target, host);
            return StepResult::Failed;
        }
        return processOutcome(read->outcome, target, host) ? StepResult::Done : StepResult::Failed;
    }

    // A text of several statements is run with its results read as they
    // arrive: read whole, the driver would read a copy that a later one
    // starts for ever.
    const bool several = mayHoldSeveralStatements(statement);
    QSqlQuery query = runStatement(statement, database, several);
    StatementOutcome outcome = outcomeOf(query);
    const bool onFirstRow = use != StatementUse::Command;
    if (onFirstRow) {
        // The row sink only takes what it needs of the first row: the rest
        // of the text may still fail.
        const bool onRow = query.next();
        if (row && outcome.error.type() == QSqlError::NoError
            && !(outcome.columns == 0 && outcome.rowsAffected == 0)
            && (onRow || use == StatementUse::FirstRow))
            row(query);
    }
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
    if (deadline.closedConnection()) {
        recordStatementError(closedByDeadline(), statement, target, host);
        return StepResult::Failed;
    }
    const RecordedError failure(outcome.error, outcome.errorKind);
    if (use == StatementUse::FirstRow) {
        if (processOutcome(outcome, target, host))
            return StepResult::Done;
        // The outcome check already handled the error once; an empty
        // outcome is no error and keeps its device text.
        if (outcome.error.type() != QSqlError::NoError)
            recordStatementError(failure, outcome.statement, target, host);
        return StepResult::Failed;
    }
    if (outcome.error.type() != QSqlError::NoError) {
        recordStatementError(failure, outcome.statement, target, host);
        return StepResult::Failed;
    }
    return StepResult::Done;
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
    if (restoreSettings(statement, target) && result == StepResult::Done)
        result = StepResult::Failed;
    end.failed = result == StepResult::Failed;
    if (options.watchTransaction && !m_transaction.afterStatement(statement, target, end, m_host))
        result = StepResult::Failed;
    // The driver keeps a connection whose socket the deadline shut down; the
    // next request must replace it.
    if (deadline.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
    if (result == StepResult::Done && text)
        text(read);
    return result;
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
    const bool askUnreported = PsqlConnection::mayChangeUnreportedSettings(statement);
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
    if (deadline.finish() || restoring.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
    return true;
}

void StatementStep::finish()
{
    if (!m_lease.isTornDown())
        m_transaction.endOfCycle(m_host);
}

} // namespace PsqlQuery
