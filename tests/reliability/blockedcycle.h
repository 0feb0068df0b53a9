// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Cycles that may block: a thread of their own that runs a device's cycles
// one after another (a connection belongs to the thread that opened it),
// waits on them within a bound, and backend processes stopped and continued
// by the test, always continued again.
#ifndef PSQL_BLOCKEDCYCLE_H
#define PSQL_BLOCKEDCYCLE_H

#include "cyclecheck.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSet>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/types.h>

namespace BlockedCycle {

// One thread that runs the posted tasks in order.
class CycleThread {
public:
    CycleThread() : m_thread([this] { loop(); })
    {
    }
    ~CycleThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    std::future<void> post(std::function<void()> task)
    {
        std::packaged_task<void()> packaged(std::move(task));
        std::future<void> done = packaged.get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(packaged));
        }
        m_changed.notify_all();
        return done;
    }

    // Runs the task and waits for it; -1 when it has not ended within the
    // bound (it goes on running), else how long it took in milliseconds.
    qint64 run(std::function<void()> task, std::chrono::seconds bound,
        std::future<void> *pending = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        std::future<void> done = post(std::move(task));
        if (done.wait_for(bound) != std::future_status::ready) {
            if (pending)
                *pending = std::move(done);
            return -1;
        }
        return timer.elapsed();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            std::packaged_task<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::packaged_task<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

// The backend process of the session with this application name, or -1
// when none appears within about ten seconds.
// The session of the application in the state (any when empty), running a
// statement that holds running (any when empty).
inline int sessionPid(const QString &applicationName, const QString &state = QString(),
    const QString &running = QString())
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        QSqlQuery query(TestSupport::adminConnection());
        query.prepare(
            QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = ? "
                           "AND (? = '' OR state = ?) AND position(coalesce(?, '') in query) > 0"));
        query.addBindValue(applicationName);
        query.addBindValue(state);
        query.addBindValue(state);
        query.addBindValue(running);
        if (query.exec() && query.next())
            return query.value(0).toInt();
        QThread::msleep(10);
    }
    return -1;
}

inline bool sessionAlive(int pid)
{
    QSqlQuery query(TestSupport::adminConnection());
    query.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = ?"));
    query.addBindValue(pid);
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}

// A session whose socket was closed ends once its backend runs again; the
// server takes its time: a bound of 30 s.
inline bool waitForSessionGone(int pid)
{
    for (int attempt = 0; sessionAlive(pid) && attempt < 600; ++attempt)
        QThread::msleep(50);
    return !sessionAlive(pid);
}

// The process state letter of /proc/<pid>/stat ('T' when stopped).
inline char processState(int pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray stat = file.readAll();
    const int end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() ? stat.at(end + 2) : '?';
}

// Backends stopped by the test. Each is continued by resumeAll(), which
// the test's cleanup calls, and at the latest by the destructor.
class StoppedBackends {
public:
    ~StoppedBackends()
    {
        resumeAll();
    }

    // An empty text when the backend is stopped.
    QString stop(int pid)
    {
        if (pid <= 0)
            return QStringLiteral("no backend to stop");
        m_pids.insert(pid);
        if (::kill(pid_t(pid), SIGSTOP) != 0)
            return QStringLiteral("SIGSTOP %1: %2").arg(pid).arg(qt_error_string(errno));
        for (int attempt = 0; processState(pid) != 'T' && attempt < 500; ++attempt)
            QThread::msleep(10);
        return processState(pid) == 'T' ? QString()
                                        : QStringLiteral("backend %1 did not stop").arg(pid);
    }

    void resumeAll()
    {
        for (const int pid : qAsConst(m_pids))
            ::kill(pid_t(pid), SIGCONT);
        m_pids.clear();
    }

private:
    QSet<int> m_pids;
};

} // namespace BlockedCycle

#endif
