// What a device's address makes of the hosts that libpq tries: one host as
// it is written, or a list of hosts separated by commas, each with a port
// of its own or the device's port. Internal to the library.
#ifndef PSQL_HOSTLIST_H
#define PSQL_HOSTLIST_H

#include <QString>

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
};

// The hosts of an address and the device's "port" parameter. A single host
// without a port of its own is taken as it is written, with the device's
// port. False, with a text that names the parameter and what it may hold,
// when the device's port is neither empty nor a port from 1 to 65535
// (blanks around it aside), or a list or a host's port is malformed.
bool hostSettings(
    const QString &address, const QString &devicePort, HostSettings *settings, QString *error);

} // namespace PsqlConnection

#endif
