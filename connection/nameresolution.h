// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Looks up the names of a device's hosts within a bound, before libpq opens
// the connection: libpq's connect timeout starts only after its own look-up
// of a name, which blocks for as long as the name servers take (glibc gives
// a silent one 5 s a try, two tries). Internal to the library.
#ifndef PSQL_NAMERESOLUTION_H
#define PSQL_NAMERESOLUTION_H

#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>

namespace PsqlConnection {

// What the look-up of one host gave.
struct NameLookup {
    enum class Outcome {
        NotNeeded, // no name: an IP address, a socket folder, no host
        Resolved, // the name's addresses
        Failed, // the resolver answered with an error (no such name, ...)
        TimedOut, // no answer within the bound
    };
    Outcome outcome = Outcome::NotNeeded;
    // Numeric, as libpq's hostaddr takes them, in the resolver's order:
    // the order in which libpq would have tried them.
    QStringList addresses;
    // How long the open waited for the answer, when one came.
    std::chrono::milliseconds waited { 0 };
};

// Whether libpq would look the host up: not an empty host, a socket folder
// (a path, or '@' for the abstract namespace) or an IP address.
bool needsLookup(const QString &host);

// Looks the hosts' names up, all at once, each within the bound; one
// outcome per host, in their order. A look-up that has not answered by then
// goes on in its own thread and ends there.
QVector<NameLookup> lookUpHostNames(const QStringList &hosts, std::chrono::milliseconds bound);

} // namespace PsqlConnection

#endif
