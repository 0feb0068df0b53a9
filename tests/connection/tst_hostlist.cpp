// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What an open hands to libpq for a device's hosts once their names were
// looked up: a name that resolved becomes one host entry per address, each
// with its hostaddr and its port; a name that found no answer in time is
// left out with a text that names it; anything else goes on as it is. The
// look-up itself, for hosts that need none and for names of the hosts file;
// tst_nameresolution meets slow and silent name servers. A malformed list
// is refused with what is wrong with which entry, never with its text.
//
// Internal to the library: no server, no name server.
#include <connection/hostlist.h>
#include <connection/nameresolution.h>

#include "testsupport.h"

#include <QtTest>

using PsqlConnection::HostSettings;
using PsqlConnection::NameLookup;
using PsqlConnection::OpenHosts;

namespace {

// One host's outcome as a row writes it: empty for none needed, "failed",
// "timeout", or "resolved|<addresses separated by blanks>|<ms waited>".
NameLookup lookupOf(const QString &text)
{
    // An empty text matches no branch below, so the outcome stays as the default constructor left
    // it. So does any misspelt word, without an error: a row has to write its texts exactly.
    NameLookup lookup;
    if (text == QLatin1String("failed")) {
        lookup.outcome = NameLookup::Outcome::Failed;
    } else if (text == QLatin1String("timeout")) {
        lookup.outcome = NameLookup::Outcome::TimedOut;
    } else if (text.startsWith(QLatin1String("resolved|"))) {
        const QStringList parts = text.split(QLatin1Char('|'));
        lookup.outcome = NameLookup::Outcome::Resolved;
        lookup.addresses = parts.value(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A part that is left out or is no number counts as 0 ms, since value() then gives an
        // empty string and toInt() gives 0.
        lookup.waited = std::chrono::milliseconds(parts.value(2).toInt());
    }
    return lookup;
}

// The text expected for a name that timed out. The seconds are the whole connect timeout of the
// row, and there is no line break at the end: a row that puts more text after it adds its own.
QString notResolved(const QString &name, int seconds)
{
    return QStringLiteral(
        "could not translate host name \"%1\" to address: not resolved within connect_timeout "
        "(%2 seconds)")
        .arg(name)
        .arg(seconds);
}

} // namespace

// Qt Test runs the slot with the _data suffix first and then its partner once for each row. The
// class is declared in a source file, so the moc output has to be included at the end.
class TestHostList : public QObject {
    Q_OBJECT

private slots:
    void openHosts_data();
    void openHosts();
    void malformedEntry_data();
    void malformedEntry();
    void errorNamesServers_data();
    void errorNamesServers();
    void needsLookup_data();
    void needsLookup();
    void lookUpWithoutNameServer();
    void environmentAddressWins();
};

void TestHostList::openHosts_data()
{
    // Each row streams its values in the order and with the types of these columns. A plain string
    // literal is stored as a QString, while a QStringList must be written out.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("devicePort");
    QTest::addColumn<QStringList>("lookups"); // one for each host, see lookupOf()
    QTest::addColumn<int>("connectTimeout");
    QTest::addColumn<QString>("hostName"); // what Qt's driver gets
    // One port for all hosts shows here. When a host has its own port, or there is no port at all,
    // this is -1; in the first case the ports stand in the options.
    QTest::addColumn<int>("port");
    // Each option starts with its own semicolon, and the text is empty when nothing has to be
    // added.
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("unresolved");
    // False when each host was left out, so that there is nothing to connect to.
    QTest::addColumn<bool>("anyHost");

    const QStringList none;
    QTest::newRow("an address, nothing looked up")
        << "127.0.0.1"
        << "5432" << QStringList { "" } << 10 << "127.0.0.1" << 5432 << "" << none << true;
    // One own port is enough to move all ports to the options: /tmp has none and takes the
    // device's 5432, which gives port=5433,5432 and a port of -1.
    QTest::newRow("a list with own ports, nothing looked up")
        << "127.0.0.1:5433,/tmp"
        << "5432" << QStringList { "", "" } << 10 << "127.0.0.1,/tmp" << -1 << ";port=5433,5432"
        << none << true;
    // A refusal differs from a timeout: the name stays in the host list without a hostaddr, and
    // nothing is reported as unresolved.
    QTest::newRow("a name that the resolver refused stays libpq's")
        << "db.example"
        << "5432" << QStringList { "failed" } << 10 << "db.example" << 5432 << "" << none << true;
    QTest::newRow("a name with one address")
        << "db.example"
        << "5432" << QStringList { "resolved|127.0.0.7|3" } << 10 << "db.example" << 5432
        << ";hostaddr=127.0.0.7" << none << true;
    // libpq wants as many hostaddr entries as host entries, so the name is repeated for its second
    // address. A single port serves the whole list and needs no repeating.
    QTest::newRow("a name with two addresses: two entries, the device's port for both")
        << "db.example"
        << "5432" << QStringList { "resolved|::1 127.0.0.7|3" } << 10 << "db.example,db.example"
        << 5432 << ";hostaddr=::1,127.0.0.7" << none << true;
    // All three lists have four entries. The first name fills two of them with its port 5433; the
    // literal and the socket folder take the device's 5432 and leave their hostaddr places empty,
    // hence the two commas at the end.
    QTest::newRow("two addresses with an own port, beside a literal and a socket folder")
        << "db.example:5433,127.0.0.1,/tmp"
        << "5432" << QStringList { "resolved|::1 127.0.0.7|3", "", "" } << 10
        << "db.example,db.example,127.0.0.1,/tmp" << -1
        << ";port=5433,5433,5432,5432;hostaddr=::1,127.0.0.7,," << none << true;
    QTest::newRow("a name that failed beside one that resolved")
        << "nosuch.example,db.example"
        << "5432" << QStringList { "failed", "resolved|127.0.0.7|3" } << 10
        << "nosuch.example,db.example" << 5432 << ";hostaddr=,127.0.0.7" << none << true;
    // Port 5433 goes with its host. The one that remains has port 5434 from its own entry, so it
    // still travels in the options with -1 as the port.
    QTest::newRow("a silent name is left out, its port with it")
        << "silent.example:5433,db.example:5434"
        << "5432" << QStringList { "timeout", "resolved|127.0.0.7|3" } << 10 << "db.example" << -1
        << ";port=5434;hostaddr=127.0.0.7" << QStringList { notResolved("silent.example", 10) }
        << true;
    // The remaining literal needs neither a hostaddr nor a shorter timeout, so the options stay
    // empty. The text quotes this row's 4 seconds.
    QTest::newRow("a silent name beside a literal")
        << "127.0.0.1,silent.example"
        << "5432" << QStringList { "", "timeout" } << 4 << "127.0.0.1" << 5432 << ""
        << QStringList { notResolved("silent.example", 4) } << true;
    // The host names stay as they were given even though nothing is to be opened; anyHost tells
    // this case apart, not an empty host name. There is one text for each name, in the order of
    // the list.
    QTest::newRow("only silent names: nothing to open")
        << "silent.example,silent-2.example"
        << "5432" << QStringList { "timeout", "timeout" } << 2 << "silent.example,silent-2.example"
        << 5432 << ""
        << QStringList { notResolved("silent.example", 2), notResolved("silent-2.example", 2) }
        << false;
    // Without a device port and without an own one the port is -1, and no port option is written
    // either.
    QTest::newRow("one silent name as written")
        << "silent.example"
        << "" << QStringList { "timeout" } << 2 << "silent.example" << -1 << ""
        << QStringList { notResolved("silent.example", 2) } << false;
    // The connect timeout leaves out the whole seconds that the answer took.
    QTest::newRow("an answer within a second keeps the connect timeout")
        << "db.example"
        << "5432" << QStringList { "resolved|127.0.0.7|999" } << 10 << "db.example" << 5432
        << ";hostaddr=127.0.0.7" << none << true;
    // 1500 ms hold one whole second, so 10 - 1 = 9 remain. In the row before, 999 ms hold none and
    // the option is not written at all.
    QTest::newRow("an answer after 1.5 s takes a second off")
        << "db.example"
        << "5432" << QStringList { "resolved|127.0.0.7|1500" } << 10 << "db.example" << 5432
        << ";hostaddr=127.0.0.7;connect_timeout=9" << none << true;
    // The longest wait is taken, not the sum: 3100 ms take off 3 seconds and leave 7, while 1200 +
    // 3100 ms would have left 6.
    QTest::newRow("the slowest answer counts")
        << "db.example,db2.example"
        << "5432" << QStringList { "resolved|127.0.0.7|1200", "resolved|127.0.0.8|3100" } << 10
        << "db.example,db2.example" << 5432 << ";hostaddr=127.0.0.7,127.0.0.8;connect_timeout=7"
        << none << true;
    // 9500 ms would leave 10 - 9 = 1 second, which is raised to 2.
    QTest::newRow("no less than 2 s remain")
        << "db.example"
        << "5432" << QStringList { "resolved|127.0.0.7|9500" } << 10 << "db.example" << 5432
        << ";hostaddr=127.0.0.7;connect_timeout=2" << none << true;
    // 2 - 1 = 1 is raised to 2 again. That equals the timeout as configured, so no option is
    // written.
    QTest::newRow("the shortest connect timeout stays")
        << "db.example"
        << "5432" << QStringList { "resolved|127.0.0.7|1900" } << 2 << "db.example" << 5432
        << ";hostaddr=127.0.0.7" << none << true;
    // A silent name costs the wait, which is not charged to the others.
    QTest::newRow("the wait for a silent name is not taken off")
        << "silent.example,db.example"
        << "5432" << QStringList { "timeout", "resolved|127.0.0.7|20" } << 10 << "db.example"
        << 5432 << ";hostaddr=127.0.0.7" << QStringList { notResolved("silent.example", 10) }
        << true;
}

void TestHostList::openHosts()
{
    QFETCH(QString, address);
    QFETCH(QString, devicePort);
    QFETCH(QStringList, lookups);
    QFETCH(int, connectTimeout);

    HostSettings hosts;
    QString error;
    QVERIFY2(PsqlConnection::hostSettings(address, devicePort, &hosts, &error), qPrintable(error));
    // Look-ups belong to hosts by their position. A row with too few or too many stops here,
    // before openHosts() gets lists that do not match.
    QCOMPARE(hosts.names.size(), lookups.size());
    QVector<NameLookup> outcomes;
    for (const QString &lookup : lookups)
        outcomes.append(lookupOf(lookup));
    const OpenHosts open
        = PsqlConnection::openHosts(hosts, outcomes, std::chrono::seconds(connectTimeout));
    // QTEST compares with the named column of the current row and leaves the function at the first
    // difference, so the later fields are not checked then.
    QTEST(open.hostName, "hostName");
    QTEST(open.port, "port");
    QTEST(open.options, "options");
    QTEST(open.unresolved, "unresolved");
    QTEST(open.anyHost, "anyHost");
}

void TestHostList::malformedEntry_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("place"); // "entry N of M"
    QTest::addColumn<QString>("fault");
    // Must be a text that the fixed part of the message does not hold, or the row could not pass.
    // Empty skips the check.
    QTest::addColumn<QString>("hidden"); // text of the entry that must not show

