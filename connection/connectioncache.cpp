// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The connection cache of the PostgreSQL plugin: one Qt SQL connection per
// device and calling thread, opened with the device's parameters and reused
// until it is marked, closed or torn down.
#include "connectioncache.h"

#include "connectoptions.h"
#include "deviceparameters.h"
#include "hostlist.h"
#include "logsanitizer.h"
#include "logwords.h"
#include "nativehandle.h"
#include "sessionmessages.h"
#include "sessionsettings.h"
#include "statementdeadline.h"

#include <plugininterface.h>

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>

#include <libpq-fe.h>

namespace PsqlConnection {
namespace {

using namespace PsqlItems;

const QLatin1String kDriverName("QPSQL");
const QLatin1String kConnectionNameSuffix("_SQLAPP");

// How long teardown waits for the cycles of other threads that hold one of
// the connections it removes: a cancelled statement ends at once, an open
// within its connect timeout. A cycle that takes longer removes its
// connection itself when it ends.
constexpr std::chrono::milliseconds kTeardownWait(10000);

// The life of a cache entry; changeState() makes every change.
enum class EntryState {
    Unassigned, // no connection name: nothing registered for the entry
    Assigned, // its connection is registered, or about to be, and may be reused
    Marked, // its connection must not be reused: the next request replaces it
    Removing, // torn down while a cycle holds it: the last holder removes it
};

// One cached connection of a device in one thread. The connection itself
// stays in Qt SQL's registry; the entry only knows its name.
struct CachedQtConnection {
    int deviceId = -1;
    QString connectionName; // empty while Unassigned
    EntryState state = EntryState::Unassigned;
    quint64 ownerSerial = 0; // the thread whose connection it is (threadSerial())
    int holders = 0; // open requests and cycles of the owner using it now
    // Asks the server to cancel the statement that the owner runs; usable
    // from any thread, also after the connection is gone.
    std::shared_ptr<PGcancel> cancel;
    // What the open connection brought.
    OpenedSession session;
    // Set when the entry is torn down: a cycle that holds the connection
    // reads it before each statement without the cache's lock. An entry
    // that is used again after it went gets a new one.
    std::shared_ptr<std::atomic<bool>> tornDown = std::make_shared<std::atomic<bool>>(false);
};

// Guarded by connectionCacheMutex. Its destruction at unload releases the
// entries only: closing and unregistering is the job of the teardown calls.
QMap<QString, CachedQtConnection> cachedQtConnections;
// Constant-initialised, so it is usable from load to unload. Lock order:
// this mutex first, then the host's database mutex, never the other way.
QMutex connectionCacheMutex;
// Signalled, under connectionCacheMutex, when a holder removed a connection
// that teardown left to it. The standard condition variable waits on the Qt
// mutex through its own lock and unlock calls.
std::condition_variable_any connectionReleased;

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

// What a connection request does with what the cache holds.
enum class CachedState {
    Open, // an open connection, handed out as it is
    Retry, // registered but left closed by a failed open: open it again
    Fresh, // none, or one that must not be reused: register a new one
    TornDown, // torn down while held: no connection for the request
};

// The calling thread's native identifier as an unsigned number.
quint64 currentThreadToken()
{
    return quint64(reinterpret_cast<quintptr>(QThread::currentThreadId()));
}

// A number of the calling thread that no other thread of the process gets,
// unlike its native identifier, which a thread started later may reuse.
quint64 threadSerial()
{
    static std::atomic<quint64> lastSerial { 0 };
    thread_local const quint64 serial = ++lastSerial;
    return serial;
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
        // Qt hands out a connection only in the thread that owns it; another
        // thread's connection is closed by unregistering it, which happens
        // only while no cycle holds it.
        if (entry->ownerSerial == threadSerial()) {
            QSqlDatabase database = QSqlDatabase::database(entry->connectionName, false);
            if (database.isValid() && database.isOpen())
                database.close();
        }
        // Only the registry's own handle may be left, or Qt warns that the
        // connection is still in use.
        QSqlDatabase::removeDatabase(entry->connectionName);
    }
    entry->connectionName.clear();
    entry->cancel.reset();
    entry->session = OpenedSession();
}

// The one place where an entry's state changes. The caller holds
// connectionCacheMutex, and for Unassigned the database mutex inside it.
void changeState(CachedQtConnection *entry, EntryState next)
{
    // A torn-down entry only goes, whatever its holder does meanwhile.
    if (entry->state == EntryState::Removing && next != EntryState::Unassigned)
        return;
    switch (next) {
    case EntryState::Unassigned:
        cleanupCachedQtConnectionLocked(entry);
        entry->tornDown = std::make_shared<std::atomic<bool>>(false);
        break;
    case EntryState::Marked:
        // Its descriptor of the socket would keep a closed connection's
        // socket open; a cycle that holds the connection has its own.
        entry->session.deadline.reset();
        break;
    case EntryState::Removing:
        entry->tornDown->store(true, std::memory_order_release);
        break;
    case EntryState::Assigned:
        break;
    }
    entry->state = next;
}

// What the cache holds under the entry's name, as a request finds it. The
// caller holds both locks.
enum class Found { Open, Closed, Marked, Stale, Unregistered, TornDown };

Found findCachedConnection(const CachedQtConnection &entry, QSqlDatabase *database)
{
    if (entry.state == EntryState::Removing)
        return Found::TornDown;
    if (entry.state == EntryState::Marked)
        return Found::Marked;
    // The key holds the native thread identifier: a connection under it
    // that another thread owns was left by an ended thread whose identifier
    // this one got. Qt would refuse to hand it out here; it is discarded.
    if (entry.ownerSerial == threadSerial()) {
        *database = QSqlDatabase::database(entry.connectionName, false);
        if (database->isValid())
            return database->isOpen() ? Found::Open : Found::Closed;
    }
    return QSqlDatabase::contains(entry.connectionName) ? Found::Stale : Found::Unregistered;
}

std::shared_ptr<PGcancel> cancelRequestFor(const QSqlDatabase &database)
{
    PGconn *connection = nativeConnection(database);
    PGcancel *cancel = connection ? PQgetCancel(connection) : nullptr;
    if (!cancel)
        return nullptr;
    return std::shared_ptr<PGcancel>(cancel, PQfreeCancel);
}

void sendCancelRequests(const QVector<std::shared_ptr<PGcancel>> &cancels)
{
    for (const std::shared_ptr<PGcancel> &cancel : cancels) {
        char error[256];
        PQcancel(cancel.get(), error, int(sizeof error));
    }
}

// Finds what the cache holds for the key and, unless it is an open or a
// retryable connection, discards it so that a new one can be registered.
// Runs under connectionCacheMutex; the database mutex is taken inside it.
CachedState claimCachedConnection(const DeviceInstancePlugin &device, const QString &key,
    QSqlDatabase *database, QString &connectionName, OpenedSession *session, PluginInterface &host)
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    CachedQtConnection &entry = cachedQtConnections[key];
    entry.deviceId = device.id;
    ++entry.holders;
    if (entry.state == EntryState::Unassigned) {
        entry.connectionName = connectionNameForKey(key);
        entry.ownerSerial = threadSerial();
        changeState(&entry, EntryState::Assigned);
    }
    // A cached name is the same text; sharing it keeps the reuse path free
    // of a second allocation.
    connectionName = entry.connectionName;

