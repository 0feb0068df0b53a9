// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "hostlist.h"

#include <QStringList>
#include <QVector>

#include <arpa/inet.h>

#include <algorithm>

namespace PsqlConnection {
namespace {

const QLatin1Char kHostSeparator(',');
const QLatin1Char kPortSeparator(':');

// libpq takes a shorter connect timeout as this.
constexpr std::chrono::seconds kMinConnectTimeout(2);

struct Host {
    QString name;
    QString port; // empty: the device's
};

// A port in ASCII digits, 1 to 65535.
bool validPort(const QString &text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    int number = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        number = number * 10 + (c.unicode() - '0');
    }
    return number >= 1 && number <= 65535;
}

// An IPv6 address, with an optional zone after '%'.
bool ipv6Address(const QString &text)
{
    const QString address = text.section(QLatin1Char('%'), 0, 0);
    if (address.isEmpty() || text.endsWith(QLatin1Char('%')))
        return false;
    unsigned char buffer[16];
    return inet_pton(AF_INET6, address.toLatin1().constData(), buffer) == 1
        && address.toLatin1() == address.toUtf8();
}

// What is wrong with an entry, said without its text, which may hold what
// was meant for another keyword (a password); null for a good entry.
using EntryFault = const char *;

EntryFault portFault(const QString &port)
{
    if (port.isEmpty())
        return "has a colon without a port after it";
    return validPort(port) ? nullptr : "has a port that is not a whole number from 1 to 65535";
}

// A blank, or a bracket anywhere but around an IPv6 address at the start.
EntryFault blankOrBracketFault(const QString &entry)
{
    for (const QChar c : entry) {
        if (c.isSpace())
            return "has a blank inside it";
        if (c == QLatin1Char('['))
            return "has an opening bracket that is not at its start";
        if (c == QLatin1Char(']'))
            return "has a closing bracket without an opening one";
    }
    return nullptr;
}

// One entry of the address: "host", "host:port", "[IPv6]" or "[IPv6]:port";
// an IPv6 address without brackets has no port.
EntryFault parseHost(const QString &entry, Host *host)
{
    if (entry.startsWith(QLatin1Char('['))) {
        const int close = entry.indexOf(QLatin1Char(']'));
        if (close < 0)
            return "has a bracket that is not closed";
        host->name = entry.mid(1, close - 1);
        const QString rest = entry.mid(close + 1);
        if (!ipv6Address(host->name))
            return "has brackets that hold no IPv6 address";
        if (rest.isEmpty())
            return nullptr;
        if (!rest.startsWith(kPortSeparator))
            return "has text after its closing bracket other than a colon and a port";
        host->port = rest.mid(1);
        return portFault(host->port);
    }
    if (entry.isEmpty())
        return "is empty";
    if (const EntryFault fault = blankOrBracketFault(entry))
        return fault;
    const int colons = entry.count(kPortSeparator);
    if (colons >= 2) {
        host->name = entry;
        return ipv6Address(entry) ? nullptr : "has more than one colon and is not an IPv6 address";
    }
    if (colons == 0) {
        host->name = entry;
        return nullptr;
    }
    const int colon = entry.indexOf(kPortSeparator);
    host->name = entry.left(colon);
    host->port = entry.mid(colon + 1);
    if (host->name.isEmpty())
        return "has an empty host before its port";
    return portFault(host->port);
}

// Taken as it is written, as a single host always was: no list, no
// brackets, and no single colon before a port.
bool singleHostAsWritten(const QString &address)
{
    return !address.contains(kHostSeparator) && !address.startsWith(QLatin1Char('['))
        && address.count(kPortSeparator) != 1;
}

// libpq's words before the server of a failed attempt, which it names in
// double quotes.
const QLatin1String kServerPrefix("connection to server at \"");
const QLatin1String kPortAfterServer(", port ");

// The driver's error with each server that libpq names by a hostaddr of
// ours ("127.0.0.7") named as "name" (127.0.0.7). libpq tries the entries in
// order, a second time for prefer-standby, so a server that two entries
// would show alike is taken for the next such entry after the last one.
QString withHostNames(const QString &text, const QStringList &entries, const QStringList &addresses)
{
    if (entries.isEmpty())
        return text;
    QString named;
    int from = 0;
    int next = 0;
    for (int at = text.indexOf(kServerPrefix); at >= 0; at = text.indexOf(kServerPrefix, from)) {
        const int start = at + kServerPrefix.size();
        const int close = text.indexOf(QLatin1Char('"'), start);
        if (close < 0)
            break;
        const QStringRef shown = text.midRef(start, close - start);
        named += text.midRef(from, start - from);
        from = close + 1;
        int entry = -1;
        for (int k = 0; k < entries.size() && entry < 0; ++k) {
            const int i = (next + k) % entries.size();
            if (shown == (addresses.at(i).isEmpty() ? entries.at(i) : addresses.at(i)))
                entry = i;
        }
        if (entry >= 0)
            next = entry + 1;
        if (entry >= 0 && !addresses.at(entry).isEmpty()
            && text.midRef(from).startsWith(kPortAfterServer))
            named += entries.at(entry) + QLatin1String("\" (") + shown + QLatin1Char(')');
        else
            named += text.midRef(start, from - start);
    }
    return named + text.midRef(from);
}

// The device's port as the hosts' ports are read, blanks around it
// ignored; -1 for an empty one, which leaves libpq's default (PGPORT, else
// 5432). False for any other text: read as a number it would have sent the
// connection, and its credentials, to the default port.
bool devicePortNumber(const QString &devicePort, int *port)
{
    const QString text = devicePort.trimmed();
    if (text.isEmpty()) {
        *port = -1;
        return true;
    }
    if (!validPort(text))
        return false;
    *port = text.toInt();
    return true;
}

} // namespace

