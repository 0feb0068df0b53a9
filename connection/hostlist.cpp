#include "hostlist.h"

#include <QStringList>
#include <QVector>

#include <arpa/inet.h>

namespace PsqlConnection {
namespace {

const QLatin1Char kHostSeparator(',');
const QLatin1Char kPortSeparator(':');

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

bool hasBlankOrBracket(const QString &text)
{
    for (const QChar c : text) {
        if (c.isSpace() || c == QLatin1Char('[') || c == QLatin1Char(']'))
            return true;
    }
    return false;
}

// One entry of the address: "host", "host:port", "[IPv6]" or "[IPv6]:port";
// an IPv6 address without brackets has no port.
bool parseHost(const QString &entry, Host *host)
{
    if (entry.startsWith(QLatin1Char('['))) {
        const int close = entry.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        host->name = entry.mid(1, close - 1);
        const QString rest = entry.mid(close + 1);
        if (!ipv6Address(host->name))
            return false;
        if (rest.isEmpty())
            return true;
        if (!rest.startsWith(kPortSeparator))
            return false;
        host->port = rest.mid(1);
        return validPort(host->port);
    }
    if (entry.isEmpty() || hasBlankOrBracket(entry))
        return false;
    const int colons = entry.count(kPortSeparator);
    if (colons >= 2) {
        host->name = entry;
        return ipv6Address(entry);
    }
    if (colons == 0) {
        host->name = entry;
        return true;
    }
    const int colon = entry.indexOf(kPortSeparator);
    host->name = entry.left(colon);
    host->port = entry.mid(colon + 1);
    return !host->name.isEmpty() && validPort(host->port);
}

// Taken as it is written, as a single host always was: no list, no
// brackets, and no single colon before a port.
bool singleHostAsWritten(const QString &address)
{
    return !address.contains(kHostSeparator) && !address.startsWith(QLatin1Char('['))
        && address.count(kPortSeparator) != 1;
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

bool hostSettings(
    const QString &address, const QString &devicePort, HostSettings *settings, QString *error)
{
    int port = -1;
    // The text is not quoted: it may hold what was meant for another keyword.
    if (!devicePortNumber(devicePort, &port)) {
        *error = QStringLiteral("port must be a whole number from 1 to 65535 (empty: PGPORT, "
                                "else 5432)");
        return false;
    }
    if (singleHostAsWritten(address)) {
        settings->hostName = address;
        settings->port = port;
        settings->portOption.clear();
        settings->several = false;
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
        if (!parseHost(entry, &host)) {
            *error = QStringLiteral("address must be one host or hosts separated by commas, each "
                                    "host, host:port, [IPv6 address] or [IPv6 address]:port with "
                                    "a port from 1 to 65535: entry %1 of %2 is not")
                         .arg(i + 1)
                         .arg(parts.size());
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
    return true;
}

} // namespace PsqlConnection