    const QString empty = QStringLiteral("is empty");
    QTest::newRow("an empty entry inside") << "127.0.0.1,,127.0.0.2"
                                           << "entry 2 of 3" << empty << "";
    QTest::newRow("an empty entry at the end") << "127.0.0.1,"
                                               << "entry 2 of 2" << empty << "";
    QTest::newRow("an empty entry at the start") << ",127.0.0.1"
                                                 << "entry 1 of 2" << empty << "";
    // An entry of blanks alone counts as empty; the fault for a blank inside is kept for entries
    // that have other characters too.
    QTest::newRow("blanks only between commas") << "127.0.0.1, ,127.0.0.2"
                                                << "entry 2 of 3" << empty << "";

    const QString noHost = QStringLiteral("has an empty host before its port");
    QTest::newRow("a port without a host") << ":54321"
                                           << "entry 1 of 1" << noHost << ":54321";
    QTest::newRow("a port without a host in a list") << "db-a:5432,:54321"
                                                     << "entry 2 of 2" << noHost << ":54321";

    // A colon at the end is refused rather than read as no port given, which would have meant the
    // device's port.
    const QString noPort = QStringLiteral("has a colon without a port after it");
    QTest::newRow("a colon without a port") << "db-secret:"
                                            << "entry 1 of 1" << noPort << "db-secret";
    QTest::newRow("a bracket and a colon without a port") << "db-a,[::1]:"
                                                          << "entry 2 of 2" << noPort << "[::1]";

