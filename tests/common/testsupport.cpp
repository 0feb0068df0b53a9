#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QPluginLoader>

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

QStringList logLinesWithSecrets()
{
    QStringList list;
    {
        QMutexLocker locker(&secretsMutex);
        list = secrets();
    }
    QStringList found;
    for (const QorHost::LogLine &line : QorHost::logHistory()) {
        for (const QString &secret : qAsConst(list)) {
            if (line.text.contains(secret)) {
                // Report where it leaked without repeating the secret.
                QString shown = line.text;
                for (const QString &hidden : qAsConst(list))
                    shown.replace(hidden, QStringLiteral("<secret>"));
                found.append(shown);
                break;
            }
        }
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
