// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The bounds that a device's parameters put on its connection, as libpq,
// the socket and the server see them: the open's timeout, keepalives and
// the TCP user timeout for a network that stops answering, the statement
// timeout, the session's name, and the TLS mode and file paths as libpq
// takes them (tst_tls connects with them). Values that the connection
// string could not carry as they are, or that are out of range, are
// refused before any connection is made, and no parameter can add a
// keyword of its own.
//
// The connection cache is internal to the library, so this program links
// the internal library and drives it with a host service object of its own.
#include "connectiontesting.h"
#include "testsupport.h"

#include <connection/connectioncache.h>
#include <connection/connectoptions.h>
#include <connection/nativehandle.h>
#include <query/cycles.h>

#include <plugininterface.h>

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace ConnectionTesting;

namespace {

// Device errors of both refused and failed opens begin with this text. refused() also cuts it off
// by its length, because the log line carries the same message without it.
const QLatin1String kOpenFailurePrefix("Failed to open database: ");

// "key=value" texts, split at the first '='.
void applyParameters(DeviceInstancePlugin *device, const QStringList &parameters)
{
    // Only the first '=' splits, so a value may hold more of them: "application_name=x
    // keepalives=0" gives the key "application_name" and the value "x keepalives=0". A text that
    // ends in '=' sets an empty value, which is not the same as leaving the parameter out. Each
    // text needs an '=': without one, indexOf() gives -1 and the whole text would become both key
    // and value.
    for (const QString &parameter : parameters) {
        const int equals = parameter.indexOf(QLatin1Char('='));
        device->parameters[parameter.left(equals)] = parameter.mid(equals + 1);
    }
}

using PsqlConnection::nativeConnection;

// The value that libpq uses for a connection keyword; null when unset.
QString conninfoValue(PGconn *connection, const char *keyword)
{
    // PQconninfo() reports the options in use on a live connection, with defaults and environment
    // variables already applied, so this shows the outcome rather than what the device asked for.
    // The array ends at an entry with a null keyword. Its strings belong to the array, so the
    // value is copied into the QString before PQconninfoFree(). An unset option leaves the result
    // null, and QCOMPARE takes that as equal to an empty string.
    QString value;
    PQconninfoOption *options = PQconninfo(connection);
    for (PQconninfoOption *option = options; option && option->keyword; ++option) {
        if (qstrcmp(option->keyword, keyword) == 0 && option->val)
            value = QString::fromUtf8(option->val);
    }
    PQconninfoFree(options);
    return value;
}

int socketOption(int socket, int level, int name)
{
    // A failing getsockopt() gives -1, which no caller expects as a value, so the failure shows as
    // a mismatch in the comparison.
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(socket, level, name, &value, &length) != 0)
        return -1;
    return value;
}

// The current value of a setting of the connection's session.
QString sessionSetting(const QSqlDatabase &database, const QString &setting, QString *error)
{
    // The name is bound as an argument of current_setting(), because SHOW takes no bound
    // parameters. *error is written only on failure; callers pass an empty string and check
    // afterwards that it is still empty, which tells a failed query from a setting that is empty.
    QSqlQuery query(database);
    query.prepare(QStringLiteral("SELECT current_setting(?)"));
    query.addBindValue(setting);
    if (!query.exec() || !query.next()) {
        *error = TestSupport::describe(query.lastError());
        return QString();
    }
    return query.value(0).toString();
}

// The item starts with the value "old". A read that fails must leave it there, so a test that
// still finds "old" knows that no result was stored.
DataItem readEntry(const QString &uid, const QString &statement)
{
    DataItem entry;
    entry.item.uid = uid;
    entry.item.name = uid;
    entry.item.parameters[QStringLiteral("query_default")] = statement;
    entry.values[QStringLiteral("value")] = QStringLiteral("old");
    return entry;
}

// The batch has a device of its own. What readData() reports about the device is therefore read
// from batch.device.lastError, not from the device that the test passed in.
LogList readBatch(const DeviceInstancePlugin &device, const QString &statement)
{
    LogList batch;
    batch.device = device;
    batch.items.append(readEntry(QStringLiteral("item"), statement));
    return batch;
}

// The batch must hold at least one item, as first() needs one; readBatch() makes exactly one.
QString itemValue(const LogList &batch)
{
    return batch.items.first().values.value(QStringLiteral("value"));
}

// Searches what the host has logged since the last QorHost::reset() or clearLog(). Tests compare
// the result with an empty list to show that something was not logged, so a failure prints the
// offending lines.
QStringList linesContaining(const QString &text)
{
    QStringList found;
    for (const QString &line : QorHost::logTexts()) {
        if (line.contains(text))
            found.append(line);
    }
    return found;
}

} // namespace

// Qt Test calls the private slots by name: a slot ending in _data fills the table for the slot
// without that ending, which then runs once for each row. init() and cleanup() run around each of
// those rows, so a row starts with no cached connection and with an empty log. Tests that take a
// ConnectionLease look at the open connection itself; those that go through PsqlQuery::readData()
// check what a device and its items are told.
class TestConnectOptions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void appliedToConnection_data();
    void appliedToConnection();
    void applicationNameSources_data();
    void applicationNameSources();
    void refused_data();
    void refused();
    void refusalIsNotSticky();
    void quotedValuesAddNoKeyword_data();
    void quotedValuesAddNoKeyword();
    void statementTimeoutReachesServer();
    void sslOptionsReachLibpq_data();
    void sslOptionsReachLibpq();
    void sslRequiredOfPlainServer_data();
    void sslRequiredOfPlainServer();
    void hostLists_data();
    void hostLists();
    void devicePort_data();
    void devicePort();
    void targetSessionAttrs_data();
    void targetSessionAttrs();
    void pipelineSetting_data();
    void pipelineSetting();

    // Every refused value of a device at once, by the rules the open uses.
    void everyRefusedValue_data();
    void everyRefusedValue();

private:
    // The id decides the name under which the connection is cached, see connectionName().
    DeviceInstancePlugin device(int id) const;

    // The port in here is substituted for %1 in the tables of hostLists() and devicePort().
    TestSupport::ServerSettings settings;
    // The host service that is passed to each lease, read and write; the cache is emptied through
    // it in cleanup().
    PluginInterface host;
    // The value of PGAPPNAME from before the first test. It needs the flag beside it, as qgetenv()
    // gives an empty array for an unset variable too, and cleanup() must tell "unset" from "set to
    // nothing".
    QByteArray savedApplicationName;
    bool hadApplicationName = false;
};

void TestConnectOptions::initTestCase()
{
    PSQL_REQUIRE_SERVER(settings);
    // Saved here, once, because init() removes the variable before each row. Reading it in init()
    // would find what an earlier row left behind.
    hadApplicationName = qEnvironmentVariableIsSet("PGAPPNAME");
    savedApplicationName = qgetenv("PGAPPNAME");
}

void TestConnectOptions::init()
{
    // Clears what the preceding row left in the host, so that counts of log lines and warnings
    // belong to one row.
    QorHost::reset();
    // The session names below are the plugin's own, not the environment's.
    qunsetenv("PGAPPNAME");
}

void TestConnectOptions::cleanup()
{
    // Qt Test calls cleanup() after the test function has returned, so a lease held by that
    // function has ended before the connections are removed. The check after it shows that the
    // cache left nothing registered with QSqlDatabase that a later row could reuse.
    PsqlConnection::removeAllSQLdatabases(host);
    QCOMPARE(pluginConnectionNames(), QStringList());
    if (hadApplicationName)
        qputenv("PGAPPNAME", savedApplicationName);
    else
        qunsetenv("PGAPPNAME");
}

// Starts from the parameters that reach the test server; a test then changes only what it is
// about. Ids repeat between tests (16, 17 and 18 are each used twice), which works because
// cleanup() removes the connections in between. Two devices with one id inside a single test would
// share a cached connection.
DeviceInstancePlugin TestConnectOptions::device(int id) const
{
    return TestSupport::serverDevice(id, QStringLiteral("options%1").arg(id));
}