    // The bounds are tested from just outside, with 0 and 65536. The remaining rows are about how
    // the digits are written.
    const QString badPort = QStringLiteral("has a port that is not a whole number from 1 to 65535");
    QTest::newRow("port zero") << "db-secret:0"
                               << "entry 1 of 1" << badPort << "db-secret";
    QTest::newRow("port above 65535") << "db-secret:65536"
                                      << "entry 1 of 1" << badPort << "65536";
    // As a number this would be 5432 and in range; the six digits are what gets it refused.
    QTest::newRow("a port with more than five digits") << "db-a,db-secret:005432"
                                                       << "entry 2 of 2" << badPort << "005432";
    QTest::newRow("a port with letters") << "db-a:1,db-secret:two"
                                         << "entry 2 of 2" << badPort << "two";
    // QString::toInt() would accept the sign and give 5432, so a check by conversion alone would
    // let this row through.
    QTest::newRow("a port with a sign") << "db-secret:+5432"
                                        << "entry 1 of 1" << badPort << "+5432";
    // A semicolon separates the connect options of Qt's driver, and ports are written into those
    // options. A port taken over unchecked could therefore add a keyword of its own.
    QTest::newRow("a keyword after a port") << "db-a:5;password=hunter2,db-b"
                                            << "entry 1 of 2" << badPort << "hunter2";
    // These characters are the digits 5 and 4 in Unicode, so a check with QChar::isDigit() would
    // take them for port 54.
    QTest::newRow("a port in Arabic-Indic digits")
        << QString::fromUtf8("db-secret:\u0665\u0664") << "entry 1 of 1" << badPort << "db-secret";
    QTest::newRow("a bracketed address with a port with letters")
        << "[::1]:54x"
        << "entry 1 of 1" << badPort << "54x";

