// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Linked into the test programs of a ThreadSanitizer build only. Qt's
// libraries are compiled without the sanitizer, so it cannot see QMutex
// lock and unlock: it would report every access guarded by the plugin's
// cache mutex or the host's database mutex as a race, and could not check
// the order in which the two are taken. These definitions take the place of
// QMutex's own for every caller outside Qt Core (the plugin, the host, Qt
// SQL), tell the sanitizer about each lock and unlock, and call Qt's code.
#include <QMutex>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

namespace {

template<typename Function> Function qtCore(const char *symbol)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

unsigned mutexFlags(const QMutex *mutex)
{
    return mutex->isRecursive() ? __tsan_mutex_write_reentrant : 0u;
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtLock = qtCore<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    const unsigned flags = mutexFlags(this);
    __tsan_mutex_pre_lock(this, flags);
    qtLock(this);
    __tsan_mutex_post_lock(this, flags, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto qtTryLock = qtCore<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const unsigned flags = mutexFlags(this) | __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(this, flags);
    const bool locked = qtTryLock(this, timeout);
    __tsan_mutex_post_lock(this, locked ? flags : flags | __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto qtUnlock = qtCore<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    const unsigned flags = mutexFlags(this);
    __tsan_mutex_pre_unlock(this, flags);
    qtUnlock(this);
    __tsan_mutex_post_unlock(this, flags);
}
