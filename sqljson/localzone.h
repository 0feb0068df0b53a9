// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The host's local time zone as the C library applies it, read without the
// C library's process-wide lock. glibc takes one lock for every local-time
// conversion, and with TZ unset it also looks at /etc/localtime again at
// every tzset(), which Qt calls before each conversion: threads that convert
// many values wait on each other. Here the zone's offsets are read from the
// C library once, into a table that every thread reads without a lock.
// Internal to the library.
#ifndef PSQL_LOCALZONE_H
#define PSQL_LOCALZONE_H

#include <QtGlobal>

#include <ctime>
#include <memory>

namespace PsqlJson {

class ZoneOffsets;

class LocalTimeZone {
public:
    // Takes the host's zone as it is now. A changed TZ is seen at once. With
    // TZ unset, a replaced /etc/localtime is seen within a second: the first
    // call after that second looks at the file again (the C library looks at
    // it at every tzset(), and never again at a file that TZ names while TZ
    // stays the same). The table is read again from the C library only when
    // one of them changed.
    void refresh();

    // The local calendar time of the UTC second, the very fields that
    // localtime_r() gives; false when the C library cannot tell it.
    // Without a refresh(), or outside the table's range (the 32-bit time_t
    // and a few days either side), or for a zone that the table cannot
    // hold (one with leap seconds), it asks the C library.
    bool localTime(qint64 utcSeconds, std::tm *local) const;

    // Whether a local time (seconds from 1970-01-01 00:00 local) exists in
    // the zone, that is, lies in no gap that a transition leaves; false
    // where the table cannot tell, for the reasons above.
    bool localTimeExists(qint64 localSeconds, bool *exists) const;

    // Whether the offsets come from the table rather than the C library.
    bool hasTable() const;

private:
    std::shared_ptr<const ZoneOffsets> m_offsets;
};

// How many times this process read a zone's table from the C library.
quint64 zoneTableReads();

} // namespace PsqlJson

#endif
