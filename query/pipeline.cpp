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

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace PsqlQuery {
namespace {

// How long a cancelled pipeline waits for the running statement's answer
// before it asks again.
constexpr int kCancelAgainMs = 100;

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
QString plainText(const PGresult *result, int row, int column, const PsqlJson::LocalTimeZone &zone)
{
    using PostgresTypes::DriverValue;
    const int oid = int(PQftype(result, column));
    if (!PQgetisnull(result, row, column))
        return PsqlJson::plainText(oid, PQgetvalue(result, row, column), zone);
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

void readFirstRow(const PGresult *result, FirstRow *firstRow)
{
    const bool onRow = PQntuples(result) > 0;
    PsqlJson::LocalTimeZone zone;
    zone.refresh();
    for (int c = 0; c < PQnfields(result); ++c)
        firstRow->append({ QString::fromUtf8(PQfname(result, c)),
            onRow ? plainText(result, 0, c, zone) : QString() });
}

QSqlError unknownEffectError()
{
    return QSqlError(QStringLiteral("The connection was lost before the statement's result "
                                    "arrived (not connected to the database server); whether it "
                                    "took effect is unknown"),
        QString(), QSqlError::ConnectionError);
}

thread_local quint64 sentTogether = 0;

bool storable(const StatementOutcome &outcome)
{
    return outcome.error.type() == QSqlError::NoError
        && !(outcome.columns == 0 && outcome.rowsAffected == 0);
}

} // namespace

quint64 statementsSentTogether()
{
    return sentTogether;
}

// libpq 15 flushes at every sync, which costs a segment and a system call's
// way through the network stack for each statement. A corked socket holds
// them until the first result is wanted, when it sends them as one; a
// socket that is not TCP (a Unix socket) ignores it.
void setCorked(PGconn *connection, bool corked)
{
    const int socket = PQsocket(connection);
    const int on = corked ? 1 : 0;
    if (socket >= 0)
        setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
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
    if (m_corked)
        setCorked(m_connection, false);
    // What was sent and not taken: its results and syncs.
    while (!m_broken && !m_sent.empty())
        takeNext(nullptr);
    // A pipeline that broke leaves the connection to be replaced.
    PQexitPipelineMode(m_connection);
}

bool Pipeline::send(int index, const QString &statement, StatementUse use, bool rowByRow)
{
    if (!m_ok || m_broken)
        return false;
    // As the driver sends it: UTF-8, untrimmed, without parameters.
    const QByteArray text = statement.toUtf8();
    if (!m_corked) {
        setCorked(m_connection, true);
        m_corked = true;
    }
    if (PQsendQueryParams(m_connection, text.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)
            != 1
        || PQpipelineSync(m_connection) != 1)
        return false;
    m_sent.push_back({ index, statement, use, rowByRow });
    ++sentTogether;
    return true;
}

StatementRead Pipeline::takeNext(FirstRow *firstRow)
{
    if (m_corked) {
        setCorked(m_connection, false);
        m_corked = false;
    }
    if (m_sent.empty()) {
        StatementRead read;
        read.outcome = notConnectedOutcome(QString());
        return read;
    }
    const Sent sent = std::move(m_sent.front());
    m_sent.pop_front();
    return read(sent, firstRow);
}

void Pipeline::cancelRunning()
{
    if (m_corked) {
        setCorked(m_connection, false);
        m_corked = false;
    }
    if (!m_ok || m_broken || m_sent.empty())
        return;
    const std::unique_ptr<PGcancel, void (*)(PGcancel *)> cancel(
        PQgetCancel(m_connection), PQfreeCancel);
    const int socket = PQsocket(m_connection);
    while (cancel && socket >= 0 && PQstatus(m_connection) == CONNECTION_OK
        && PQisBusy(m_connection)) {
        char error[256];
        PQcancel(cancel.get(), error, int(sizeof error));
        pollfd answer = { socket, POLLIN, 0 };
        ::poll(&answer, 1, kCancelAgainMs);
        if (PQconsumeInput(m_connection) != 1)
            return;
    }
}

StatementRead Pipeline::read(const Sent &sent, FirstRow *firstRow)
{
    StatementRead read;
    StatementOutcome &outcome = read.outcome;
    const bool write = sent.use == StatementUse::Command;
    if (m_broken && !write) {
        read.outcome = notConnectedOutcome(sent.statement);
        return read;
    }
    outcome.statement = sent.statement.trimmed();
    if (m_broken) {
        // Sent, but its result never came: it may have run.
        outcome.error = unknownEffectError();
        outcome.errorKind = RecordedError::Kind::ConnectionLost;
        return read;
    }
    // A write's rows are dropped as they come; nothing is built of them.
    const bool text = sent.use == StatementUse::ItemText;
    if (sent.rowByRow || write)
        PQsetSingleRowMode(m_connection);
    std::unique_ptr<RowTextWriter> writer;
    bool failed = false;
    bool answered = false;
    const auto fail = [&](const PGresult *result) {
        // Read whole, an error leaves the error alone: no executed text,
        // no columns, no affected rows.
        if (failed)
            return;
        outcome.error = driverError(m_connection, result);
        outcome.errorKind = RecordedError::Kind::Reported;
        outcome.executed = QString();
        outcome.columns = 0;
        outcome.rowsAffected = -1;
        failed = true;
    };
    while (PGresult *result = PQgetResult(m_connection)) {
        answered = true;
        const ExecStatusType status = PQresultStatus(result);
        switch (status) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
            if (failed)
                break;
            if (text) {
                // Row by row, the rows' number is not known beforehand; the
                // size of the text that the statement gave last time is.
                if (!writer)
                    writer = std::make_unique<RowTextWriter>(
                        result, status == PGRES_SINGLE_TUPLE ? lastTextSize(sent.statement) : 0);
                writer->appendRows(result, 0, status == PGRES_TUPLES_OK ? PQntuples(result) : 0);
            }
            if (firstRow && firstRow->isEmpty() && status != PGRES_COMMAND_OK)
                readFirstRow(result, firstRow);
            if (status != PGRES_SINGLE_TUPLE) {
                outcome.executed = outcome.statement;
                outcome.columns = status == PGRES_TUPLES_OK ? PQnfields(result) : 0;
                outcome.rowsAffected = affectedRowsOf(result);
            }
            break;
        default:
            fail(result);
            break;
        }
        PQclear(result);
    }
    if (!answered) {
        outcome.error = driverError(m_connection, nullptr);
        outcome.errorKind = PQstatus(m_connection) == CONNECTION_OK
            ? RecordedError::Kind::Reported
            : RecordedError::Kind::ConnectionLost;
        failed = true;
    }
    // The statement's sync: only there does the server commit what the
    // statement did, and an error of the commit comes before it.
    bool synced = false;
    bool ended = true; // the last call ended a result's series
    while (PQstatus(m_connection) == CONNECTION_OK) {
        PGresult *result = PQgetResult(m_connection);
        if (!result) {
            if (ended)
                break; // nothing more will come
            ended = true;
            continue;
        }
        ended = false;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            synced = true;
            break;
        }
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            fail(result);
            writer.reset();
        }
        PQclear(result);
    }
    if (!synced || PQstatus(m_connection) != CONNECTION_OK)
        m_broken = true;
    // A write whose result came but whose sync did not may have been
    // undone.
    if (!synced && write && !failed) {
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
