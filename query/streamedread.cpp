#include "streamedread.h"

#include "driverresult.h"
#include "resulttext.h"

#include <connection/nativehandle.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QSqlQuery>

#include <array>

namespace PsqlQuery {
namespace {

bool storable(const StatementOutcome &outcome)
{
    return outcome.error.type() == QSqlError::NoError
        && !(outcome.columns == 0 && outcome.rowsAffected == 0);
}

// The outcome and text of a query that has run: the text for its first row
// on, as toJson() writes it.
StatementRead readOf(QSqlQuery *query)
{
    StatementRead read;
    read.outcome = outcomeOf(*query);
    if (const PGresult *result = PsqlConnection::nativeResult(*query))
        read.rows = query->isSelect() ? PQntuples(result) : 0;
    query->next();
    if (storable(read.outcome))
        read.text = toJson(query);
    return read;
}

// The statements that a thread read last, by their text's hash and length,
// with the rows each gave.
struct RecentRead {
    uint hash = 0;
    int length = -1;
    int rows = 0;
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

StatementRead readWhole(const QString &statement, const QSqlDatabase &database)
{
    QSqlQuery query = runStatement(statement, database);
    return readOf(&query);
}

StatementRead readStreamed(const QString &statement, const QSqlDatabase &database)
{
    if (!database.isValid())
        return readWhole(statement, database);
    QSqlQuery query = runStatement(statement, database, true);
    // The driver falls back to reading the result whole where it cannot
    // read it row by row; a statement that failed at once, or is no
    // select, is as it would be read whole.
    if (!(query.isActive() && query.isSelect() && query.isForwardOnly()))
        return readOf(&query);

    StatementRead read;
    const PGresult *columns = PsqlConnection::nativeResult(query);
    if (RowTextWriter::canWrite(columns, PsqlConnection::nativeConnection(query))) {
        RowTextWriter writer(columns);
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
    if (read.outcome.error.type() != QSqlError::NoError) {
        // Read whole, the result would have been the error alone and the
        // query not active: no executed text, no record, no affected rows.
        read.outcome.error = wholeResultError(query, read.outcome.error);
        read.outcome.executed = QString();
        read.outcome.columns = 0;
        read.outcome.rowsAffected = -1;
    }
    if (!storable(read.outcome))
        read.text = QString();
    return read;
}

StatementRead readStatement(const QString &statement, const QSqlDatabase &database)
{
    thread_local RecentReads recent;
    const uint hash = qHash(statement);
    RecentRead *known = recent.find(hash, statement.size());
    const bool few = known && known->rows >= 0 && known->rows <= kFewRows;
    StatementRead read = few ? readWhole(statement, database) : readStreamed(statement, database);
    if (!known) {
        known = &recent.reads[size_t(recent.next)];
        recent.next = (recent.next + 1) % kRecentReads;
        known->hash = hash;
        known->length = statement.size();
    }
    known->rows = read.rows;
    return read;
}

} // namespace PsqlQuery