    const QString blank = QStringLiteral("has a blank inside it");
    QTest::newRow("a blank inside a host") << "db secret,db-b"
                                           << "entry 1 of 2" << blank << "db secret";
    // The blank is reported before the port is judged: the fault is the blank, not a port that is
    // no whole number.
    QTest::newRow("a blank before a port") << "db-secret: 5432"
                                           << "entry 1 of 1" << blank << "db-secret";
    QTest::newRow("a tab inside a host") << "db-a,db\tsecret"
                                         << "entry 2 of 2" << blank << "secret";

    QTest::newRow("an opening bracket inside") << "db[secret]:5432"
                                               << "entry 1 of 1"
                                               << "has an opening bracket that is not at its start"
                                               << "secret";
    // The entry also has more than one colon and is no IPv6 address, but the bracket is the fault
    // that is named.
    QTest::newRow("a closing bracket without an opening one")
        << "db-a,fd00::7]:5432"
        << "entry 2 of 2"
        << "has a closing bracket without an opening one"
        << "fd00::7";

    const QString unclosed = QStringLiteral("has a bracket that is not closed");
    QTest::newRow("an unclosed bracket") << "[::1"
                                         << "entry 1 of 1" << unclosed << "::1";
    // An open bracket does not hide a comma: the list is still split there, so this is entry 1 of
    // 2.
    QTest::newRow("an unclosed bracket before a port") << "[fd00::7:5432,db-b"
                                                       << "entry 1 of 2" << unclosed << "fd00::7";

