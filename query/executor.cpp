// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "executor.h"

#include "driverresult.h"
#include "logexcerpt.h"
#include "resulttext.h"

#include <connection/connectioncache.h>
#include <connection/nativehandle.h>
#include <connection/sessionmessages.h>
#include <connection/sessionsettings.h>
#include <connection/statementdeadline.h>

#include <plugininterface.h>

#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <utility>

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

// A text of several statements that failed after a COMMIT of its own took:
// what came before that COMMIT has landed, and its error says so.
void noteCommittedPart(StatementOutcome *outcome)
{
    if (outcome->error.type() == QSqlError::NoError)
        return;
    int committedAt = -1;
    for (const StatementOutcome::TransactionEnd &ended : outcome->transactionEnds) {
        if (ended.committed)
            committedAt = ended.statement;
    }
    if (committedAt < 0)
        return;
    const QSqlError &error = outcome->error;
    outcome->error = QSqlError(error.driverText()
            + QStringLiteral(" (the text's statements up to its COMMIT, its statement %1, "
                             "took effect)")
                  .arg(committedAt + 1),
        error.databaseText(), error.type(), error.nativeErrorCode());
}

// The first row's column names and plain texts, as the driver's values
// read; each column's text empty without a row.
FirstRow firstRowOf(const QSqlQuery &query)
{
    FirstRow row;
    const QSqlRecord record = resultFields(query);
    const bool onRow = query.isValid();
    PsqlJson::LocalTimeZone zone;
    zone.refresh();
    for (int c = 0; c < record.count(); ++c)
        row.append({ record.fieldName(c),
            onRow ? plainTextOf(query, c, record.field(c).typeID(), zone) : QString() });
    return row;
}

// The statement runs within the deadline; the deadline ends as soon as the
// statement has returned, before its outcome is judged. The query and its
// result end before the caller reads the session's state.
StepResult runWithin(PsqlConnection::StatementDeadline &deadline, const PlannedStatement &statement,
    const QSqlDatabase &database, StatementRead *read, FirstRow *firstRow, PluginInterface &host)
{
    const QString &text = statement.facts.text();
    const bool several = statement.facts.several();
    const StatementUse use = statement.use;
    // The driver refuses to run a statement once the server ended the
    // session, with a warning on the host's standard error: the outcome is
    // the same without it.
    const bool open = text.isEmpty() || database.isOpen();
    if (use == StatementUse::ItemText) {
        // The rows are read as they arrive, straight into the item text.
        if (open)
            *read = readStatement(text, database, several);
        else
            read->outcome = notConnectedOutcome(text);
        deadline.end();
        noteCommittedPart(&read->outcome);
        return judge(use, read->outcome, text, deadline, statement.target, host);
    }

    // A text of several statements is run with its results read as they
    // arrive: read whole, the driver would read a copy that a later one
    // starts for ever.
    QSqlQuery query = open ? runStatement(text, database, several) : QSqlQuery();
    StatementOutcome &outcome = read->outcome;
    outcome = open ? outcomeOf(query) : notConnectedOutcome(text);
    if (open && use != StatementUse::Command) {
        // Only what is needed of the first row is taken: the rest of the
        // text may still fail.
        const bool onRow = query.next();
        if (outcome.error.type() == QSqlError::NoError
            && !(outcome.columns == 0 && outcome.rowsAffected == 0)
            && (onRow || use == StatementUse::FirstRow))
            *firstRow = firstRowOf(query);
    }
    // Nothing ran for an empty text: there are no results to read.
    if (open && !text.isEmpty())
        readLaterResults(&query, &outcome, several);
    deadline.end();
    noteCommittedPart(&outcome);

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
    return judge(use, outcome, text, deadline, statement.target, host);
}

// The error that a failed statement's record holds, as recordStatementError()
// words it: the deadline's when it closed the connection; empty when the
// failure was the plugin's own judgement of a statement without an error.
QString failureText(const StatementOutcome &outcome,
    const PsqlConnection::StatementDeadline &deadline, const QString &statement)
{
    const QSqlError &error = deadline.closedConnection() ? deadline.error() : outcome.error;
    if (error.type() == QSqlError::NoError)
        return QString();
    return errorForLog(error.text(), outcome.statement.isEmpty() ? statement : outcome.statement);
}

RecordedError settingsError(const QString &text)
{
    return RecordedError(
        QSqlError(text, QString(), QSqlError::StatementError), RecordedError::Kind::ConnectionKept);
}

} // namespace

Executor::Executor(const PsqlConnection::ConnectionLease &lease, DeviceInstancePlugin *device,
    PluginInterface &host)
    : m_lease(lease), m_device(device), m_host(host), m_transaction(lease.database(), device)
{
}

