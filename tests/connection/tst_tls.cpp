// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// TLS as a device asks for it, against a server of the test's own with
// ssl = on and certificates of a throwaway CA (tls-server): each sslmode
// as the server's pg_stat_ssl sees the session, the checks of the server's
// certificate failing with libpq's reason, a login by client certificate,
// the permissions that libpq demands of a key file, and paths that the
// connection string carries as they are or that are refused before any
// connection is made.
//
// Links the internal library, as tst_connectoptions does.
#include "connectiontesting.h"
#include "testsupport.h"

#include <connection/connectioncache.h>
#include <query/cycles.h>

#include <plugininterface.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace ConnectionTesting;

namespace {

const QLatin1String kOpenFailurePrefix("Failed to open database: ");
const QLatin1String kOpenFailureLine("Failed to open database! Host: ");
// The session's TLS state as the server records it.
const QLatin1String kSslStatement(
    "SELECT s.ssl, coalesce(s.version, '') AS version, coalesce(s.client_dn, '') AS client_dn "
    "FROM pg_stat_ssl s WHERE s.pid = pg_backend_pid()");
// The address the server listens on that its certificate does not name.
const QLatin1String kUnnamedAddress("127.0.0.2");
// libpq's environment variables for what the parameters set.
const char *const kSslEnvironment[] = { "PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY" };

LogList readBatch(const DeviceInstancePlugin &device)
{
    DataItem entry;
    entry.item.uid = QStringLiteral("item");
    entry.item.name = entry.item.uid;
    entry.item.parameters[QStringLiteral("query_default")] = kSslStatement;
    entry.values[QStringLiteral("value")] = QStringLiteral("old");
    LogList batch;
    batch.device = device;
    batch.items.append(entry);
    return batch;
}

QString itemValue(const LogList &batch)
{
    return batch.items.first().values.value(QStringLiteral("value"));
}

QJsonObject sessionRow(const LogList &batch)
{
    return QJsonDocument::fromJson(itemValue(batch).toUtf8()).array().first().toObject();
}

QStringList linesContaining(const QString &text)
{
    QStringList found;
    for (const QString &line : QorHost::logTexts()) {
        if (line.contains(text))
            found.append(line);
    }
    return found;
}

bool copyFile(const QString &from, const QString &to, QFile::Permissions permissions)
{
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, permissions);
}

// A folder beneath base whose path is exactly length bytes long, made of
// components short enough for the file system; empty when base is longer.
QString folderOfLength(const QString &base, int length)
{
    QString path = base;
    while (path.toUtf8().size() + 1 < length) {
        const int left = length - path.toUtf8().size() - 1;
        path += QLatin1Char('/') + QString(qMin(left, 200), QLatin1Char('d'));
    }
    return path.toUtf8().size() == length && QDir().mkpath(path) ? path : QString();
}

} // namespace

class TestTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sessionEncryption_data();
    void sessionEncryption();
    void verificationFails_data();
    void verificationFails();
    void clientCertificate_data();
    void clientCertificate();
    void keyFilePermissions_data();
    void keyFilePermissions();
    void refusedBeforeConnecting_data();
    void refusedBeforeConnecting();

private:
    DeviceInstancePlugin device(int id) const;
    QString file(const QString &name) const;
    // Runs one read cycle; the device's error text when it failed.
    QString readSession(DeviceInstancePlugin *target, LogList *batch);

    TestSupport::ServerSettings settings;
    PluginInterface host;
    QString certificates;
    QTemporaryDir scratch;
    QByteArray savedHome;
    QList<QPair<const char *, QByteArray>> savedEnvironment;
};