    const QString notIpv6 = QStringLiteral("has brackets that hold no IPv6 address");
    QTest::newRow("empty brackets") << "[]:5432"
                                    << "entry 1 of 1" << notIpv6 << "";
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:5432"
                                      << "entry 1 of 1" << notIpv6 << "127.0.0.1";
    QTest::newRow("a host name in brackets") << "db-a,[db-secret]"
                                             << "entry 2 of 2" << notIpv6 << "db-secret";
    // A percent sign needs a zone after it, as in fe80::1%lo.
    QTest::newRow("an empty zone") << "[fe80::1%]:5432"
                                   << "entry 1 of 1" << notIpv6 << "fe80::1";

    const QString afterBracket
        = QStringLiteral("has text after its closing bracket other than a colon and a port");
    QTest::newRow("text after the bracket") << "[::1]secret"
                                            << "entry 1 of 1" << afterBracket << "secret";
    // The first closing bracket ends the address, so the second one is already text after it.
    QTest::newRow("a doubled bracket") << "[::1]]:5432"
                                       << "entry 1 of 1" << afterBracket << "[::1]";

    QTest::newRow("two colons that are no IPv6 address")
        << "db-secret:5:6,db-b"
        << "entry 1 of 2"
        << "has more than one colon and is not an IPv6 address"
        << "db-secret";
}

// The error names the entry by its place and says what is wrong with it;
// nothing of the entry's text shows.
void TestHostList::malformedEntry()
{
    QFETCH(QString, address);
    QFETCH(QString, place);
    QFETCH(QString, fault);
    QFETCH(QString, hidden);

    HostSettings hosts;
    QString error;
    // If the list is accepted against expectation, the failure shows the host names that were read
    // from it.
    QVERIFY2(!PsqlConnection::hostSettings(address, QStringLiteral("5432"), &hosts, &error),
        qPrintable(hosts.names.join(QLatin1Char(','))));
    QCOMPARE(error,
        QStringLiteral("address must be one host or hosts separated by commas, each host, "
                       "host:port, [IPv6 address] or [IPv6 address]:port with a port from 1 to "
                       "65535: ")
            + place + QLatin1Char(' ') + fault);
    // An empty text is contained in any string, so it has to be left out. The check comes after
    // the comparison and so also catches a row whose expected fault would itself show the entry.
    if (!hidden.isEmpty())
        QVERIFY2(!error.contains(hidden), qPrintable(error));
}

