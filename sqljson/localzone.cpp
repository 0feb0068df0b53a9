// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "localzone.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace PsqlJson {

namespace {

constexpr qint64 kSecondsPerDay = 86400;
// The table covers the 32-bit time_t, within which Qt leaves local time to
// the C library, and a few days either side.
constexpr qint64 kTableFirst = -4 * kSecondsPerDay;
constexpr qint64 kTableLast = 2147483647LL + 4 * kSecondsPerDay;
// How long a zone file is trusted before it is looked at again.
constexpr qint64 kFileCheckMsecs = 1000;
constexpr char kDefaultZoneFile[] = "/etc/localtime";
constexpr char kDefaultZoneDir[] = "/usr/share/zoneinfo";

// A file as stat() tells it apart from its replacement.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 mtimeSec = 0;
    long mtimeNsec = 0;

    static FileIdentity of(const QByteArray &path)
    {
        FileIdentity identity;
        struct stat info;
        if (path.isEmpty() || ::stat(path.constData(), &info) != 0)
            return identity;
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        identity.size = info.st_size;
        identity.mtimeSec = info.st_mtim.tv_sec;
        identity.mtimeNsec = info.st_mtim.tv_nsec;
        return identity;
    }
    bool operator==(const FileIdentity &o) const
    {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size
            && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec;
    }
};

// The file that glibc reads for a TZ value: /etc/localtime when TZ is
// unset; none for an empty TZ (UTC); else the value without a leading
// colon, under TZDIR (or the system's zone folder) unless it is absolute.
// A TZ that names no file is a POSIX rule, which the C library applies
// itself.
QByteArray zoneFile(bool tzSet, const QByteArray &tz)
{
    if (!tzSet)
        return QByteArray(kDefaultZoneFile);
    QByteArray name = tz.startsWith(':') ? tz.mid(1) : tz;
    if (name.isEmpty())
        return QByteArray();
    if (name.startsWith('/'))
        return name;
    const QByteArray dir = qgetenv("TZDIR");
    return (dir.isEmpty() ? QByteArray(kDefaultZoneDir) : dir) + '/' + name;
}

