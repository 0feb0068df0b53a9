// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A client-side bound on a statement of a device that sets a statement
// timeout: a server that stops answering (its backend stopped, its host
// frozen) cannot end the statement itself, so past the deadline the client
// asks for a cancel and closes the connection's socket, and the blocked
// call returns with an error. Internal to the library.
#ifndef PSQL_STATEMENTDEADLINE_H
#define PSQL_STATEMENTDEADLINE_H

#include <qorrecords.h>

#include <QSqlError>

#include <chrono>
#include <memory>

#include <libpq-fe.h>

class PluginInterface;

namespace PsqlConnection {

// What a deadline acts on: the open connection's cancel request and socket.
struct DeadlineTarget;

// The target for an open connection, made in the thread that opened it;
// null when the connection has no deadline or no socket.
std::shared_ptr<const DeadlineTarget> deadlineTargetFor(
    PGconn *connection, std::shared_ptr<PGcancel> cancel, std::chrono::milliseconds deadline);

// Bounds the statement that the caller runs on the target's connection from
// construction to end(). Costs a lock and a list entry when the connection
// has a deadline (a target), nothing otherwise. When the deadline passed,
// finish() or the destructor logs it.
class StatementDeadline {
public:
    StatementDeadline(std::shared_ptr<const DeadlineTarget> target,
        const DeviceInstancePlugin &device, PluginInterface &host);
    ~StatementDeadline();

    // The statement has returned: what follows is not bounded. Also done by
    // the destructor.
    void end();
    // After end(): the deadline closed the connection under the statement,
    // so the statement's own outcome is only that; error() says what
    // happened instead, for the cycle to record.
    bool closedConnection() const
    {
        return m_closed;
    }
    QSqlError error() const;
    // Ends the deadline and logs what it did, once. True when it closed the
    // connection, which its owner must then no longer reuse.
    bool finish();

private:
    Q_DISABLE_COPY(StatementDeadline)

    const DeviceInstancePlugin &m_device;
    PluginInterface &m_host;
    std::chrono::milliseconds m_after { 0 };
    quint64 m_serial = 0; // zero: nothing armed
    bool m_fired = false;
    bool m_cancelSent = false;
    bool m_closed = false;
    bool m_finished = false;
};

} // namespace PsqlConnection

#endif