    // The registry is looked at under the database mutex, and a connection
    // handed out is logged under it; a discarded one is logged without it.
    Found found;
    {
        DatabaseMutexGuard databaseLocker;
        found = findCachedConnection(entry, database);
        if (found == Found::Open) {
            host.logDebug(PsqlLog::kUsingConnection + connectionName);
            *session = entry.session;
            return CachedState::Open;
        }
        if (found == Found::Closed) {
            host.logDebug(QLatin1String("Retrying SQL connection open for device ")
                + deviceLabel(device) + QLatin1String(": ") + connectionName);
            return CachedState::Retry;
        }
    }
    switch (found) {
    case Found::Open:
    case Found::Closed:
        break;
    case Found::TornDown:
        *database = QSqlDatabase();
        return CachedState::TornDown;
    case Found::Marked:
        host.logDebug(QLatin1String("Cached SQL connection marked for reconnect for device ")
            + deviceLabel(device) + QLatin1String(": ") + connectionName);
        break;
    case Found::Stale:
        host.logDebug(QLatin1String("Discarding stale cached SQL connection for device ")
            + deviceLabel(device) + QLatin1String(": ") + connectionName);
        break;
    case Found::Unregistered:
        break;
    }
    DatabaseMutexGuard databaseLocker;
    *database = QSqlDatabase();
    changeState(&entry, EntryState::Unassigned);
    entry.connectionName = connectionName;
    entry.ownerSerial = threadSerial();
    changeState(&entry, EntryState::Assigned);
    return CachedState::Fresh;
}

