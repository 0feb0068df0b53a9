// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "queryoutcome.h"

#include "driverresult.h"
#include "itemnames.h"
#include "logexcerpt.h"
#include "statementfacts.h"

#include <connection/connectioncache.h>
#include <connection/connectionloss.h>
#include <connection/nativehandle.h>

#include <plugininterface.h>

#include <QSqlQuery>

namespace PsqlQuery {

bool RecordedError::connectionLost() const
{
    switch (kind) {
    case Kind::ConnectionLost:
        return true;
    case Kind::ConnectionKept:
        return false;
    case Kind::Reported:
        break;
    }
    return PsqlConnection::isLikelyConnectionError(error);
}

namespace {

// How the plugin's own errors of a statement begin: one that it did not send,
// one whose device did not open (writecycle.cpp), and those of the writes of a
// transaction that was not committed.
const QLatin1String kNotExecuted("Statement was not executed: ");
// The end of the errors of a statement that was sent and whose connection was
// lost before its result came (pipeline.cpp, statementdeadline.cpp).
const QLatin1String kEffectUnknown("took effect is unknown");
// libpq's words for a session that ended under a statement, with the
// server's message and without.
const QLatin1String kServerEnded("FATAL: ");
const QLatin1String kClosedUnexpectedly("server closed the connection unexpectedly");
const QLatin1String kTransactionTexts[] = {
    QLatin1String("The statement's transaction was "),
    QLatin1String("The transaction was rolled back, not committed"),
    QLatin1String("An open transaction was rolled back at the end of the cycle"),
};

RecordedError notConnectedError()
{
    return RecordedError(
        QSqlError(kNotExecuted + QLatin1String("not connected to the database server"), QString(),
            QSqlError::ConnectionError),
        RecordedError::Kind::ConnectionLost);
}

} // namespace

RecordedError failureOf(const QSqlQuery &query)
{
    QSqlError error = query.lastError();
    if (error.type() == QSqlError::NoError && !query.isActive() && !query.lastQuery().isEmpty())
        return notConnectedError();
    return RecordedError(std::move(error));
}

StatementOutcome notConnectedOutcome(const QString &statement)
{
    StatementOutcome outcome;
    const RecordedError failure = notConnectedError();
    outcome.error = failure.error;
    outcome.errorKind = failure.kind;
    // As the driver's query holds it.
    outcome.statement = statement.trimmed();
    return outcome;
}

QSqlError statementError(const QSqlQuery &query)
{
    return failureOf(query).error;
}

StatementOutcome outcomeOf(const QSqlQuery &query)
{
    StatementOutcome outcome;
    RecordedError failure = failureOf(query);
    outcome.error = std::move(failure.error);
    outcome.errorKind = failure.kind;
    outcome.statement = query.lastQuery();
    outcome.executed = query.executedQuery();
    resultSize(query, &outcome.columns, &outcome.rowsAffected);
    return outcome;
}

bool processQuery(QSqlQuery *query, const ErrorTarget &target, PluginInterface &host)
{
    const bool result = processOutcome(outcomeOf(*query), target, host);
    query->next();
    return result;
}

bool processOutcome(
    const StatementOutcome &outcome, const ErrorTarget &target, PluginInterface &host)
{
    bool result = true;
    if (outcome.error.type() != QSqlError::NoError) {
        // The driver has no executed text for a statement that failed.
        host.logDebug(QStringLiteral("Error processing query. Query: ")
            + logExcerpt(
                statementForLog(outcome.executed.isEmpty() ? outcome.statement : outcome.executed))
            + QStringLiteral(" Error: ")
            + logExcerpt(errorForLog(outcome.error.text(), outcome.statement))
            + QStringLiteral(" (Process query)"));
        recordStatementError(
            RecordedError(outcome.error, outcome.errorKind), outcome.statement, target, host);
        result = false;
    }
    if (outcome.columns == 0 && outcome.rowsAffected == 0) {
        const QString prefix = QStringLiteral("Empty query. Query: ");
        host.logWarning(prefix + logExcerpt(statementForLog(outcome.executed)));
        target.deviceRecord()->lastError = prefix + statementForLog(outcome.executed);
        result = false;
    }
    return result;
}

bool handleQueryError(QSqlQuery *query, const ErrorTarget &target, PluginInterface &host)
{
    return recordStatementError(failureOf(*query), query->lastQuery(), target, host);
}

bool recordStatementError(const RecordedError &error, const QString &statement,
    const ErrorTarget &target, PluginInterface &host)
{
    DeviceInstancePlugin *device = target.deviceRecord();
    const QString text = errorForLog(error.error.text(), statement);
    host.logDebug(QStringLiteral("Error query. Query: ") + logExcerpt(statementForLog(statement))
        + QStringLiteral(" Error: ") + logExcerpt(text));

    const QString deviceStatement = device->parameters[PsqlItems::kDeviceStatementKey];
    if (deviceStatement.length() >= 1 && deviceStatement == statement)
        device->lastError = text;
    else if (ItemInstancePlugin *item = target.itemRecord())
        item->lastError = text;

    if (DataItem *entry = target.batchEntry())
        recordOnMapping(entry, text, statement, host);

    if (error.connectionLost()) {
        device->lastError = text;
        host.logDebug(QStringLiteral("Detected SQL disconnect for device ") + device->name
            + QStringLiteral(" (") + QString::number(device->id)
            + QStringLiteral("). Marking cached Qt connection for reconnect. Error: ") + text);
        PsqlConnection::markQtConnectionForReconnect(device);
        return true;
    }
    return false;
}

void recordOnMapping(
    DataItem *entry, const QString &text, const QString &statement, PluginInterface &host)
{
    Mapping *mapping = nullptr;
    if (host.getMapping(entry, mapping) && mapping)
        mapping->lastError = text + QStringLiteral(" Query: ") + statementForLog(statement);
}

QString mappingError(const QString &mappingText, const QString &statement)
{
    const QString suffix = QStringLiteral(" Query: ") + statementForLog(statement);
    return mappingText.endsWith(suffix) ? mappingText.left(mappingText.size() - suffix.size())
                                        : mappingText;
}

WriteFailure writeFailureOf(const QString &error)
{
    // The plugin's own texts first: a statement refused or never sent, one
    // whose result was lost with its connection, and a transaction's writes
    // undone, whatever lost connection their text names.
    if (error.startsWith(kNotExecuted) || error.startsWith(PsqlConnection::kOpenFailedText))
        return WriteFailure::NotRun;
    if (error.contains(kEffectUnknown))
        return WriteFailure::Unknown;
    for (const QLatin1String &start : kTransactionTexts) {
        if (error.startsWith(start))
            return WriteFailure::Failed;
    }
    // A server that ends the session while a statement runs says so first
    // (FATAL): it rolled the statement's transaction back. A connection that
    // broke without a word may have been broken after the commit.
    if (error.contains(kServerEnded))
        return WriteFailure::Failed;
    return PsqlConnection::isLikelyConnectionErrorText(error) || error.contains(kClosedUnexpectedly)
        ? WriteFailure::Unknown
        : WriteFailure::Failed;
}

RecordedError tornDownError()
{
    // The cycle's connection is removed when the cycle lets go of it.
    return RecordedError(QSqlError(kNotExecuted + PsqlConnection::kTornDownText, QString(),
                             QSqlError::ConnectionError),
        RecordedError::Kind::ConnectionKept);
}

QSqlError clientCopyError()
{
    return QSqlError(kNotExecuted
            + QLatin1String("COPY to or from the client (TO STDOUT, FROM STDIN) is not supported"),
        QString(), QSqlError::StatementError);
}

bool refuseClientCopy(
    const StatementFacts &statement, const ErrorTarget &target, PluginInterface &host)
{
    if (!statement.clientCopy())
        return false;
    host.logWarning(QStringLiteral(
        "A query cannot contain a COPY to or from the client (TO STDOUT, FROM STDIN)."));
    recordStatementError(RecordedError(clientCopyError(), RecordedError::Kind::ConnectionKept),
        statement.text(), target, host);
    return true;
}

bool refuseUnsendable(
    const StatementFacts &statement, const ErrorTarget &target, PluginInterface &host)
{
    const QString &reason = statement.unsendableReason();
    if (reason.isEmpty())
        return false;
    host.logWarning(QStringLiteral("A query cannot contain a NUL character or a lone surrogate."));
    recordStatementError(
        RecordedError(QSqlError(kNotExecuted + reason, QString(), QSqlError::StatementError),
            RecordedError::Kind::ConnectionKept),
        statement.text(), target, host);
    return true;
}

namespace {

enum class Session { Idle, Inside, Gone };

Session sessionOf(const QSqlDatabase &database)
{
    PGconn *connection = PsqlConnection::nativeConnection(database);
    if (!connection)
        return Session::Gone;
    switch (PQtransactionStatus(connection)) {
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
        return Session::Inside;
    case PQTRANS_UNKNOWN:
        return Session::Gone;
    case PQTRANS_IDLE:
    case PQTRANS_ACTIVE:
        break;
    }
    return Session::Idle;
}

bool isCommitWord(const QByteArray &word)
{
    return word == "commit" || word == "end";
}

RecordedError transactionError(const QString &text)
{
    return RecordedError(QSqlError(text, QString(), QSqlError::TransactionError),
        RecordedError::Kind::ConnectionKept);
}

} // namespace

bool TransactionWatch::afterStatement(const QString &statement, const QVector<QByteArray> &words,
    const ErrorTarget &target, const StatementEnd &end, PluginInterface &host)
{
    const Session session = sessionOf(m_database);
    const bool inside = session == Session::Inside;
    // The text's results as they came: a COMMIT or END that the server
    // answered ROLLBACK ended the transaction before it without a commit; a
    // COMMIT that took landed the writes before it.
    // A ROLLBACK that the text asked for undid what the batch meant to undo.
    bool refused = false;
    bool committed = false;
    bool rolledBack = false;
    for (const StatementOutcome::TransactionEnd &ended : end.transactionEnds) {
        const int i = ended.statement;
        if (!ended.committed && i < words.size() && isCommitWord(words.at(i)))
            refused = true;
        else if (!ended.committed)
            rolledBack = true;
        else if (!refused && !rolledBack)
            committed = true;
    }
    const bool ended = refused || committed || rolledBack;
    // The first write that failed inside the transaction is why it cannot
    // commit: the ones after it fail only because it did.
    if (m_inside && end.failed)
        noteCause(end, target);
    bool kept = true;
    if (m_inside && session == Session::Gone) {
        undone(QStringLiteral("The statement's transaction was not committed: the connection "
                              "was lost before its end; its statements did not take effect"),
            host);
    } else if (m_inside && refused) {
        if (!end.failed) {
            recordStatementError(
                transactionError(withCause(
                    QStringLiteral("The transaction was rolled back, not committed"),
                    QStringLiteral(": "), QStringLiteral(": one of its statements had failed"))),
                statement, target, host);
            kept = false;
        }
        undone(
            withCause(QStringLiteral("The statement's transaction was rolled back, not committed"),
                QStringLiteral(": ")),
            host);
    } else if (m_inside && (committed || rolledBack)) {
        m_members.clear();
    } else if (m_inside && !inside) {
        // The transaction ended with this statement: committed, unless the
        // statement failed (a COMMIT that could not commit). A ROLLBACK
        // that the text asked for undoes what the batch meant to undo.
        if (end.failed)
            undone(withCause(
                       QStringLiteral("The statement's transaction was rolled back, not committed"),
                       QStringLiteral(": ")),
                host);
        m_members.clear();
    }
    if (!inside)
        m_cause.clear();
    if (inside && (!m_inside || ended)) {
        // A transaction begins with this statement.
        m_statement = statement;
        m_target = target;
        m_openerFailed = !kept;
        m_members.clear();
        m_cause.clear();
        if (end.failed)
            noteCause(end, target);
    }
    if (inside && !end.failed && kept && target.batchEntry())
        m_members.push_back({ statement, target });
    m_inside = inside;
    return kept;
}

void TransactionWatch::noteCause(const StatementEnd &end, const ErrorTarget &target)
{
    // Only a write is known to the host by its number in the batch.
    if (!m_cause.isEmpty() || !target.batchEntry() || end.error.isEmpty() || end.number < 1)
        return;
    m_cause = QStringLiteral("statement %1 failed: %2").arg(end.number).arg(end.error);
}

QString TransactionWatch::withCause(
    const QString &start, const QString &joint, const QString &unknown) const
{
    return start + (m_cause.isEmpty() ? unknown : joint + m_cause)
        + QStringLiteral("; its statements did not take effect");
}

void TransactionWatch::undone(const QString &text, PluginInterface &host)
{
    for (const Member &member : qAsConst(m_members))
        recordStatementError(transactionError(text), member.statement, member.target, host);
    m_members.clear();
}

void TransactionWatch::endOfCycle(PluginInterface &host)
{
    if (!PsqlConnection::isInsideTransaction(m_database))
        return;
    QSqlQuery rollback(m_database);
    rollback.exec(QStringLiteral("ROLLBACK"));
    rollback.clear();
    const QString text
        = withCause(QStringLiteral("An open transaction was rolled back at the end of the cycle"),
            QStringLiteral(", after "));
    const QSqlError error(text, QString(), QSqlError::TransactionError);
    // A statement that opened it with an error of its own (COMMIT; BEGIN
    // after a failed statement) keeps that error, which says more.
    if (!m_openerFailed)
        recordStatementError(
            RecordedError(error, RecordedError::Kind::ConnectionKept), m_statement, m_target, host);
    // A transaction left open by no statement of this cycle is the device's.
    if (m_statement.isEmpty())
        m_target.deviceRecord()->lastError = error.text();
    // The opener has its error already; the writes after it get theirs.
    if (!m_members.empty() && m_members.front().target.batchEntry() == m_target.batchEntry()
        && m_members.front().statement == m_statement)
        m_members.erase(m_members.begin());
    undone(text, host);
    m_cause.clear();
}

} // namespace PsqlQuery
