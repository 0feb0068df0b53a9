// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What a session sends besides the results of its statements: the server's
// notices, which libpq would print on the host's standard error, and the
// notifications of a LISTEN, which libpq would queue without end. Internal
// to the library.
#ifndef PSQL_SESSIONMESSAGES_H
#define PSQL_SESSIONMESSAGES_H

#include <QStringList>

#include <libpq-fe.h>

namespace PsqlConnection {

// From now on the connection's notices are kept for takeNotices() instead
// of being printed. Called in the thread that opened it.
void keepNotices(PGconn *connection);
// The notices that the calling thread's connections received since the
// last call, each as the server worded it; at most a few are kept between
// two calls, and a count of the rest.
QStringList takeNotices();

// Drops the notifications that libpq has queued for the connection.
void dropNotifications(PGconn *connection);

} // namespace PsqlConnection

#endif