// The keepalive columns follow from the network timeout in whole seconds: idle is half of it, the
// interval a quarter, and the user timeout is all of it in milliseconds. The default of 20 gives
// 10, 5 and 20000. Division drops the rest, and a result of 0 is raised to 1.
void TestConnectOptions::appliedToConnection_data()
{
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<QString>("connectTimeout");
    QTest::addColumn<int>("keepaliveIdle");
    QTest::addColumn<int>("keepaliveInterval");
    QTest::addColumn<int>("userTimeout"); // milliseconds
    QTest::addColumn<QString>("statementTimeout"); // the server's text
    QTest::addColumn<QString>("applicationName");

    const QStringList none;
    // The baseline for the rows below: 10 seconds to connect, a network timeout of 20 seconds and
    // no statement timeout. A row that sets one parameter expects these numbers for the others.
    QTest::newRow("defaults") << none << "10" << 10 << 5 << 20000 << "0"
                              << "libpsql";
    // An empty value counts as not given. A value of one blank does not: refused_data() expects it
    // to be refused for both timeouts in seconds.
    QTest::newRow("empty values take the defaults") << QStringList { "connect_timeout=",
        "network_timeout=", "statement_timeout=", "application_name=" }
                                                    << "10" << 10 << 5 << 20000 << "0"
                                                    << "libpsql";
    // 2 is the smallest value taken for either timeout. Half of 2 is 1, and a quarter of it would
    // be 0, so the interval shows the lower bound of 1.
    QTest::newRow("shortest bounds")
        << QStringList { "connect_timeout=2", "network_timeout=2" } << "2" << 1 << 1 << 2000 << "0"
        << "libpsql";
    // 7 / 2 gives 3 and 7 / 4 gives 1, while the user timeout keeps the full 7000 ms.
    QTest::newRow("network timeout not divisible by four")
        << QStringList { "network_timeout=7" } << "10" << 3 << 1 << 7000 << "0"
        << "libpsql";
    // One hour is the upper bound, 3601 is refused. 3600 gives 1800, 900 and 3600000 ms.
    QTest::newRow("longest bounds")
        << QStringList { "connect_timeout=3600", "network_timeout=3600" } << "3600" << 1800 << 900
        << 3600000 << "0"
        << "libpsql";
    // Leading zeros do not make a number octal: 020 is 20, not 16, and so gives 10 and 5. libpq
    // shows "7" for 007, so what it gets is the number and not the text of the parameter.
    QTest::newRow("leading zeros") << QStringList { "connect_timeout=007", "network_timeout=020" }
                                   << "7" << 10 << 5 << 20000 << "0"
                                   << "libpsql";
    // PostgreSQL shows a time in the largest unit that divides it evenly. 1500 ms is no whole
    // number of seconds, so the text stays in milliseconds; 2000 would read "2s". A new row has to
    // allow for that.
    QTest::newRow("statement timeout")
        << QStringList { "statement_timeout=1500" } << "10" << 10 << 5 << 20000 << "1500ms"
        << "libpsql";
    // 2147483647 is the largest 32-bit signed integer and the server's limit for this setting. One
    // more is refused, see refused_data().
    QTest::newRow("largest statement timeout") << QStringList { "statement_timeout=2147483647" }
                                               << "10" << 10 << 5 << 20000 << "2147483647ms"
                                               << "libpsql";
    // Zero is valid here, unlike for the two timeouts in seconds: to the server it means no limit,
    // and it is shown without a unit.
    QTest::newRow("statement timeout zero is none")
        << QStringList { "statement_timeout=0" } << "10" << 10 << 5 << 20000 << "0"
        << "libpsql";
    QTest::newRow("application name")
        << QStringList { "application_name=line 1 reader" } << "10" << 10 << 5 << 20000 << "0"
        << "line 1 reader";
    // Inside its quotes the name cannot become keywords of its own.
    const QString lookalike
        = QStringLiteral("x keepalives=0 options=-cstatement_timeout=1 \"host=z\"");
    QTest::newRow("application name that reads like keywords")
        << QStringList { QStringLiteral("application_name=") + lookalike } << "10" << 10 << 5
        << 20000 << "0" << lookalike;
    // 63 characters is the longest name accepted, and 64 are refused. PostgreSQL in its usual
    // build cuts names after 63 bytes, so a longer one would not arrive as given.
    const QString longest = QString(63, QLatin1Char('n'));
    QTest::newRow("application name of 63 characters")
        << QStringList { QStringLiteral("application_name=") + longest } << "10" << 10 << 5 << 20000
        << "0" << longest;
    // The single quote, the backslash and the semicolon are absent on purpose: refused_data()
    // expects each of them to be refused. The double quote is an ordinary character inside libpq's
    // single-quoted values.
    QTest::newRow("application name of printable punctuation")
        << QStringList { "application_name=a-b_c.d:e/f@g+h,i(j)[k]{l}!#$%&*<>?^`|~\"" } << "10"
        << 10 << 5 << 20000 << "0"
        << "a-b_c.d:e/f@g+h,i(j)[k]{l}!#$%&*<>?^`|~\"";
}

void TestConnectOptions::appliedToConnection()
{
    QFETCH(QStringList, parameters);
    QFETCH(QString, connectTimeout);
    QFETCH(int, keepaliveIdle);
    QFETCH(int, keepaliveInterval);
    QFETCH(int, userTimeout);
    QFETCH(QString, statementTimeout);
    QFETCH(QString, applicationName);

    DeviceInstancePlugin target = device(11);
    applyParameters(&target, parameters);
    // Taking the lease opens the connection, so the parameters must be complete before this line.
    // A failure shows as a lease that is not open, with the reason in target.lastError.
    PsqlConnection::ConnectionLease lease(&target, host);
    QVERIFY2(lease.isOpen(), qPrintable(target.lastError));
    PGconn *connection = nativeConnection(lease.database());
    QVERIFY(connection);

    // The connect timeout is visible only here, since it is neither an option of the socket nor a
    // setting of the session. Keepalives switched on and a count of 3 are fixed and hold for each
    // row, whatever the network timeout is.
    QCOMPARE(conninfoValue(connection, "connect_timeout"), connectTimeout);
    QCOMPARE(conninfoValue(connection, "keepalives"), QStringLiteral("1"));
    QCOMPARE(conninfoValue(connection, "keepalives_count"), QStringLiteral("3"));

    // What the kernel was told for the connection's socket.
    const int socket = PQsocket(connection);
    QVERIFY(socket >= 0);
    QCOMPARE(socketOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The kernel counts TCP_KEEPIDLE and TCP_KEEPINTVL in seconds but TCP_USER_TIMEOUT in
    // milliseconds. For a network timeout of 7 the three values are therefore 3, 1 and 7000.
    QCOMPARE(socketOption(socket, IPPROTO_TCP, TCP_KEEPIDLE), keepaliveIdle);
    QCOMPARE(socketOption(socket, IPPROTO_TCP, TCP_KEEPINTVL), keepaliveInterval);
    QCOMPARE(socketOption(socket, IPPROTO_TCP, TCP_KEEPCNT), 3);
    QCOMPARE(socketOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), userTimeout);

    // What the server holds for the session.
    QString error;
    // Asks the server itself, because a keyword that libpq accepted could still have failed to
    // reach the session. For the name that reads like keywords this also shows that the statement
    // timeout stayed "0".
    QCOMPARE(sessionSetting(lease.database(), QStringLiteral("statement_timeout"), &error),
        statementTimeout);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(sessionSetting(lease.database(), QStringLiteral("application_name"), &error),
        applicationName);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The options are part of the connection string: no log line shows them.
    QCOMPARE(linesContaining(QStringLiteral("keepalives")), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("tcp_user_timeout")), QStringList());
}

void TestConnectOptions::applicationNameSources_data()
{
    // Null and empty are different cases in this table: QString() leaves the variable or the
    // parameter out, while "" sets the parameter to an empty text.
    QTest::addColumn<QString>("environment"); // PGAPPNAME; null: unset
    QTest::addColumn<QString>("parameter"); // null: missing
    QTest::addColumn<QString>("expected");

    QTest::newRow("neither") << QString() << QString() << "libpsql";
    QTest::newRow("environment only") << "from_environment" << QString() << "from_environment";
    // An empty parameter must not hide the environment's name: it is treated like a missing one.
    QTest::newRow("empty parameter, environment set") << "from_environment"
                                                      << ""
                                                      << "from_environment";
    QTest::newRow("parameter wins over the environment") << "from_environment"
                                                         << "from_parameter"
                                                         << "from_parameter";
    QTest::newRow("parameter only") << QString() << "from_parameter"
                                    << "from_parameter";
}

