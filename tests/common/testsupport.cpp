// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QPluginLoader>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace TestSupport {
namespace {

const char kAdminConnectionName[] = "psql_test_admin";

QMutex secretsMutex;
QStringList &secrets()
{
    static QStringList list;
    return list;
}

// Takes the NAME=VALUE lines of the file that PSQL_TEST_SETTINGS_FILE names
// into the environment. A named file that cannot be read leaves the program
// without a server, never with another one than its fixture's: false (with
// a message) when the run requires a server.
bool loadSettingsFile()
{
    const QString path = qEnvironmentVariable("PSQL_TEST_SETTINGS_FILE");
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr,
            "%s: the settings file %s cannot be read (%s): its fixture did "
            "not start the test's server\n",
            serverRequired() ? "FAIL" : "QWARN", qPrintable(path), qPrintable(file.errorString()));
        qunsetenv("PSQL_TEST_PORT");
        return !serverRequired();
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const int equals = line.indexOf('=');
        if (equals > 0)
            qputenv(line.left(equals).constData(), line.mid(equals + 1));
    }
    return true;
}

QSqlQuery pluginSessionQuery(const QString &what)
{
    QSqlQuery query(adminConnection());
    query.prepare(QStringLiteral("SELECT %1 FROM pg_stat_activity "
                                 "WHERE application_name = ? AND pid <> pg_backend_pid()")
                      .arg(what));
    query.addBindValue(applicationName());
    return query;
}

} // namespace

bool serverSettings(ServerSettings *settings)
{
    if (!TestServer::readServerSettings(settings))
        return false;
    addSecret(settings->password);
    return true;
}

bool serverRequired()
{
    return qEnvironmentVariableIntValue("PSQL_TEST_REQUIRE_SERVER") == 1;
}

long processStatusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

QString applicationName()
{
    // At most 63 bytes reach the server, the fixture's suffix included.
    static const QString name
        = QStringLiteral("psqltest_%1_%2")
              .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(32))
              .arg(QCoreApplication::applicationPid());
    return name;
}

QString fixtureApplicationName()
{
    return applicationName() + QStringLiteral("_fixture");
}

int pluginSessions(QString *error)
{
    QSqlQuery query = pluginSessionQuery(QStringLiteral("count(*)"));
    if (!query.exec() || !query.next()) {
        if (error)
            *error = describe(query.lastError());
        return -1;
    }
    return query.value(0).toInt();
}

QString terminatePluginSessions()
{
    QSqlQuery query = pluginSessionQuery(QStringLiteral("pg_terminate_backend(pid)"));
    if (!query.exec())
        return describe(query.lastError());
    return QString();
}

DeviceInstancePlugin serverDevice(int id, const QString &name)
{
    ServerSettings settings;
    serverSettings(&settings);
    return TestServer::deviceFor(settings, id, name);
}

QSqlDatabase adminConnection()
{
    const QString name = QString::fromLatin1(kAdminConnectionName);
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isOpen())
            return db;
        db.open();
        return db;
    }
    return openServerConnection(name);
}

QSqlDatabase openServerConnection(const QString &name)
{
    ServerSettings settings;
    serverSettings(&settings);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(settings.database);
    db.setUserName(settings.user);
    db.setPassword(settings.password);
    db.setConnectOptions(QStringLiteral("application_name=") + fixtureApplicationName());
    db.open();
    return db;
}

QString adminExec(const QString &statement)
{
    QSqlDatabase db = adminConnection();
    if (!db.isOpen())
        return describe(db.lastError());
    QSqlQuery query(db);
    if (!query.exec(statement))
        return describe(query.lastError());
    return QString();
}

void addSecret(const QString &secret)
{
    if (secret.isEmpty())
        return;
    QMutexLocker locker(&secretsMutex);
    if (!secrets().contains(secret))
        secrets().append(secret);
}

namespace {

// The ways a secret is written in a connection text besides as it is: with
// libpq's backslash escapes, in quotes and without, and %-encoded as in a
// URI. A log line that shows any of them shows the secret.
QStringList spellings(const QString &secret)
{
    QString quoted;
    QString bare;
    for (const QChar c : secret) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\'')) {
            quoted += QLatin1Char('\\');
            bare += QLatin1Char('\\');
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
            || c == QLatin1Char('\v') || c == QLatin1Char('\f') || c == QLatin1Char('\r')
            || c == QLatin1Char(';')) {
            bare += QLatin1Char('\\');
        }
        quoted += c;
        bare += c;
    }
    QStringList list { secret };
    for (const QString &spelling :
        { quoted, bare, QString::fromLatin1(QUrl::toPercentEncoding(secret)) }) {
        if (!list.contains(spelling))
            list.append(spelling);
    }
    return list;
}

