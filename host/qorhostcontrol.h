// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Control API of the stand-in QOR host library.
//
// The real host fills its configuration from its own database and shows log
// lines in its user interface. This stand-in keeps everything in process
// memory instead, and tests and tools drive it through the functions below:
//
//   QorHost::reset();                         // forget all state
//   QorHost::setDevices({device});            // what getPluginDevices() returns
//   QorHost::addMapping("7_WRITE");           // getMapping() answers for entries
//                                             // whose item.uid is "7_WRITE"
//   plugin->init(); plugin->writeData(&batch);
//   QorHost::declarations();                  // initPlugin() calls, in order
//   QorHost::addedItems();                    // addPluginItem() calls, in order
//   QorHost::mapping("7_WRITE").lastError;    // what the plugin wrote there
//   QorHost::mappingRecords("7_WRITE");       // and each time, for which entry
//   QorHost::heartbeats(7);                   // watchdogAddHeartbeat() per device
//   QorHost::logLines();                      // lines since the last clearLog()
//   QorHost::databaseMutexState();            // who holds and waits for the
//                                             // database mutex
//
// A device plugin never includes this header: it is for the host's side only.
#ifndef QOR_HOSTCONTROL_H
#define QOR_HOSTCONTROL_H

#include "qorexport.h"
#include "qorrecords.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace QorHost {

enum class LogLevel { Debug, Info, Warning, Error };

struct LogLine {
    LogLevel level = LogLevel::Debug;
    QString text;
};

// One call of PluginInterface::initPlugin, argument by argument.
struct PluginDeclaration {
    QString name;
    unsigned int number = 0;
    QList<DatabaseColumnStructure> lists[4];
    bool flags[3] = { false, false, false };
    unsigned int number2 = 0;
};

// Forgets devices, declarations, items, mappings, heartbeats and the current
// log lines (not the log history).
QOR_EXPORT void reset();

// The device list that getPluginDevices() hands out. addPluginItem() also
// appends the item to its device here, as the real host's configuration does.
QOR_EXPORT void setDevices(const QList<DeviceInstancePlugin> &devices);
QOR_EXPORT QList<DeviceInstancePlugin> devices();

QOR_EXPORT QList<PluginDeclaration> declarations();
QOR_EXPORT QList<ItemInstancePlugin> addedItems();

// Creates (or keeps) the live mapping for batch entries whose item.uid is uid.
QOR_EXPORT void addMapping(const QString &uid);
// A copy of the mapping for uid; a default Mapping when there is none.
QOR_EXPORT Mapping mapping(const QString &uid);

// What the plugin left on a mapping each time that it asked for it
// (getMapping()): the batch entry that it asked for and the mapping's error
// text after the call, in the order of the calls. Many entries of a batch
// share one mapping, whose text the last one leaves; these keep each one's.
// The plugin writes the text right after it asks, so the text of a call is
// taken when the plugin next asks for the same mapping, or when the records
// are read. The entry is the plugin's pointer into the batch, valid while the
// batch is.
struct MappingRecord {
    const DataItem *entry = nullptr;
    QString lastError;
};
// Keeps the records from now on (none are kept by default: a host that
// writes for ever would keep them for ever), or stops and forgets them.
QOR_EXPORT void keepMappingRecords(bool on);
QOR_EXPORT QList<MappingRecord> mappingRecords(const QString &uid);

QOR_EXPORT int heartbeats(int deviceId);

QOR_EXPORT QList<LogLine> logLines();
QOR_EXPORT QStringList logTexts(); // texts of logLines()
QOR_EXPORT QStringList logTexts(LogLevel level);
QOR_EXPORT void clearLog();
// Every line logged since the library was loaded; clearLog() and reset() keep it.
QOR_EXPORT QList<LogLine> logHistory();
QOR_EXPORT const char *levelName(LogLevel level);

// Log lines go to standard error as "<level>: <text>" unless echo is off,
// and are kept in memory unless keeping is off (for long runs).
QOR_EXPORT void setLogEcho(bool on);
QOR_EXPORT void setLogKeep(bool on);
// Called for every line, after echo and keeping; an empty function removes it.
QOR_EXPORT void setLogSink(std::function<void(const LogLine &)> sink);

// Whether the calling thread holds the database mutex.
QOR_EXPORT bool databaseMutexHeldByCurrentThread();

// Which threads hold and wait for the database mutex at the moment of the
// call, by QThread::currentThreadId(): a snapshot for a test's watchdog,
// which reports where threads are stuck. Reading it changes nothing.
struct DatabaseMutexState {
    Qt::HANDLE holder = nullptr; // null while nobody holds it
    QList<Qt::HANDLE> waiting; // in the order they began to wait
};
QOR_EXPORT DatabaseMutexState databaseMutexState();

} // namespace QorHost

#endif