bool devicePort(const QString &text, int *port, QString *error)
{
    // The text is not quoted: it may hold what was meant for another keyword.
    if (devicePortNumber(text, port))
        return true;
    *error = QStringLiteral("port must be a whole number from 1 to 65535 (empty: PGPORT, "
                            "else 5432)");
    return false;
}

bool hostSettings(
    const QString &address, const QString &devicePort, HostSettings *settings, QString *error)
{
    int port = -1;
    return PsqlConnection::devicePort(devicePort, &port, error)
        && hostSettings(address, port, settings, error);
}

bool hostSettings(const QString &address, int port, HostSettings *settings, QString *error)
{
    if (singleHostAsWritten(address)) {
        settings->hostName = address;
        settings->port = port;
        settings->portOption.clear();
        settings->several = false;
        settings->names = address.isEmpty() ? QStringList() : QStringList { address };
        settings->ports.clear();
        return true;
    }

    QVector<Host> hosts;
    bool ownPorts = false;
    const QStringList parts = address.split(kHostSeparator);
    for (int i = 0; i < parts.size(); ++i) {
        Host host;
        const QString entry = parts.at(i).trimmed();
        // The entry is named by its place, not quoted: a password written
        // into the address must not reach the error.
        if (const EntryFault fault = parseHost(entry, &host)) {
            *error = QStringLiteral("address must be one host or hosts separated by commas, each "
                                    "host, host:port, [IPv6 address] or [IPv6 address]:port with "
                                    "a port from 1 to 65535: entry %1 of %2 %3")
                         .arg(i + 1)
                         .arg(parts.size())
                         .arg(QLatin1String(fault));
            return false;
        }
        ownPorts = ownPorts || !host.port.isEmpty();
        hosts.append(host);
    }

    QStringList names;
    QStringList ports;
    // A host without a port of its own takes the device's; without that,
    // libpq's default.
    const QString fallbackPort = port > 0 ? QString::number(port) : QString();
    for (const Host &host : qAsConst(hosts)) {
        names.append(host.name);
        ports.append(host.port.isEmpty() ? fallbackPort : host.port);
    }
    settings->hostName = names.join(kHostSeparator);
    settings->port = ownPorts ? -1 : port;
    settings->portOption
        = ownPorts ? QStringLiteral("port=") + ports.join(kHostSeparator) : QString();
    settings->several = hosts.size() > 1;
    settings->names = names;
    settings->ports = ownPorts ? ports : QStringList();
    return true;
}