// A device without a name of its own leaves the environment's PGAPPNAME in
// force, as libpq does for every client; its own name is used otherwise.
void TestConnectOptions::applicationNameSources()
{
    QFETCH(QString, environment);
    QFETCH(QString, parameter);
    QFETCH(QString, expected);

    // libpq reads PGAPPNAME while it connects, so the variable has to be set before the lease is
    // taken. The null case needs no step, as init() has already removed the variable, and
    // cleanup() puts the original back.
    if (!environment.isNull())
        qputenv("PGAPPNAME", environment.toUtf8());
    DeviceInstancePlugin target = device(12);
    if (!parameter.isNull())
        target.parameters[QStringLiteral("application_name")] = parameter;
    PsqlConnection::ConnectionLease lease(&target, host);
    QVERIFY2(lease.isOpen(), qPrintable(target.lastError));
    QString error;
    QCOMPARE(
        sessionSetting(lease.database(), QStringLiteral("application_name"), &error), expected);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestConnectOptions::refused_data()
{
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<QString>("value");

    // Both timeouts in seconds have the same grammar and the same range of 2 to 3600, so one set
    // of rows serves both. A new parameter with that grammar can simply be added to this list.
    const QStringList seconds { QStringLiteral("connect_timeout"),
        QStringLiteral("network_timeout") };
    for (const QString &key : seconds) {
        const QByteArray k = key.toLatin1();
        QTest::addRow("%s: a word", k.constData()) << key << "ten";
        QTest::addRow("%s: with a unit", k.constData()) << key << "10s";
        QTest::addRow("%s: a fraction", k.constData()) << key << "2.5";
        QTest::addRow("%s: an exponent", k.constData()) << key << "1e1";
        QTest::addRow("%s: hexadecimal", k.constData()) << key << "0x10";
        QTest::addRow("%s: negative", k.constData()) << key << "-5";
        QTest::addRow("%s: with a plus sign", k.constData()) << key << "+5";
        QTest::addRow("%s: a leading blank", k.constData()) << key << " 5";
        QTest::addRow("%s: a trailing blank", k.constData()) << key << "5 ";
        QTest::addRow("%s: a blank only", k.constData()) << key << " ";
        // 0 and 1 lie just below the smallest accepted value of 2, and 3601 just above the
        // largest, so these rows fix both ends of the range.
        QTest::addRow("%s: zero", k.constData()) << key << "0";
        QTest::addRow("%s: one", k.constData()) << key << "1";
        QTest::addRow("%s: above an hour", k.constData()) << key << "3601";
        // The number is about 10 to the power of 20, more than an unsigned 64-bit integer can
        // hold. Overflow has to end in a refusal, not in a wrapped or clipped timeout.
        QTest::addRow("%s: beyond 64 bits", k.constData()) << key << "99999999999999999999";
        // These two characters are the digits 1 and 0 of another script. QChar::isDigit() is true
        // for them, so a check built on it would let them pass; only ASCII digits count.
        QTest::addRow("%s: Arabic-Indic digits", k.constData())
            << key << QString::fromUtf8("\u0661\u0660");
        // The next rows begin with a valid number. Reading digits up to the first other character
        // would accept 10 and drop or pass on the rest, so the whole text has to match.
        QTest::addRow("%s: a keyword after a blank", k.constData()) << key << "10 keepalives=0";
        QTest::addRow("%s: a keyword after a semicolon", k.constData())
            << key << "10;tcp_user_timeout=0";
        QTest::addRow("%s: a quoted keyword", k.constData()) << key << "10' host='127.0.0.2";
    }

    const QString statement = QStringLiteral("statement_timeout");
    QTest::newRow("statement_timeout: negative") << statement << "-1";
    // 2147483648 is one above the largest value that the server takes. It is refused before the
    // open, so the error names the device's parameter.
    QTest::newRow("statement_timeout: beyond the server's limit") << statement << "2147483648";
    QTest::newRow("statement_timeout: with a unit") << statement << "100ms";
    QTest::newRow("statement_timeout: an exponent") << statement << "1e3";
    QTest::newRow("statement_timeout: a fraction") << statement << "0.5";
    QTest::newRow("statement_timeout: a blank inside") << statement << "1 000";
    QTest::newRow("statement_timeout: a server option after it") << statement << "5 -cwork_mem=64";
    QTest::newRow("statement_timeout: a keyword after a semicolon")
        << statement << "5;options=-cwork_mem=64";

    // A name may hold printable ASCII characters other than the semicolon, the backslash and the
    // single quote. The semicolon separates options in a QSqlDatabase option string; the other two
    // have a meaning inside libpq's quoted values.
    const QString name = QStringLiteral("application_name");
    QTest::newRow("application_name: a semicolon") << name << "a;b";
    QTest::newRow("application_name: a backslash") << name << "a\\b";
    QTest::newRow("application_name: a backslash at the end") << name << "ab\\";
    QTest::newRow("application_name: a single quote") << name << "a'b";
    QTest::newRow("application_name: a quoted keyword")
        << name << "x' options='-cstatement_timeout=1";
    QTest::newRow("application_name: a newline") << name << "a\nb";
    QTest::newRow("application_name: a tab") << name << "a\tb";
    // A QString can hold a NUL, but a C string ends at it. Handed to libpq, the name would be cut
    // to "a", and the text after it would be lost without notice.
    QTest::newRow("application_name: a NUL")
        << name << QStringLiteral("a") + QChar(0) + QStringLiteral(" keepalives=0");
    QTest::newRow("application_name: DEL") << name << "a\x7f";
    QTest::newRow("application_name: not ASCII") << name << QString::fromUtf8("Gr\u00fc\u00dfe");
    QTest::newRow("application_name: 64 characters") << name << QString(64, QLatin1Char('n'));

    // A mode has to match one of libpq's own words exactly: "Prefer" and "prefer " are refused and
    // not corrected. An empty value is not among these rows, because it means libpq's default.
    const QString mode = QStringLiteral("sslmode");
    QTest::newRow("sslmode: not a mode") << mode << "bogus";
    QTest::newRow("sslmode: a blank only") << mode << " ";
    QTest::newRow("sslmode: capitals") << mode << "Prefer";
    QTest::newRow("sslmode: a trailing blank") << mode << "prefer ";
    QTest::newRow("sslmode: an underscore") << mode << "verify_full";
    QTest::newRow("sslmode: a keyword after a blank") << mode << "disable sslrootcert=x";
    QTest::newRow("sslmode: a keyword after a semicolon") << mode << "disable;sslrootcert=x";
    QTest::newRow("sslmode: a quoted keyword") << mode << "disable' sslmode='require";

    // Paths are less strict than names: quotes, backslashes, blanks and letters beyond ASCII are
    // accepted, as sslOptionsReachLibpq_data() shows. What is refused for them is the semicolon,
    // control characters, too great a length and text that cannot be encoded.
    const QStringList paths { QStringLiteral("sslrootcert"), QStringLiteral("sslcert"),
        QStringLiteral("sslkey") };
    for (const QString &key : paths) {
        const QByteArray k = key.toLatin1();
        QTest::addRow("%s: a semicolon", k.constData()) << key << "/etc/a;b";
        QTest::addRow("%s: a NUL", k.constData())
            << key << QStringLiteral("/etc/a") + QChar(0) + QStringLiteral("' sslmode='disable");
        QTest::addRow("%s: a newline", k.constData()) << key << "/etc/a\nb";
        QTest::addRow("%s: a tab", k.constData()) << key << "/etc/a\tb";
        QTest::addRow("%s: DEL", k.constData()) << key << "/etc/a\x7f";
        QTest::addRow("%s: a C1 control", k.constData())
            << key << QString::fromUtf8("/etc/a\u0085");
        // One '/' and 1023 letters make 1024 bytes, one more than the longest path accepted.
        QTest::addRow("%s: 1024 bytes", k.constData())
            << key << QStringLiteral("/") + QString(1023, QLatin1Char('p'));
        // 512 characters, but 1024 bytes once encoded.
        QTest::addRow("%s: 1024 bytes of two-byte letters", k.constData())
            << key << QString(512, QChar(0x00fc));
        // Half of a surrogate pair has no UTF-8 form. Encoding it would put a replacement
        // character in its place, and the path would name a different file.
        QTest::addRow("%s: half a surrogate pair", k.constData())
            << key << QStringLiteral("/etc/a") + QChar(0xd800);
    }
    // libpq can read an sslkey that contains a colon as the name of a crypto engine and a key id
    // instead of a file. The colon is refused for this parameter only; a certificate path may
    // contain one.
    QTest::newRow("sslkey: a colon") << "sslkey"
                                     << "/etc/engine:key";
    // The words have to be libpq's own, in lower case and with a hyphen. "master" is refused
    // although "primary" is accepted.
    const QString attrs = QStringLiteral("target_session_attrs");
    QTest::newRow("target_session_attrs: upper case") << attrs << "Read-Write";
    QTest::newRow("target_session_attrs: underscore") << attrs << "read_write";
    QTest::newRow("target_session_attrs: an old name") << attrs << "master";
    QTest::newRow("target_session_attrs: a leading blank") << attrs << " any";
    QTest::newRow("target_session_attrs: a keyword after a semicolon")
        << attrs << "any;host=127.0.0.2";
    QTest::newRow("target_session_attrs: a keyword after a blank") << attrs << "any port=1";
    // Compared exactly, as sslmode and target_session_attrs are.
    const QString pipeline = QStringLiteral("pipeline");
    QTest::newRow("pipeline: capitals") << pipeline << "Off";
    QTest::newRow("pipeline: all capitals") << pipeline << "ON";
    QTest::newRow("pipeline: a boolean word") << pipeline << "false";
    QTest::newRow("pipeline: a number") << pipeline << "0";
    QTest::newRow("pipeline: a blank only") << pipeline << " ";
    QTest::newRow("pipeline: a trailing blank") << pipeline << "off ";
    QTest::newRow("pipeline: a leading blank") << pipeline << " on";
    QTest::newRow("pipeline: a keyword after a semicolon") << pipeline << "off;sslmode=disable";

    // A list, or a host with a port, must be one that libpq reads as meant.
    const QString address = QStringLiteral("address");
    // libpq takes an empty entry in a host list as its default host, which may be a local socket.
    // A stray comma would thus add a server that nobody listed.
    QTest::newRow("address: an empty host inside") << address << "127.0.0.1,,127.0.0.2";
    QTest::newRow("address: an empty host at the end") << address << "127.0.0.1,";
    QTest::newRow("address: an empty host at the start") << address << ",127.0.0.1";
    QTest::newRow("address: blanks only between commas") << address << "127.0.0.1, ,127.0.0.2";
    QTest::newRow("address: a colon without a port") << address << "127.0.0.1:";
    QTest::newRow("address: a port without a host") << address << ":5432";
    QTest::newRow("address: port zero") << address << "127.0.0.1:0";
    QTest::newRow("address: port above 65535") << address << "127.0.0.1:65536";
    QTest::newRow("address: a port with letters") << address << "127.0.0.1:54x";
    QTest::newRow("address: a port with a sign") << address << "127.0.0.1:+5432";
    QTest::newRow("address: a port with a blank") << address << "127.0.0.1: 5432";
    // Each entry of a list is judged, not only the first: "a:1" is fine here, and the refusal
    // comes from "b:two".
    QTest::newRow("address: a port of a list with letters") << address << "a:1,b:two";
    QTest::newRow("address: a blank inside a host of a list") << address << "db one,db2";
    QTest::newRow("address: an unclosed bracket") << address << "[::1";
    QTest::newRow("address: text after the bracket") << address << "[::1]x";
    QTest::newRow("address: an empty bracket") << address << "[]:5432";
    QTest::newRow("address: IPv4 in brackets") << address << "[127.0.0.1]:5432";
    QTest::newRow("address: a bracket and a colon without a port") << address << "[::1]:";
    QTest::newRow("address: a doubled bracket") << address << "[::1]]:5432";
    // Brackets are for IPv6 addresses alone, so neither a host name nor an IPv4 address may stand
    // in them, with or without a port.
    QTest::newRow("address: a host name in brackets") << address << "a,[db]";
    // A text with more than one colon and no brackets can only be an IPv6 address without a port,
    // as in "::1". "a:5:6" is none, and guessing which colon starts the port could lead to another
    // host.
    QTest::newRow("address: two colons that are no IPv6 address") << address << "a:5:6,b";
    QTest::newRow("address: a semicolon keyword in a port") << address << "a:5;port=1,b";

    // The device's port is read as a host's port of a list is: read as a
    // number, such a text went to the default port, with the credentials.
    const QString port = QStringLiteral("port");
    QTest::newRow("port: a keyword after a blank") << port << "56100 password=foo";
    QTest::newRow("port: a keyword after a semicolon") << port << "56100;host=127.0.0.2";
    QTest::newRow("port: letters after it") << port << "5432x";
    QTest::newRow("port: a word") << port << "postgres";
    QTest::newRow("port: zero") << port << "0";
    QTest::newRow("port: above 65535") << port << "65536";
    QTest::newRow("port: negative") << port << "-1";
    QTest::newRow("port: a plus sign") << port << "+5432";
    // The length counts as well as the value: 005432 would be 5432 as a number, but it has six
    // digits. The timeouts, in contrast, accept leading zeros.
    QTest::newRow("port: more than five digits") << port << "005432";
    QTest::newRow("port: a blank inside") << port << "54 32";
    QTest::newRow("port: a fraction") << port << "5432.0";
    QTest::newRow("port: hexadecimal") << port << "0x1538";
    QTest::newRow("port: beyond 64 bits") << port << "99999999999999999999";
    QTest::newRow("port: Arabic-Indic digits") << port << QString::fromUtf8("\u0665\u0664");
}

// Nothing is registered or opened; the device and the log say which
// parameter and what it may be; the option string shows nowhere.
void TestConnectOptions::refused()
{
    QFETCH(QString, parameter);
    QFETCH(QString, value);

    // The host is a member of the device, while everything else in the table is one of its
    // parameters. The row name "address" selects the member.
    DeviceInstancePlugin target = device(13);
    if (parameter == QLatin1String("address"))
        target.address = value;
    else
        target.parameters[parameter] = value;
    LogList batch = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&batch, host);

    const QString error = batch.device.lastError;
    QVERIFY2(
        error.startsWith(kOpenFailurePrefix + parameter + QLatin1Char(' ')), qPrintable(error));
    // The item keeps its earlier value: a refused open must not store an empty result over it.
    QCOMPARE(itemValue(batch), QStringLiteral("old"));
    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    // Exactly one warning for each refused read, ending in the same text that the device got. The
    // prefix is cut off before the comparison, as the log line opens with words of its own that
    // include the device.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("Failed to open database! Device: ")),
        qPrintable(warnings.first()));
    QVERIFY2(warnings.first().endsWith(error.mid(kOpenFailurePrefix.size())),
        qPrintable(warnings.first()));
    // The refusal comes before the connection is registered with QSqlDatabase, so no name is left
    // behind and no "Adding" or "Connection open" line appears. If the check moved behind the
    // registration, this would fail.
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("Adding new SQL connection")), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("Connection open")), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("keepalives")), QStringList());

    // A write batch is refused the same way, each write saying so.
    QorHost::clearLog();
    LogList writes;
    writes.device = target;
    DataItem write;
    write.item.uid = QStringLiteral("13_WRITE");
    write.values[QStringLiteral("value")] = QStringLiteral("SELECT 1");
    writes.items.append(write);
    // The error of a write is recorded on the host's mapping for its uid, so the mapping is added
    // before writeData() runs; it is read back below. The device gets the plain error, the mapping
    // the same text followed by the query.
    QorHost::addMapping(write.item.uid);
    PsqlQuery::writeData(&writes, host);
    QCOMPARE(writes.device.lastError, error);
    QCOMPARE(
        QorHost::mapping(write.item.uid).lastError, error + QStringLiteral(" Query: SELECT 1"));
    QCOMPARE(pluginConnectionNames(), QStringList());
}