// Registers a fresh connection, or takes the retried one as it is, and gives
// it the device's parameters. Runs under the database mutex.
void registerConnection(DeviceInstancePlugin *device, QSqlDatabase *database,
    const QString &connectionName, CachedState state, PluginInterface &host)
{
    DatabaseMutexGuard databaseLocker;
    if (state == CachedState::Fresh) {
        host.logDebug(PsqlLog::kAddingConnection + connectionName);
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

// Records the outcome of an open attempt. The entry is held by the caller,
// so teardown has left it in place.
void recordOpenAttempt(const QString &key, int deviceId, const QString &connectionName,
    std::shared_ptr<PGcancel> cancel = nullptr, OpenedSession session = {})
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    CachedQtConnection &entry = cachedQtConnections[key];
    entry.deviceId = deviceId;
    entry.connectionName = connectionName;
    entry.cancel = std::move(cancel);
    entry.session = std::move(session);
    changeState(&entry, EntryState::Assigned);
}

// A device whose bound parameters cannot be applied gets no connection at
// all. The text names the parameter, never the connect options.
void refuseSettings(
    DeviceInstancePlugin *device, const QVector<SettingProblem> &problems, PluginInterface &host)
{
    const QString reason = refusalText(problems);
    device->lastError = kOpenFailedText + reason;
    host.logWarning(
        PsqlLog::kOpenFailedDevice + deviceLabel(*device) + PsqlLog::kOpenFailedError + reason);
}

// A pooler that refuses startup options refuses the one that carries the
// statement timeout; the error says what to do instead.
QString withStartupOptionHint(const QString &errorText, const ConnectSettings &settings)
{
    if (settings.statementDeadline.count() == 0
        || !errorText.contains(
            QLatin1String("unsupported startup parameter: options"), Qt::CaseInsensitive))
        return errorText;
    return errorText
        + QLatin1String(" (statement_timeout is sent as a startup option, which this server or "
                        "connection pooler refuses: leave statement_timeout empty and set it on "
                        "the server instead, ALTER ROLE ... SET statement_timeout)");
}

// Connecting is slow and may hang on an unreachable server: it runs in this
// thread alone, under neither lock. A failed open leaves the connection
// registered and closed, so that the next request retries it.
bool openConnection(DeviceInstancePlugin *device, const QString &key, QSqlDatabase *database,
    const QString &connectionName, const ConnectSettings &settings, const HostSettings &hosts,
    OpenedSession *session, PluginInterface &host)
{
    // libpq's connect timeout does not bound its look-up of a name.
    const OpenHosts open = lookUpHosts(hosts, settings.connectTimeout);
    database->setHostName(open.hostName);
    database->setUserName(device->parameters[kUserNameKey]);
    database->setPassword(device->parameters[kPasswordKey]);
    // A port that is not applied leaves the earlier one on a retry; the
    // ports of a list follow Qt's own keywords, so libpq takes those.
    if (open.port > 0)
        database->setPort(open.port);
    database->setConnectOptions(settings.options + open.options);

    if (open.anyHost && database->open()) {
        std::shared_ptr<PGcancel> cancel = cancelRequestFor(*database);
        PGconn *connection = nativeConnection(*database);
        session->deadline = deadlineTargetFor(connection, cancel, settings.statementDeadline);
        session->settings = sessionBaselineFor(connection);
        session->pipeline = settings.pipeline;
        keepNotices(connection);
        recordOpenAttempt(key, device->id, connectionName, std::move(cancel), *session);
        host.logDebug(QLatin1String("Connection open to database. Host: ")
            + sanitizeConnectionStringForLogging(device->address) + QLatin1String(" Database: ")
            + sanitizeConnectionStringForLogging(database->databaseName()));
        if (hosts.several && connection)
            host.logDebug(QLatin1String("Connection open to server ")
                + sanitizeConnectionStringForLogging(QString::fromUtf8(PQhost(connection)))
                + QLatin1Char(':') + QString::fromUtf8(PQport(connection))
                + QLatin1String(" of the hosts ")
                + sanitizeConnectionStringForLogging(device->address));
        return true;
    }

    const QString databaseName = database->databaseName();
    const QString openError
        = openErrorText(open, open.anyHost ? database->lastError().text() : QString());
    const QString errorText = withStartupOptionHint(
        sanitizeOpenErrorText(openError, databaseName, hosts.hostName), settings);
    device->lastError = kOpenFailedText + errorText;
    host.logDebug(QLatin1String("Failed to open database! Host: ")
        + sanitizeConnectionStringForLogging(device->address) + QLatin1String(" Database: ")
        + sanitizeConnectionStringForLogging(databaseName) + QLatin1String(" Error: ") + errorText);
    database->close();
    *database = QSqlDatabase();
    recordOpenAttempt(key, device->id, connectionName);
    return false;
}

// Removes the entries that match: at once where no cycle holds them, else
// by their holders when they let go, after a cancel request for the running
// statement. Waits, until the given time, for the holders in other threads;
// time_point::min(): not at all.
using TeardownClock = std::chrono::steady_clock;

template<typename Matches>
void removeQtConnections(
    Matches matches, PluginInterface &host, TeardownClock::time_point waitUntil)
{
    const quint64 self = threadSerial();
    const auto waitedFor = [&](const CachedQtConnection &entry) {
        return matches(entry) && entry.state == EntryState::Removing && entry.ownerSerial != self;
    };
    QVector<std::shared_ptr<PGcancel>> cancels;
    QMutexLocker cacheLocker(&connectionCacheMutex);
    bool waiting = false;
    {
        DatabaseMutexGuard databaseLocker;
        for (auto it = cachedQtConnections.begin(); it != cachedQtConnections.end();) {
            CachedQtConnection &entry = it.value();
            if (!matches(entry)) {
                ++it;
            } else if (entry.holders > 0) {
                // A statement is cancelled once, when its entry is torn down.
                if (entry.state != EntryState::Removing && entry.cancel)
                    cancels.append(entry.cancel);
                changeState(&entry, EntryState::Removing);
                waiting = waiting || waitedFor(entry);
                ++it;
            } else {
                changeState(&entry, EntryState::Unassigned);
                it = cachedQtConnections.erase(it);
            }
        }
    }
    if (!waiting)
        return;

    // The cancel request opens a connection of its own: no lock is held.
    cacheLocker.unlock();
    sendCancelRequests(cancels);
    cacheLocker.relock();
    if (waitUntil == TeardownClock::time_point::min())
        return;
    const auto anyLeft = [&] {
        for (const CachedQtConnection &entry : qAsConst(cachedQtConnections)) {
            if (waitedFor(entry))
                return true;
        }
        return false;
    };
    connectionReleased.wait_until(connectionCacheMutex, waitUntil, [&] { return !anyLeft(); });
    for (const CachedQtConnection &entry : qAsConst(cachedQtConnections)) {
        if (waitedFor(entry))
            host.logDebug(QLatin1String("Cached SQL connection still in use by another thread; "
                                        "it is removed when its cycle ends: ")
                + entry.connectionName);
    }
}

// Lets go of the caller's hold; the last holder removes a connection that
// teardown left to it.
void releaseConnection(const QString &key)
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    const auto found = cachedQtConnections.find(key);
    if (found == cachedQtConnections.end())
        return;
    CachedQtConnection &entry = found.value();
    if (--entry.holders > 0 || entry.state != EntryState::Removing)
        return;
    {
        DatabaseMutexGuard databaseLocker;
        changeState(&entry, EntryState::Unassigned);
    }
    cachedQtConnections.erase(found);
    connectionReleased.notify_all();
}

