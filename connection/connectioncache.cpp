// The connection cache of the PostgreSQL plugin: one Qt SQL connection per
// device and calling thread, opened with the device's parameters and reused
// until it is marked, closed or torn down.
#include "connectioncache.h"

#include "deviceparameters.h"
#include "logsanitizer.h"

#include <plugininterface.h>

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QThread>

#include <cstdio>
#include <limits>

namespace PsqlConnection {
namespace {

using namespace PsqlItems;

const QLatin1String kDriverName("QPSQL");
const QLatin1String kConnectionNameSuffix("_SQLAPP");

// One cached connection of a device in one thread. The connection itself
// stays in Qt SQL's registry; the entry only knows its name.
struct CachedQtConnection {
    int deviceId = -1;
    QString connectionName; // empty while no connection is assigned
    bool needsReconnect = false;
};

// Guarded by connectionCacheMutex. Its destruction at unload releases the
// entries only: closing and unregistering is the job of the teardown calls.
QMap<QString, CachedQtConnection> cachedQtConnections;
// Constant-initialised, so it is usable from load to unload. Lock order:
// this mutex first, then the host's database mutex, never the other way.
QMutex connectionCacheMutex;

// Holds the host's process-wide database mutex, which serialises every
// registration, look-up, closing and removal of Qt SQL connections with the
// host and its other plugins.
class DatabaseMutexGuard {
public:
    DatabaseMutexGuard()
    {
        Database::lockDatabaseMutex();
    }
    ~DatabaseMutexGuard()
    {
        Database::unlockDatabaseMutex();
    }

private:
    Q_DISABLE_COPY(DatabaseMutexGuard)
};

// What the cache holds for a connection request.
enum class CachedState {
    Open, // an open connection, handed out as it is
    Retry, // registered but left closed by a failed open: open it again
    Fresh, // none, or one that must not be reused: register a new one
};

// The calling thread's native identifier as an unsigned number.
quint64 currentThreadToken()
{
    return quint64(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

// "psql_<device id>_<thread token>", or empty for a null device. Computed
// on every request, so it is formatted in one go into a single allocation.
QString connectionCacheKey(const DeviceInstancePlugin *device)
{
    if (!device)
        return QString();
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "psql_%d_%llu", device->id,
        static_cast<unsigned long long>(currentThreadToken()));
    return QString::fromLatin1(buffer, length);
}

QString connectionNameForKey(const QString &key)
{
    return key + kConnectionNameSuffix;
}

QString deviceLabel(const DeviceInstancePlugin &device)
{
    return device.name + QLatin1String(" (") + QString::number(device.id) + QLatin1Char(')');
}

// Closes the entry's connection if it is open and unregisters it. The caller
// holds connectionCacheMutex and, inside it, the host database mutex.
void cleanupCachedQtConnectionLocked(CachedQtConnection *entry)
{
    if (!entry || entry->connectionName.isEmpty())
        return;
    if (QSqlDatabase::contains(entry->connectionName)) {
        {
            QSqlDatabase database = QSqlDatabase::database(entry->connectionName, false);
            if (database.isValid() && database.isOpen())
                database.close();
        }
        // Only the registry's own handle may be left, or Qt warns that the
        // connection is still in use.
        QSqlDatabase::removeDatabase(entry->connectionName);
    }
    entry->connectionName.clear();
    entry->needsReconnect = false;
}

// Finds what the cache holds for the key and, unless it is an open or a
// retryable connection, discards it so that a new one can be registered.
// Runs under connectionCacheMutex; the database mutex is taken inside it.
CachedState claimCachedConnection(const DeviceInstancePlugin &device, const QString &key,
    QSqlDatabase *database, QString &connectionName, PluginInterface &host)
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    CachedQtConnection &entry = cachedQtConnections[key];
    entry.deviceId = device.id;
    // A cached name is the same text; sharing it keeps the reuse path free
    // of a second allocation.
    if (entry.connectionName.isEmpty())
        entry.connectionName = connectionNameForKey(key);
    connectionName = entry.connectionName;

    bool registered = false;
    if (!entry.needsReconnect) {
        DatabaseMutexGuard databaseLocker;
        *database = QSqlDatabase::database(connectionName, false);
        if (database->isValid()) {
            if (database->isOpen()) {
                host.logDebug(QLatin1String("Using existing SQL connection: ") + connectionName);
                return CachedState::Open;
            }
            host.logDebug(QLatin1String("Retrying SQL connection open for device ")
                + deviceLabel(device) + QLatin1String(": ") + connectionName);
            return CachedState::Retry;
        }
        registered = QSqlDatabase::contains(connectionName);
    }

    if (entry.needsReconnect)
        host.logDebug(QLatin1String("Cached SQL connection marked for reconnect for device ")
            + deviceLabel(device) + QLatin1String(": ") + connectionName);
    else if (registered)
        host.logDebug(QLatin1String("Discarding stale cached SQL connection for device ")
            + deviceLabel(device) + QLatin1String(": ") + connectionName);

    DatabaseMutexGuard databaseLocker;
    *database = QSqlDatabase();
    cleanupCachedQtConnectionLocked(&entry);
    entry.deviceId = device.id;
    entry.connectionName = connectionName;
    return CachedState::Fresh;
}

// Registers a fresh connection, or takes the retried one as it is, and gives
// it the device's parameters. Runs under the database mutex.
void registerConnection(DeviceInstancePlugin *device, QSqlDatabase *database,
    const QString &connectionName, CachedState state, PluginInterface &host)
{
    DatabaseMutexGuard databaseLocker;
    if (state == CachedState::Fresh) {
        host.logDebug(QLatin1String("Adding new SQL connection: ") + connectionName);
        *database = QSqlDatabase::addDatabase(kDriverName, connectionName);
        database->setNumericalPrecisionPolicy(QSql::HighPrecision);
    }
    host.logDebug(QLatin1String("Setting PSQL parameters. Device: ") + device->name
        + QLatin1String(" Host: ") + sanitizeConnectionStringForLogging(device->address)
        + QLatin1String(", Username: ") + device->parameters[kUserNameKey]
        + QLatin1String(" Password: ")
        + sanitizePasswordForLogging(device->parameters[kPasswordKey]));
    database->setDatabaseName(device->parameters[kDatabaseKey]);
}

// Records the outcome of an open attempt. The entry may have been removed
// while no lock was held, so it is looked up (or created) anew.
void recordOpenAttempt(const QString &key, int deviceId, const QString &connectionName)
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    CachedQtConnection &entry = cachedQtConnections[key];
    entry.deviceId = deviceId;
    entry.connectionName = connectionName;
    entry.needsReconnect = false;
}

// Connecting is slow and may hang on an unreachable server: it runs in this
// thread alone, under neither lock. A failed open leaves the connection
// registered and closed, so that the next request retries it.
bool openConnection(DeviceInstancePlugin *device, const QString &key, QSqlDatabase *database,
    const QString &connectionName, PluginInterface &host)
{
    const uint port = device->parameters[kPortKey].toUInt();
    database->setHostName(device->address);
    database->setUserName(device->parameters[kUserNameKey]);
    database->setPassword(device->parameters[kPasswordKey]);
    if (port > 0 && port <= uint(std::numeric_limits<int>::max()))
        database->setPort(int(port));

    if (database->open()) {
        recordOpenAttempt(key, device->id, connectionName);
        host.logDebug(QLatin1String("Connection open to database. Host: ")
            + sanitizeConnectionStringForLogging(database->hostName())
            + QLatin1String(" Database: ")
            + sanitizeConnectionStringForLogging(database->databaseName()));
        return true;
    }

    const QString databaseName = database->databaseName();
    const QString errorText
        = sanitizeOpenErrorText(database->lastError().text(), databaseName, database->hostName());
    device->lastError = QLatin1String("Failed to open database: ") + errorText;
    host.logDebug(QLatin1String("Failed to open database! Host: ")
        + sanitizeConnectionStringForLogging(database->hostName()) + QLatin1String(" Database: ")
        + sanitizeConnectionStringForLogging(databaseName) + QLatin1String(" Error: ") + errorText);
    database->close();
    *database = QSqlDatabase();
    recordOpenAttempt(key, device->id, connectionName);
    return false;
}

void removeQtConnectionsForDevice(int deviceId)
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    DatabaseMutexGuard databaseLocker;
    for (auto it = cachedQtConnections.begin(); it != cachedQtConnections.end();) {
        if (it.value().deviceId == deviceId) {
            cleanupCachedQtConnectionLocked(&it.value());
            it = cachedQtConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void removeAllQtConnections()
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    DatabaseMutexGuard databaseLocker;
    for (auto it = cachedQtConnections.begin(); it != cachedQtConnections.end(); ++it)
        cleanupCachedQtConnectionLocked(&it.value());
    cachedQtConnections.clear();
}

} // namespace

bool connectToSQLdatabase(DeviceInstancePlugin *device, QSqlDatabase *database,
    QString &connectionName, PluginInterface &host)
{
    if (!device || !database)
        return false;
    const QString key = connectionCacheKey(device);
    const CachedState state = claimCachedConnection(*device, key, database, connectionName, host);
    if (state == CachedState::Open)
        return true;
    registerConnection(device, database, connectionName, state, host);
    return openConnection(device, key, database, connectionName, host);
}

void removeSQLdatabase(DeviceInstancePlugin *device, PluginInterface &host)
{
    if (!device)
        return;
    host.logDebug(
        QLatin1String("Removing cached SQL connections for device ") + deviceLabel(*device));
    removeQtConnectionsForDevice(device->id);
}

void closeSQLdatabase(DeviceInstancePlugin *device, PluginInterface &host)
{
    if (!device)
        return;
    const QString key = connectionCacheKey(device);
    QMutexLocker cacheLocker(&connectionCacheMutex);
    const auto found = cachedQtConnections.find(key);
    if (found == cachedQtConnections.end())
        return;
    CachedQtConnection &entry = found.value();
    host.logDebug(QLatin1String("Closing cached SQL connection for device ") + deviceLabel(*device)
        + QLatin1String(": ") + entry.connectionName
        + QLatin1String(" (next access will reconnect)"));

    DatabaseMutexGuard databaseLocker;
    if (QSqlDatabase::contains(entry.connectionName)) {
        QSqlDatabase connection = QSqlDatabase::database(entry.connectionName, false);
        if (connection.isValid() && connection.isOpen())
            connection.close();
    }
    entry.needsReconnect = true;
}

void removeAllSQLdatabases(PluginInterface &host)
{
    QList<DeviceInstancePlugin> devices = host.getPluginDevices();
    host.logDebug(QLatin1String("Stopping SQL plugin. Clearing cached connections for ")
        + QString::number(devices.size()) + QLatin1String(" devices"));
    for (DeviceInstancePlugin &device : devices)
        removeSQLdatabase(&device, host);
    host.logDebug(QLatin1String("Clearing any remaining cached Qt SQL connections"));
    removeAllQtConnections();
}

void markQtConnectionForReconnect(const DeviceInstancePlugin *device)
{
    const QString key = connectionCacheKey(device);
    if (key.isEmpty())
        return;
    QMutexLocker cacheLocker(&connectionCacheMutex);
    const auto found = cachedQtConnections.find(key);
    if (found != cachedQtConnections.end())
        found.value().needsReconnect = true;
}

} // namespace PsqlConnection
