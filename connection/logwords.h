// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The words that begin the plugin's log lines which mark where a call is:
// an open, an item's read, a write statement, the end of a batch or of init.
// The plugin writes its lines with them, and a reader of the log (the host
// runner) tells by them which device, item or statement a line is about, so
// both take them from here.
#ifndef PSQL_LOGWORDS_H
#define PSQL_LOGWORDS_H

#include <QLatin1String>

namespace PsqlLog {

// A literal's words, their length counted by the compiler.
template<int N> constexpr QLatin1String words(const char (&text)[N])
{
    return QLatin1String(text, N - 1);
}

// Connections (connectioncache.cpp): each is named "psql_<device id>_…".
inline constexpr QLatin1String kUsingConnection = words("Using existing SQL connection: ");
inline constexpr QLatin1String kAddingConnection = words("Adding new SQL connection: ");
// An open refused or failed: then the device's label, which ends in its id
// in brackets, then kOpenFailedError and the reason.
inline constexpr QLatin1String kOpenFailedDevice = words("Failed to open database! Device: ");
inline constexpr QLatin1String kOpenFailedError = words(" Error: ");
// A device's connections removed: then its label.
inline constexpr QLatin1String kRemovingConnections
    = words("Removing cached SQL connections for device ");

// A read cycle (readcycle.cpp): an item's read opens with its name and
// statement and ends with its name and value; the device statement's read
// likewise with the device's name.
inline constexpr QLatin1String kReadingItem = words("Reading SQL item: ");
inline constexpr QLatin1String kDoneReadingItem = words("Done reading SQL item: ");
inline constexpr QLatin1String kReadingDeviceStatement = words("Reading device statement of ");
inline constexpr QLatin1String kDoneReadingDeviceStatement
    = words("Done reading device statement of ");
inline constexpr QLatin1String kQuery = words(" Query: ");
inline constexpr QLatin1String kValue = words(" Value: ");

// A write cycle (writecycle.cpp): each statement opens with the write item's
// name; the batch ends with the device's name and the count.
inline constexpr QLatin1String kWriteQuery = words("Write query to ");
inline constexpr QLatin1String kWritingDone = words("Writing done to ");

// init's last line, about every device.
inline constexpr QLatin1String kInitDone = words("Returning from init");

} // namespace PsqlLog

#endif