// The refusal comes anew from the parameters of each request, on the fresh
// and on the retry path, and ends with the value.
void TestConnectOptions::refusalIsNotSticky()
{
    DeviceInstancePlugin target = device(14);
    // Kept so that the working password can be put back after the failed login below.
    const QString password = target.parameters.value(QStringLiteral("password"));
    const QString name = connectionName(target.id);

    // Step one, the fresh path: no connection exists for this device, and the refusal must not
    // create one.
    target.parameters[QStringLiteral("network_timeout")] = QStringLiteral("0");
    LogList refused = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&refused, host);
    QVERIFY2(refused.device.lastError.startsWith(kOpenFailurePrefix + "network_timeout"),
        qPrintable(refused.device.lastError));
    QCOMPARE(pluginConnectionNames(), QStringList());

    // A failed login leaves the connection registered and closed, for the retry.
    target.parameters[QStringLiteral("network_timeout")] = QStringLiteral("2");
    target.parameters[QStringLiteral("password")] = QStringLiteral("not-the-password");
    LogList failed = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&failed, host);
    QVERIFY2(failed.device.lastError.contains(QStringLiteral("password authentication failed")),
        qPrintable(failed.device.lastError));
    // Unlike a refusal, a login that the server turned down leaves the name registered. The next
    // read for this device therefore takes the retry path, which the following steps need.
    QCOMPARE(pluginConnectionNames(), QStringList { name });

    // Refused on the retry path: the registered connection stays closed.
    target.parameters[QStringLiteral("password")] = password;
    target.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("1");
    QorHost::clearLog();
    LogList retryRefused = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&retryRefused, host);
    QVERIFY2(retryRefused.device.lastError.startsWith(kOpenFailurePrefix + "connect_timeout"),
        qPrintable(retryRefused.device.lastError));
    QCOMPARE(linesContaining(QStringLiteral("Connection open")), QStringList());
    // The second argument must be false: QSqlDatabase::database() opens a closed connection by
    // default, and this check would then change the state that it is meant to observe.
    QVERIFY(!QSqlDatabase::database(name, false).isOpen());

    // Only the refused value changes, to the smallest one accepted, and the same registered
    // connection opens. Nothing of the two refusals or of the failed login may remain in the
    // device's error.
    target.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("2");
    LogList read = readBatch(target, QStringLiteral("SELECT 7 AS n"));
    PsqlQuery::readData(&read, host);
    QVERIFY2(read.device.lastError.isEmpty(), qPrintable(read.device.lastError));
    QCOMPARE(itemValue(read), QStringLiteral("[{\"n\":7}]"));
}

