// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "delayproxy.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace Bench {
namespace {

using Clock = std::chrono::steady_clock;

// How long before a chunk is due the proxy stops sleeping.
constexpr std::chrono::microseconds kSpin { 200 };

bool isLoopback(const sockaddr *address)
{
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// Each chunk goes on as soon as it is due, as libpq's own sockets send.
void setNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void closeFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

struct Chunk {
    Clock::time_point due;
    QByteArray bytes;
    int sent = 0;
};

// One direction of a connection: what was read from one socket, each chunk
// waiting for its time to be written to the other.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> chunks;
    bool ended = false; // the reading side closed
    bool shut = false; // and that was passed on, after the last chunk
    bool blocked = false; // the writing side's buffer is full: wait for POLLOUT
};

struct Link {
    Link(int clientFd, int serverFd) : client(clientFd), server(serverFd)
    {
        out.from = back.to = client;
        out.to = back.from = server;
    }
    ~Link()
    {
        closeFd(&client);
        closeFd(&server);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool done() const
    {
        return broken || (out.shut && back.shut);
    }

    int client;
    int server;
    Direction out; // client to target
    Direction back; // target to client
    bool broken = false;
    // Whether the client has been sent something since it last sent.
    bool answered = true;
};

// What the proxy counts over all its connections.
struct Counts {
    std::atomic<qint64> *lateNs;
    std::atomic<qint64> *forwarded;
};

// Reads what is there into a chunk due after the delay; false when the
// socket failed.
bool readChunk(Direction *d, qint64 delayNs)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(d->from, buffer, sizeof buffer, 0);
        if (n > 0) {
            d->chunks.push_back(
                { Clock::now() + std::chrono::nanoseconds(delayNs), QByteArray(buffer, int(n)) });
            return true;
        }
        if (n == 0) {
            d->ended = true;
            return true;
        }
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Writes the chunks that are due, in order; false when the socket failed.
bool flushDue(Direction *d, Clock::time_point now, const Counts &counts)
{
    if (d->blocked)
        return true;
    while (!d->chunks.empty() && d->chunks.front().due <= now) {
        Chunk &c = d->chunks.front();
        const ssize_t n = send(
            d->to, c.bytes.constData() + c.sent, size_t(c.bytes.size() - c.sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            d->blocked = true;
            return true;
        }
        c.sent += int(n);
        if (c.sent < c.bytes.size()) {
            d->blocked = true;
            return true;
        }
        counts.lateNs->fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.due).count(),
            std::memory_order_relaxed);
        counts.forwarded->fetch_add(1, std::memory_order_relaxed);
        d->chunks.pop_front();
    }
    if (d->chunks.empty() && d->ended && !d->shut) {
        shutdown(d->to, SHUT_WR);
        d->shut = true;
    }
    return true;
}

short eventsFor(const Direction &reading, const Direction &writing)
{
    return short((reading.ended ? 0 : POLLIN) | (writing.blocked ? POLLOUT : 0));
}

// What poll() said about one socket of a link.
void handle(short revents, Direction *reading, Direction *writing, qint64 delayNs, bool *broken)
{
    if (revents & POLLERR) {
        *broken = true;
        return;
    }
    if (revents & POLLOUT)
        writing->blocked = false;
    if (revents & (POLLIN | POLLHUP)) {
        if (reading->ended)
            *broken = true; // hung up after its end: nothing more can pass
        else if (!readChunk(reading, delayNs))
            *broken = true;
    }
}

} // namespace

DelayProxy::~DelayProxy()
{
    stop();
}

double DelayProxy::meanLatenessSeconds() const
{
    const qint64 n = m_forwarded.load();
    return n > 0 ? double(m_lateNs.load()) / double(n) / 1e9 : 0.0;
}

