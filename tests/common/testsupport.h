// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Helpers shared by the test programs: the throwaway PostgreSQL server that
// scripts/with-postgres starts, devices that point at it, and the check that
// no secret ever reaches a log line.
#ifndef PSQL_TESTSUPPORT_H
#define PSQL_TESTSUPPORT_H

#include "testserver.h"

#include <qorhostcontrol.h>
#include <qorinterface.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QtTest>

class QObject;

namespace TestSupport {

using TestServer::ServerSettings;

// The server's settings from the environment (and the settings file of the
// test's fixture, when it has one); false when no server was started.
bool serverSettings(ServerSettings *settings);
// Whether the test run promised a server (a missing one is then a failure).
bool serverRequired();

// The application name of this program's server sessions. libpq takes it
// from PGAPPNAME, which runTests() sets before any test runs, so the
// plugin's sessions and those of the programs a test starts carry it: a
// test counts and ends only its own program's sessions, never those of the
// tests that run beside it.
QString applicationName();

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
long processStatusKiB(const char *field);
// The fixture's own connections carry this name instead, so that they are
// not counted among the plugin's sessions.
QString fixtureApplicationName();
// The plugin's sessions of this program on the test server; -1 (and the
// error) when the count failed.
int pluginSessions(QString *error = nullptr);
// Ends the plugin's sessions of this program; an empty text when it worked,
// the driver's error text otherwise.
QString terminatePluginSessions();

// An active device of the test server, connecting with the test role.
DeviceInstancePlugin serverDevice(int id, const QString &name = QStringLiteral("testdevice"));

// A Qt SQL connection of the test's own (not the plugin's) for fixtures:
// creating tables, counting sessions, terminating backends.
QSqlDatabase adminConnection();
// Registers a connection of the calling thread to the test database under
// name and opens it.
QSqlDatabase openServerConnection(const QString &name);
// Runs one statement on the admin connection; an empty text when it worked,
// the driver's error text otherwise.
QString adminExec(const QString &statement);

// Texts that must never appear in a log line; the test password is always one.
// Each is also looked for as a connection text writes it: with libpq's
// backslash escapes and %-encoded.
void addSecret(const QString &secret);
// Whether the text holds a registered secret.
bool holdsSecret(const QString &text);
// The text with every registered secret masked, fit to show in a failure.
QString maskSecrets(const QString &text);
// Every line the stand-in host kept that holds a secret, with the secret
// itself masked, or a password form ("password=...", a PWD part, a URI's
// password) whose value is not hidden, cut before the value.
QStringList logLinesWithSecrets();

// The plugin loaded through QPluginLoader as the host loads it.
QObject *pluginInstance(QString *error = nullptr);
QORInterface *pluginInterface();

QString describe(const QSqlError &error);

// Runs the test object, then fails the program if any log line of the whole
// run held a secret. Before that it tags the program's sessions (see
// applicationName()) and, when PSQL_TEST_SETTINGS_FILE names a file of
// NAME=VALUE lines (a server or a pgbouncer of the test's own, which a ctest
// fixture started), takes those settings into the environment; a named file
// that cannot be read fails the program rather than let it use another
// server.
int runTests(QObject *test, int argc, char **argv);

} // namespace TestSupport

#define PSQL_REQUIRE_SERVER(settings)                                                              \
    do {                                                                                           \
        if (!TestSupport::serverSettings(&(settings))) {                                           \
            if (TestSupport::serverRequired())                                                     \
                QFAIL("the test run promised a PostgreSQL server but gave no settings");           \
            QSKIP("no PostgreSQL server: run the tests through scripts/test");                     \
        }                                                                                          \
    } while (false)

#define PSQL_TEST_MAIN(TestClass)                                                                  \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        TestClass test;                                                                            \
        return TestSupport::runTests(&test, argc, argv);                                           \
    }

#endif
