// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Helpers for the connection tests: the names the plugin registers, the
// plugin's sessions on the test server, threads that run one piece of a
// test, and a check of the locks held at every connection log line.
#ifndef PSQL_CONNECTIONTESTING_H
#define PSQL_CONNECTIONTESTING_H

#include "testsupport.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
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
    // Asks the connection code to close the calling thread's connection of
    // a device: through the plugin object or the cache itself.
    using CloseRequest = std::function<void(DeviceInstancePlugin *device)>;

    explicit LockPhaseCheck(CloseRequest closeRequest) : closeRequest(std::move(closeRequest))
    {
    }

    struct Phase {
        const char *prefix;
        bool databaseMutexHeld;
        bool cacheMutexHeld;
        bool warning = false; // a warning, not a debug line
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
            { "Failed to open database! Device: ", false, false, true },
            { "Connection open to server ", false, false },
            { "Closing cached SQL connection for device ", false, true },
            { "Removing cached SQL connections for device ", false, false },
            { "Stopping SQL plugin. Clearing cached connections for ", false, false },
            { "Clearing any remaining cached Qt SQL connections", false, false },
            { "Cached SQL connection still in use by another thread; ", false, true },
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
        const QorHost::LogLevel level
            = phase && phase->warning ? QorHost::LogLevel::Warning : QorHost::LogLevel::Debug;
        if (line.level != level)
            found.append(QStringLiteral("not a line of its level: ") + line.text);
        if (!phase) {
            found.append(QStringLiteral("unexpected line: ") + line.text);
        } else {
            const bool held = QorHost::databaseMutexHeldByCurrentThread();
            if (held != phase->databaseMutexHeld)
                found.append(QStringLiteral("database mutex %1 at: %2")
                                 .arg(held ? QStringLiteral("held") : QStringLiteral("not held"),
                                     line.text));
            if (probeNow && !phase->cacheMutexHeld)
                runInThread([this] {
                    DeviceInstancePlugin probeDevice;
                    probeDevice.id = kProbeDeviceId;
                    closeRequest(&probeDevice);
                });
        }
        if (!found.isEmpty()) {
            QMutexLocker locker(&mutex);
            violations.append(found);
        }
    }

    static const int kProbeDeviceId = -424242;

    const CloseRequest closeRequest;
    QMutex mutex;
    QStringList violations;
    int checkedLines = 0;
    bool probe = false;
};

// Watches the threads of a concurrency test. Once none of them has taken a
// step for the bound, it reports where each one is, which lock it holds or
// waits on, and ends the program with that report: a deadlock then names
// its locks instead of running into the test's timeout. The host tells who
// holds and waits for its database mutex; a thread blocked in a futex wait
// for no host lock waits on the plugin's cache mutex, the only other lock
// on the plugin's paths.
class StallWatchdog {
public:
    explicit StallWatchdog(const char *test, int boundSeconds = 60)
        : m_test(test), m_bound(boundSeconds), m_thread([this] { watch(); })
    {
    }

    ~StallWatchdog()
    {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Called by each watched thread before its first step; returns its slot.
    int enroll(const char *role)
    {
        const int slot = m_enrolled.fetch_add(1);
        if (slot >= int(m_slots.size()))
            qFatal("StallWatchdog: more than %d threads", int(m_slots.size()));
        Slot &entry = m_slots[slot];
        entry.role = role;
        entry.handle = QThread::currentThreadId();
        entry.tid = long(::syscall(SYS_gettid));
        entry.step.store("starting");
        entry.ready.store(true);
        return slot;
    }

    // What the thread does next: a literal, kept by its address.
    void step(int slot, const char *what)
    {
        m_slots[slot].step.store(what);
        m_progress.fetch_add(1);
    }

    void done(int slot)
    {
        m_slots[slot].done.store(true);
        m_progress.fetch_add(1);
    }

private:
    struct Slot {
        const char *role = "";
        Qt::HANDLE handle = nullptr;
        long tid = 0;
        std::atomic<const char *> step { "" };
        std::atomic<bool> ready { false };
        std::atomic<bool> done { false };
    };

    void watch()
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        quint64 seen = m_progress.load();
        auto since = std::chrono::steady_clock::now();
        while (!m_stop) {
            m_changed.wait_for(locker, std::chrono::milliseconds(250));
            const quint64 now = m_progress.load();
            if (now != seen || !anyBusy()) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= std::chrono::seconds(m_bound)) {
                qFatal("%s", qPrintable(report()));
            }
        }
    }

    bool anyBusy() const
    {
        const int count = qMin(m_enrolled.load(), int(m_slots.size()));
        for (int i = 0; i < count; ++i) {
            if (m_slots[i].ready.load() && !m_slots[i].done.load())
                return true;
        }
        return false;
    }

    QString nameOf(Qt::HANDLE handle) const
    {
        const int count = qMin(m_enrolled.load(), int(m_slots.size()));
        for (int i = 0; i < count; ++i) {
            if (m_slots[i].ready.load() && m_slots[i].handle == handle)
                return QStringLiteral("%1 %2").arg(QLatin1String(m_slots[i].role)).arg(i);
        }
        return QStringLiteral("a thread outside the test");
    }

    // The system call a thread is blocked in, from /proc; -1 while it runs.
    static long blockedIn(long tid)
    {
        QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
        if (!file.open(QIODevice::ReadOnly))
            return -2;
        bool ok = false;
        const long number = file.readAll().split(' ').value(0).trimmed().toLong(&ok);
        return ok ? number : -1;
    }

    QString report() const
    {
        const QorHost::DatabaseMutexState database = QorHost::databaseMutexState();
        QString text = QStringLiteral("%1: stuck, no thread took a step for %2 s:")
                           .arg(QLatin1String(m_test))
                           .arg(m_bound);
        const int count = qMin(m_enrolled.load(), int(m_slots.size()));
        for (int i = 0; i < count; ++i) {
            const Slot &slot = m_slots[i];
            if (!slot.ready.load() || slot.done.load())
                continue;
            QStringList where;
            if (slot.handle == database.holder)
                where.append(QStringLiteral("holds the host database mutex"));
            const long call = blockedIn(slot.tid);
            if (database.waiting.contains(slot.handle))
                where.append(QStringLiteral("waits for the host database mutex, held by ")
                    + (database.holder ? nameOf(database.holder) : QStringLiteral("nobody")));
            else if (call == SYS_futex)
                where.append(QStringLiteral("waits on a lock that is not the host database "
                                            "mutex: the plugin's connection cache mutex"));
            else if (call == -1)
                where.append(QStringLiteral("is running"));
            else
                where.append(QStringLiteral("is in system call %1").arg(call));
            text += QStringLiteral("\n  %1 %2, in %3: %4")
                        .arg(QLatin1String(slot.role))
                        .arg(i)
                        .arg(QLatin1String(slot.step.load()), where.join(QStringLiteral("; ")));
        }
        if (database.holder && nameOf(database.holder).startsWith(QLatin1String("a thread")))
            text += QStringLiteral("\n  the host database mutex is held by a thread outside "
                                   "the test");
        return text;
    }

    const char *m_test;
    const int m_bound;
    std::array<Slot, 32> m_slots;
    std::atomic<int> m_enrolled { 0 };
    std::atomic<quint64> m_progress { 0 };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace ConnectionTesting

#endif