void TestTls::initTestCase()
{
    PSQL_REQUIRE_SERVER(settings);
    certificates = qEnvironmentVariable("PSQL_TEST_TLS_DIR");
    if (certificates.isEmpty()) {
        if (TestSupport::serverRequired())
            QFAIL("no PSQL_TEST_TLS_DIR: the test's own server (tls-server) did not start");
        QSKIP("no TLS server: run the tests through ctest");
    }
    QVERIFY(scratch.isValid());
    // libpq's defaults come from the environment and the home folder: both
    // are the test's own, so that nothing of the machine's takes part.
    for (const char *name : kSslEnvironment) {
        if (qEnvironmentVariableIsSet(name))
            savedEnvironment.append({ name, qgetenv(name) });
        qunsetenv(name);
    }
    savedHome = qgetenv("HOME");
    QVERIFY(QDir().mkpath(scratch.filePath(QStringLiteral("home"))));
    qputenv("HOME", QFile::encodeName(scratch.filePath(QStringLiteral("home"))));
}

void TestTls::cleanupTestCase()
{
    qputenv("HOME", savedHome);
    for (const auto &saved : qAsConst(savedEnvironment))
        qputenv(saved.first, saved.second);
}

void TestTls::init()
{
    QorHost::reset();
}

void TestTls::cleanup()
{
    PsqlConnection::removeAllSQLdatabases(host);
    QCOMPARE(pluginConnectionNames(), QStringList());
}

DeviceInstancePlugin TestTls::device(int id) const
{
    return TestSupport::serverDevice(id, QStringLiteral("tls%1").arg(id));
}

QString TestTls::file(const QString &name) const
{
    return certificates + QLatin1Char('/') + name;
}

QString TestTls::readSession(DeviceInstancePlugin *target, LogList *batch)
{
    *batch = readBatch(*target);
    PsqlQuery::readData(batch, host);
    return batch->device.lastError;
}

void TestTls::sessionEncryption_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("rootCertificate"); // a file of the test's folder; empty: none
    QTest::addColumn<bool>("encrypted");

    const QString local = QStringLiteral("127.0.0.1");
    QTest::newRow("disable") << local << "disable" << QString() << false;
    // allow tries a plain session first, which the server accepts.
    QTest::newRow("allow") << local << "allow" << QString() << false;
    QTest::newRow("prefer") << local << "prefer" << QString() << true;
    QTest::newRow("empty mode: libpq's prefer") << local << "" << QString() << true;
    QTest::newRow("require") << local << "require" << QString() << true;
    QTest::newRow("require with the CA") << local << "require"
                                         << "ca.crt" << true;
    // With a root certificate at hand, libpq checks the chain in prefer
    // mode too, and a failed check falls back to a plain session.
    QTest::newRow("prefer with another CA") << local << "prefer"
                                            << "other-ca.crt" << false;
    QTest::newRow("verify-ca") << local << "verify-ca"
                               << "ca.crt" << true;
    QTest::newRow("verify-ca, a name the certificate lacks")
        << QString(kUnnamedAddress) << "verify-ca"
        << "ca.crt" << true;
    QTest::newRow("verify-full by address") << local << "verify-full"
                                            << "ca.crt" << true;
    QTest::newRow("verify-full by name") << "localhost"
                                         << "verify-full"
                                         << "ca.crt" << true;
    // Quotes, backslashes, blanks and letters beyond ASCII reach libpq as
    // they are: the CA is copied to such a path first.
    QTest::newRow("verify-full, CA path with quotes and backslashes")
        << local << "verify-full"
        << "it's a \\ 'path\\" << true;
    QTest::newRow("verify-full, CA path with keyword text")
        << local << "verify-full"
        << "x' sslmode='disable' sslrootcert='ca.crt" << true;
    QTest::newRow("verify-full, CA path beyond ASCII")
        << local << "verify-full" << QString::fromUtf8("Gr\u00fc\u00dfe \u65e5\u672c.crt") << true;
}

