#include "testsupport.h"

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

} // namespace

bool serverSettings(ServerSettings *settings)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("PSQL_TEST_PORT")))
        return false;
    settings->host = env.value(QStringLiteral("PSQL_TEST_HOST"), QStringLiteral("127.0.0.1"));
    settings->port = env.value(QStringLiteral("PSQL_TEST_PORT")).toInt();
    settings->database = env.value(QStringLiteral("PSQL_TEST_DATABASE"));
    settings->user = env.value(QStringLiteral("PSQL_TEST_USER"));
    settings->password = env.value(QStringLiteral("PSQL_TEST_PASSWORD"));
    addSecret(settings->password);
    return true;
}

bool serverRequired()
{
    return qEnvironmentVariableIntValue("PSQL_TEST_REQUIRE_SERVER") == 1;
}

DeviceInstancePlugin serverDevice(int id, const QString &name)
{
    ServerSettings settings;
    serverSettings(&settings);
    DeviceInstancePlugin device;
    device.id = id;
    device.name = name;
    device.active = true;
    device.address = settings.host;
    device.parameters[QStringLiteral("database")] = settings.database;
    device.parameters[QStringLiteral("port")] = QString::number(settings.port);
    device.parameters[QStringLiteral("username")] = settings.user;
    device.parameters[QStringLiteral("password")] = settings.password;
    return device;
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