// The flag of the key's entry, which its teardown sets; null without one.
std::shared_ptr<const std::atomic<bool>> tornDownFlag(const QString &key)
{
    QMutexLocker cacheLocker(&connectionCacheMutex);
    const auto found = cachedQtConnections.constFind(key);
    return found != cachedQtConnections.constEnd() ? found.value().tornDown : nullptr;
}

bool isSet(const std::shared_ptr<const std::atomic<bool>> &flag)
{
    return flag && flag->load(std::memory_order_acquire);
}

// A request that teardown overtook gives no connection.
bool refuseTornDown(DeviceInstancePlugin *device, QSqlDatabase *database)
{
    *database = QSqlDatabase();
    device->lastError = kOpenFailedText + kTornDownText;
    return false;
}

// Opens or reuses the connection and leaves the caller holding it, also
// when it fails.
bool acquireConnection(DeviceInstancePlugin *device, const QString &key, QSqlDatabase *database,
    QString &connectionName, OpenedSession *session,
    std::shared_ptr<const std::atomic<bool>> *tornDown, PluginInterface &host)
{
    const CachedState state
        = claimCachedConnection(*device, key, database, connectionName, session, host);
    if (state == CachedState::TornDown)
        return refuseTornDown(device, database);
    if (state != CachedState::Open) {
        ConnectSettings settings;
        HostSettings hosts;
        // The device's record holds its port from the first open on, empty
        // when it had none.
        device->parameters[kPortKey];
        const QVector<SettingProblem> problems = deviceSettings(*device, &settings, &hosts);
        if (!problems.isEmpty()) {
            *database = QSqlDatabase();
            refuseSettings(device, problems, host);
            return false;
        }
        registerConnection(device, database, connectionName, state, host);
        if (!openConnection(device, key, database, connectionName, settings, hosts, session, host))
            return false;
    }
    *tornDown = tornDownFlag(key);
    return isSet(*tornDown) ? refuseTornDown(device, database) : true;
}

} // namespace

