// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "plugininterface.h"
#include "qorhostcontrol.h"

#include <QAtomicPointer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

// The recorded side of the host: what plugins declared, added and reported, and the devices and
// mappings they are served. Every function below that touches a field takes this mutex first, and
// the query functions return copies, so callers can go through a result without holding the lock.
struct HostState {
    QMutex mutex;
    QList<DeviceInstancePlugin> devices;
    QList<QorHost::PluginDeclaration> declarations;
    // Filled by addPluginItem() whether or not a device matches; setDevices() leaves it alone.
    QList<ItemInstancePlugin> addedItems;
    // Mappings are handed out by pointer, so each one lives in its own block.
    QHash<QString, std::shared_ptr<Mapping>> mappings;
    // Each getMapping() call per UID while records are kept; the text of the
    // last one is still to be written.
    bool keepRecords = false;
    QHash<QString, QList<QorHost::MappingRecord>> records;
    // Beats counted per device id, with no check that such a device is listed.
    QHash<int, int> heartbeats;
};

// Logging has a lock of its own: plugins log while they hold the database
// mutex, and a log call must never wait for it.
struct LogState {
    QMutex mutex;
    // Emptied by clearLog() and so by reset(); the history below gets the same lines but outlives
    // both.
    QList<QorHost::LogLine> lines;
    QList<QorHost::LogLine> history;
    bool echo = true;
    bool keep = true;
    // Called with the log mutex held, see writeLog().
    std::function<void(const QorHost::LogLine &)> sink;
};

// A function-local static is built on first use, exactly once even when threads race, so no caller
// depends on the order in which globals are constructed.
HostState &hostState()
{
    static HostState state;
    return state;
}

LogState &logState()
{
    static LogState state;
    return state;
}

QMutex databaseMutex;
// The thread id of the holder, or null while nobody holds the mutex. A thread stores only its own
// id here and clears it before unlocking.
QAtomicPointer<void> databaseMutexOwner;
// The threads inside lockDatabaseMutex(), for databaseMutexState(). Held
// only to change or copy the list, never while taking another lock.
QMutex databaseMutexWaitersLock;
QList<Qt::HANDLE> databaseMutexWaiters;

// Echo, keeping and sink are independent of each other: a line can reach the sink though nothing
// is printed or kept. All three happen under one lock, so lines from several threads appear
// everywhere in the same order.
void writeLog(QorHost::LogLevel level, const QString &text)
{
    LogState &log = logState();
    const QorHost::LogLine line { level, text };
    QMutexLocker locker(&log.mutex);
    if (log.echo) {
        const QByteArray bytes = text.toUtf8();
        std::fprintf(stderr, "%s: %s\n", QorHost::levelName(level), bytes.constData());
    }
    if (log.keep) {
        log.lines.append(line);
        log.history.append(line);
    }
    // The sink runs inside the lock, so it must not log, read the log or change its settings: the
    // mutex is not recursive and the thread would wait for itself.
    if (log.sink)
        log.sink(line);
}

} // namespace

DatabaseColumnStructure::DatabaseColumnStructure(
    QString name, DataType type, int number, QString defaultText, QString secondText)
    : hostText1(std::move(name)), hostInt1(type), hostText2(std::move(defaultText)),
      hostText3(std::move(secondText)), hostInt2(number)
{
}

PluginInterface::PluginInterface() = default;
PluginInterface::~PluginInterface() = default;

QList<DatabaseColumnStructure> PluginInterface::createTableStructure(
    QString name, DatabaseColumnStructure::DataType type, int number)
{
    return { DatabaseColumnStructure(std::move(name), type, number, QString(), QString()) };
}

QList<DatabaseColumnStructure> PluginInterface::createTableStructure(QString name1,
    DatabaseColumnStructure::DataType type1, int number1, QString name2,
    DatabaseColumnStructure::DataType type2, int number2)
{
    return { DatabaseColumnStructure(std::move(name1), type1, number1, QString(), QString()),
        DatabaseColumnStructure(std::move(name2), type2, number2, QString(), QString()) };
}