void TestTls::sessionEncryption()
{
    QFETCH(QString, address);
    QFETCH(QString, mode);
    QFETCH(QString, rootCertificate);
    QFETCH(bool, encrypted);

    DeviceInstancePlugin target = device(21);
    target.address = address;
    target.parameters[QStringLiteral("sslmode")] = mode;
    if (!rootCertificate.isEmpty()) {
        QString path = file(rootCertificate);
        if (!QFile::exists(path)) {
            path = scratch.filePath(rootCertificate);
            QVERIFY(copyFile(file(QStringLiteral("ca.crt")), path, QFile::ReadOwner));
        }
        target.parameters[QStringLiteral("sslrootcert")] = path;
    }

    LogList batch;
    const QString error = readSession(&target, &batch);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QJsonObject row = sessionRow(batch);
    QVERIFY2(row.value(QStringLiteral("ssl")).isBool(), qPrintable(itemValue(batch)));
    QCOMPARE(row.value(QStringLiteral("ssl")).toBool(), encrypted);
    if (encrypted)
        QVERIFY2(
            row.value(QStringLiteral("version")).toString().startsWith(QLatin1String("TLSv1.")),
            qPrintable(itemValue(batch)));
    QCOMPARE(row.value(QStringLiteral("client_dn")).toString(), QString());

    // The options are part of the connection string: no log line shows them.
    QCOMPARE(linesContaining(QStringLiteral("sslmode=")), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("sslrootcert=")), QStringList());
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList());
}

void TestTls::verificationFails_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("rootCertificate"); // in the test's folder; empty: none given
    QTest::addColumn<QString>("reason"); // %1: the root certificate's path, %2: the home folder

    const QString local = QStringLiteral("127.0.0.1");
    const QString verifyFailed = QStringLiteral("SSL error: certificate verify failed");
    QTest::newRow("verify-full, another CA") << local << "verify-full"
                                             << "other-ca.crt" << verifyFailed;
    QTest::newRow("verify-ca, another CA") << local << "verify-ca"
                                           << "other-ca.crt" << verifyFailed;
    QTest::newRow("require, another CA") << local << "require"
                                         << "other-ca.crt" << verifyFailed;
    QTest::newRow("verify-full, a name the certificate lacks")
        << QString(kUnnamedAddress) << "verify-full"
        << "ca.crt"
        << QStringLiteral("server certificate for \"localhost\" (and 1 other name) does not "
                          "match host name \"127.0.0.2\"");
    const QString missing = QStringLiteral("root certificate file \"%1\" does not exist");
    QTest::newRow("verify-full, root certificate file missing") << local << "verify-full"
                                                                << "missing.crt" << missing;
    QTest::newRow("verify-ca, root certificate file missing") << local << "verify-ca"
                                                              << "missing.crt" << missing;
    QTest::newRow("verify-full, no root certificate given")
        << local << "verify-full" << QString()
        << QStringLiteral("root certificate file \"%2/.postgresql/root.crt\" does not exist");
}

// The device's error and the log line of the failed open carry libpq's
// reason; the item keeps its value.
void TestTls::verificationFails()
{
    QFETCH(QString, address);
    QFETCH(QString, mode);
    QFETCH(QString, rootCertificate);
    QFETCH(QString, reason);

    DeviceInstancePlugin target = device(22);
    target.address = address;
    target.parameters[QStringLiteral("sslmode")] = mode;
    const QString path = rootCertificate.isEmpty() ? QString() : file(rootCertificate);
    if (!path.isEmpty())
        target.parameters[QStringLiteral("sslrootcert")] = path;
    reason.replace(QLatin1String("%1"), path);
    reason.replace(QLatin1String("%2"), qEnvironmentVariable("HOME"));

    LogList batch;
    const QString error = readSession(&target, &batch);
    QVERIFY2(error.startsWith(kOpenFailurePrefix), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(itemValue(batch), QStringLiteral("old"));
    const QStringList lines = linesContaining(kOpenFailureLine);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(reason), qPrintable(lines.first()));
    QCOMPARE(linesContaining(QStringLiteral("Connection open")), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("sslmode=")), QStringList());
}