void Executor::execute(QVector<PlannedStatement> &statements)
{
    for (const Run &run : planRuns(statements, m_lease.pipelineAllowed())) {
        if (run.together)
            sendTogether(statements, run);
        for (int i = run.first; i < run.first + run.count; ++i) {
            PlannedStatement &statement = statements[i];
            if (statement.announce)
                statement.announce();
            StatementRead read;
            FirstRow firstRow;
            StepResult result;
            if (m_pipeline && m_pipeline->nextIndex() == i) {
                result = takeSent(statement, &read, &firstRow);
            } else if (m_pipeline && statement.placement == Placement::Skipped) {
                // Nothing of it reaches the server (an empty write runs
                // nothing): the pipeline goes on.
                if (!passOver(statement, &result))
                    result = StepResult::Done;
            } else {
                // Not sent with the others: it runs after what was sent.
                endPipeline();
                result = runAlone(statement, i + 1, &read, &firstRow);
            }
            if (statement.done)
                statement.done(result, read, firstRow);
        }
        endPipeline();
    }
}

bool Executor::passOver(const PlannedStatement &statement, StepResult *result)
{
    const StatementFacts &facts = statement.facts;
    const QString &text = facts.text();
    if (statement.guarded && !facts.passesGuard()) {
        for (const QString &warning : facts.guardWarnings())
            m_host.logWarning(warning);
        *result = StepResult::Refused;
        return true;
    }
    if (statement.skipEmpty && facts.isEmpty()) {
        *result = StepResult::Passed;
        return true;
    }
    if (statement.refuseTornDown && m_lease.isTornDown()) {
        recordStatementError(tornDownError(), text, statement.target, m_host);
        *result = StepResult::Passed;
        return true;
    }
    if (refuseUnsendable(facts, statement.target, m_host)
        || refuseClientCopy(facts, statement.target, m_host)) {
        *result = StepResult::Passed;
        return true;
    }
    return false;
}

StepResult Executor::runAlone(
    PlannedStatement &statement, int number, StatementRead *read, FirstRow *firstRow)
{
    StepResult result;
    if (passOver(statement, &result))
        return result;
    PsqlConnection::StatementDeadline deadline(m_lease.deadlineTarget(), *m_device, m_host);
    result = runWithin(deadline, statement, m_lease.database(), read, firstRow, m_host);
    takeSessionMessages();
    if (restoreSettings(statement) && result == StepResult::Done)
        result = StepResult::Failed;
    StatementEnd end;
    end.failed = result == StepResult::Failed;
    end.number = number;
    if (end.failed)
        end.error = failureText(read->outcome, deadline, statement.facts.text());
    end.transactionEnds = read->outcome.transactionEnds;
    if (statement.watchTransaction
        && !m_transaction.afterStatement(
            statement.facts.text(), statement.facts.words(), statement.target, end, m_host))
        result = StepResult::Failed;
    if (result != StepResult::Done)
        read->text = QString();
    return finishStatement(deadline, result);
}

void Executor::sendTogether(const QVector<PlannedStatement> &statements, const Run &run)
{
    if (m_lease.isTornDown() || !m_lease.sessionBaseline())
        return;
    m_pipeline = std::make_unique<Pipeline>(PsqlConnection::nativeConnection(m_lease.database()));
    if (!m_pipeline->ok()) {
        // Not now (a transaction is open): each runs alone.
        m_pipeline.reset();
        return;
    }
    m_runChanged.clear();
    for (int i = run.first; i < run.first + run.count; ++i) {
        const PlannedStatement &statement = statements.at(i);
        if (statement.placement != Placement::Joins)
            continue;
        const QString &text = statement.facts.text();
        const bool rowByRow = statement.use == StatementUse::ItemText && !readFewLastTime(text);
        // What could not be sent runs alone, once what was sent is read.
        if (!m_pipeline->send(i, text, statement.use, rowByRow))
            break;
    }
}

StepResult Executor::takeSent(PlannedStatement &statement, StatementRead *read, FirstRow *firstRow)
{
    const QString &text = statement.facts.text();
    // The deadline runs from the moment the result before it arrived: the
    // server runs the statements one after the other.
    // Torn down during the run: the statements sent after the cancelled one
    // are cancelled too, as those that run alone are not run.
    if (m_lease.isTornDown())
        m_pipeline->cancelRunning();
    PsqlConnection::StatementDeadline deadline(m_lease.deadlineTarget(), *m_device, m_host);
    *read = m_pipeline->takeNext(statement.use == StatementUse::FirstRow ? firstRow : nullptr);
    if (statement.use == StatementUse::ItemText)
        rememberRead(text, *read);
    deadline.end();
    StepResult result
        = judge(statement.use, read->outcome, text, deadline, statement.target, m_host);
    // Notifications are left for the end of the run: dropping them reads
    // ahead into the next statement's messages, and so its notices.
    takeSessionMessages(false);
    if (checkRunSettings(statement) && result == StepResult::Done)
        result = StepResult::Failed;
    if (result != StepResult::Done)
        read->text = QString();
    return finishStatement(deadline, result);
}

