// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A read statement run and its item text made in one step, the rows read
// as the server sends them where that may matter, so that a large result is
// never held whole besides its text. Internal to the library.
#ifndef PSQL_STREAMEDREAD_H
#define PSQL_STREAMEDREAD_H

#include "queryoutcome.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

namespace PsqlQuery {

// The statement run as QSqlQuery(statement, database) runs it, without the
// query that that constructor makes first and replaces; a forward-only
// query reads the rows one by one as they arrive.
QSqlQuery runStatement(
    const QString &statement, const QSqlDatabase &database, bool forwardOnly = false);

struct StatementRead {
    StatementOutcome outcome;
    // The item text; made only for an outcome that the outcome check lets
    // be stored (no error, and columns or affected rows).
    QString text;
    int rows = 0; // rows of the result; -1 where they were not counted
};

// several: the text may hold several statements
// (StatementFacts::several()), whose later results are read too.
//
// Runs the statement on the database as the read cycle runs it, with the
// result read whole: QSqlQuery(statement, database), its outcome
// (outcomeOf()) and its item text (toJson() on the first row). The query
// has ended when it returns.
StatementRead readWhole(const QString &statement, const QSqlDatabase &database, bool several);

// The same with the rows read one by one as they arrive (the QPSQL
// driver's single-row mode), written into the item text as they come: the
// same outcome and text, the rest of a text of several statements read and
// dropped as the driver drops it.
StatementRead readStreamed(const QString &statement, const QSqlDatabase &database, bool several);

// Reads the results of the query's statement after the one it stands on,
// where the text may hold several statements (StatementFacts::several()):
// the error of a later statement becomes the outcome's. A copy to or from
// the client that the server started anyway is ended, and its error is the
// outcome's. The outcome also learns which results ended a transaction.
void readLaterResults(QSqlQuery *query, StatementOutcome *outcome, bool several);

// One of the two: whole for a statement that the thread read last time
// with few rows (one round of the driver less per statement), else row by
// row.
StatementRead readStatement(const QString &statement, const QSqlDatabase &database, bool several);
// Whether the thread read the statement last time with few rows, and what
// it read now: how readStatement() chooses.
bool readFewLastTime(const QString &statement);
void rememberRead(const QString &statement, const StatementRead &read);
// The size of the item text that the thread read of the statement last
// time (0 when it does not know): the room that a text read row by row,
// whose size the rows do not tell beforehand, is given at once.
int lastTextSize(const QString &statement);

// The error of a result that ended in an error, as the driver words it when
// it reads the result whole; reading it row by row, it words it as a row
// that it could not get. The second reads the query's remaining results
// first, as the driver does then, and takes the connection's message anew.
QSqlError asWholeResultError(const QSqlError &rowError);
QSqlError wholeResultError(const QSqlQuery &query, const QSqlError &rowError);

} // namespace PsqlQuery

#endif
