// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Statements of a cycle sent together on the driver's connection in libpq's
// pipeline mode: one network round trip for all of them instead of one
// each. Each statement is followed by a sync, so it stays its own implicit
// transaction, as when it runs alone, and its results, up to and with its
// sync, are read in order and judged as the driver's would be. Its whole
// state is the queue of what was sent and whose result comes next.
// Internal to the library.
#ifndef PSQL_PIPELINE_H
#define PSQL_PIPELINE_H

#include "batchplan.h"
#include "streamedread.h"

#include <QString>

#include <deque>

#include <libpq-fe.h>

namespace PsqlQuery {

// Whether the connection can take a pipeline now: open, idle, outside a
// transaction, decoding the server's text as UTF-8.
bool pipelineReady(PGconn *connection);

// How many statements the calling thread has sent in pipelines: tests count
// with it which statements went together.
quint64 statementsSentTogether();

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
    // rowByRow reads a read's rows as they arrive.
    bool send(int index, const QString &statement, StatementUse use, bool rowByRow);
    // The index that the next result belongs to; -1 when nothing is
    // pending.
    int nextIndex() const
    {
        return m_sent.empty() ? -1 : m_sent.front().index;
    }
    // The next sent statement's outcome, and the item text of a read, as
    // the statement alone would give them; for FirstRow, firstRow gets the
    // first row. A write whose result never came (the connection was lost)
    // may have run: its error says that whether it took effect is unknown;
    // a read's says that there was no connection, as if it had not been
    // sent. An error that the server reports at the statement's sync (a
    // deferred constraint, a serialization failure at commit) is the
    // statement's.
    StatementRead takeNext(FirstRow *firstRow);
    // For a pipeline whose connection was torn down: asks the server to
    // cancel the statement that runs now, until its result comes, so that
    // no statement sent after a cancelled one runs on. A request that comes
    // between two statements finds none running and is lost: it is sent
    // again.
    void cancelRunning();

private:
    struct Sent {
        int index;
        QString statement;
        StatementUse use;
        bool rowByRow;
    };
    StatementRead read(const Sent &sent, FirstRow *firstRow);

    PGconn *m_connection;
    std::deque<Sent> m_sent; // sent; their results come in this order
    bool m_ok = false;
    bool m_broken = false;
    bool m_corked = false; // the socket holds what is sent until the first read
};

} // namespace PsqlQuery

#endif