void TestTls::clientCertificate_data()
{
    QTest::addColumn<QString>("certificate"); // empty: none
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reason"); // empty: logs in

    QTest::newRow("the role's certificate") << "client.crt"
                                            << "client.key" << QString();
    QTest::newRow("no certificate")
        << QString() << QString() << "connection requires a valid client certificate";
    QTest::newRow("another role's certificate")
        << "stranger.crt"
        << "stranger.key"
        << "certificate authentication failed for user \"qortest\"";
    QTest::newRow("the key of another certificate") << "client.crt"
                                                    << "stranger.key"
                                                    << "key values mismatch";
    QTest::newRow("key file missing") << "client.crt"
                                      << "missing.key"
                                      << "certificate present, but not private key file";
}

// The database postgres takes a client certificate of the CA instead of a
// password (hostssl ... cert): the device gives none.
void TestTls::clientCertificate()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, reason);

    DeviceInstancePlugin target = device(23);
    target.parameters[QStringLiteral("database")] = QStringLiteral("postgres");
    target.parameters[QStringLiteral("password")] = QString();
    target.parameters[QStringLiteral("sslmode")] = QStringLiteral("verify-full");
    target.parameters[QStringLiteral("sslrootcert")] = file(QStringLiteral("ca.crt"));
    if (!certificate.isEmpty()) {
        target.parameters[QStringLiteral("sslcert")] = file(certificate);
        target.parameters[QStringLiteral("sslkey")] = file(key);
    }

    LogList batch;
    const QString error = readSession(&target, &batch);
    if (reason.isEmpty()) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonObject row = sessionRow(batch);
        QCOMPARE(row.value(QStringLiteral("ssl")).toBool(), true);
        QCOMPARE(row.value(QStringLiteral("client_dn")).toString(), QStringLiteral("/CN=qortest"));
    } else {
        QVERIFY2(error.startsWith(kOpenFailurePrefix) && error.contains(reason), qPrintable(error));
        const QStringList lines = linesContaining(kOpenFailureLine);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(reason), qPrintable(lines.first()));
        QCOMPARE(itemValue(batch), QStringLiteral("old"));
    }
    QCOMPARE(linesContaining(QStringLiteral("sslkey=")), QStringList());
}

void TestTls::keyFilePermissions_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("0600") << 0600 << true;
    QTest::newRow("0400") << 0400 << true;
    // libpq lets a key file owned by root be read by its group too.
    QTest::newRow("0640") << 0640 << (geteuid() == 0);
    QTest::newRow("0660") << 0660 << false;
    QTest::newRow("0604") << 0604 << false;
    QTest::newRow("0644") << 0644 << false;
    QTest::newRow("0666") << 0666 << false;
}

// libpq refuses a key that others may read, and says so.
void TestTls::keyFilePermissions()
{
    QFETCH(int, mode);
    QFETCH(bool, accepted);

    const QString key = scratch.filePath(QStringLiteral("client-%1.key").arg(mode, 0, 8));
    QFile::remove(key);
    QVERIFY(QFile::copy(file(QStringLiteral("client.key")), key));
    // The octal mode as a person sets it with chmod.
    QCOMPARE(::chmod(QFile::encodeName(key).constData(), mode_t(mode)), 0);

    DeviceInstancePlugin target = device(24);
    target.parameters[QStringLiteral("database")] = QStringLiteral("postgres");
    target.parameters[QStringLiteral("password")] = QString();
    target.parameters[QStringLiteral("sslmode")] = QStringLiteral("verify-full");
    target.parameters[QStringLiteral("sslrootcert")] = file(QStringLiteral("ca.crt"));
    target.parameters[QStringLiteral("sslcert")] = file(QStringLiteral("client.crt"));
    target.parameters[QStringLiteral("sslkey")] = key;

    LogList batch;
    const QString error = readSession(&target, &batch);
    if (accepted) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(sessionRow(batch).value(QStringLiteral("client_dn")).toString(),
            QStringLiteral("/CN=qortest"));
    } else {
        const QString reason
            = QStringLiteral("private key file \"%1\" has group or world access").arg(key);
        QVERIFY2(error.contains(reason), qPrintable(error));
        const QStringList lines = linesContaining(kOpenFailureLine);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(reason), qPrintable(lines.first()));
    }
}