// Stores the arguments by position for declarations() to return. Calls are neither compared nor
// merged, so declaring the same name twice leaves two entries, and the answer is always true.
bool PluginInterface::initPlugin(QString pluginName, unsigned int number,
    QList<DatabaseColumnStructure> list1, QList<DatabaseColumnStructure> list2,
    QList<DatabaseColumnStructure> list3, QList<DatabaseColumnStructure> list4, bool flag1,
    bool flag2, bool flag3, unsigned int number2)
{
    QorHost::PluginDeclaration declaration;
    declaration.name = pluginName;
    declaration.number = number;
    declaration.lists[0] = list1;
    declaration.lists[1] = list2;
    declaration.lists[2] = list3;
    declaration.lists[3] = list4;
    declaration.flags[0] = flag1;
    declaration.flags[1] = flag2;
    declaration.flags[2] = flag3;
    declaration.number2 = number2;
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    state.declarations.append(declaration);
    return true;
}

QList<DeviceInstancePlugin> PluginInterface::getPluginDevices()
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    return state.devices;
}

// Keeps a copy of the item in the overall list and another in the first device whose id matches.
// Without a match the item is still recorded and the result is still true. Device lists fetched
// earlier are copies and do not show the new item.
bool PluginInterface::addPluginItem(ItemInstancePlugin *item)
{
    if (!item)
        return false;
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    state.addedItems.append(*item);
    for (DeviceInstancePlugin &device : state.devices) {
        if (device.id == item->deviceId) {
            device.items.append(*item);
            break;
        }
    }
    return true;
}

// On false, for a null entry or an unknown UID, the caller's pointer is left as it was. On true it
// points at the host's own Mapping, which stays in place until reset() drops it, so it must not be
// used after that.
bool PluginInterface::getMapping(DataItem *entry, Mapping *&mapping)
{
    if (!entry)
        return false;
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    const auto found = state.mappings.constFind(entry->item.uid);
    if (found == state.mappings.constEnd())
        return false;
    mapping = found.value().get();
    if (state.keepRecords) {
        QList<QorHost::MappingRecord> &records = state.records[entry->item.uid];
        // The text belonging to a call is known only once the plugin has worked with the mapping,
        // so each call completes the record before it. With three calls, the second fills record
        // one, the third fills record two, and record three stays blank until mappingRecords() is
        // asked.
        if (!records.isEmpty())
            records.last().lastError = mapping->lastError;
        records.append({ entry, QString() });
    }
    return true;
}

bool PluginInterface::watchdogAddHeartbeat(DeviceInstancePlugin *device)
{
    if (!device)
        return false;
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    // A missing id starts at 0, so the first beat gives 1.
    ++state.heartbeats[device->id];
    return true;
}

void PluginInterface::logDebug(QString text)
{
    writeLog(QorHost::LogLevel::Debug, text);
}

void PluginInterface::logInfo(QString text)
{
    writeLog(QorHost::LogLevel::Info, text);
}

void PluginInterface::logWarning(QString text)
{
    writeLog(QorHost::LogLevel::Warning, text);
}

void PluginInterface::logError(QString text)
{
    writeLog(QorHost::LogLevel::Error, text);
}

void Database::lockDatabaseMutex()
{
    void *const self = QThread::currentThreadId();
    // The mutex is not recursive: a second lock from one thread would hang
    // for ever, so stop loudly instead.
    if (databaseMutexOwner.loadAcquire() == self)
        qFatal("QOR host: database mutex locked twice by the same thread");
    {
        // The inner block frees the list lock before the wait below. Held across it, the lock
        // would stop a new holder from taking itself off the list, and both threads would hang.
        QMutexLocker locker(&databaseMutexWaitersLock);
        databaseMutexWaiters.append(self);
    }
    databaseMutex.lock();
    databaseMutexOwner.storeRelease(self);
    QMutexLocker locker(&databaseMutexWaitersLock);
    databaseMutexWaiters.removeOne(self);
}

void Database::unlockDatabaseMutex()
{
    if (databaseMutexOwner.loadAcquire() != QThread::currentThreadId())
        qFatal("QOR host: database mutex unlocked by a thread that does not hold it");
    // The owner is cleared while the mutex is still held. After unlocking, the next thread might
    // already have stored its id, and this line would wipe it out.
    databaseMutexOwner.storeRelease(nullptr);
    databaseMutex.unlock();
}