// Every spelling of every registered secret, the longest first so that
// masking never leaves a piece of a longer one.
QStringList registeredSecrets()
{
    QStringList list;
    {
        QMutexLocker locker(&secretsMutex);
        for (const QString &secret : qAsConst(secrets())) {
            for (const QString &spelling : spellings(secret)) {
                if (!list.contains(spelling))
                    list.append(spelling);
            }
        }
    }
    std::stable_sort(list.begin(), list.end(),
        [](const QString &a, const QString &b) { return a.size() > b.size(); });
    return list;
}

bool holdsAny(const QString &text, const QStringList &list)
{
    for (const QString &secret : list) {
        if (text.contains(secret))
            return true;
    }
    return false;
}

QString maskAll(const QString &text, const QStringList &list)
{
    QString shown = text;
    for (const QString &hidden : list)
        shown.replace(hidden, QStringLiteral("<secret>"));
    return shown;
}

// A password written in one of the forms that a log line may only show
// hidden, with its value not hidden: libpq's keyword form, a ';'-part led by
// a PWD or Password key, a URI's password. This finds secrets that no test
// registered, such as those of a connect option text.
const QRegularExpression &unhiddenForm()
{
    static const QRegularExpression pattern(
        QStringLiteral("(?<![A-Za-z0-9_])(?:ssl)?password[ \\t\\n\\v\\f\\r]*=[ \\t\\n\\v\\f\\r]*"
                       "(?!<redacted>)"
                       "|(?:^|;)\\s*pwd\\s*=(?!<redacted>)"
                       "|postgres(?:ql)?://[^\\s:]*:(?!<redacted>@)\\S*@"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

} // namespace

bool holdsSecret(const QString &text)
{
    return holdsAny(text, registeredSecrets());
}

QString maskSecrets(const QString &text)
{
    return maskAll(text, registeredSecrets());
}

QStringList logLinesWithSecrets()
{
    const QStringList list = registeredSecrets();
    QStringList found;
    for (const QorHost::LogLine &line : QorHost::logHistory()) {
        // Report where it leaked without repeating the secret.
        if (holdsAny(line.text, list)) {
            found.append(maskAll(line.text, list));
            continue;
        }
        const QRegularExpressionMatch form = unhiddenForm().match(line.text);
        if (form.hasMatch())
            found.append(
                line.text.left(form.capturedStart()) + QStringLiteral("<unhidden password form>"));
    }
    return found;
}

QObject *pluginInstance(QString *error)
{
    static QPluginLoader loader(QStringLiteral(PSQL_PLUGIN_FILE));
    QObject *instance = loader.instance();
    if (!instance && error)
        *error = loader.errorString();
    return instance;
}

QORInterface *pluginInterface()
{
    return qobject_cast<QORInterface *>(pluginInstance());
}

QString describe(const QSqlError &error)
{
    return QStringLiteral("type %1, native code %2: %3")
        .arg(int(error.type()))
        .arg(error.nativeErrorCode(), error.text());
}

int runTests(QObject *test, int argc, char **argv)
{
    if (!loadSettingsFile())
        return 1;
    qputenv("PGAPPNAME", applicationName().toUtf8());
    ServerSettings settings;
    serverSettings(&settings); // registers the test password as a secret
    int result = QTest::qExec(test, argc, argv);
    const QStringList leaks = logLinesWithSecrets();
    if (!leaks.isEmpty()) {
        std::fprintf(stderr, "FAIL: %d log line(s) held a secret:\n", int(leaks.size()));
        for (const QString &line : leaks)
            std::fprintf(stderr, "  %s\n", qPrintable(line));
        result = result ? result : 1;
    }
    const QString adminName = QString::fromLatin1(kAdminConnectionName);
    if (QSqlDatabase::contains(adminName)) {
        QSqlDatabase::database(adminName, false).close();
        QSqlDatabase::removeDatabase(adminName);
    }
    return result;
}

} // namespace TestSupport
