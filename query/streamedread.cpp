// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "streamedread.h"

#include "driverresult.h"
#include "resulttext.h"

#include <connection/nativehandle.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QSqlQuery>

#include <array>
#include <cstring>

namespace PsqlQuery {
namespace {

bool storable(const StatementOutcome &outcome)
{
    return outcome.error.type() == QSqlError::NoError
        && !(outcome.columns == 0 && outcome.rowsAffected == 0);
}

// The outcome and text of a query that has run: the text for its first row
// on, as toJson() writes it, then the statement's later results.
StatementRead readOf(QSqlQuery *query, bool several)
{
    StatementRead read;
    read.outcome = outcomeOf(*query);
    if (const PGresult *result = PsqlConnection::nativeResult(*query))
        read.rows = query->isSelect() ? PQntuples(result) : 0;
    query->next();
    if (storable(read.outcome))
        read.text = toJson(query);
    readLaterResults(query, &read.outcome, several);
    if (!storable(read.outcome))
        read.text = QString();
    return read;
}

// Notes the query's result if it ended a transaction: its tag is COMMIT or
// ROLLBACK.
void noteTransactionEnd(const QSqlQuery &query, int statement, StatementOutcome *outcome)
{
    const PGresult *result = PsqlConnection::nativeResult(query);
    const char *tag = result ? PQcmdStatus(const_cast<PGresult *>(result)) : "";
    if (std::strcmp(tag, "COMMIT") == 0)
        outcome->transactionEnds.append({ statement, true });
    else if (std::strcmp(tag, "ROLLBACK") == 0)
        outcome->transactionEnds.append({ statement, false });
}

// Ends a copy to or from the client that the server started although the
// text did not read as one (a later statement read in another encoding):
// the driver would loop on it for ever. A copy out is cancelled and its
// data dropped; a copy in is ended with an error. True when one was ended.
bool endStartedCopy(PGconn *connection)
{
    bool ended = false;
    bool cancelled = false;
    while (PGresult *result = PQgetResult(connection)) {
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
            ended = true;
            if (PQputCopyEnd(connection, "COPY from the client is not supported") < 0)
                break;
        }
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            ended = true;
            if (!cancelled) {
                if (PGcancel *cancel = PQgetCancel(connection)) {
                    char error[256];
                    PQcancel(cancel, error, int(sizeof error));
                    PQfreeCancel(cancel);
                }
                cancelled = true;
            }
            char *data = nullptr;
            int got;
            while ((got = PQgetCopyData(connection, &data, 0)) >= 0) {
                PQfreemem(data);
                data = nullptr;
            }
            if (got == -2)
                break;
        }
        if (PQstatus(connection) != CONNECTION_OK)
            break;
    }
    return ended;
}

// The statements that a thread read last, by their text's hash and length,
// with the rows each gave.
struct RecentRead {
    uint hash = 0;
    int length = -1;
    int rows = 0;
    int textSize = 0; // UTF-16 units

    void remember(const StatementRead &read)
    {
        rows = read.rows;
        textSize = read.text.size();
    }
};
constexpr int kRecentReads = 32;
// Up to this many rows a result read whole costs less than one read row
// by row and holds little memory.
constexpr int kFewRows = 64;

struct RecentReads {
    std::array<RecentRead, kRecentReads> reads;
    int next = 0;

    RecentRead *find(uint hash, int length)
    {
        for (RecentRead &read : reads) {
            if (read.hash == hash && read.length == length)
                return &read;
        }
        return nullptr;
    }
};

} // namespace

void readLaterResults(QSqlQuery *query, StatementOutcome *outcome, bool several)
{
    outcome->transactionEnds.clear();
    int statement = 0;
    if (query->isActive())
        noteTransactionEnd(*query, statement, outcome);
    while (several && query->nextResult())
        noteTransactionEnd(*query, ++statement, outcome);
    const QSqlError later = query->lastError();
    if (outcome->error.type() == QSqlError::NoError && later.type() != QSqlError::NoError) {
        outcome->error = later;
        outcome->errorKind = RecordedError::Kind::Reported;
    }
    PGconn *connection = PsqlConnection::nativeConnection(*query);
    if (!connection || PQtransactionStatus(connection) != PQTRANS_ACTIVE)
        return;
    if (endStartedCopy(connection)) {
        const bool lost = PQstatus(connection) != CONNECTION_OK;
        outcome->error = clientCopyError();
        outcome->errorKind
            = lost ? RecordedError::Kind::ConnectionLost : RecordedError::Kind::ConnectionKept;
    }
}

QSqlQuery runStatement(const QString &statement, const QSqlDatabase &database, bool forwardOnly)
{
    if (!database.isValid())
        return QSqlQuery(statement, database);
    QSqlQuery query(database.driver()->createResult());
    query.setForwardOnly(forwardOnly);
    if (!statement.isEmpty())
        query.exec(statement);
    return query;
}