void TestHostList::errorNamesServers_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("lookups"); // one for each host, see lookupOf()
    QTest::addColumn<QString>("driverError"); // libpq's lines, then Qt's
    QTest::addColumn<QString>("shown"); // what the device's error holds

    // One server's lines as libpq writes them, with the line break at the end so that several can
    // be joined. The placeholder takes the server with its quotes, because the replacement adds
    // the address outside them.
    const QString refused = QStringLiteral("connection to server at %1, port 5432 failed: "
                                           "Connection refused\n\tIs the server running on that "
                                           "host and accepting TCP/IP connections?\n");
    const QString unable = QStringLiteral("QPSQL: Unable to connect");
    QTest::newRow("nothing looked up: libpq's text as it is")
        << "127.0.0.1" << QStringList { "" } << refused.arg("\"127.0.0.1\"") + unable
        << refused.arg("\"127.0.0.1\"") + unable;
    QTest::newRow("a name with one address")
        << "db.example" << QStringList { "resolved|127.0.0.7|0" }
        << refused.arg("\"127.0.0.7\"") + unable
        << refused.arg("\"db.example\" (127.0.0.7)") + unable;
    QTest::newRow("a name with two addresses")
        << "db.example" << QStringList { "resolved|::1 127.0.0.7|0" }
        << refused.arg("\"::1\"") + refused.arg("\"127.0.0.7\"") + unable
        << refused.arg("\"db.example\" (::1)") + refused.arg("\"db.example\" (127.0.0.7)") + unable;
    // The literal shows as the first name's address does.
    QTest::newRow("a literal, then a name with the same address")
        << "127.0.0.7,db.example" << QStringList { "", "resolved|127.0.0.7|0" }
        << refused.arg("\"127.0.0.7\"") + refused.arg("\"127.0.0.7\"") + unable
        << refused.arg("\"127.0.0.7\"") + refused.arg("\"db.example\" (127.0.0.7)") + unable;
    // The address alone cannot tell the two names apart. The order of the lines does: the first
    // goes to db.example and the second to db2.example.
    QTest::newRow("two names with the same address")
        << "db.example,db2.example"
        << QStringList { "resolved|127.0.0.7|0", "resolved|127.0.0.7|0" }
        << refused.arg("\"127.0.0.7\"") + refused.arg("\"127.0.0.7\"") + unable
        << refused.arg("\"db.example\" (127.0.0.7)") + refused.arg("\"db2.example\" (127.0.0.7)")
            + unable;
    // prefer-standby tries every host a second time.
    QTest::newRow("a second pass over the hosts")
        << "db.example,db2.example"
        << QStringList { "resolved|127.0.0.7|0", "resolved|127.0.0.7|0" }
        << refused.arg("\"127.0.0.7\"").repeated(4) + unable
        << (refused.arg("\"db.example\" (127.0.0.7)") + refused.arg("\"db2.example\" (127.0.0.7)"))
                .repeated(2)
            + unable;
    // Lines without an address that was looked up pass unchanged, and the line after them still
    // gets the right name.
    QTest::newRow("a socket folder and a name that the resolver refused stay as they are")
        << "/tmp,nosuch.example,db.example" << QStringList { "", "failed", "resolved|127.0.0.7|0" }
        << "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or "
           "directory\n\tIs the server running locally and accepting connections on that "
           "socket?\ncould not translate host name \"nosuch.example\" to address: Name or "
           "service not known\n"
            + refused.arg("\"127.0.0.7\"") + unable
        << "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or "
           "directory\n\tIs the server running locally and accepting connections on that "
           "socket?\ncould not translate host name \"nosuch.example\" to address: Name or "
           "service not known\n"
            + refused.arg("\"db.example\" (127.0.0.7)") + unable;
    // The text for the left-out name was never part of the driver's error; it is put in front with
    // a line break between them.
    QTest::newRow("a left-out name comes first")
        << "silent.example,db.example" << QStringList { "timeout", "resolved|127.0.0.7|0" }
        << refused.arg("\"127.0.0.7\"") + unable
        << notResolved("silent.example", 10) + "\n" + refused.arg("\"db.example\" (127.0.0.7)")
            + unable;
    // Without a driver error the text stands alone, with no line break after it.
    QTest::newRow("nothing opened") << "silent.example" << QStringList { "timeout" } << QString()
                                    << notResolved("silent.example", 10);
}

// libpq shows a server that it got as a hostaddr by that address alone; the
// error shows it by name and address, as libpq shows a name it looked up.
void TestHostList::errorNamesServers()
{
    QFETCH(QString, address);
    QFETCH(QStringList, lookups);
    QFETCH(QString, driverError);

    HostSettings hosts;
    QString error;
    QVERIFY2(PsqlConnection::hostSettings(address, QStringLiteral("5432"), &hosts, &error),
        qPrintable(error));
    QVector<NameLookup> outcomes;
    for (const QString &lookup : lookups)
        outcomes.append(lookupOf(lookup));
    // The fixed 10 seconds are what the rows expect in their texts for names that timed out.
    const OpenHosts open = PsqlConnection::openHosts(hosts, outcomes, std::chrono::seconds(10));
    // The error text is made from the result of openHosts() alone, so that result has to carry
    // which name each address came from.
    QTEST(PsqlConnection::openErrorText(open, driverError), "shown");
}