void Executor::endPipeline()
{
    if (!m_pipeline)
        return;
    m_pipeline.reset();
    m_runChanged.clear();
    PsqlConnection::dropNotifications(PsqlConnection::nativeConnection(m_lease.database()));
    // What the run's statements changed of the reported settings is set
    // back before anything runs after them.
    const std::shared_ptr<const PsqlConnection::SessionBaseline> &baseline
        = m_lease.sessionBaseline();
    PGconn *connection = PsqlConnection::nativeConnection(m_lease.database());
    if (!baseline || !connection || PQstatus(connection) != CONNECTION_OK)
        return;
    const QStringList changed = PsqlConnection::changedSettings(connection, *baseline, false);
    if (changed.isEmpty())
        return;
    PsqlConnection::StatementDeadline deadline(m_lease.deadlineTarget(), *m_device, m_host);
    PsqlConnection::restoreSettings(connection, *baseline, changed);
    if (deadline.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
}

StepResult Executor::finishStatement(PsqlConnection::StatementDeadline &deadline, StepResult result)
{
    // The driver keeps a connection whose socket the deadline shut down; the
    // next request must replace it.
    if (deadline.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
    return result;
}

void Executor::takeSessionMessages(bool dropNotifications)
{
    if (dropNotifications)
        PsqlConnection::dropNotifications(PsqlConnection::nativeConnection(m_lease.database()));
    for (const QString &notice : PsqlConnection::takeNotices())
        m_host.logDebug(QStringLiteral("Server notice for device ") + m_device->name
            + QStringLiteral(" (") + QString::number(m_device->id) + QStringLiteral("): ")
            + logExcerpt(notice));
}

void Executor::recordSettingsChange(
    const PlannedStatement &statement, const QStringList &changed, bool restored)
{
    const QString names = changed.join(QLatin1String(", "));
    m_host.logWarning(QStringLiteral("A statement changed the session settings that the "
                                     "plugin's values depend on (")
        + names + QStringLiteral("); they are set back."));
    recordStatementError(
        settingsError(QStringLiteral("The statement changed the session settings ") + names
            + (restored ? QStringLiteral(", on which the plugin's values "
                                         "depend; they were set back to "
                                         "their values at the start of "
                                         "the connection")
                        : QStringLiteral(", on which the plugin's values "
                                         "depend; the end of its "
                                         "transaction sets them back"))),
        statement.facts.text(), statement.target, m_host);
}

bool Executor::restoreSettings(const PlannedStatement &statement)
{
    const std::shared_ptr<const PsqlConnection::SessionBaseline> &baseline
        = m_lease.sessionBaseline();
    PGconn *connection = PsqlConnection::nativeConnection(m_lease.database());
    if (!baseline || !connection || PQstatus(connection) != CONNECTION_OK)
        return false;
    // What the server reports is looked at for free; the rest is asked for
    // only after a statement that may have changed it.
    const bool askUnreported = statement.facts.mayChangeUnreportedSettings();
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
    recordSettingsChange(statement, changed, restored);
    if (deadline.finish() || restoring.finish())
        PsqlConnection::markQtConnectionForReconnect(m_device);
    return true;
}

bool Executor::checkRunSettings(const PlannedStatement &statement)
{
    const std::shared_ptr<const PsqlConnection::SessionBaseline> &baseline
        = m_lease.sessionBaseline();
    PGconn *connection = PsqlConnection::nativeConnection(m_lease.database());
    if (!baseline || !connection)
        return false;
    // The reported settings that differ from the connection's start now,
    // each with its value: a statement that changes one changes what every
    // statement after it in the run was read and run under.
    RunSettings now;
    for (const QString &name : PsqlConnection::changedSettings(connection, *baseline, false))
        now.append({ name, QByteArray(PQparameterStatus(connection, name.toUtf8().constData())) });
    const RunSettings before = std::exchange(m_runChanged, now);
    const auto valueIn = [](const RunSettings &settings, const QString &name) {
        for (const auto &setting : settings) {
            if (setting.first == name)
                return setting.second;
        }
        return QByteArray();
    };
    QStringList changedHere;
    for (const auto &setting : qAsConst(now)) {
        if (valueIn(before, setting.first) != setting.second)
            changedHere.append(setting.first);
    }
    for (const auto &setting : before) {
        if (valueIn(now, setting.first).isNull())
            changedHere.append(setting.first);
    }
    if (!changedHere.isEmpty()) {
        recordSettingsChange(statement, changedHere, true);
        return true;
    }
    if (before.isEmpty())
        return false;
    QStringList ranUnder;
    for (const auto &setting : before)
        ranUnder.append(setting.first + QStringLiteral(" = ") + QString::fromUtf8(setting.second));
    const bool write = statement.use == StatementUse::Command;
    recordStatementError(
        settingsError(QStringLiteral("The statement ran under the session settings ")
            + ranUnder.join(QLatin1String(", "))
            + QStringLiteral(", on which the plugin's values depend, as an earlier statement of "
                             "its run had changed them; ")
            + (write ? QStringLiteral("the values that it wrote may have been read under them")
                     : QStringLiteral("its result was not stored"))),
        statement.facts.text(), statement.target, m_host);
    return true;
}

void Executor::finish()
{
    if (!m_lease.isTornDown())
        m_transaction.endOfCycle(m_host);
    takeSessionMessages();
}

} // namespace PsqlQuery
