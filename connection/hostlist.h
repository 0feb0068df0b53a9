// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What a device's address makes of the hosts that libpq tries: one host as
// it is written, or a list of hosts separated by commas, each with a port
// of its own or the device's port. Internal to the library.
#ifndef PSQL_HOSTLIST_H
#define PSQL_HOSTLIST_H

#include "nameresolution.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>

namespace PsqlConnection {

struct HostSettings {
    // For QSqlDatabase::setHostName: the hosts as libpq reads a list, IPv6
    // addresses without their brackets.
    QString hostName;
    // For QSqlDatabase::setPort; -1 when the device's port is empty or the
    // hosts carry ports of their own (the port is then not set).
    int port = -1;
    // "port=..." for the connect options, one port per host, when a host
    // carries a port of its own; empty otherwise.
    QString portOption;
    // Whether the address names more than one host.
    bool several = false;
    // The hosts one by one, as libpq reads them (none for an empty
    // address), and, when they carry ports of their own, the port of each
    // (empty: libpq's default).
    QStringList names;
    QStringList ports;
};

// What an open hands to Qt's driver for the device's hosts once their
// names were looked up.
struct OpenHosts {
    // For QSqlDatabase::setHostName, and for setPort when above zero.
    QString hostName;
    int port = -1;
    // For the end of the connect options, each keyword after a ';': the
    // ports of a list, the hosts' addresses, a connect timeout shortened by
    // the look-up; empty when none applies.
    QString options;
    // One text for each host whose name found no answer within the connect
    // timeout: such a host is left out.
    QStringList unresolved;
    // False when every host was left out: there is nothing to open.
    bool anyHost = true;
    // The host entries that libpq gets and the hostaddr of each (empty:
    // none), when any has one.
    QStringList entries;
    QStringList addresses;
};

// The hosts of an address and the device's "port" parameter. A single host
// without a port of its own is taken as it is written, with the device's
// port. False, with a text that names the parameter and what it may hold,
// when the device's port is neither empty nor a port from 1 to 65535
// (blanks around it aside), or a list or a host's port is malformed.
bool hostSettings(
    const QString &address, const QString &devicePort, HostSettings *settings, QString *error);

// The two halves of that: the device's port (-1 for an empty one), and the
// hosts of the address with that port, each judged on its own.
bool devicePort(const QString &text, int *port, QString *error);
bool hostSettings(const QString &address, int devicePort, HostSettings *settings, QString *error);

// The hosts of an open, their names looked up first, at once, each within
// the connect timeout (libpq's own look-up is bounded by nothing). A name
// that resolved becomes one host entry for each of its addresses, in the
// resolver's order, with the address as its hostaddr: libpq does not look
// it up again, and still checks a certificate against the name, finds it in
// the password file and shows it in its errors. The connect timeout of the
// hosts is shortened by the whole seconds that the look-ups of the resolved
// names took, to no less than libpq's 2 s. A name that found no answer in
// time is left out and named in unresolved; a name that the resolver
// refused is left to libpq, which looks it up and reports it as it always
// did. Without a name to look up, or with PGHOSTADDR in the environment
// (which libpq then uses instead), the hosts go to libpq as they are.
OpenHosts lookUpHosts(const HostSettings &hosts, std::chrono::seconds connectTimeout);

// The same for given outcomes of the look-ups, one for each host.
OpenHosts openHosts(const HostSettings &hosts, const QVector<NameLookup> &lookups,
    std::chrono::seconds connectTimeout);

// The error of an open that failed: the texts of the hosts left out, then
// the driver's error (empty when nothing was opened). Given a hostaddr,
// libpq names a server by that address alone; the driver's error names it
// by its name and address instead, as libpq does when it looks the name up
// itself.
QString openErrorText(const OpenHosts &open, const QString &driverError);

} // namespace PsqlConnection

#endif
