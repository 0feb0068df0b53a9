// Connection management of the PostgreSQL plugin: one Qt SQL connection per
// device and calling thread, cached from cycle to cycle, opened with the
// device's parameters, marked or torn down when it must not be reused, and
// log lines that never show a password.
#include "connectionloss.h"
#include "sql.h"

#include <plugininterface.h>

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <limits>

namespace {

const QLatin1String kDriverName("QPSQL");
const QLatin1String kConnectionNameSuffix("_SQLAPP");

const QLatin1String kDatabaseParameter("database");
const QLatin1String kUserNameParameter("username");
const QLatin1String kPasswordParameter("password");
const QLatin1String kPortParameter("port");

const QLatin1String kEmptyPasswordMark("<empty>");
const QLatin1String kRedactedPasswordMark("<redacted>");
const QLatin1String kFirstHiddenKey("PWD");
const QLatin1String kSecondHiddenKey("Password");
const QLatin1String kHiddenValue("=<redacted>");
const QLatin1Char kPartSeparator(';');
const QLatin1Char kKeyValueSeparator('=');

// PostgreSQL cuts a longer database name to this many bytes before it
// quotes the name in its error text.
const int kServerIdentifierMaxBytes = 63;

// Lower-case phrases whose presence in an error text means the connection
// to the server is gone. Only these count; the list is fixed.
const char *const kConnectionLossPhrases[] = {
    "server has gone away",
    "lost connection",
    "not connected",
    "connection is broken",
    "connection closed",
    "connection failure",
    "communication link failure",
    "connection reset",
    "unexpected eof from the server",
    "invalid cursor state",
    "broken pipe",
    "socket error",
};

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

QString sanitizePasswordForLogging(const QString &password)
{
    return password.isEmpty() ? QString(kEmptyPasswordMark) : QString(kRedactedPasswordMark);
}

// Hides the values of the PWD and Password parts of a "key=value;..." text.
QString sanitizeConnectionStringForLogging(const QString &text)
{
    QStringList parts = text.split(kPartSeparator, Qt::KeepEmptyParts);
    for (QString &part : parts) {
        const int separator = part.indexOf(kKeyValueSeparator);
        const QString key = (separator < 0 ? part : part.left(separator)).trimmed();
        if (key.compare(kFirstHiddenKey, Qt::CaseInsensitive) == 0
            || key.compare(kSecondHiddenKey, Qt::CaseInsensitive) == 0)
            part = key + kHiddenValue;
    }
    return parts.join(kPartSeparator);
}

void hideDatabaseName(QString &text, const QString &databaseName)
{
    if (databaseName.isEmpty())
        return;
    const QString sanitized = sanitizeConnectionStringForLogging(databaseName);
    if (sanitized != databaseName)
        text.replace(databaseName, sanitized);
}

// The server repeats the database name in its error text ("database ... does
// not exist"), so a password part inside that name would reach the device's
// last error and the log through the error text too.
QString sanitizeOpenErrorText(const QString &errorText, const QString &databaseName)
{
    QString text = errorText;
    hideDatabaseName(text, databaseName);
    const QByteArray bytes = databaseName.toUtf8();
    if (bytes.size() > kServerIdentifierMaxBytes)
        hideDatabaseName(text, QString::fromUtf8(bytes.left(kServerIdentifierMaxBytes)));
    return text;
}

bool isLikelyConnectionErrorText(const QString &text)
{
    const QString lowered = text.toLower();
    for (const char *phrase : kConnectionLossPhrases) {
        if (lowered.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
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

namespace PsqlConnection {

bool isLikelyConnectionError(const QSqlError &error)
{
    return isLikelyConnectionErrorText(error.text());
}

// Only flags the calling thread's entry: a handle the caller still holds
// stays usable, and the next open request replaces the connection.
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

bool SQL::connectToSQLdatabase(
    DeviceInstancePlugin *device, QSqlDatabase *database, QString &connectionName)
{
    if (!device || !database)
        return false;

    const QString key = connectionCacheKey(device);
    bool retrying = false;
    {
        QMutexLocker cacheLocker(&connectionCacheMutex);
        CachedQtConnection &entry = cachedQtConnections[key];
        entry.deviceId = device->id;
        // A cached name is the same text; sharing it keeps the reuse path
        // free of a second allocation.
        if (entry.connectionName.isEmpty())
            entry.connectionName = connectionNameForKey(key);
        connectionName = entry.connectionName;

        bool registered = false;
        if (!entry.needsReconnect) {
            DatabaseMutexGuard databaseLocker;
            *database = QSqlDatabase::database(connectionName, false);
            if (database->isValid()) {
                if (database->isOpen()) {
                    logDebug(QLatin1String("Using existing SQL connection: ") + connectionName);
                    return true;
                }
                // Left closed by a failed open: apply the parameters again.
                retrying = true;
                logDebug(QLatin1String("Retrying SQL connection open for device ")
                    + deviceLabel(*device) + QLatin1String(": ") + connectionName);
            } else {
                registered = QSqlDatabase::contains(connectionName);
            }
        }

        if (!retrying) {
            if (entry.needsReconnect)
                logDebug(QLatin1String("Cached SQL connection marked for reconnect for device ")
                    + deviceLabel(*device) + QLatin1String(": ") + connectionName);
            else if (registered)
                logDebug(QLatin1String("Discarding stale cached SQL connection for device ")
                    + deviceLabel(*device) + QLatin1String(": ") + connectionName);

            DatabaseMutexGuard databaseLocker;
            *database = QSqlDatabase();
            cleanupCachedQtConnectionLocked(&entry);
            entry.deviceId = device->id;
            entry.connectionName = connectionName;
        }
    }

    const uint port = device->parameters[kPortParameter].toUInt();

    {
        DatabaseMutexGuard databaseLocker;
        if (!retrying) {
            logDebug(QLatin1String("Adding new SQL connection: ") + connectionName);
            *database = QSqlDatabase::addDatabase(kDriverName, connectionName);
            database->setNumericalPrecisionPolicy(QSql::HighPrecision);
        }
        logDebug(QLatin1String("Setting PSQL parameters. Device: ") + device->name
            + QLatin1String(" Host: ") + device->address + QLatin1String(", Username: ")
            + device->parameters[kUserNameParameter] + QLatin1String(" Password: ")
            + sanitizePasswordForLogging(device->parameters[kPasswordParameter]));
        database->setDatabaseName(device->parameters[kDatabaseParameter]);
    }

    // Connecting is slow and may hang on an unreachable server: it runs in
    // this thread alone, under neither lock.
    database->setHostName(device->address);
    database->setUserName(device->parameters[kUserNameParameter]);
    database->setPassword(device->parameters[kPasswordParameter]);
    if (port > 0 && port <= uint(std::numeric_limits<int>::max()))
        database->setPort(int(port));

    if (database->open()) {
        recordOpenAttempt(key, device->id, connectionName);
        logDebug(QLatin1String("Connection open to database. Host: ") + database->hostName()
            + QLatin1String(" Database: ")
            + sanitizeConnectionStringForLogging(database->databaseName()));
        return true;
    }

    const QString databaseName = database->databaseName();
    const QString errorText = sanitizeOpenErrorText(database->lastError().text(), databaseName);
    device->lastError = QLatin1String("Failed to open database: ") + errorText;
    logDebug(QLatin1String("Failed to open database! Host: ") + database->hostName()
        + QLatin1String(" Database: ") + sanitizeConnectionStringForLogging(databaseName)
        + QLatin1String(" Error: ") + errorText);
    // The connection stays registered, so the next request retries it.
    database->close();
    *database = QSqlDatabase();
    recordOpenAttempt(key, device->id, connectionName);
    return false;
}

void SQL::removeSQLdatabase(DeviceInstancePlugin *device)
{
    if (!device)
        return;
    logDebug(QLatin1String("Removing cached SQL connections for device ") + deviceLabel(*device));
    removeQtConnectionsForDevice(device->id);
}

void SQL::closeSQLdatabase(DeviceInstancePlugin *device)
{
    if (!device)
        return;
    const QString key = connectionCacheKey(device);
    QMutexLocker cacheLocker(&connectionCacheMutex);
    const auto found = cachedQtConnections.find(key);
    if (found == cachedQtConnections.end())
        return;
    CachedQtConnection &entry = found.value();
    logDebug(QLatin1String("Closing cached SQL connection for device ") + deviceLabel(*device)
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

bool SQL::stopPlugin()
{
    QList<DeviceInstancePlugin> devices = pluginInterface.getPluginDevices();
    logDebug(QLatin1String("Stopping SQL plugin. Clearing cached connections for ")
        + QString::number(devices.size()) + QLatin1String(" devices"));
    for (DeviceInstancePlugin &device : devices)
        removeSQLdatabase(&device);
    logDebug(QLatin1String("Clearing any remaining cached Qt SQL connections"));
    removeAllQtConnections();
    return true;
}
