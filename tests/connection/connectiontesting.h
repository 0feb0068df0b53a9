// Helpers for the connection tests: the names the plugin registers, the
// plugin's sessions on the test server, threads that run one piece of a
// test, and a check of the locks held at every connection log line.
#ifndef PSQL_CONNECTIONTESTING_H
#define PSQL_CONNECTIONTESTING_H

#include "testsupport.h"

#include <sql.h>

#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ConnectionTesting {

const QLatin1String kNameSuffix("_SQLAPP");

// The calling thread's token as the cache key writes it.
inline QString threadToken()
{
    return QString::number(quint64(reinterpret_cast<quintptr>(QThread::currentThreadId())));
}

// The Qt connection name of a device in the calling thread.
inline QString connectionName(int deviceId)
{
    return QStringLiteral("psql_%1_%2").arg(deviceId).arg(threadToken()) + kNameSuffix;
}

inline QString connectionName(int deviceId, const QString &token)
{
    return QStringLiteral("psql_%1_%2").arg(deviceId).arg(token) + kNameSuffix;
}

// Connections in Qt SQL's registry that the plugin registered.
inline QStringList pluginConnectionNames()
{
    QStringList names;
    for (const QString &name : QSqlDatabase::connectionNames()) {
        if (name.startsWith(QLatin1String("psql_")) && name.endsWith(kNameSuffix))
            names.append(name);
    }
    names.sort();
    return names;
}

// Server sessions of this program, the fixture's own connections excluded;
// -1 when the count failed.
inline int pluginSessions(QString *error = nullptr)
{
    return TestSupport::pluginSessions(error);
}

// A closed session leaves pg_stat_activity when its backend has exited,
// which the server does on its own time: wait for that, within bounds.
inline int waitForPluginSessions(int expected)
{
    int seen = pluginSessions();
    for (int attempt = 0; seen != expected && attempt < 600; ++attempt) {
        QThread::msleep(50);
        seen = pluginSessions();
    }
    return seen;
}

inline bool sessionAlive(int pid)
{
    QSqlQuery query(TestSupport::adminConnection());
    query.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = ?"));
    query.addBindValue(pid);
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}

inline bool waitForSessionGone(int pid)
{
    for (int attempt = 0; sessionAlive(pid) && attempt < 600; ++attempt)
        QThread::msleep(50);
    return !sessionAlive(pid);
}

// The backend process id of a connection, or -1.
inline int backendPid(const QSqlDatabase &database, QString *error = nullptr)
{
    QSqlQuery query(database);
    int pid = -1;
    if (query.exec(QStringLiteral("SELECT pg_backend_pid()")) && query.next())
        pid = query.value(0).toInt();
    else if (error)
        *error = TestSupport::describe(query.lastError());
    query.clear();
    return pid;
}

// The tests' threads and their hand-offs use the standard library, whose
// primitives ThreadSanitizer understands; Qt's own are compiled without it.
class Semaphore {
public:
    void release(int count = 1)
    {
        {
            std::lock_guard<std::mutex> locker(mutex);
            available += count;
        }
        changed.notify_all();
    }

    void acquire(int count = 1)
    {
        std::unique_lock<std::mutex> locker(mutex);
        changed.wait(locker, [&] { return available >= count; });
        available -= count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int available = 0;
};

// Runs a function in a new thread and waits for it to end.
inline void runInThread(const std::function<void()> &function)
{
    std::thread thread(function);
    thread.join();
}

// Checks, at every log line, which locks the logging thread holds. The host
// tells whether the thread holds its database mutex. The cache mutex is
// checked where it must be free: a helper thread takes it (through a close
// request for a device that has no entry) and must get through, or the test
// hangs on the deadlock.
class LockPhaseCheck {
public:
    struct Phase {
        const char *prefix;
        bool databaseMutexHeld;
        bool cacheMutexHeld;
    };

    static const Phase *phaseOf(const QString &line)
    {
        static const Phase phases[] = {
            { "Using existing SQL connection: ", true, true },
            { "Retrying SQL connection open for device ", true, true },
            { "Discarding stale cached SQL connection for device ", false, true },
            { "Cached SQL connection marked for reconnect for device ", false, true },
            { "Adding new SQL connection: ", true, false },
            { "Setting PSQL parameters. Device: ", true, false },
            { "Connection open to database. Host: ", false, false },
            { "Failed to open database! Host: ", false, false },
            { "Closing cached SQL connection for device ", false, true },
            { "Removing cached SQL connections for device ", false, false },
            { "Stopping SQL plugin. Clearing cached connections for ", false, false },
            { "Clearing any remaining cached Qt SQL connections", false, false },
        };
        for (const Phase &phase : phases) {
            if (line.startsWith(QLatin1String(phase.prefix)))
                return &phase;
        }
        return nullptr;
    }

    // probeCacheMutex must be off while several threads log: a thread that
    // waits for the host's log lock while it holds the cache mutex would
    // block the helper.
    void install(bool probeCacheMutex)
    {
        {
            QMutexLocker locker(&mutex);
            violations.clear();
            checkedLines = 0;
            probe = probeCacheMutex;
        }
        QorHost::setLogSink([this](const QorHost::LogLine &line) { check(line); });
    }

    void uninstall()
    {
        QorHost::setLogSink({});
    }

    QStringList takeViolations()
    {
        QMutexLocker locker(&mutex);
        QStringList taken = violations;
        violations.clear();
        return taken;
    }

    int linesChecked()
    {
        QMutexLocker locker(&mutex);
        return checkedLines;
    }

private:
    void check(const QorHost::LogLine &line)
    {
        QStringList found;
        const Phase *phase = phaseOf(line.text);
        bool probeNow = false;
        {
            QMutexLocker locker(&mutex);
            probeNow = probe;
            ++checkedLines;
        }
        if (line.level != QorHost::LogLevel::Debug)
            found.append(QStringLiteral("not a debug line: ") + line.text);
        if (!phase) {
            found.append(QStringLiteral("unexpected line: ") + line.text);
        } else {
            const bool held = QorHost::databaseMutexHeldByCurrentThread();
            if (held != phase->databaseMutexHeld)
                found.append(QStringLiteral("database mutex %1 at: %2")
                                 .arg(held ? QStringLiteral("held") : QStringLiteral("not held"),
                                     line.text));
            if (probeNow && !phase->cacheMutexHeld)
                runInThread([] {
                    SQL plugin;
                    DeviceInstancePlugin probeDevice;
                    probeDevice.id = kProbeDeviceId;
                    plugin.closeSQLdatabase(&probeDevice);
                });
        }
        if (!found.isEmpty()) {
            QMutexLocker locker(&mutex);
            violations.append(found);
        }
    }

    static const int kProbeDeviceId = -424242;

    QMutex mutex;
    QStringList violations;
    int checkedLines = 0;
    bool probe = false;
};

} // namespace ConnectionTesting

#endif
