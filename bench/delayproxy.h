// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A loopback TCP proxy that holds every chunk it forwards for a set delay,
// in each direction and in order, so that a connection through it sees a
// network round trip of at least twice the delay. One thread forwards all
// connections.
#ifndef PSQL_DELAYPROXY_H
#define PSQL_DELAYPROXY_H

#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>

namespace Bench {

class DelayProxy {
public:
    DelayProxy() = default;
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    // Listens on 127.0.0.1 on a free port and forwards each connection to
    // the target, which must be a loopback address; false with the reason
    // in error.
    bool start(const QString &targetHost, int targetPort, QString *error);
    void stop();
    // The port that clients connect to.
    int port() const
    {
        return m_port;
    }
    // For chunks read from now on, in each direction.
    void setDelay(std::chrono::nanoseconds delay)
    {
        m_delayNs.store(delay.count());
    }
    // The client's turns so far, over all connections: the times that a
    // client sent after it had been answered, which is its round trips when
    // one connection at a time is busy.
    quint64 turns() const
    {
        return m_turns.load();
    }
    // How late the chunks went on, on average: the proxy's own part of the
    // delay beyond the one set.
    double meanLatenessSeconds() const;

private:
    void loop();

    int m_listen = -1;
    int m_wake[2] = { -1, -1 };
    int m_port = 0;
    // The target's address, as getaddrinfo() gave it.
    sockaddr_storage m_target {};
    socklen_t m_targetLength = 0;
    std::atomic<qint64> m_delayNs { 0 };
    std::atomic<quint64> m_turns { 0 };
    std::atomic<qint64> m_lateNs { 0 };
    std::atomic<qint64> m_forwarded { 0 };
    std::thread m_thread;
};

} // namespace Bench

#endif