void TestConnectOptions::quotedValuesAddNoKeyword_data()
{
    QTest::addColumn<QString>("parameter"); // "address" for the host
    QTest::addColumn<QString>("suffix"); // appended to the working value
    QTest::addColumn<QString>("cause"); // what the error says instead

    // Each value ends with keywords that, if they were read as keywords,
    // would name a session the server does not refuse. Taken whole, the
    // value is wrong and the open fails on that value.
    const QString keywords = QStringLiteral("' application_name='injected' dbname='%1")
                                 .arg(TestSupport::serverDevice(0).parameters.value("database"));
    QTest::newRow("database") << "database" << keywords << "does not exist";
    // An unescaped backslash at the end would escape the closing quote, and the value would run on
    // into the keywords after it.
    QTest::newRow("database ending in a backslash") << "database"
                                                    << "\\"
                                                    << "does not exist";
    QTest::newRow("user name") << "username" << keywords << "password authentication failed";
    QTest::newRow("password") << "password" << keywords << "password authentication failed";
    // Two backslashes stand before the first quote and a single one before the second. Escaping
    // the quotes alone would turn the single backslash and its quote into an escaped backslash and
    // a closing quote, so backslashes must be escaped as well.
    QTest::newRow("password with backslashes")
        << "password" << QStringLiteral("\\\\' \\") + keywords << "password authentication failed";
    // A host beginning with '/' is a socket folder: no name is looked up.
    QTest::newRow("host") << "address" << keywords << "No such file or directory";
}

void TestConnectOptions::quotedValuesAddNoKeyword()
{
    QFETCH(QString, parameter);
    QFETCH(QString, suffix);
    QFETCH(QString, cause);

    DeviceInstancePlugin target = device(15);
    QString value;
    if (parameter == QLatin1String("address")) {
        // The leading '/' makes libpq look for a socket file in that folder. The open fails at
        // once and locally, and the error repeats the complete path.
        value = QStringLiteral("/nonexistent") + suffix;
        target.address = value;
    } else {
        // The suffix goes after the working value, so that value alone would be right. The open
        // can fail only because the suffix is taken as part of it.
        value = target.parameters.value(parameter) + suffix;
        target.parameters[parameter] = value;
    }
    if (parameter == QLatin1String("password"))
        TestSupport::addSecret(value);

    LogList batch = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&batch, host);
    const QString error = batch.device.lastError;
    QVERIFY2(error.startsWith(kOpenFailurePrefix), qPrintable(error));
    QVERIFY2(error.contains(cause), qPrintable(error));
    QCOMPARE(itemValue(batch), QStringLiteral("old"));
    // The server puts the name that it was asked for in double quotes. Finding the complete value
    // between them shows that it arrived in one piece, with its quotes and blanks. The password
    // has no such check, as the server does not repeat it.
    if (parameter == QLatin1String("database"))
        QVERIFY2(error.contains(QLatin1Char('"') + value + QLatin1Char('"')), qPrintable(error));
    if (parameter == QLatin1String("username"))
        QVERIFY2(error.contains(QLatin1Char('"') + value + QLatin1Char('"')), qPrintable(error));
    // The port stayed the device's: the socket path ends in it.
    if (parameter == QLatin1String("address"))
        QVERIFY2(
            error.contains(value + QStringLiteral("/.s.PGSQL.") + QString::number(settings.port)),
            qPrintable(error));
}

// The server ends a statement at its statement timeout by itself; the
// session goes on, so the client's deadline (later by the network timeout)
// has nothing to do.
void TestConnectOptions::statementTimeoutReachesServer()
{
    // With 300 ms for the statement and 2 s for the network, the client's own deadline lies at
    // about 2.3 s. The statement sleeps for 10 s, far beyond both, so the error text tells which
    // of the two limits ended it.
    DeviceInstancePlugin target = device(16);
    target.parameters[QStringLiteral("statement_timeout")] = QStringLiteral("300");
    target.parameters[QStringLiteral("network_timeout")] = QStringLiteral("2");

    LogList before = readBatch(target, QStringLiteral("SELECT pg_backend_pid() AS n"));
    PsqlQuery::readData(&before, host);
    QVERIFY2(before.device.lastError.isEmpty(), qPrintable(before.device.lastError));

    LogList slow = readBatch(target, QStringLiteral("SELECT pg_sleep(10)::text AS s"));
    PsqlQuery::readData(&slow, host);
    // The error belongs to the item and not to the device, because the connection still works. For
    // the same reason no warning is logged.
    const QString error = slow.items.first().item.lastError;
    QVERIFY2(error.contains(QStringLiteral("canceling statement due to statement timeout")),
        qPrintable(error));
    QCOMPARE(itemValue(slow), QStringLiteral("old"));
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList());

    LogList after = readBatch(target, QStringLiteral("SELECT pg_backend_pid() AS n"));
    PsqlQuery::readData(&after, host);
    QVERIFY2(after.device.lastError.isEmpty(), qPrintable(after.device.lastError));
    // The process id of the server's backend is the same before and after, so the later read used
    // the same session and not one opened anew.
    QCOMPARE(itemValue(after), itemValue(before));
}

