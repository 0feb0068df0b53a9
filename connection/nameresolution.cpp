// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The look-up of a device's host names for an open, within the open's bound.
// glibc's getaddrinfo cannot be interrupted: each look-up runs in a thread
// of its own, which the open waits for until the bound and then leaves to
// end by itself. Everything such a thread touches is its own or never
// freed.
#include "nameresolution.h"

#include <QByteArray>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

namespace PsqlConnection {
namespace {

using Clock = std::chrono::steady_clock;

// An open joins a look-up of the same name that began this recently instead
// of asking the name servers again, so that devices opening at once share
// one. An older one that has not answered yet is left to end alone: a name
// server that answers again is asked afresh.
constexpr std::chrono::milliseconds kJoinWindow(1000);

// One look-up of a name, shared by its thread and the opens that wait for
// it; the last of them frees it.
struct Lookup {
    std::string name;
    Clock::time_point started;
    std::mutex mutex;
    std::condition_variable answered;
    // Guarded by mutex.
    bool done = false;
    bool resolved = false;
    Clock::time_point finished;
    QStringList addresses;
};

// The look-ups under way, by name. Never destroyed: the thread of a look-up
// that no open waits for may end while the process exits.
struct Running {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> byName;
};

Running &running()
{
    static Running *const lookups = new Running;
    return *lookups;
}

// The hints of libpq's own look-up of a host: any address family, one entry
// per address for a stream socket.
addrinfo lookupHints(int flags)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

QStringList numericAddresses(const addrinfo *list)
{
    QStringList addresses;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(
                entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST)
            != 0)
            continue;
        const QString address = QString::fromLatin1(text);
        if (!addresses.contains(address))
            addresses.append(address);
    }
    return addresses;
}

// The body of a look-up's thread.
void resolve(const std::shared_ptr<Lookup> &lookup)
{
    const addrinfo hints = lookupHints(0);
    addrinfo *result = nullptr;
    const int error = getaddrinfo(lookup->name.c_str(), nullptr, &hints, &result);
    QStringList addresses;
    if (error == 0) {
        addresses = numericAddresses(result);
        freeaddrinfo(result);
    }
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->done = true;
        lookup->resolved = !addresses.isEmpty();
        lookup->finished = Clock::now();
        lookup->addresses = addresses;
    }
    lookup->answered.notify_all();
    Running &lookups = running();
    std::lock_guard<std::mutex> lock(lookups.mutex);
    const auto found = lookups.byName.find(lookup->name);
    if (found != lookups.byName.end() && found->second == lookup)
        lookups.byName.erase(found);
}

// A look-up's thread that no open waits for any more returns into this
// library's code when getaddrinfo ends: from then on the library stays
// loaded until the process ends.
void keepLibraryLoaded()
{
    static const char anchor = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info {};
        if (dladdr(&anchor, &info) != 0 && info.dli_fname)
            dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

using Started = std::pair<std::shared_ptr<Lookup>, std::thread>;

// The look-up of the name that began within the join window, or a new one,
// whose thread goes to started. Null when no thread could be started.
std::shared_ptr<Lookup> joinOrStart(const std::string &name, std::vector<Started> *started)
{
    Running &lookups = running();
    std::lock_guard<std::mutex> lock(lookups.mutex);
    const Clock::time_point now = Clock::now();
    const auto found = lookups.byName.find(name);
    if (found != lookups.byName.end() && now - found->second->started < kJoinWindow)
        return found->second;
    auto lookup = std::make_shared<Lookup>();
    lookup->name = name;
    lookup->started = now;
    try {
        started->emplace_back(lookup, std::thread(resolve, lookup));
    } catch (const std::system_error &) {
        return nullptr;
    }
    lookups.byName[name] = lookup;
    return lookup;
}

} // namespace

bool needsLookup(const QString &host)
{
    if (host.isEmpty() || host.startsWith(QLatin1Char('/')) || host.startsWith(QLatin1Char('@'))
        || host.contains(QChar(0)))
        return false;
    const QByteArray name = host.toLocal8Bit();
    const addrinfo hints = lookupHints(AI_NUMERICHOST);
    addrinfo *result = nullptr;
    if (getaddrinfo(name.constData(), nullptr, &hints, &result) != 0)
        return true;
    freeaddrinfo(result);
    return false;
}

QVector<NameLookup> lookUpHostNames(const QStringList &hosts, std::chrono::milliseconds bound)
{
    QVector<NameLookup> outcomes(hosts.size());
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + bound;
    // The same name twice in a list is looked up once.
    std::map<std::string, std::shared_ptr<Lookup>> awaited;
    std::vector<Started> started;
    for (const QString &host : hosts) {
        if (!needsLookup(host))
            continue;
        const std::string name = host.toLocal8Bit().toStdString();
        if (awaited.count(name) != 0)
            continue;
        // Without a thread, libpq looks the name up itself, as it did.
        if (std::shared_ptr<Lookup> lookup = joinOrStart(name, &started))
            awaited.emplace(name, std::move(lookup));
    }

    std::map<std::string, NameLookup> answers;
    for (const auto &entry : awaited) {
        Lookup &lookup = *entry.second;
        std::unique_lock<std::mutex> lock(lookup.mutex);
        lookup.answered.wait_until(lock, deadline, [&lookup] { return lookup.done; });
        NameLookup &answer = answers[entry.first];
        if (!lookup.done) {
            answer.outcome = NameLookup::Outcome::TimedOut;
            continue;
        }
        answer.outcome
            = lookup.resolved ? NameLookup::Outcome::Resolved : NameLookup::Outcome::Failed;
        answer.addresses = lookup.addresses;
        answer.waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(lookup.finished, start) - start);
    }
    for (Started &entry : started) {
        if (answers[entry.first->name].outcome == NameLookup::Outcome::TimedOut) {
            keepLibraryLoaded();
            entry.second.detach();
        } else {
            entry.second.join();
        }
    }

    for (int i = 0; i < hosts.size(); ++i) {
        const auto found = answers.find(hosts.at(i).toLocal8Bit().toStdString());
        if (found != answers.end())
            outcomes[i] = found->second;
    }
    return outcomes;
}

} // namespace PsqlConnection
