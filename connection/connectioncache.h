// One Qt SQL connection per device and calling thread, cached from cycle to
// cycle: handed out open, marked or closed when it must not be reused, and
// torn down per device or all at once. Log lines go to the host; none shows
// a password. Internal to the library.
#ifndef PSQL_CONNECTIONCACHE_H
#define PSQL_CONNECTIONCACHE_H

#include <qorrecords.h>

class PluginInterface;
class QSqlDatabase;
class QString;

namespace PsqlConnection {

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

} // namespace PsqlConnection

#endif