bool DelayProxy::start(const QString &targetHost, int targetPort, QString *error)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray host = targetHost.toUtf8();
    const QByteArray port = QByteArray::number(targetPort);
    if (getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found) {
        *error = QStringLiteral("cannot resolve ") + targetHost;
        return false;
    }
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (isLoopback(a->ai_addr) && a->ai_addrlen <= sizeof m_target) {
            std::memcpy(&m_target, a->ai_addr, a->ai_addrlen);
            m_targetLength = a->ai_addrlen;
            break;
        }
    }
    freeaddrinfo(found);
    if (m_targetLength == 0) {
        *error = targetHost + QStringLiteral(" is no loopback address");
        return false;
    }

    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    socklen_t length = sizeof local;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || listen(m_listen, 16) != 0
        || getsockname(m_listen, reinterpret_cast<sockaddr *>(&local), &length) != 0
        || pipe2(m_wake, O_CLOEXEC) != 0) {
        *error = QStringLiteral("cannot listen on 127.0.0.1: ")
            + QString::fromLocal8Bit(strerror(errno));
        closeFd(&m_listen);
        return false;
    }
    m_port = ntohs(local.sin_port);
    m_thread = std::thread([this] { loop(); });
    return true;
}

void DelayProxy::stop()
{
    if (m_thread.joinable()) {
        const char stop = 's';
        while (write(m_wake[1], &stop, 1) < 0 && errno == EINTR) { }
        m_thread.join();
    }
    closeFd(&m_listen);
    closeFd(&m_wake[0]);
    closeFd(&m_wake[1]);
}

void DelayProxy::loop()
{
    // Wake-ups on time to the microsecond rather than the default 50 µs.
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::vector<std::unique_ptr<Link>> links;
    std::vector<pollfd> fds;
    const Counts counts { &m_lateNs, &m_forwarded };
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (const std::unique_ptr<Link> &link : links) {
            const size_t waiting = link->back.chunks.size();
            if (!flushDue(&link->out, now, counts) || !flushDue(&link->back, now, counts))
                link->broken = true;
            if (link->back.chunks.size() < waiting)
                link->answered = true;
            for (const Direction *d : { &link->out, &link->back }) {
                if (!d->chunks.empty() && !d->blocked)
                    next = std::min(next, d->chunks.front().due);
            }
        }
        links.erase(std::remove_if(links.begin(), links.end(),
                        [](const std::unique_ptr<Link> &link) { return link->done(); }),
            links.end());

        fds.clear();
        fds.push_back({ m_wake[0], POLLIN, 0 });
        fds.push_back({ m_listen, POLLIN, 0 });
        for (const std::unique_ptr<Link> &link : links) {
            fds.push_back({ link->client, eventsFor(link->out, link->back), 0 });
            fds.push_back({ link->server, eventsFor(link->back, link->out), 0 });
        }
        timespec timeout {};
        timespec *wait = nullptr;
        if (next != Clock::time_point::max()) {
            // A sleeping thread wakes late, by tens of microseconds on a
            // virtual machine: it sleeps until shortly before the chunk is
            // due and polls without sleeping from there on.
            const qint64 ns = std::max<qint64>(0,
                std::chrono::duration_cast<std::chrono::nanoseconds>(next - kSpin - Clock::now())
                    .count());
            timeout.tv_sec = ns / 1000000000;
            timeout.tv_nsec = ns % 1000000000;
            wait = &timeout;
        }
        if (ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;

        const qint64 delayNs = m_delayNs.load();
        for (size_t i = 0; i < links.size(); ++i) {
            Link &link = *links[i];
            const size_t waiting = link.out.chunks.size();
            handle(fds[2 + 2 * i].revents, &link.out, &link.back, delayNs, &link.broken);
            if (link.out.chunks.size() > waiting && link.answered) {
                m_turns.fetch_add(1, std::memory_order_relaxed);
                link.answered = false;
            }
            handle(fds[3 + 2 * i].revents, &link.back, &link.out, delayNs, &link.broken);
        }
        if (fds[1].revents & POLLIN) {
            const int client = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client >= 0) {
                // A blocking connect: the target is on this machine.
                int server = socket(m_target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (server >= 0
                    && connect(
                           server, reinterpret_cast<const sockaddr *>(&m_target), m_targetLength)
                        == 0) {
                    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
                    setNoDelay(client);
                    setNoDelay(server);
                    links.push_back(std::make_unique<Link>(client, server));
                } else {
                    closeFd(&server);
                    int refused = client;
                    closeFd(&refused);
                }
            }
        }
    }
    links.clear();
}

} // namespace Bench
