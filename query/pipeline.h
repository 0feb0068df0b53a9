// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Statements of a cycle sent together on the driver's connection in libpq's
// pipeline mode: one network round trip for all of them instead of one
// each. Each statement is followed by a sync, so it stays its own implicit
// transaction, as when it runs alone, and its results are read in order and
// judged as the driver's would be. Internal to the library.
#ifndef PSQL_PIPELINE_H
#define PSQL_PIPELINE_H

#include "streamedread.h"

#include <QPair>
#include <QString>
#include <QVector>

#include <libpq-fe.h>

namespace PsqlQuery {

// Whether a read statement may go into a pipeline with others: a single
// statement, which neither controls a transaction nor touches a session
// setting, and which the statement step would run as it is (the read
// guard, the checks of its text). Anything else runs on its own, between
// two pipelines, so the order in which the server sees the statements
// stays the same.
bool pipelinableRead(const QString &statement);
// The same for a write: one statement, neither controlling a transaction nor
// touching a session setting, that the step would run as it is.
bool pipelinableWrite(const QString &statement);

// Whether the connection can take a pipeline now: open, idle, outside a
// transaction, decoding the server's text as UTF-8.
bool pipelineReady(PGconn *connection);

class Pipeline {
public:
    // Enters pipeline mode; ok() tells whether it did.
    explicit Pipeline(PGconn *connection);
    // Reads what is left and leaves pipeline mode, so that the driver finds
    // the connection as it left it.
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    bool ok() const
    {
        return m_ok;
    }
    // Sends the statement and its sync; false when it could not be sent.
    bool send(const QString &statement);
    // The next sent statement's outcome and item text, as readStatement()
    // would have them; rowByRow reads its rows as they arrive. A write
    // whose result never came (the connection was lost) may have run: its
    // error says that whether it took effect is unknown; a read's says that
    // there was no connection, as if it had not been sent. firstRow, if
    // given, gets each column's name and the plain text of its value in the
    // first row, as the driver's value reads (QVariant::toString()); empty
    // texts without a row.
    StatementRead next(const QString &statement, bool rowByRow, bool write,
        QVector<QPair<QString, QString>> *firstRow = nullptr);

private:
    PGconn *m_connection;
    int m_sent = 0;
    int m_read = 0;
    bool m_ok = false;
    bool m_broken = false;
};

} // namespace PsqlQuery

#endif