OpenHosts lookUpHosts(const HostSettings &hosts, std::chrono::seconds connectTimeout)
{
    if (!qEnvironmentVariableIsEmpty("PGHOSTADDR") || connectTimeout.count() <= 0)
        return openHosts(hosts, QVector<NameLookup>(), connectTimeout);
    return openHosts(hosts, lookUpHostNames(hosts.names, connectTimeout), connectTimeout);
}

OpenHosts openHosts(const HostSettings &hosts, const QVector<NameLookup> &lookups,
    std::chrono::seconds connectTimeout)
{
    using Outcome = NameLookup::Outcome;
    OpenHosts open;
    open.hostName = hosts.hostName;
    open.port = hosts.port;
    if (!hosts.portOption.isEmpty())
        open.options = QLatin1Char(';') + hosts.portOption;
    const bool anyLookedUp = std::any_of(lookups.cbegin(), lookups.cend(), [](const NameLookup &l) {
        return l.outcome == Outcome::Resolved || l.outcome == Outcome::TimedOut;
    });
    if (!anyLookedUp)
        return open;

    QStringList names;
    QStringList ports;
    QStringList addresses;
    std::chrono::milliseconds waited(0);
    for (int i = 0; i < hosts.names.size(); ++i) {
        const QString &name = hosts.names.at(i);
        const QString port = hosts.ports.value(i);
        const NameLookup lookup = lookups.value(i);
        switch (lookup.outcome) {
        case Outcome::TimedOut:
            open.unresolved.append(QStringLiteral("could not translate host name \"%1\" to "
                                                  "address: not resolved within connect_timeout "
                                                  "(%2 seconds)")
                                       .arg(name, QString::number(connectTimeout.count())));
            break;
        case Outcome::Resolved:
            waited = std::max(waited, lookup.waited);
            for (const QString &address : lookup.addresses) {
                names.append(name);
                ports.append(port);
                addresses.append(address);
            }
            break;
        case Outcome::Failed:
        case Outcome::NotNeeded:
            names.append(name);
            ports.append(port);
            addresses.append(QString());
            break;
        }
    }
    if (names.isEmpty()) {
        open.anyHost = false;
        return open;
    }

    open.hostName = names.join(kHostSeparator);
    open.options.clear();
    if (std::any_of(addresses.cbegin(), addresses.cend(),
            [](const QString &address) { return !address.isEmpty(); })) {
        open.entries = names;
        open.addresses = addresses;
    }
    if (!hosts.ports.isEmpty())
        open.options += QStringLiteral(";port=") + ports.join(kHostSeparator);
    if (!open.addresses.isEmpty())
        open.options += QStringLiteral(";hostaddr=") + addresses.join(kHostSeparator);
    // A later keyword of the connection string wins over an earlier one.
    const auto left = std::max(kMinConnectTimeout,
        connectTimeout - std::chrono::duration_cast<std::chrono::seconds>(waited));
    if (left < connectTimeout)
        open.options += QStringLiteral(";connect_timeout=") + QString::number(left.count());
    return open;
}

QString openErrorText(const OpenHosts &open, const QString &driverError)
{
    QStringList texts = open.unresolved;
    if (open.anyHost)
        texts.append(withHostNames(driverError, open.entries, open.addresses));
    return texts.join(QLatin1Char('\n'));
}

} // namespace PsqlConnection