void TestConnectOptions::sslOptionsReachLibpq_data()
{
    QTest::addColumn<QString>("environment"); // PGSSLMODE; null: unset
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<QString>("mode"); // what libpq uses
    QTest::addColumn<QString>("path"); // for sslrootcert, sslcert and sslkey; empty: none

    // The test server offers no TLS: libpq reads none of the files in
    // these modes, so any path shows as libpq took it.
    const QStringList none;
    // With nothing set, libpq uses "prefer": it asks for TLS and goes on without it when the
    // server has none. The plugin adds no mode of its own.
    QTest::newRow("none: libpq's prefer") << QString() << none << "prefer" << QString();
    QTest::newRow("empty values: libpq's defaults")
        << QString() << QStringList { "sslmode=", "sslrootcert=", "sslcert=", "sslkey=" }
        << "prefer" << QString();
    QTest::newRow("disable") << QString() << QStringList { "sslmode=disable" } << "disable"
                             << QString();
    QTest::newRow("allow") << QString() << QStringList { "sslmode=allow" } << "allow" << QString();
    QTest::newRow("prefer") << QString() << QStringList { "sslmode=prefer" } << "prefer"
                            << QString();
    // An empty mode leaves PGSSLMODE in force, and the next row shows that a mode given by the
    // device replaces it. Both rows expect something other than "prefer", so the default cannot
    // pass for the right answer.
    QTest::newRow("empty mode, PGSSLMODE set")
        << "disable" << QStringList { "sslmode=" } << "disable" << QString();
    QTest::newRow("mode wins over PGSSLMODE")
        << "disable" << QStringList { "sslmode=allow" } << "allow" << QString();

    // Each text is used for all three files and must come back from libpq unchanged. The last two
    // have the greatest length accepted: 1 + 1022 = 1023 bytes, and 511 letters of two bytes plus
    // one more = 1023 bytes in only 512 characters.
    const QStringList paths { QStringLiteral("/srv/tls/a b.crt"), QStringLiteral("it's"),
        QStringLiteral("C:\\tls\\"), QStringLiteral("\\\\'\\"),
        QStringLiteral("x' sslmode='require' application_name='injected"),
        QStringLiteral("/srv/\"quoted\" = #"),
        QString::fromUtf8("/srv/Gr\u00fc\u00dfe/\u65e5\u672c.crt"),
        QStringLiteral("/") + QString(1022, QLatin1Char('p')),
        QString(511, QChar(0x00fc)) + QLatin1Char('p') };
    // Names for the entries of paths, matched by position. Both lists must stay equally long and
    // in the same order, because the loop indexes them together.
    const QStringList rows { "blanks", "a quote", "backslashes, one at the end",
        "backslashes before a quote", "keyword text", "double quotes and equals signs",
        "beyond ASCII", "1023 bytes", "1023 bytes of two-byte letters" };
    // "allow" tries a plain session first, so the open works although none of these files exist.
    // sslkey gets the path without its colons, as a colon is refused there: "C:\tls\" becomes
    // "C\tls\". The test removes them from its expected value in the same way.
    for (int i = 0; i < paths.size(); ++i) {
        QTest::addRow("paths: %s", qPrintable(rows[i]))
            << QString()
            << QStringList { "sslmode=allow", "sslrootcert=" + paths[i], "sslcert=" + paths[i],
                   "sslkey=" + QString(paths[i]).remove(QLatin1Char(':')) }
            << "allow" << paths[i];
    }
}