QSqlError asWholeResultError(const QSqlError &rowError)
{
    return QSqlError(QLatin1String("QPSQL: ")
            + QCoreApplication::translate("QPSQLResult", "Unable to create query"),
        rowError.databaseText(), rowError.type(), rowError.nativeErrorCode());
}

QSqlError wholeResultError(const QSqlQuery &query, const QSqlError &rowError)
{
    PGconn *connection = PsqlConnection::nativeConnection(query);
    if (!connection || !PsqlConnection::nativeResult(query))
        return asWholeResultError(rowError);
    // Read whole, the driver reads the statement's results to their end
    // before it words the error, which adds libpq's words for a connection
    // that closed after the error to the connection's message; then it
    // takes that message, as it decodes the connection's text, and the
    // error's code.
    while (PGresult *rest = PQgetResult(connection))
        PQclear(rest);
    const char *message = PQerrorMessage(connection);
    const QString text
        = decodesUtf8(connection) ? QString::fromUtf8(message) : QString::fromLocal8Bit(message);
    return asWholeResultError(QSqlError(rowError.driverText(),
        text + QStringLiteral("(%1)").arg(rowError.nativeErrorCode()), rowError.type(),
        rowError.nativeErrorCode()));
}

StatementRead readWhole(const QString &statement, const QSqlDatabase &database, bool several)
{
    QSqlQuery query = runStatement(statement, database);
    return readOf(&query, several);
}

StatementRead readStreamed(const QString &statement, const QSqlDatabase &database, bool several)
{
    if (!database.isValid())
        return readWhole(statement, database, several);
    QSqlQuery query = runStatement(statement, database, true);
    // The driver falls back to reading the result whole where it cannot
    // read it row by row; a statement that failed at once, or is no
    // select, is as it would be read whole.
    if (!(query.isActive() && query.isSelect() && query.isForwardOnly()))
        return readOf(&query, several);

    StatementRead read;
    const PGresult *columns = PsqlConnection::nativeResult(query);
    if (RowTextWriter::canWrite(columns, PsqlConnection::nativeConnection(query))) {
        RowTextWriter writer(columns, lastTextSize(statement));
        while (query.next())
            writer.appendRows(PsqlConnection::nativeResult(query));
        read.rows = writer.rows();
        read.text = writer.finish();
    } else {
        query.next();
        read.text = toJsonByValues(&query);
        read.rows = -1;
    }
    read.outcome = outcomeOf(query);
    const bool failedInRows = read.outcome.error.type() != QSqlError::NoError;
    if (failedInRows) {
        // Read whole, the result would have been the error alone and the
        // query not active: no executed text, no record, no affected rows.
        read.outcome.error = wholeResultError(query, read.outcome.error);
        read.outcome.executed = QString();
        read.outcome.columns = 0;
        read.outcome.rowsAffected = -1;
    } else {
        readLaterResults(&query, &read.outcome, several);
    }
    if (!storable(read.outcome))
        read.text = QString();
    return read;
}

namespace {

thread_local RecentReads recentReads;

} // namespace

namespace {

// The thread's entry for the statement, made (rows not counted) if it has
// none.
RecentRead &recentRead(const QString &statement)
{
    const uint hash = qHash(statement);
    RecentRead *known = recentReads.find(hash, statement.size());
    if (!known) {
        known = &recentReads.reads[size_t(recentReads.next)];
        recentReads.next = (recentReads.next + 1) % kRecentReads;
        known->hash = hash;
        known->length = statement.size();
        known->rows = -1;
        known->textSize = 0;
    }
    return *known;
}

bool fewRows(const RecentRead &read)
{
    return read.rows >= 0 && read.rows <= kFewRows;
}

} // namespace

bool readFewLastTime(const QString &statement)
{
    const RecentRead *known = recentReads.find(qHash(statement), statement.size());
    return known && fewRows(*known);
}

void rememberRead(const QString &statement, const StatementRead &read)
{
    recentRead(statement).remember(read);
}

int lastTextSize(const QString &statement)
{
    const RecentRead *known = recentReads.find(qHash(statement), statement.size());
    return known ? known->textSize : 0;
}

StatementRead readStatement(const QString &statement, const QSqlDatabase &database, bool several)
{
    RecentRead &known = recentRead(statement);
    // A text of several statements is read as its results arrive, never
    // whole: the driver would read a copy that a later one starts for ever.
    const bool few = fewRows(known) && !several;
    StatementRead read = few ? readWhole(statement, database, several)
                             : readStreamed(statement, database, several);
    known.remember(read);
    return read;
}

} // namespace PsqlQuery