bool isInsideTransaction(const QSqlDatabase &database)
{
    PGconn *connection = nativeConnection(database);
    if (!connection)
        return false;
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

const QLatin1String kTornDownText("the device's connections were removed during the cycle");

ConnectionLease::ConnectionLease(DeviceInstancePlugin *device, PluginInterface &host)
{
    if (!device)
        return;
    m_key = connectionCacheKey(device);
    QString connectionName;
    m_open = acquireConnection(
        device, m_key, &m_database, connectionName, &m_session, &m_tornDown, host);
    if (!m_open)
        m_session = OpenedSession();
}

ConnectionLease::~ConnectionLease()
{
    if (m_key.isEmpty())
        return;
    // The cycle's queries are gone; its handle goes before the connection.
    m_database = QSqlDatabase();
    releaseConnection(m_key);
}

bool ConnectionLease::isTornDown() const
{
    return isSet(m_tornDown);
}

bool connectToSQLdatabase(DeviceInstancePlugin *device, QSqlDatabase *database,
    QString &connectionName, PluginInterface &host)
{
    if (!device || !database)
        return false;
    const QString key = connectionCacheKey(device);
    OpenedSession session;
    std::shared_ptr<const std::atomic<bool>> tornDown;
    const bool open
        = acquireConnection(device, key, database, connectionName, &session, &tornDown, host);
    releaseConnection(key);
    return open;
}

namespace {

// Removes one device's connections; waiting for other threads' cycles at
// most until the given time.
void removeDeviceConnections(
    DeviceInstancePlugin *device, PluginInterface &host, TeardownClock::time_point waitUntil)
{
    host.logDebug(PsqlLog::kRemovingConnections + deviceLabel(*device));
    const int deviceId = device->id;
    removeQtConnections(
        [deviceId](const CachedQtConnection &entry) { return entry.deviceId == deviceId; }, host,
        waitUntil);
}

} // namespace

void removeSQLdatabase(DeviceInstancePlugin *device, PluginInterface &host)
{
    if (device)
        removeDeviceConnections(device, host, TeardownClock::now() + kTeardownWait);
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
    changeState(&entry, EntryState::Marked);
}

void removeAllSQLdatabases(PluginInterface &host)
{
    QList<DeviceInstancePlugin> devices = host.getPluginDevices();
    host.logDebug(QLatin1String("Stopping SQL plugin. Clearing cached connections for ")
        + QString::number(devices.size()) + QLatin1String(" devices"));
    // One bound for the whole stop: the cycles of every device are cancelled
    // first, then waited for together.
    const TeardownClock::time_point waitUntil = TeardownClock::now() + kTeardownWait;
    for (DeviceInstancePlugin &device : devices)
        removeDeviceConnections(&device, host, TeardownClock::time_point::min());
    host.logDebug(QLatin1String("Clearing any remaining cached Qt SQL connections"));
    removeQtConnections([](const CachedQtConnection &) { return true; }, host, waitUntil);
}

void markQtConnectionForReconnect(const DeviceInstancePlugin *device)
{
    const QString key = connectionCacheKey(device);
    if (key.isEmpty())
        return;
    QMutexLocker cacheLocker(&connectionCacheMutex);
    const auto found = cachedQtConnections.find(key);
    if (found != cachedQtConnections.end())
        changeState(&found.value(), EntryState::Marked);
}

} // namespace PsqlConnection
