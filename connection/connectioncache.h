// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// One Qt SQL connection per device and calling thread, cached from cycle to
// cycle: handed out open, marked or closed when it must not be reused, and
// torn down per device or all at once. Log lines go to the host; none shows
// a password. Internal to the library.
#ifndef PSQL_CONNECTIONCACHE_H
#define PSQL_CONNECTIONCACHE_H

#include "logwords.h"

#include <qorrecords.h>

#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <memory>

class PluginInterface;

namespace PsqlConnection {

struct DeadlineTarget;
struct SessionBaseline;

// What an open connection brings besides its name, made in the thread that
// opened it.
struct OpenedSession {
    // What a statement deadline acts on (statementdeadline.h); null when the
    // device sets no statement timeout.
    std::shared_ptr<const DeadlineTarget> deadline;
    // The session settings as the open left them (sessionsettings.h).
    std::shared_ptr<const SessionBaseline> settings;
    // Whether the device lets the cycles use libpq's pipeline mode, as its
    // parameters said when the connection was opened.
    bool pipeline = true;
};

// A cycle's hold on the calling thread's connection of a device, from the
// open request to its end. Teardown from another thread does not close a
// held connection under the cycle: it cancels the running statement, and
// the holder removes the connection when it lets go.
class ConnectionLease {
public:
    // Opens or reuses the connection as connectToSQLdatabase does.
    ConnectionLease(DeviceInstancePlugin *device, PluginInterface &host);
    ~ConnectionLease();

    bool isOpen() const
    {
        return m_open;
    }
    const QSqlDatabase &database() const
    {
        return m_database;
    }
    // Whether another thread has torn the device's connections down since:
    // the cycle then runs no further statement.
    bool isTornDown() const;
    const std::shared_ptr<const DeadlineTarget> &deadlineTarget() const
    {
        return m_session.deadline;
    }
    const std::shared_ptr<const SessionBaseline> &sessionBaseline() const
    {
        return m_session.settings;
    }
    // Whether the cycle may send its statements in pipeline mode: true
    // unless the device's "pipeline" parameter is off.
    bool pipelineAllowed() const
    {
        return m_session.pipeline;
    }

private:
    Q_DISABLE_COPY(ConnectionLease)

    QString m_key;
    QSqlDatabase m_database;
    OpenedSession m_session;
    // Set by a teardown of the held connection's entry (null when the
    // request found none).
    std::shared_ptr<const std::atomic<bool>> m_tornDown;
    bool m_open = false;
};

// Hands the calling thread an open connection for the device; the
// connection stays cached for the thread's next call.
bool connectToSQLdatabase(DeviceInstancePlugin *device, QSqlDatabase *database,
    QString &connectionName, PluginInterface &host);
// Tears down the device's cached connections of every thread.
void removeSQLdatabase(DeviceInstancePlugin *device, PluginInterface &host);
// Closes the calling thread's connection; the next use reconnects.
void closeSQLdatabase(DeviceInstancePlugin *device, PluginInterface &host);
// Tears down the connections of the host's devices of this plugin, then
// every other cached one.
void removeAllSQLdatabases(PluginInterface &host);

// Only flags the calling thread's entry: a handle the caller still holds
// stays usable, and the next open request replaces the connection.
void markQtConnectionForReconnect(const DeviceInstancePlugin *device);

// Whether the connection's session is inside a transaction block, in good
// order or failed.
bool isInsideTransaction(const QSqlDatabase &database);

// The text recorded for a statement that was not run because the device's
// connections were torn down during its cycle.
extern const QLatin1String kTornDownText;

// How the device's error begins when its cycle got no connection: then why.
inline constexpr QLatin1String kOpenFailedText = PsqlLog::words("Failed to open database: ");

} // namespace PsqlConnection

#endif
