// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "pipeline.h"

#include "driverresult.h"
#include "queryoutcome.h"
#include "resulttext.h"
#include "statementfacts.h"

#include <sqljson/postgrestext.h>
#include <sqljson/postgrestypes.h>

#include <QCoreApplication>
#include <QVariant>

#include <cstring>
#include <memory>

namespace PsqlQuery {
namespace {

// The driver's error of a statement whose result is an error: the
// connection's message, as it decodes it, with the code, as it words it.
QSqlError driverError(PGconn *connection, const PGresult *result)
{
    const char *code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const QString sqlState = code ? QString::fromLatin1(code) : QString();
    QString text = QString::fromUtf8(PQerrorMessage(connection));
    if (result)
        text += QStringLiteral("(%1)").arg(sqlState);
    return QSqlError(QLatin1String("QPSQL: ")
            + QCoreApplication::translate("QPSQLResult", "Unable to create query"),
        text, QSqlError::StatementError, sqlState);
}

// The plain text of a value as the driver's value reads: a NULL is the
// driver's null value of the column's type.
QString plainText(const PGresult *result, int row, int column)
{
    const int oid = int(PQftype(result, column));
    if (!PQgetisnull(result, row, column))
        return SqlJson::postgresDriverValue(oid, PQgetvalue(result, row, column), true).toString();
    using PostgresTypes::DriverValue;
    switch (PostgresTypes::typeFamily(oid).driverValue) {
    case DriverValue::Bool:
        return QVariant(QVariant::Bool).toString();
    case DriverValue::LongLong:
        return QVariant(QVariant::LongLong).toString();
    case DriverValue::Int:
        return QVariant(QVariant::Int).toString();
    case DriverValue::Double:
    case DriverValue::Numeric:
        return QVariant(QVariant::Double).toString();
    case DriverValue::Date:
        return QVariant(QVariant::Date).toString();
    case DriverValue::Time:
        return QVariant(QVariant::Time).toString();
    case DriverValue::DateTime:
        return QVariant(QVariant::DateTime).toString();
    case DriverValue::ByteArray:
        return QVariant(QVariant::ByteArray).toString();
    case DriverValue::String:
        break;
    }
    return QVariant(QVariant::String).toString();
}

void readFirstRow(const PGresult *result, QVector<QPair<QString, QString>> *firstRow)
{
    const bool onRow = PQntuples(result) > 0;
    for (int c = 0; c < PQnfields(result); ++c)
        firstRow->append(
            { QString::fromUtf8(PQfname(result, c)), onRow ? plainText(result, 0, c) : QString() });
}

QSqlError unknownEffectError()
{
    return QSqlError(QStringLiteral("The connection was lost before the statement's result "
                                    "arrived (not connected to the database server); whether it "
                                    "took effect is unknown"),
        QString(), QSqlError::ConnectionError);
}

bool storable(const StatementOutcome &outcome)
{
    return outcome.error.type() == QSqlError::NoError
        && !(outcome.columns == 0 && outcome.rowsAffected == 0);
}

} // namespace

bool pipelinableWrite(const QString &statement)
{
    return StatementFacts::of(statement).mayJoinRun();
}

bool pipelinableRead(const QString &statement)
{
    // What a write may, and the read guard besides.
    const StatementFacts facts = StatementFacts::of(statement);
    return facts.mayJoinRun() && facts.passesGuard();
}

bool pipelineReady(PGconn *connection)
{
    return connection && PQstatus(connection) == CONNECTION_OK
        && PQtransactionStatus(connection) == PQTRANS_IDLE
        && PQpipelineStatus(connection) == PQ_PIPELINE_OFF && decodesUtf8(connection);
}

Pipeline::Pipeline(PGconn *connection) : m_connection(connection)
{
    m_ok = pipelineReady(connection) && PQenterPipelineMode(connection) == 1;
}

Pipeline::~Pipeline()
{
    if (!m_ok)
        return;
    // What was sent and not read: its results and syncs.
    while (!m_broken && m_read < m_sent)
        next(QString(), false, false);
    // A pipeline that broke leaves the connection to be replaced.
    PQexitPipelineMode(m_connection);
}

bool Pipeline::send(const QString &statement)
{
    if (!m_ok || m_broken)
        return false;
    // As the driver sends it: UTF-8, untrimmed, without parameters.
    const QByteArray text = statement.toUtf8();
    if (PQsendQueryParams(m_connection, text.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)
            != 1
        || PQpipelineSync(m_connection) != 1)
        return false;
    ++m_sent;
    return true;
}

StatementRead Pipeline::next(
    const QString &statement, bool rowByRow, bool write, QVector<QPair<QString, QString>> *firstRow)
{
    StatementRead read;
    if (m_read >= m_sent) {
        read.outcome = notConnectedOutcome(statement);
        return read;
    }
    ++m_read;
    if (m_broken && !write) {
        read.outcome = notConnectedOutcome(statement);
        return read;
    }
    if (m_broken) {
        // Sent, but its result never came: it may have run.
        read.outcome.statement = statement.trimmed();
        read.outcome.error = unknownEffectError();
        read.outcome.errorKind = RecordedError::Kind::ConnectionLost;
        return read;
    }
    StatementOutcome &outcome = read.outcome;
    outcome.statement = statement.trimmed();
    if (rowByRow)
        PQsetSingleRowMode(m_connection);
    std::unique_ptr<RowTextWriter> writer;
    bool failed = false;
    bool answered = false;
    while (PGresult *result = PQgetResult(m_connection)) {
        answered = true;
        switch (PQresultStatus(result)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
            if (!failed) {
                if (!writer)
                    writer = std::make_unique<RowTextWriter>(result);
                writer->appendRows(result);
                if (firstRow && firstRow->isEmpty())
                    readFirstRow(result, firstRow);
                if (PQresultStatus(result) == PGRES_TUPLES_OK) {
                    outcome.executed = outcome.statement;
                    outcome.columns = PQnfields(result);
                    outcome.rowsAffected = affectedRowsOf(result);
                }
            }
            break;
        case PGRES_COMMAND_OK:
            outcome.executed = outcome.statement;
            outcome.columns = 0;
            outcome.rowsAffected = affectedRowsOf(result);
            outcome.answeredRollback = std::strcmp(PQcmdStatus(result), "ROLLBACK") == 0;
            break;
        default:
            // Read whole, an error leaves the error alone: no executed
            // text, no columns, no affected rows.
            if (!failed) {
                outcome.error = driverError(m_connection, result);
                outcome.executed = QString();
                outcome.columns = 0;
                outcome.rowsAffected = -1;
                failed = true;
            }
            break;
        }
        PQclear(result);
    }
    if (!answered) {
        outcome.error = driverError(m_connection, nullptr);
        outcome.errorKind = PQstatus(m_connection) == CONNECTION_OK
            ? RecordedError::Kind::Reported
            : RecordedError::Kind::ConnectionLost;
    }
    // The statement's sync: only there does the server commit what the
    // statement did. A write whose result came but whose sync did not may
    // have been undone.
    PGresult *sync = PQgetResult(m_connection);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || PQstatus(m_connection) != CONNECTION_OK)
        m_broken = true;
    if (!synced && write && outcome.error.type() == QSqlError::NoError) {
        outcome.error = unknownEffectError();
        outcome.errorKind = RecordedError::Kind::ConnectionLost;
    }
    if (writer) {
        read.rows = writer->rows();
        if (storable(outcome))
            read.text = writer->finish();
    }
    return read;
}

} // namespace PsqlQuery
