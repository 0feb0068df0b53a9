// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "statementdeadline.h"

#include <plugininterface.h>

#include <QString>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PsqlConnection {

struct DeadlineTarget {
    ~DeadlineTarget()
    {
        if (socket >= 0)
            ::close(socket);
    }

    std::shared_ptr<PGcancel> cancel;
    // A descriptor of the target's own for the connection's socket: libpq
    // closes its descriptor when it drops a broken connection, and that
    // number may then name another socket. This one stays the connection's
    // until the target goes with its cache entry.
    int socket = -1;
    std::chrono::milliseconds after { 0 };
};

namespace {

using Clock = std::chrono::steady_clock;

// How often the watchdog looks at its list while it runs. Every deadline is
// at least the smallest network timeout (2 s) away when it is armed, so an
// arming thread never needs to wake the watchdog: it looks again in time.
constexpr std::chrono::seconds kTick(1);
// How long the watchdog stays after the last deadline went, so that a
// thread running statement after statement does not start it for each.
constexpr std::chrono::seconds kLinger(10);

struct Armed {
    quint64 serial = 0;
    Clock::time_point due;
    std::shared_ptr<const DeadlineTarget> target;
    bool fired = false; // past its deadline: the watchdog acts on it
    bool firing = false; // the watchdog is sending its cancel request
    bool returned = false; // its statement returned while it was firing
    bool cancelSent = false;
    bool closed = false; // its socket is shut down
};

struct Outcome {
    bool fired = false;
    bool cancelSent = false;
    bool closed = false;
};

// The one thread of the process that ends statements past their deadline.
// The cycles run on the host's threads and block inside libpq, so something
// else must wake at the deadline: this thread starts with the first
// deadline armed and ends once none has been armed for a while. Its
// destruction, at unload or exit, stops and joins it.
class Watchdog {
public:
    ~Watchdog();
    // Zero when the watchdog is stopping (the statement then runs unbounded).
    quint64 arm(Clock::time_point due, std::shared_ptr<const DeadlineTarget> target);
    Outcome disarm(quint64 serial);

private:
    void run();
    void fire(std::vector<std::pair<quint64, std::shared_ptr<const DeadlineTarget>>> &due,
        std::unique_lock<std::mutex> &lock);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_fired; // a firing ended
    std::vector<Armed> m_armed; // one per thread inside a bounded statement
    std::thread m_thread;
    bool m_running = false;
    bool m_stopping = false;
    Clock::time_point m_lastUse;
    quint64 m_nextSerial = 1;
};

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

quint64 Watchdog::arm(Clock::time_point due, std::shared_ptr<const DeadlineTarget> target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return 0;
    const quint64 serial = m_nextSerial++;
    Armed armed;
    armed.serial = serial;
    armed.due = due;
    armed.target = std::move(target);
    m_armed.push_back(std::move(armed));
    m_lastUse = Clock::now();
    if (!m_running) {
        // A watchdog that ended has left its loop and takes no lock again.
        if (m_thread.joinable())
            m_thread.join();
        try {
            m_thread = std::thread(&Watchdog::run, this);
            m_running = true;
        } catch (const std::system_error &) {
            // No thread to be had: this statement runs without its bound,
            // and the next one tries again.
        }
    }
    return serial;
}

Outcome Watchdog::disarm(quint64 serial)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Outcome outcome;
    const auto find = [&] {
        return std::find_if(m_armed.begin(), m_armed.end(),
            [serial](const Armed &armed) { return armed.serial == serial; });
    };
    auto found = find();
    if (found != m_armed.end() && found->firing) {
        // The cancel request is on its way, and what it did is not known
        // yet; the statement has returned, so its socket stays open.
        found->returned = true;
        m_fired.wait(lock, [&] {
            const auto armed = find();
            return armed == m_armed.end() || !armed->firing;
        });
        found = find();
    }
    if (found != m_armed.end()) {
        outcome.fired = found->fired;
        outcome.cancelSent = found->cancelSent;
        outcome.closed = found->closed;
        *found = std::move(m_armed.back());
        m_armed.pop_back();
    }
    m_lastUse = Clock::now();
    return outcome;
}

