// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Ctrl-C and SIGTERM end a run at once, not after the cycle: the first one
// wakes a thread of the watcher, which cancels the plugin call that runs on
// the main thread through the plugin's teardown (the plugin cancels the
// running statement of a held connection and runs no further one). The main
// thread then reports and stops as at a normal end. A second signal ends the
// process at once.
#ifndef PSQL_RUNNER_STOPWATCHER_H
#define PSQL_RUNNER_STOPWATCHER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class StopWatcher {
public:
    // cancel tears the plugin's connections down; it is called on the
    // watcher's thread while a plugin call runs on the main thread. Installs
    // the signal handlers; there is one watcher per process.
    explicit StopWatcher(std::function<void()> cancel);
    // Ends the watcher's thread; the handlers stay, so that a signal now
    // still ends the run (the main thread sees requested()).
    ~StopWatcher();

    // Whether a stop signal came.
    static bool requested();

    // Around each plugin call that a stop should cut short. begin() returns
    // false once a stop came: the call is then not made. end() returns
    // whether the call was cancelled.
    bool begin();
    bool end();

    // Sleeps for the time, waking early when a stop comes.
    void sleep(int milliseconds);

private:
    StopWatcher(const StopWatcher &) = delete;
    StopWatcher &operator=(const StopWatcher &) = delete;

    void watch();
    void stopTheCall(std::unique_lock<std::mutex> *lock);

    std::function<void()> m_cancel;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false; // the watcher saw the signal
    bool m_inCall = false;
    bool m_cancelled = false; // the running call was torn down
    std::thread m_thread;
};

#endif