// The transition times that a TZif file lists (its 64-bit block where it
// has one), within the table's range: where the C library's offsets may
// change. None for any other file; the daily probes find transitions then.
std::vector<qint64> fileTransitions(const QByteArray &path)
{
    std::vector<qint64> times;
    if (path.isEmpty())
        return times;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return times;
    const QByteArray data = file.readAll();
    const auto count = [&data](int at) -> qint64 {
        if (at + 4 > data.size())
            return -1;
        const auto *p = reinterpret_cast<const uchar *>(data.constData() + at);
        return (qint64(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    };
    constexpr int kHeader = 44;
    if (data.size() < kHeader || !data.startsWith("TZif"))
        return times;
    // Header counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
    const auto blockSize = [&](int at, int timeSize) -> qint64 {
        const qint64 isut = count(at + 20), isstd = count(at + 24), leap = count(at + 28),
                     time = count(at + 32), type = count(at + 36), chars = count(at + 40);
        if (isut < 0 || isstd < 0 || leap < 0 || time < 0 || type < 0 || chars < 0)
            return -1;
        return time * timeSize + time + type * 6 + chars + leap * (timeSize + 4) + isstd + isut;
    };
    int at = 0;
    int timeSize = 4;
    if (data[4] >= '2') {
        const qint64 first = blockSize(0, 4);
        if (first < 0 || kHeader + first + kHeader > data.size())
            return times;
        at = int(kHeader + first);
        timeSize = 8;
        if (!data.mid(at).startsWith("TZif"))
            return times;
    }
    const qint64 timecnt = count(at + 32);
    const qint64 size = blockSize(at, timeSize);
    if (timecnt < 0 || size < 0 || at + kHeader + size > data.size())
        return times;
    const auto *p = reinterpret_cast<const uchar *>(data.constData() + at + kHeader);
    for (qint64 i = 0; i < timecnt; ++i, p += timeSize) {
        qint64 t = 0;
        if (timeSize == 8) {
            quint64 u = 0;
            for (int k = 0; k < 8; ++k)
                u = (u << 8) | p[k];
            t = qint64(u);
        } else {
            t = qint32((quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]);
        }
        if (t >= kTableFirst && t <= kTableLast)
            times.push_back(t);
    }
    return times;
}

// The calendar day of a count of days from 1970-01-01 (proleptic Gregorian).
void civilFromDays(qint64 days, int *year, int *month, int *day)
{
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    *day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

// The broken-down time of a local second count, the fields that
// localtime_r() fills for it.
void brokenDown(qint64 localSeconds, std::tm *tm)
{
    qint64 days = localSeconds / kSecondsPerDay;
    qint64 rest = localSeconds % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    int year, month, day;
    civilFromDays(days, &year, &month, &day);
    tm->tm_year = year - 1900;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
    tm->tm_hour = int(rest / 3600);
    tm->tm_min = int(rest / 60 % 60);
    tm->tm_sec = int(rest % 60);
}

} // namespace

// A zone's offsets from UTC as the C library gave them under one TZ value
// and one zone file: offsets[i] holds from starts[i] to the next start.
class ZoneOffsets {
public:
    bool tzSet = false;
    QByteArray tz;
    QByteArray file;
    FileIdentity identity;
    bool usable = false;
    std::vector<qint64> starts;
    std::vector<int> offsets;

    bool sameZoneVariable(const char *value) const
    {
        return value ? tzSet && tz == value : !tzSet;
    }

    bool offsetAt(qint64 utc, int *offset) const
    {
        if (!usable || utc < kTableFirst || utc > kTableLast)
            return false;
        const auto next = std::upper_bound(starts.cbegin(), starts.cend(), utc);
        *offset = offsets[size_t(next - starts.cbegin()) - 1];
        return true;
    }

    // Whether some UTC second has the local time: false in a gap that a
    // transition leaves. No offset exceeds 16 hours, so the offsets that
    // can give it are those in force within 16 hours of it.
    bool localTimeExists(qint64 local, bool *exists) const
    {
        constexpr qint64 kFarthest = 16 * 3600;
        if (!usable || local - 2 * kFarthest < kTableFirst || local + 2 * kFarthest > kTableLast)
            return false;
        auto at = std::upper_bound(starts.cbegin(), starts.cend(), local - kFarthest) - 1;
        const auto end = std::upper_bound(starts.cbegin(), starts.cend(), local + kFarthest);
        *exists = false;
        for (; at != end; ++at) {
            const int offset = offsets[size_t(at - starts.cbegin())];
            int there = 0;
            if (offsetAt(local - offset, &there) && there == offset) {
                *exists = true;
                break;
            }
        }
        return true;
    }

    // Reads the offsets of the zone that the C library applies now, which
    // has read it (tzset()).
    static std::shared_ptr<const ZoneOffsets> read();
};

namespace {

std::atomic<quint64> g_tableReads { 0 };

// The offset that the C library gives the UTC second, or false where the
// fields that it gives are not those of the second and that offset (a zone
// with leap seconds), which the table cannot hold.
bool libraryOffset(qint64 utc, int *offset)
{
    const time_t seconds = time_t(utc);
    std::tm local;
    if (!localtime_r(&seconds, &local))
        return false;
    std::tm expected;
    brokenDown(utc + local.tm_gmtoff, &expected);
    if (expected.tm_year != local.tm_year || expected.tm_mon != local.tm_mon
        || expected.tm_mday != local.tm_mday || expected.tm_hour != local.tm_hour
        || expected.tm_min != local.tm_min || expected.tm_sec != local.tm_sec)
        return false;
    *offset = int(local.tm_gmtoff);
    return true;
}

} // namespace

std::shared_ptr<const ZoneOffsets> ZoneOffsets::read()
{
    ++g_tableReads;
    auto zone = std::make_shared<ZoneOffsets>();
    const char *value = std::getenv("TZ");
    zone->tzSet = value != nullptr;
    zone->tz = value ? QByteArray(value) : QByteArray();
    zone->file = zoneFile(zone->tzSet, zone->tz);
    zone->identity = FileIdentity::of(zone->file);

    // Every day, and either side of each transition that the file lists: a
    // change of offset between two of them is found by halving. Transitions
    // closer than a day that the file does not list, and that cancel each
    // other, would be missed; zone rules have none.
    std::vector<qint64> points;
    points.reserve(size_t((kTableLast - kTableFirst) / kSecondsPerDay + 2));
    for (qint64 t = kTableFirst; t < kTableLast; t += kSecondsPerDay)
        points.push_back(t);
    points.push_back(kTableLast);
    for (const qint64 t : fileTransitions(zone->file)) {
        points.push_back(t - 1);
        points.push_back(t);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    int previous = 0;
    if (!libraryOffset(points.front(), &previous))
        return zone;
    zone->starts.push_back(kTableFirst);
    zone->offsets.push_back(previous);
    qint64 from = points.front();
    for (size_t i = 1; i < points.size(); ++i) {
        const qint64 to = points[i];
        int offset = 0;
        if (!libraryOffset(to, &offset))
            return zone;
        while (offset != previous) {
            // The first second after from whose offset differs.
            qint64 low = from, high = to;
            while (high - low > 1) {
                const qint64 middle = low + (high - low) / 2;
                int at = 0;
                if (!libraryOffset(middle, &at))
                    return zone;
                if (at == previous)
                    low = middle;
                else
                    high = middle;
            }
            int changed = 0;
            if (!libraryOffset(high, &changed))
                return zone;
            zone->starts.push_back(high);
            zone->offsets.push_back(changed);
            previous = changed;
            from = high;
        }
        from = to;
    }
    zone->usable = true;
    return zone;
}

namespace {

qint64 monotonicMsecs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The zone that the process reads now, shared by all threads; each thread
// keeps a copy of its own, so that the readers share no cache line. The
// last few zones are kept too, for a process that goes back and forth
// between values of TZ.
struct ZoneRegistry {
    static constexpr size_t kKept = 8;

    // A std::mutex, whose waits the thread sanitizer sees, unlike those of
    // a contended QMutex inside Qt.
    std::mutex mutex;
    std::shared_ptr<const ZoneOffsets> current; // guarded by mutex
    std::vector<std::shared_ptr<const ZoneOffsets>> recent; // guarded by mutex
    std::atomic<quint64> generation { 0 };
    std::atomic<qint64> lastFileCheck { 0 };

    // Takes the zone of the TZ value now: the current one unless TZ or (with
    // TZ unset) the zone file changed since, else a kept one of the same TZ
    // whose file is the same, else one read anew. seen is the file's
    // identity that the caller found, if it looked.
    void reload(const FileIdentity *seen)
    {
        std::lock_guard<std::mutex> locker(mutex);
        const char *value = std::getenv("TZ");
        if (current && current->sameZoneVariable(value)
            && (value
                || (seen ? current->identity == *seen
                         : current->identity == FileIdentity::of(current->file))))
            return;
        // The C library reads the zone too: the table is read from it, and
        // it converts what the table does not hold.
        tzset();
        std::shared_ptr<const ZoneOffsets> chosen;
        for (const auto &kept : recent) {
            if (kept->sameZoneVariable(value) && kept->identity == FileIdentity::of(kept->file)) {
                chosen = kept;
                break;
            }
        }
        if (!chosen) {
            chosen = ZoneOffsets::read();
            if (recent.size() == kKept)
                recent.erase(recent.begin());
            recent.push_back(chosen);
        }
        current = chosen;
        lastFileCheck.store(monotonicMsecs(), std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_release);
    }
};

ZoneRegistry &registry()
{
    static ZoneRegistry zones;
    return zones;
}

// Whether it is time to look at the zone file again; one thread at a time
// gets a yes.
bool fileCheckDue(ZoneRegistry &zones)
{
    const qint64 now = monotonicMsecs();
    qint64 last = zones.lastFileCheck.load(std::memory_order_relaxed);
    return now - last >= kFileCheckMsecs
        && zones.lastFileCheck.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

struct ThreadZone {
    std::shared_ptr<const ZoneOffsets> offsets;
    quint64 generation = 0;
};

void adopt(ZoneRegistry &zones, ThreadZone *mine)
{
    std::lock_guard<std::mutex> locker(zones.mutex);
    mine->generation = zones.generation.load(std::memory_order_acquire);
    mine->offsets = zones.current ? std::make_shared<const ZoneOffsets>(*zones.current) : nullptr;
}

} // namespace

void LocalTimeZone::refresh()
{
    ZoneRegistry &zones = registry();
    thread_local ThreadZone mine;
    if (mine.generation != zones.generation.load(std::memory_order_acquire))
        adopt(zones, &mine);
    if (!mine.offsets || !mine.offsets->sameZoneVariable(std::getenv("TZ"))) {
        zones.reload(nullptr);
        adopt(zones, &mine);
    } else if (!mine.offsets->tzSet && fileCheckDue(zones)) {
        const FileIdentity seen = FileIdentity::of(mine.offsets->file);
        if (!(seen == mine.offsets->identity)) {
            zones.reload(&seen);
            adopt(zones, &mine);
        }
    }
    m_offsets = mine.offsets;
}

bool LocalTimeZone::localTime(qint64 utcSeconds, std::tm *local) const
{
    int offset = 0;
    if (m_offsets && m_offsets->offsetAt(utcSeconds, &offset)) {
        brokenDown(utcSeconds + offset, local);
        return true;
    }
    const time_t seconds = time_t(utcSeconds);
    return localtime_r(&seconds, local) != nullptr;
}

bool LocalTimeZone::localTimeExists(qint64 localSeconds, bool *exists) const
{
    return m_offsets && m_offsets->localTimeExists(localSeconds, exists);
}

bool LocalTimeZone::hasTable() const
{
    return m_offsets && m_offsets->usable;
}

quint64 zoneTableReads()
{
    return g_tableReads.load();
}

} // namespace PsqlJson