void TestTls::refusedBeforeConnecting_data()
{
    QTest::addColumn<QString>("parameter");
    QTest::addColumn<QString>("value"); // %1: the test's folder
    QTest::addColumn<QString>("present"); // a CA at this path if the value were misread

    QTest::newRow("sslmode bogus") << "sslmode"
                                   << "bogus" << QString();
    QTest::newRow("sslmode in capitals") << "sslmode"
                                         << "VERIFY-FULL" << QString();
    QTest::newRow("sslmode with a keyword after a blank") << "sslmode"
                                                          << "disable sslrootcert=x" << QString();
    QTest::newRow("sslmode with a keyword after a semicolon")
        << "sslmode"
        << "disable;sslrootcert=x" << QString();
    // Qt's driver would turn the ';' into a blank: the file with the blank
    // exists, so a misread path would connect.
    QTest::newRow("root certificate path with a semicolon") << "sslrootcert"
                                                            << "%1/a;b.crt"
                                                            << "%1/a b.crt";
    // libpq would cut the path to 1023 bytes, the name of an existing CA.
    QTest::newRow("root certificate path beyond 1023 bytes") << "sslrootcert"
                                                             << "%1/long/ca.crtXYZ"
                                                             << "%1/long/ca.crt";
    QTest::newRow("client certificate path with a semicolon") << "sslcert"
                                                              << "%1/c;d.crt" << QString();
    // libpq reads "engine:key" and would load the engine as a library.
    QTest::newRow("key path with a colon") << "sslkey"
                                           << "%1/engine:key" << QString();
    QTest::newRow("key path with a newline") << "sslkey"
                                             << "%1/k\ney" << QString();
}

// Nothing is registered or opened, and the server sees no session; the
// device and the warning name the parameter.
void TestTls::refusedBeforeConnecting()
{
    QFETCH(QString, parameter);
    QFETCH(QString, value);
    QFETCH(QString, present);

    QString folder = scratch.filePath(QStringLiteral("refused"));
    QVERIFY(QDir().mkpath(folder));
    if (value.contains(QLatin1String("/long/"))) {
        // The folder's length puts the 1023rd byte at the end of "ca.crt".
        const int length = 1023 - int(qstrlen("/long/ca.crt"));
        folder = folderOfLength(folder, length);
        QVERIFY(!folder.isEmpty());
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/long")));
    }
    value.replace(QLatin1String("%1"), folder);
    if (!present.isEmpty()) {
        present.replace(QLatin1String("%1"), folder);
        QVERIFY(copyFile(file(QStringLiteral("ca.crt")), present, QFile::ReadOwner));
    }

    DeviceInstancePlugin target = device(25);
    target.parameters[QStringLiteral("sslmode")] = QStringLiteral("verify-full");
    target.parameters[QStringLiteral("sslrootcert")] = file(QStringLiteral("ca.crt"));
    target.parameters[parameter] = value;
    QCOMPARE(waitForPluginSessions(0), 0);
    LogList batch;
    const QString error = readSession(&target, &batch);
    QVERIFY2(
        error.startsWith(kOpenFailurePrefix + parameter + QLatin1Char(' ')), qPrintable(error));
    QCOMPARE(itemValue(batch), QStringLiteral("old"));
    const QStringList warnings = QorHost::logTexts(QorHost::LogLevel::Warning);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(QStringLiteral("Failed to open database! Device: ")),
        qPrintable(warnings.first()));
    QVERIFY2(warnings.first().endsWith(error.mid(kOpenFailurePrefix.size())),
        qPrintable(warnings.first()));
    QCOMPARE(pluginConnectionNames(), QStringList());
    QCOMPARE(linesContaining(QStringLiteral("Adding new SQL connection")), QStringList());
    QCOMPARE(pluginSessions(), 0);
}

PSQL_TEST_MAIN(TestTls)
#include "tst_tls.moc"
