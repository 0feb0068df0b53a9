// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "stopwatcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopSignalled = 0;
// The self-pipe: the handler writes a byte, the watcher's thread reads it.
int wakeRead = -1;
int wakeWrite = -1;

constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

// A call that teardown did not end soon (its connection was taken after
// the teardown began) is torn down again after this long.
constexpr std::chrono::milliseconds kRetryAfter(200);

extern "C" void onStopSignal(int)
{
    // Only what is async-signal-safe: a flag, and a write to the pipe.
    const int saved = errno;
    stopSignalled = 1;
    if (wakeWrite >= 0) {
        const char byte = kSignalByte;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
    }
    errno = saved;
}

// SA_RESETHAND: a second signal ends the process at once.
void installHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool openPipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The handler never blocks on a full pipe; one byte is enough news.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wakeRead = fds[0];
    wakeWrite = fds[1];
    return true;
}

} // namespace

StopWatcher::StopWatcher(std::function<void()> cancel) : m_cancel(std::move(cancel))
{
    if (openPipe())
        m_thread = std::thread([this] { watch(); });
    installHandlers();
}

StopWatcher::~StopWatcher()
{
    if (!m_thread.joinable())
        return;
    const char byte = kQuitByte;
    while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) { }
    m_thread.join();
}

bool StopWatcher::requested()
{
    return stopSignalled != 0;
}

bool StopWatcher::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || requested())
        return false;
    m_inCall = true;
    m_cancelled = false;
    return true;
}

bool StopWatcher::end()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inCall = false;
    m_changed.notify_all();
    return m_cancelled;
}

void StopWatcher::sleep(int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
        [this] { return m_stopping || requested(); });
}

void StopWatcher::watch()
{
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(wakeRead, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || byte == kQuitByte)
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
        stopTheCall(&lock);
    }
}

// Tears the plugin down while a call runs. A call that took its connection
// just after a teardown began runs on; it is torn down again, until it ends.
void StopWatcher::stopTheCall(std::unique_lock<std::mutex> *lock)
{
    while (m_inCall) {
        m_cancelled = true;
        lock->unlock();
        m_cancel();
        lock->lock();
        m_changed.wait_for(*lock, kRetryAfter, [this] { return !m_inCall; });
    }
}
