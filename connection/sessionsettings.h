// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The session settings that the plugin's values depend on: the client
// encoding and the date style that the driver sets at open, the interval
// style, the float digits and the bytea form. A statement may change them
// (SET, RESET ALL, DISCARD ALL, set_config()); the cycles set them back, so
// that no later value depends on what ran before. Internal to the library.
#ifndef PSQL_SESSIONSETTINGS_H
#define PSQL_SESSIONSETTINGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include <libpq-fe.h>

class QSqlDatabase;

namespace PsqlConnection {

// The settings as the open left them.
struct SessionBaseline {
    QByteArray clientEncoding;
    QByteArray dateStyle;
    QByteArray intervalStyle;
    QByteArray extraFloatDigits;
    QByteArray byteaOutput;
};

// Read once, right after the open, in the thread that opened it; null when
// the connection has none.
std::shared_ptr<const SessionBaseline> sessionBaselineFor(PGconn *connection);

// The settings that differ from the baseline now, by their names; the
// unreported ones are asked for (one round trip) only when asked to, after a
// statement that may have changed them. No statement may be running on the
// connection.
QStringList changedSettings(
    PGconn *connection, const SessionBaseline &baseline, bool askUnreported);

// Sets the named settings back to the baseline; false when the server
// refused (in a failed transaction, whose end undoes the change anyway).
bool restoreSettings(PGconn *connection, const SessionBaseline &baseline, const QStringList &names);

} // namespace PsqlConnection

#endif