namespace QorHost {

// Forgets all host state and the current log lines, but not the log history, the echo and keep
// switches or the sink. The Mapping blocks are freed here, so no plugin may still be using one.
// The host lock ends with the inner block, before clearLog() takes the log's lock.
void reset()
{
    {
        HostState &state = hostState();
        QMutexLocker locker(&state.mutex);
        state.devices.clear();
        state.declarations.clear();
        state.addedItems.clear();
        state.mappings.clear();
        state.keepRecords = false;
        state.records.clear();
        state.heartbeats.clear();
    }
    clearLog();
}

void setDevices(const QList<DeviceInstancePlugin> &devices)
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    state.devices = devices;
}

QList<DeviceInstancePlugin> devices()
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    return state.devices;
}

QList<PluginDeclaration> declarations()
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    return state.declarations;
}

QList<ItemInstancePlugin> addedItems()
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    return state.addedItems;
}

void addMapping(const QString &uid)
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    // An existing mapping is kept, since replacing it would free the block that a plugin may hold
    // a pointer to.
    if (!state.mappings.contains(uid))
        state.mappings.insert(uid, std::make_shared<Mapping>());
}

// Returns a copy; an unknown UID gives a default Mapping, which looks the same as one just added.
Mapping mapping(const QString &uid)
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    const auto found = state.mappings.constFind(uid);
    return found == state.mappings.constEnd() ? Mapping() : *found.value();
}

// Switching off discards what was recorded, while switching on again when already on keeps it.
void keepMappingRecords(bool on)
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    state.keepRecords = on;
    if (!on)
        state.records.clear();
}

QList<MappingRecord> mappingRecords(const QString &uid)
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    QList<MappingRecord> records = state.records.value(uid);
    const auto mapping = state.mappings.constFind(uid);
    // Completes the newest record from the mapping's present text, in the returned copy only. The
    // stored record stays blank, so a later query picks up a text that has changed since.
    if (!records.isEmpty() && mapping != state.mappings.constEnd())
        records.last().lastError = mapping.value()->lastError;
    return records;
}

int heartbeats(int deviceId)
{
    HostState &state = hostState();
    QMutexLocker locker(&state.mutex);
    return state.heartbeats.value(deviceId);
}

QList<LogLine> logLines()
{
    LogState &log = logState();
    QMutexLocker locker(&log.mutex);
    return log.lines;
}

QStringList logTexts()
{
    QStringList texts;
    // logLines() locks, copies and unlocks, so the loop runs on a snapshot without holding the log
    // mutex.
    for (const LogLine &line : logLines())
        texts.append(line.text);
    return texts;
}

QStringList logTexts(LogLevel level)
{
    QStringList texts;
    for (const LogLine &line : logLines()) {
        if (line.level == level)
            texts.append(line.text);
    }
    return texts;
}

void clearLog()
{
    LogState &log = logState();
    QMutexLocker locker(&log.mutex);
    log.lines.clear();
}

QList<LogLine> logHistory()
{
    LogState &log = logState();
    QMutexLocker locker(&log.mutex);
    return log.history;
}

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    }
    return "log";
}

void setLogEcho(bool on)
{
    LogState &log = logState();
    QMutexLocker locker(&log.mutex);
    log.echo = on;
}

void setLogKeep(bool on)
{
    LogState &log = logState();
    QMutexLocker locker(&log.mutex);
    log.keep = on;
}

// An empty function switches the sink off. As sinks run under this mutex, the previous one is
// neither running nor called again once this returns.
void setLogSink(std::function<void(const LogLine &)> sink)
{
    LogState &log = logState();
    QMutexLocker locker(&log.mutex);
    log.sink = std::move(sink);
}

bool databaseMutexHeldByCurrentThread()
{
    return databaseMutexOwner.loadAcquire() == QThread::currentThreadId();
}

// A snapshot for diagnosis. A thread puts itself down as owner before it leaves the waiting list,
// so for a moment it can appear as both holder and waiter.
DatabaseMutexState databaseMutexState()
{
    DatabaseMutexState state;
    QMutexLocker locker(&databaseMutexWaitersLock);
    state.holder = databaseMutexOwner.loadAcquire();
    state.waiting = databaseMutexWaiters;
    return state;
}

} // namespace QorHost