// What libpq was given for the TLS keywords, whatever the text of a path;
// the session's name shows that nothing became a keyword of its own.
void TestConnectOptions::sslOptionsReachLibpq()
{
    QFETCH(QString, environment);
    QFETCH(QStringList, parameters);
    QFETCH(QString, mode);
    QFETCH(QString, path);

    // libpq falls back to these variables when a keyword is missing. One that is set where the
    // tests run would change the rows that expect a default, so all four are taken away first.
    const char *const variables[] = { "PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY" };
    QList<QPair<const char *, QByteArray>> saved;
    for (const char *name : variables) {
        if (qEnvironmentVariableIsSet(name))
            saved.append({ name, qgetenv(name) });
        qunsetenv(name);
    }
    // A failing QVERIFY or QCOMPARE returns from the function, so the environment is restored by a
    // guard and not by lines at the end. It unsets all four before setting the saved ones;
    // otherwise a PGSSLMODE set by a row would remain where there was none before.
    const auto restore = qScopeGuard([&] {
        for (const char *name : variables)
            qunsetenv(name);
        for (const auto &variable : qAsConst(saved))
            qputenv(variable.first, variable.second);
    });
    if (!environment.isNull())
        qputenv("PGSSLMODE", environment.toUtf8());

    DeviceInstancePlugin target = device(17);
    applyParameters(&target, parameters);
    PsqlConnection::ConnectionLease lease(&target, host);
    QVERIFY2(lease.isOpen(), qPrintable(target.lastError));
    PGconn *connection = nativeConnection(lease.database());
    QVERIFY(connection);
    QCOMPARE(conninfoValue(connection, "sslmode"), mode);
    // For rows without paths libpq reports these options as unset. The null result of
    // conninfoValue() then equals the empty path of the table.
    QCOMPARE(conninfoValue(connection, "sslrootcert"), path);
    QCOMPARE(conninfoValue(connection, "sslcert"), path);
    QCOMPARE(conninfoValue(connection, "sslkey"), QString(path).remove(QLatin1Char(':')));
    QCOMPARE(PQsslInUse(connection), 0);
    QString error;
    // One row carries the text application_name='injected' in its paths. Had any of it been read
    // as a keyword, the session would not have the plugin's default name.
    QCOMPARE(sessionSetting(lease.database(), QStringLiteral("application_name"), &error),
        QStringLiteral("libpsql"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(linesContaining(QStringLiteral("sslmode=")), QStringList());
}

void TestConnectOptions::sslRequiredOfPlainServer_data()
{
    QTest::addColumn<QString>("mode");
    // The three modes that insist on TLS. The others, disable, allow and prefer, open a session
    // with this server, see sslOptionsReachLibpq_data().
    QTest::newRow("require") << "require";
    QTest::newRow("verify-ca") << "verify-ca";
    QTest::newRow("verify-full") << "verify-full";
}

// A mode that demands TLS gets no plain session from a server without it.
void TestConnectOptions::sslRequiredOfPlainServer()
{
    QFETCH(QString, mode);

    DeviceInstancePlugin target = device(18);
    target.parameters[QStringLiteral("sslmode")] = mode;
    LogList batch = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&batch, host);
    const QString error = batch.device.lastError;
    QVERIFY2(error.startsWith(kOpenFailurePrefix), qPrintable(error));
    // The server declines TLS before libpq comes to verify a certificate, so the two verify modes
    // fail with the same message as "require" and need no root certificate here.
    QVERIFY2(error.contains(QStringLiteral("server does not support SSL, but SSL was required")),
        qPrintable(error));
    QCOMPARE(itemValue(batch), QStringLiteral("old"));
}

void TestConnectOptions::hostLists_data()
{
    QTest::addColumn<QString>("address"); // %1: the server's port
    QTest::addColumn<QString>("devicePort"); // the "port" parameter; %1 as above
    QTest::addColumn<QString>("hostList"); // what libpq got, %1 as above
    QTest::addColumn<QString>("portList");

    // 127.0.0.60 and port 1 refuse at once: the server listens on
    // 127.0.0.1 and its own port only. libpq goes on to the next host.
    QTest::newRow("one host as written") << "127.0.0.1"
                                         << "%1"
                                         << "127.0.0.1"
                                         << "%1";
    // The device's port is 1, where nothing answers. The open can work only if the port written
    // with the host takes precedence.
    QTest::newRow("one host with its own port") << "127.0.0.1:%1"
                                                << "1"
                                                << "127.0.0.1"
                                                << "%1";
    // When no host has a port of its own, libpq gets the device's port once and applies it to each
    // host.
    QTest::newRow("two hosts, the device's port") << "127.0.0.60,127.0.0.1"
                                                  << "%1"
                                                  << "127.0.0.60,127.0.0.1"
                                                  << "%1";
    QTest::newRow("two hosts with their own ports") << "127.0.0.60:%1,127.0.0.1:%1"
                                                    << "1"
                                                    << "127.0.0.60,127.0.0.1"
                                                    << "%1,%1";
    // As soon as one host has its own port, the list names a port for each host, and the device's
    // port fills the gaps. libpq matches the two lists by position, so they must be equally long.
    QTest::newRow("one own port, the other the device's") << "127.0.0.1:1,127.0.0.1"
                                                          << "%1"
                                                          << "127.0.0.1,127.0.0.1"
                                                          << "1,%1";
    // Blanks around a host are removed before libpq sees it, though a blank inside one is refused.
    // The first host has no port and gets the device's 1.
    QTest::newRow("blanks around the hosts") << " 127.0.0.60 , 127.0.0.1:%1 "
                                             << "1"
                                             << "127.0.0.60,127.0.0.1"
                                             << "1,%1";
    // The brackets only separate the address from its port. libpq gets ::1 without them, as it
    // would not take them for part of an address.
    QTest::newRow("IPv6 in brackets with a port") << "[::1]:1,127.0.0.1:%1"
                                                  << "1"
                                                  << "::1,127.0.0.1"
                                                  << "1,%1";
    QTest::newRow("IPv6 without brackets takes the device's port") << "::1,127.0.0.1"
                                                                   << "%1"
                                                                   << "::1,127.0.0.1"
                                                                   << "%1";
    QTest::newRow("three hosts, the last answers") << "127.0.0.60,127.0.0.1:1,127.0.0.1"
                                                   << "%1"
                                                   << "127.0.0.60,127.0.0.1,127.0.0.1"
                                                   << "%1,1,%1";
}

// The connection reaches the server through the one host of the list that
// answers; libpq got the hosts and ports as listed; the log names the
// address as given and the server that answered.
void TestConnectOptions::hostLists()
{
    QFETCH(QString, address);
    QFETCH(QString, devicePort);
    QFETCH(QString, hostList);
    QFETCH(QString, portList);
    const QString port = QString::number(settings.port);
    // arg() replaces each %1 of a text, so "%1,%1" becomes the port twice. A text without %1, such
    // as the device port "1", stays as it is.
    address = address.arg(port);
    hostList = hostList.arg(port);
    portList = portList.arg(port);

    DeviceInstancePlugin target = device(17);
    target.address = address;
    target.parameters[QStringLiteral("port")] = devicePort.arg(port);
    {
        // The block ends the lease before the log is examined.
        PsqlConnection::ConnectionLease lease(&target, host);
        QVERIFY2(lease.isOpen(), qPrintable(target.lastError));
        PGconn *connection = nativeConnection(lease.database());
        QVERIFY(connection);
        QCOMPARE(conninfoValue(connection, "host"), hostList);
        QCOMPARE(conninfoValue(connection, "port"), portList);
        // conninfoValue() gives the whole list, while PQhost() and PQport() name the entry that
        // libpq ended up with. The server's own "port" setting then confirms it from the other
        // side.
        QCOMPARE(QString::fromUtf8(PQhost(connection)), QStringLiteral("127.0.0.1"));
        QCOMPARE(QString::fromUtf8(PQport(connection)), port);
        QString error;
        QCOMPARE(sessionSetting(lease.database(), QStringLiteral("port"), &error), port);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // The blank after the address is part of the search, so that an address which is only the
    // beginning of the logged one does not match. The address appears as the device has it,
    // including blanks around its hosts.
    QCOMPARE(linesContaining(QStringLiteral("Connection open to database. Host: ") + address + " ")
                 .size(),
        1);
    const QStringList answered = linesContaining(QStringLiteral("Connection open to server "));
    // The second line is written only for a list, where the address alone does not tell which
    // server answered. For a single host it must be absent.
    if (hostList.contains(QLatin1Char(',')))
        QCOMPARE(answered,
            QStringList { QStringLiteral("Connection open to server 127.0.0.1:%1 of the hosts %2")
                              .arg(port, address) });
    else
        QCOMPARE(answered, QStringList());
}

void TestConnectOptions::devicePort_data()
{
    QTest::addColumn<QString>("address"); // %1: the server's port
    QTest::addColumn<QString>("port"); // the "port" parameter, %1 as above; null: missing
    QTest::addColumn<bool>("fromEnvironment"); // PGPORT is the server's port
    QTest::addColumn<QString>("portList"); // what libpq got, %1 as above

    QTest::newRow("the server's port") << "127.0.0.1"
                                       << "%1" << false << "%1";
    QTest::newRow("blanks around it") << "127.0.0.1"
                                      << " %1 " << false << "%1";
    // Whitespace around the port is removed, tabs and line breaks included. refused_data() covers
    // a blank between the digits, which is refused.
    QTest::newRow("a tab and a line break around it") << "127.0.0.1"
                                                      << "\t%1\n"
                                                      << false << "%1";
    // Without a port of the device's, libpq's default: PGPORT, else 5432.
    QTest::newRow("empty") << "127.0.0.1"
                           << "" << true << "%1";
    // Blanks alone count as no port, whereas for connect_timeout or pipeline a single blank is
    // refused.
    QTest::newRow("blanks only") << "127.0.0.1"
                                 << "  " << true << "%1";
    QTest::newRow("missing") << "127.0.0.1" << QString() << true << "%1";
    QTest::newRow("blanks around it, for a list") << "127.0.0.60,127.0.0.1"
                                                  << " %1 " << false << "%1";
    // The hosts' own ports are the ones used.
    QTest::newRow("a list with ports of its own") << "127.0.0.1:%1"
                                                  << "1" << false << "%1";
}

// A port text that is a port opens on that port; an empty one leaves
// libpq's default in force.
void TestConnectOptions::devicePort()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(bool, fromEnvironment);
    QFETCH(QString, portList);
    const QString serverPort = QString::number(settings.port);

    const bool hadPort = qEnvironmentVariableIsSet("PGPORT");
    const QByteArray savedPort = qgetenv("PGPORT");
    // Only rows without a port of the device's get PGPORT. In the others it is removed, so a port
    // that was dropped by mistake cannot be replaced by the right one from the environment.
    if (fromEnvironment)
        qputenv("PGPORT", serverPort.toLatin1());
    else
        qunsetenv("PGPORT");
    DeviceInstancePlugin target = device(19);
    target.address = address.arg(serverPort);
    // Null takes the parameter away altogether, because the device starts with a port of its own.
    // An empty text keeps it, without a value.
    if (port.isNull())
        target.parameters.remove(QStringLiteral("port"));
    else
        target.parameters[QStringLiteral("port")] = port.arg(serverPort);
    // The results are carried out of the block because the environment has to be restored before
    // the first check: a failing QVERIFY2 returns at once and would leave PGPORT changed for later
    // tests. No check macro may therefore stand between here and the restoring lines.
    QString opened;
    QString sent;
    {
        PsqlConnection::ConnectionLease lease(&target, host);
        // A failed open leaves both texts empty. The check of lastError further down comes first
        // and prints the reason.
        if (lease.isOpen()) {
            PGconn *connection = nativeConnection(lease.database());
            opened = QString::fromUtf8(PQport(connection));
            sent = conninfoValue(connection, "port");
        }
    }
    if (hadPort)
        qputenv("PGPORT", savedPort);
    else
        qunsetenv("PGPORT");
    QVERIFY2(target.lastError.isEmpty(), qPrintable(target.lastError));
    QCOMPARE(sent, portList.arg(serverPort));
    QCOMPARE(opened, serverPort);
}

void TestConnectOptions::targetSessionAttrs_data()
{
    QTest::addColumn<QString>("value"); // null: missing
    QTest::addColumn<QString>("sent"); // what libpq holds
    QTest::addColumn<QString>("failure"); // empty: the open works

    // The test server is a primary, writable, not in recovery.
    QTest::newRow("missing") << QString() << "any"
                             << "";
    QTest::newRow("empty") << ""
                           << "any"
                           << "";
    QTest::newRow("any") << "any"
                         << "any"
                         << "";
    QTest::newRow("read-write") << "read-write"
                                << "read-write"
                                << "";
    QTest::newRow("primary") << "primary"
                             << "primary"
                             << "";
    // libpq prefers a standby but settles for another server when no listed one is a standby, so
    // the primary is accepted. Plain "standby" has no such second round and fails below.
    QTest::newRow("prefer-standby") << "prefer-standby"
                                    << "prefer-standby"
                                    << "";
    // These two fail after the server has been reached: libpq checks its state and gives up. The
    // texts are libpq's own wording.
    QTest::newRow("read-only") << "read-only"
                               << "read-only"
                               << "session is not read-only";
    QTest::newRow("standby") << "standby"
                             << "standby"
                             << "server is not in hot standby mode";
}

void TestConnectOptions::targetSessionAttrs()
{
    QFETCH(QString, value);
    QFETCH(QString, sent);
    QFETCH(QString, failure);

    DeviceInstancePlugin target = device(18);
    if (!value.isNull())
        target.parameters[QStringLiteral("target_session_attrs")] = value;
    PsqlConnection::ConnectionLease lease(&target, host);
    if (!failure.isEmpty()) {
        QVERIFY(!lease.isOpen());
        QVERIFY2(target.lastError.startsWith(kOpenFailurePrefix), qPrintable(target.lastError));
        QVERIFY2(target.lastError.contains(failure), qPrintable(target.lastError));
        // There is no open connection to ask in this case, so the "sent" column is not checked for
        // the failing rows.
        return;
    }
    QVERIFY2(lease.isOpen(), qPrintable(target.lastError));
    QCOMPARE(conninfoValue(nativeConnection(lease.database()), "target_session_attrs"), sent);
}

void TestConnectOptions::pipelineSetting_data()
{
    QTest::addColumn<QString>("value"); // null: missing
    QTest::addColumn<bool>("allowed");

    QTest::newRow("missing") << QString() << true;
    // A missing and an empty value both mean that pipelining is allowed; only "off" turns it off.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("on") << "on" << true;
    QTest::newRow("off") << "off" << false;
}

// What the lease tells the cycles, on the open and on each reuse of the
// connection; a reconnect takes the device's value anew. The setting is
// the plugin's own: libpq would refuse a keyword that it does not know.
void TestConnectOptions::pipelineSetting()
{
    QFETCH(QString, value);
    QFETCH(bool, allowed);

    DeviceInstancePlugin target = device(20);
    if (!value.isNull())
        target.parameters[QStringLiteral("pipeline")] = value;
    // Kept as a number, since it serves only to compare addresses: the same address under the
    // second lease shows that the connection was reused.
    quintptr connection = 0;
    {
        // The first lease ends with its block, so the second one finds the connection free in the
        // cache.
        PsqlConnection::ConnectionLease lease(&target, host);
        QVERIFY2(lease.isOpen(), qPrintable(target.lastError));
        QCOMPARE(lease.pipelineAllowed(), allowed);
        connection = quintptr(nativeConnection(lease.database()));
    }
    {
        PsqlConnection::ConnectionLease reused(&target, host);
        QVERIFY2(reused.isOpen(), qPrintable(target.lastError));
        QCOMPARE(quintptr(nativeConnection(reused.database())), connection);
        // The reuse path has to report the setting too. A flag set only while opening would be
        // lost here, which the "off" row would show.
        QCOMPARE(reused.pipelineAllowed(), allowed);
    }
    // Exactly one line: the first lease opened the connection, and only the second found an
    // existing one.
    QCOMPARE(linesContaining(QStringLiteral("Using existing SQL connection")).size(), 1);

    // Turned to the opposite of the row's value, so that a setting kept from the first open would
    // give the wrong answer at the end.
    target.parameters[QStringLiteral("pipeline")]
        = allowed ? QStringLiteral("off") : QStringLiteral("on");
    // Closing makes the next lease open the connection again, which is when the changed value is
    // read.
    PsqlConnection::closeSQLdatabase(&target, host);
    PsqlConnection::ConnectionLease reopened(&target, host);
    QVERIFY2(reopened.isOpen(), qPrintable(target.lastError));
    QCOMPARE(reopened.pipelineAllowed(), !allowed);
}

void TestConnectOptions::everyRefusedValue_data()
{
    QTest::addColumn<QString>("address"); // empty: the server's
    QTest::addColumn<QStringList>("parameters");
    QTest::addColumn<QStringList>("keys"); // of the problems, in their order

    // A device without refused values gives an empty list, and the read below must then succeed.
    QTest::newRow("none") << QString() << QStringList() << QStringList();
    QTest::newRow("one") << QString() << QStringList { QStringLiteral("sslmode=verify_full") }
                         << QStringList { QStringLiteral("sslmode") };
    // The open used to stop at the first; each is named now, the
    // connection's own keys before the port and the address.
    QTest::newRow("several") << QString()
                             << QStringList { QStringLiteral("port=56417x"),
                                    QStringLiteral("connect_timeout=1"),
                                    QStringLiteral("sslmode=verify_full"),
                                    QStringLiteral("pipeline=yes"),
                                    QStringLiteral("sslkey=engine:key") }
                             << QStringList { QStringLiteral("connect_timeout"),
                                    QStringLiteral("pipeline"), QStringLiteral("sslmode"),
                                    QStringLiteral("sslkey"), QStringLiteral("port") };
    // A refused port leaves the address judged on its own.
    QTest::newRow("port and address")
        << QStringLiteral("127.0.0.1:99999") << QStringList { QStringLiteral("port=x") }
        << QStringList { QStringLiteral("port"), QStringLiteral("address") };
    // The three timeouts are reported together, each against its own range: 3601 is above the
    // hour, 0 is below 2, and -1 is no unsigned number.
    QTest::newRow("every timeout")
        << QString()
        << QStringList { QStringLiteral("connect_timeout=3601"),
               QStringLiteral("network_timeout=0"), QStringLiteral("statement_timeout=-1") }
        << QStringList { QStringLiteral("connect_timeout"), QStringLiteral("network_timeout"),
               QStringLiteral("statement_timeout") };
}

// What the judgement finds is what the open refuses, word for word.
void TestConnectOptions::everyRefusedValue()
{
    QFETCH(QString, address);
    QFETCH(QStringList, parameters);
    QFETCH(QStringList, keys);

    DeviceInstancePlugin target = device(16);
    if (!address.isEmpty())
        target.address = address;
    // The order of the texts does not matter to the outcome: in the "several" row the port is set
    // first and yet reported last.
    applyParameters(&target, parameters);
    const QVector<PsqlConnection::SettingProblem> problems
        = PsqlConnection::parameterProblems(target);
    QStringList found;
    for (const PsqlConnection::SettingProblem &problem : problems) {
        found.append(problem.key);
        // Each text names its key first, as refused() expects of the device's error.
        QVERIFY2(problem.text.startsWith(problem.key + QLatin1Char(' ')), qPrintable(problem.text));
        // The address is a member of the device and not one of its parameters, so its refused
        // value has to be looked up there.
        const QString expected = problem.key == QLatin1String("address")
            ? target.address
            : target.parameters.value(problem.key);
        QCOMPARE(problem.value, expected);
    }
    // Compared as lists, so the order counts as well as the set, and a key reported twice would
    // fail.
    QCOMPARE(found, keys);

    LogList batch = readBatch(target, QStringLiteral("SELECT 1 AS n"));
    PsqlQuery::readData(&batch, host);
    if (keys.isEmpty()) {
        QVERIFY2(batch.device.lastError.isEmpty(), qPrintable(batch.device.lastError));
        QCOMPARE(itemValue(batch), QStringLiteral("[{\"n\":1}]"));
        return;
    }
    // The open must give exactly the text that refusalText() builds from these problems. This ties
    // the two together: a rule added to only one of them shows up here as a difference.
    QCOMPARE(batch.device.lastError, kOpenFailurePrefix + PsqlConnection::refusalText(problems));
    QCOMPARE(pluginConnectionNames(), QStringList());
}

// The included .moc file holds the meta-object code for the Q_OBJECT class. It has to be included
// here, after the class, because the class is declared in a source file and not in a header.
PSQL_TEST_MAIN(TestConnectOptions)
#include "tst_connectoptions.moc"