void TestHostList::needsLookup_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("needed");

    QTest::newRow("no host") << "" << false;
    // libpq takes a host that starts with a slash as the folder of a Unix socket, and one that
    // starts with @ as an abstract socket; neither is a network name.
    QTest::newRow("socket folder") << "/var/run/postgresql" << false;
    QTest::newRow("abstract socket") << "@pg" << false;
    QTest::newRow("IPv4 address") << "127.0.0.1" << false;
    QTest::newRow("IPv4 address in short form") << "127.1" << false;
    QTest::newRow("IPv6 address") << "::1" << false;
    QTest::newRow("IPv6 address with a zone") << "fe80::1%lo" << false;
    // The hosts file is read by the resolver as well, so such a name counts as one to look up.
    QTest::newRow("a name of the hosts file") << "localhost" << true;
    QTest::newRow("a DNS name") << "db.example" << true;
    QTest::newRow("a name ending in a dot") << "db.example." << true;
}

void TestHostList::needsLookup()
{
    QFETCH(QString, host);
    QTEST(PsqlConnection::needsLookup(host), "needed");
}

// Hosts that need no name server: what needs no look-up is left to libpq,
// a name of the hosts file resolves to its addresses, the same name twice
// to the same.
void TestHostList::lookUpWithoutNameServer()
{
    // The literal and the folder stand between the names, so a result list that skipped them would
    // put the outcomes at the wrong places.
    const QStringList hosts { QStringLiteral("127.0.0.1"), QStringLiteral("localhost"),
        QStringLiteral("/tmp"), QStringLiteral("localhost") };
    const QVector<NameLookup> lookups
        = PsqlConnection::lookUpHostNames(hosts, std::chrono::milliseconds(10000));
    // There is one result for each host in the order given, also for the name that appears twice.
    QCOMPARE(lookups.size(), hosts.size());
    QCOMPARE(lookups.at(0).outcome, NameLookup::Outcome::NotNeeded);
    QCOMPARE(lookups.at(2).outcome, NameLookup::Outcome::NotNeeded);
    for (const int i : { 1, 3 }) {
        QCOMPARE(lookups.at(i).outcome, NameLookup::Outcome::Resolved);
        // Contained, not equal: localhost often has ::1 as well, depending on the machine.
        QVERIFY2(lookups.at(i).addresses.contains(QStringLiteral("127.0.0.1")),
            qPrintable(lookups.at(i).addresses.join(QLatin1Char(' '))));
    }
    QCOMPARE(lookups.at(3).addresses, lookups.at(1).addresses);
}

// With PGHOSTADDR in the environment libpq connects to that address for a
// single host and looks nothing up: the hosts go to it as they are.
void TestHostList::environmentAddressWins()
{
    HostSettings hosts;
    QString error;
    QVERIFY2(PsqlConnection::hostSettings(
                 QStringLiteral("localhost"), QStringLiteral("5432"), &hosts, &error),
        qPrintable(error));
    const std::chrono::seconds timeout(10);
    // The value alone is not enough to restore the variable: qgetenv() gives an empty array both
    // when it is unset and when it is set to nothing.
    const QByteArray saved = qgetenv("PGHOSTADDR");
    const bool wasSet = qEnvironmentVariableIsSet("PGHOSTADDR");
    // Without this an address from the caller's environment would decide the first call too, and
    // there would be nothing to compare with.
    qunsetenv("PGHOSTADDR");
    const OpenHosts looked = PsqlConnection::lookUpHosts(hosts, timeout);
    qputenv("PGHOSTADDR", "127.0.0.1");
    const OpenHosts asGiven = PsqlConnection::lookUpHosts(hosts, timeout);
    // The environment is put back before the checks, because a failing check leaves the function
    // at once and the changed variable would stay for whatever runs next in this process.
    if (wasSet)
        qputenv("PGHOSTADDR", saved);
    else
        qunsetenv("PGHOSTADDR");

    // Just the start is compared, since the addresses of localhost differ between machines.
    QVERIFY2(looked.options.startsWith(QLatin1String(";hostaddr=")), qPrintable(looked.options));
    QCOMPARE(asGiven.hostName, QStringLiteral("localhost"));
    QCOMPARE(asGiven.options, QString());
    QVERIFY(asGiven.anyHost);
}

PSQL_TEST_MAIN(TestHostList)
#include "tst_hostlist.moc"