void Watchdog::run()
{
    // Shown by ps and top, for whoever wonders what the thread is.
    pthread_setname_np(pthread_self(), "psql-deadline");
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<std::pair<quint64, std::shared_ptr<const DeadlineTarget>>> due;
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + kTick;
        for (Armed &armed : m_armed) {
            if (armed.fired)
                continue;
            if (armed.due <= now) {
                armed.fired = true;
                armed.firing = true;
                due.emplace_back(armed.serial, armed.target);
            } else {
                next = std::min(next, armed.due);
            }
        }
        if (!due.empty()) {
            fire(due, lock);
            continue;
        }
        if (m_armed.empty() && now - m_lastUse >= kLinger)
            break;
        m_wake.wait_until(lock, next);
    }
    m_running = false;
}

// The cancel request opens a connection of its own, so it is sent under no
// lock; libpq bounds it by the connection's TCP user timeout (the network
// timeout). A statement that returns meanwhile waits for it, so that it
// learns what the cancel did; its socket is shut down only when it has not
// returned, and a statement that returned keeps its connection.
void Watchdog::fire(std::vector<std::pair<quint64, std::shared_ptr<const DeadlineTarget>>> &due,
    std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    std::vector<char> sent;
    for (const auto &entry : due) {
        char error[256];
        PGcancel *cancel = entry.second->cancel.get();
        sent.push_back(cancel && PQcancel(cancel, error, int(sizeof error)));
    }
    lock.lock();
    for (std::size_t i = 0; i < due.size(); ++i) {
        for (Armed &armed : m_armed) {
            if (armed.serial == due[i].first) {
                armed.cancelSent = sent[i];
                if (!armed.returned)
                    armed.closed = ::shutdown(armed.target->socket, SHUT_RDWR) == 0;
                armed.firing = false;
                break;
            }
        }
    }
    due.clear();
    m_fired.notify_all();
}

Watchdog &watchdog()
{
    static Watchdog instance;
    return instance;
}

} // namespace

std::shared_ptr<const DeadlineTarget> deadlineTargetFor(
    PGconn *connection, std::shared_ptr<PGcancel> cancel, std::chrono::milliseconds deadline)
{
    if (!connection || deadline.count() <= 0)
        return nullptr;
    const int socket = PQsocket(connection);
    if (socket < 0)
        return nullptr;
    auto target = std::make_shared<DeadlineTarget>();
    target->socket = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (target->socket < 0)
        return nullptr;
    target->cancel = std::move(cancel);
    target->after = deadline;
    return target;
}

StatementDeadline::StatementDeadline(std::shared_ptr<const DeadlineTarget> target,
    const DeviceInstancePlugin &device, PluginInterface &host)
    : m_device(device), m_host(host)
{
    if (!target)
        return;
    m_after = target->after;
    m_serial = watchdog().arm(Clock::now() + m_after, std::move(target));
}

StatementDeadline::~StatementDeadline()
{
    finish();
}

bool StatementDeadline::finish()
{
    end();
    if (m_finished || !m_fired)
        return m_closed;
    m_finished = true;
    m_host.logWarning(QStringLiteral("Statement deadline passed for device ") + m_device.name
        + QStringLiteral(" (") + QString::number(m_device.id)
        + QStringLiteral("): no answer within %1 ms (statement_timeout + network_timeout); ")
              .arg(m_after.count())
        + (m_cancelSent ? QStringLiteral("cancel requested") : QStringLiteral("cancel failed"))
        + (m_closed ? QStringLiteral(", connection closed")
                    : QStringLiteral(", the statement returned before the connection was closed")));
    return m_closed;
}

QSqlError StatementDeadline::error() const
{
    // The statement may have reached the server before it stopped answering.
    return QSqlError(QStringLiteral("The server did not answer the statement within %1 ms "
                                    "(statement_timeout + network_timeout): connection closed "
                                    "by the client; whether the statement took effect is unknown")
                         .arg(m_after.count()),
        QString(), QSqlError::ConnectionError);
}

void StatementDeadline::end()
{
    if (m_serial == 0)
        return;
    const Outcome outcome = watchdog().disarm(m_serial);
    m_serial = 0;
    m_fired = outcome.fired;
    m_cancelSent = outcome.cancelSent;
    m_closed = outcome.closed;
}

} // namespace PsqlConnection
