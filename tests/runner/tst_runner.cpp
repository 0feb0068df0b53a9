// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The host runner as an integrator uses it: psql-runner on the shipped sample
// configuration against the test server, on configurations that go wrong in
// the database, and on configurations and command lines that are wrong.
#include "programtest.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <signal.h>

namespace {

const QString kDatabase = QStringLiteral("psql_runner_test");
const QString kSamples = QStringLiteral(PSQL_SAMPLES_DIR);

QString readText(const QString &file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(input.readAll());
}

bool writeText(const QString &file, const QString &text)
{
    QFile output(file);
    return output.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && output.write(text.toUtf8()) == text.toUtf8().size();
}

// The sample configuration reads its server from PSQL_DEMO_*.
QStringList demoSettings()
{
    TestSupport::ServerSettings settings;
    TestSupport::serverSettings(&settings);
    return { QStringLiteral("PSQL_DEMO_HOST=") + settings.host,
        QStringLiteral("PSQL_DEMO_PORT=") + QString::number(settings.port),
        QStringLiteral("PSQL_DEMO_DATABASE=") + kDatabase,
        QStringLiteral("PSQL_DEMO_USER=") + settings.user,
        QStringLiteral("PSQL_DEMO_PASSWORD=") + settings.password };
}

ProgramTest::Result runRunner(const QStringList &arguments, const QStringList &settings = {})
{
    return ProgramTest::run(
        QStringLiteral(PSQL_RUNNER_PROGRAM), arguments, ProgramTest::environment(settings));
}

const QRegularExpression &timeForm()
{
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"));
    return form;
}

// The readable lines without their times, each checked to have one.
QStringList textLines(const QStringList &lines, QString *problem)
{
    if (!ProgramTest::allTimed(lines, problem))
        *problem = QStringLiteral("a line without its time: ") + *problem;
    return ProgramTest::untimed(lines);
}

// The plugin's log lines on standard error, without their times; the
// runner's own complaints have none.
QStringList logLines(const ProgramTest::Result &result)
{
    return ProgramTest::untimed(result.errLines());
}

QList<QJsonObject> jsonLines(const ProgramTest::Result &result, QString *problem)
{
    QList<QJsonObject> objects;
    for (const QString &line : result.outLines()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *problem = QStringLiteral("not a JSON object line: ") + ProgramTest::masked(line);
            return {};
        }
        // Every event carries its time.
        if (!timeForm()
                 .match(document.object().value(QStringLiteral("time")).toString())
                 .hasMatch()) {
            *problem = QStringLiteral("an event without its time: ") + ProgramTest::masked(line);
            return {};
        }
        objects.append(document.object());
    }
    return objects;
}

QList<QJsonObject> events(const QList<QJsonObject> &objects, const QString &event)
{
    QList<QJsonObject> found;
    for (const QJsonObject &object : objects) {
        if (object.value(QStringLiteral("event")).toString() == event)
            found.append(object);
    }
    return found;
}

QJsonObject itemOf(const QJsonObject &cycle, const QString &uid)
{
    for (const QJsonValue &item : cycle.value(QStringLiteral("items")).toArray()) {
        if (item.toObject().value(QStringLiteral("uid")).toString() == uid)
            return item.toObject();
    }
    return QJsonObject();
}

QStringList uidsOf(const QJsonObject &cycle)
{
    QStringList uids;
    for (const QJsonValue &item : cycle.value(QStringLiteral("items")).toArray())
        uids.append(item.toObject().value(QStringLiteral("uid")).toString());
    return uids;
}

// extra: fields of the device; parameters: members of its parameters,
// each after a comma.
QString serverDevice(int id, const QString &items, const QString &extra = QString(),
    const QString &parameters = QString())
{
    return QStringLiteral(
        R"({"id": %1, "name": "device %1", "address": "${PSQL_DEMO_HOST}",
                   "parameters": {"database": "${PSQL_DEMO_DATABASE}", "port": "${PSQL_DEMO_PORT}",
                                  "username": "${PSQL_DEMO_USER}", "password": "${PSQL_DEMO_PASSWORD}"%4}%3,
                   "items": [%2]})")
        .arg(id)
        .arg(items, extra, parameters);
}

} // namespace

class TestRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void help();
    void badConfiguration_data();
    void badConfiguration();
    void badCommandLine_data();
    void badCommandLine();
    void pluginThatDoesNotLoad();
    void sampleConfiguration();
    void sampleConfigurationReadable();
    void errorsPerCycleAndItem();
    void errorsReadable();
    void columnItemsOfSeveralRows();
    void overrunSaysSo();
    void controlCharactersEscaped();
    void unreachableDevice();
    void inactiveDevice();
    void logLevels_data();
    void logLevels();
    void interruptStopsThePlugin();
    void unknownParameters_data();
    void unknownParameters();
    void declaredParameters_data();
    void declaredParameters();
    void nothingSecretShown_data();
    void nothingSecretShown();
    void statementFiles_data();
    void statementFiles();
    void statementFileReachesTheServer();
    void checkMode();
    void checkModeAllOk();
    void exitCodes_data();
    void exitCodes();
    void versionsAndInputs();
    void initLinesNameTheirDevice();

    // Stop signals, values not read in a cycle, and the summary.
    void stopSignals_data();
    void stopSignals();
    void staleValues_data();
    void staleValues();
    void summary_data();
    void summary();

    // What can never work is said before or during the check and the run.
    void refusedValues_data();
    void refusedValues();
    void provisionedUids_data();
    void provisionedUids();
    void writesToReadOnlySession();
    void unstoredResultWarned_data();
    void unstoredResultWarned();
    void columnDeviceWithoutItems();

    // What came of each statement of a write batch.
    void writeOutcomes_data();
    void writeOutcomes();

private:
    void requireSampleDatabase();
    void checkNoSecret(const ProgramTest::Result &result);
    QString errorsConfig();

    QTemporaryDir m_dir;
};

void TestRunner::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestRunner::requireSampleDatabase()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    // Afresh for every test, so that each sees its own writes only.
    const QString schema = readText(kSamples + QStringLiteral("/demo-schema.sql"));
    QVERIFY(!schema.isEmpty());
    // once_seq lets a statement fail in the first cycle only; notes takes
    // the statements of a file.
    const QString error = ProgramTest::createDatabase(kDatabase,
        schema + QStringLiteral("\nCREATE SEQUENCE once_seq;\nCREATE TABLE notes (body text);"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestRunner::checkNoSecret(const ProgramTest::Result &result)
{
    TestSupport::ServerSettings settings;
    if (!TestSupport::serverSettings(&settings))
        return;
    QVERIFY2(!result.out.contains(settings.password), "the runner printed the password on stdout");
    QVERIFY2(!result.err.contains(settings.password), "the runner printed the password on stderr");
}

void TestRunner::help()
{
    const ProgramTest::Result result = runRunner({ QStringLiteral("--help") });
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    for (const char *text : { "--plugin", "--cycles", "--interval", "--write", "--write-file",
             "--write-device", "--json", "--log-level", "--check", "--version", "store_type",
             "query_default", "<id>_WRITE", "<id>_RESULT", "<id>_<column>_RESULT", "${NAME}",
             "Ctrl-C", "standard input", "Exit codes:", "  0  done", "  1  the plugin did not load",
             "  2  bad configuration", "  3  a device or item error" })
        QVERIFY2(result.out.contains(QLatin1String(text)), text);
    // Every key that the plugin declares, and so the man page made from it.
    const QString keys = result.out.simplified();
    for (const char *key : { "username", "password", "database", "port", "connect_timeout",
             "network_timeout", "statement_timeout", "application_name", "sslmode", "sslrootcert",
             "sslcert", "sslkey", "target_session_attrs", "pipeline (on, the default, or off" })
        QVERIFY2(keys.contains(QLatin1String(key)), key);
}

void TestRunner::badConfiguration_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("message");

    // A null content stands for a file that is not there, "/" for a folder.
    QTest::newRow("missing file") << QString() << QStringLiteral("cannot read");
    QTest::newRow("folder") << QStringLiteral("/") << QStringLiteral("cannot read: is a folder");
    QTest::newRow("empty file") << QStringLiteral("  \n") << QStringLiteral("empty file");
    QTest::newRow("invalid JSON") << QStringLiteral(R"({"devices": [})")
                                  << QStringLiteral("invalid JSON at line 1, column ");
    QTest::newRow("invalid JSON on a later line")
        << QStringLiteral("{\n  \"devices\": [\n    {\"id\": 1,}\n  ]\n}")
        << QStringLiteral("invalid JSON at line 3");
    QTest::newRow("top level array")
        << QStringLiteral("[]") << QStringLiteral("expected an object with a \"devices\" array");
    QTest::newRow("devices missing")
        << QStringLiteral("{}") << QStringLiteral(": devices: missing");
    QTest::newRow("devices not an array") << QStringLiteral(
        R"({"devices": {}})") << QStringLiteral(": devices: expected an array, found an object");
    QTest::newRow("no device") << QStringLiteral(R"({"devices": []})")
                               << QStringLiteral(": devices: holds no device");
    QTest::newRow("unknown top-level field") << QStringLiteral(R"({"devices": [], "device": 1})")
                                             << QStringLiteral(": device: unknown field");
    QTest::newRow("device not an object")
        << QStringLiteral(R"({"devices": [1]})")
        << QStringLiteral(": devices[0]: expected an object, found a number");
    QTest::newRow("id missing") << QStringLiteral(R"({"devices": [{"address": "h"}]})")
                                << QStringLiteral(": devices[0].id: missing");
    QTest::newRow("id a string") << QStringLiteral(R"({"devices": [{"id": "1", "address": "h"}]})")
                                 << QStringLiteral(
                                        ": devices[0].id: expected a whole number, found a string");
    QTest::newRow("id a fraction")
        << QStringLiteral(R"({"devices": [{"id": 1.5, "address": "h"}]})")
        << QStringLiteral(": devices[0].id: expected a whole number, found a number");
    QTest::newRow("id beyond 32 bits")
        << QStringLiteral(R"({"devices": [{"id": 3000000000, "address": "h"}]})")
        << QStringLiteral(": devices[0].id: expected a whole number, found a number");
    QTest::newRow("address missing") << QStringLiteral(R"({"devices": [{"id": 1}]})")
                                     << QStringLiteral(": devices[0].address: missing");
    QTest::newRow("address a number")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": 5}]})")
        << QStringLiteral(": devices[0].address: expected a string, found a number");
    QTest::newRow("name an array")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "name": []}]})")
        << QStringLiteral(": devices[0].name: expected a string, found an array");
    QTest::newRow("active a string")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "active": "yes"}]})")
        << QStringLiteral(": devices[0].active: expected true or false, found a string");
    QTest::newRow("parameters an array")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "parameters": []}]})")
        << QStringLiteral(": devices[0].parameters: expected an object, found an array");
    QTest::newRow("parameter a boolean")
        << QStringLiteral(
               R"({"devices": [{"id": 1, "address": "h", "parameters": {"port": true}}]})")
        << QStringLiteral(": devices[0].parameters.port: expected a string or a whole number, "
                          "found a boolean");
    QTest::newRow("parameter from an unset variable")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h",
                             "parameters": {"password": "${PSQL_RUNNER_TEST_UNSET_VARIABLE}"}}]})")
        << QStringLiteral(": devices[0].parameters.password: environment variable "
                          "PSQL_RUNNER_TEST_UNSET_VARIABLE is not set");
    QTest::newRow("address from an unset variable")
        << QStringLiteral(
               R"({"devices": [{"id": 1, "address": "db-${PSQL_RUNNER_TEST_UNSET_VARIABLE}"}]})")
        << QStringLiteral(": devices[0].address: environment variable "
                          "PSQL_RUNNER_TEST_UNSET_VARIABLE is not set");
    QTest::newRow("store_type a boolean")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "store_type": false}]})")
        << QStringLiteral(": devices[0].store_type: expected a whole number");
    QTest::newRow("store_type given twice")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "store_type": 2,
                             "parameters": {"store_type": "0"}}]})")
        << QStringLiteral(": devices[0].store_type: given twice");
    QTest::newRow("query a number")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "query": 1}]})")
        << QStringLiteral(": devices[0].query: expected a string, found a number");
    QTest::newRow("unknown device field")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "querry": "SELECT 1"}]})")
        << QStringLiteral(": devices[0].querry: unknown field");
    QTest::newRow("items an object")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "items": {}}]})")
        << QStringLiteral(": devices[0].items: expected an array, found an object");
    QTest::newRow("item a string")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "items": ["a"]}]})")
        << QStringLiteral(": devices[0].items[0]: expected an object, found a string");
    QTest::newRow("uid missing") << QStringLiteral(
        R"({"devices": [{"id": 1, "address": "h", "items": [{"name": "a"}]}]})")
                                 << QStringLiteral(": devices[0].items[0].uid: missing");
    QTest::newRow("uid empty") << QStringLiteral(
        R"({"devices": [{"id": 1, "address": "h", "items": [{"uid": ""}]}]})")
                               << QStringLiteral(": devices[0].items[0].uid: empty");
    QTest::newRow("uid a number")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "items": [{"uid": 7}]}]})")
        << QStringLiteral(": devices[0].items[0].uid: expected a string, found a number");
    QTest::newRow("query_default a number")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h",
                             "items": [{"uid": "a"}, {"uid": "b", "query_default": 1}]}]})")
        << QStringLiteral(": devices[0].items[1].query_default: expected a string, found a number");
    QTest::newRow("unknown item field")
        << QStringLiteral(
               R"({"devices": [{"id": 1, "address": "h", "items": [{"uid": "a", "query": "x"}]}]})")
        << QStringLiteral(": devices[0].items[0].query: unknown field");
    QTest::newRow("duplicate device id")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h"}, {"id": 1, "address": "h"}]})")
        << QStringLiteral(": devices[1].id: 1 is also the id of devices[0]");
    QTest::newRow("duplicate item uid")
        << QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "items": [{"uid": "a"}]},
                                          {"id": 2, "address": "h", "items": [{"uid": "a"}]}]})")
        << QStringLiteral(
               ": devices[1].items[0].uid: \"a\" is also the uid of devices[0].items[0]");
}

void TestRunner::badConfiguration()
{
    QFETCH(QString, content);
    QFETCH(QString, message);

    const QString tag
        = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QString file = m_dir.filePath(QStringLiteral("bad-%1.json").arg(tag));
    if (content == QLatin1String("/"))
        file = m_dir.path();
    else if (!content.isNull())
        QVERIFY(writeText(file, content));

    const ProgramTest::Result result
        = runRunner({ file, QStringLiteral("--cycles"), QStringLiteral("1") });
    QVERIFY2(result.finished, qPrintable(result.describe()));
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.out.isEmpty(), qPrintable(result.describe()));
    // One line that names the file and then the problem.
    const QStringList lines = result.errLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(
        lines.first().startsWith(QStringLiteral("psql-runner: ") + file + QStringLiteral(": ")),
        qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(message), qPrintable(lines.first()));
}

void TestRunner::badCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    // %config is a good configuration, %inactive one whose only device is
    // inactive, %comments a statement file without a statement.
    const QString config = QStringLiteral("%config");
    QTest::newRow("no configuration")
        << QStringList() << QStringLiteral("no configuration file given");
    QTest::newRow("two configurations") << QStringList { config, config }
                                        << QStringLiteral("one configuration file expected, got 2");
    QTest::newRow("unknown option") << QStringList { QStringLiteral("--bogus"), config }
                                    << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("option without its value") << QStringList { config, QStringLiteral("--cycles") }
                                              << QStringLiteral("Missing value after '--cycles'");
    QTest::newRow("negative cycles") << QStringList { QStringLiteral("--cycles=-1"),
        config } << QStringLiteral("--cycles: expected a whole number of 0 or more, got \"-1\"");
    QTest::newRow("cycles a word") << QStringList { QStringLiteral("--cycles=many"), config }
                                   << QStringLiteral("--cycles: expected a whole number");
    QTest::newRow("interval a word") << QStringList { QStringLiteral("--interval=soon"), config }
                                     << QStringLiteral("--interval: expected milliseconds");
    QTest::newRow("interval in parts of a millisecond")
        << QStringList { QStringLiteral("--interval=1.5"), config }
        << QStringLiteral("--interval: expected milliseconds");
    QTest::newRow("interval with its units out of order")
        << QStringList { QStringLiteral("--interval=30s1m"), config }
        << QStringLiteral("--interval: expected milliseconds or a time such as 500ms, 2s, 1m or "
                          "1h30m, got \"30s1m\"");
    QTest::newRow("interval with a unit twice") << QStringList { QStringLiteral("--interval=1m1m"),
        config } << QStringLiteral("--interval: expected milliseconds");
    QTest::newRow("interval with an unknown unit") << QStringList { QStringLiteral("--interval=1d"),
        config } << QStringLiteral("--interval: expected milliseconds");
    QTest::newRow("interval of more than a day")
        << QStringList { QStringLiteral("--interval=24h1s"), config }
        << QStringLiteral("--interval: expected milliseconds");
    QTest::newRow("log level") << QStringList { QStringLiteral("--log-level=loud"),
        config } << QStringLiteral("--log-level: expected debug, info, warning, error or off");
    QTest::newRow("missing statement file")
        << QStringList { QStringLiteral("--write-file=%dir/no-such-file.sql"), config }
        << QStringLiteral("--write-file: %dir/no-such-file.sql: cannot read");
    QTest::newRow("statement file without a statement")
        << QStringList { QStringLiteral("--write-file=%comments"), config }
        << QStringLiteral("holds no statement");
    QTest::newRow("unknown write device") << QStringList {
        QStringLiteral("--write=SELECT 1"), QStringLiteral("--write-device=9"), config
    } << QStringLiteral("--write-device: no device with the id \"9\"");
    QTest::newRow("write to an inactive device")
        << QStringList { QStringLiteral("--write=SELECT 1"), QStringLiteral("--write-device=1"),
               QStringLiteral("%inactive") }
        << QStringLiteral("--write-device: device 1 is inactive");
    QTest::newRow("write without an active device")
        << QStringList { QStringLiteral("--write=SELECT 1"), QStringLiteral("%inactive") }
        << QStringLiteral("has no active device to write to");
}

void TestRunner::badCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const QString config = m_dir.filePath(QStringLiteral("good.json"));
    const QString inactive = m_dir.filePath(QStringLiteral("inactive.json"));
    const QString comments = m_dir.filePath(QStringLiteral("comments.sql"));
    QVERIFY(
        writeText(config, QStringLiteral(R"({"devices": [{"id": 1, "address": "127.0.0.1"}]})")));
    QVERIFY(writeText(
        inactive, QStringLiteral(R"({"devices": [{"id": 1, "address": "h", "active": false}]})")));
    QVERIFY(writeText(comments, QStringLiteral("-- nothing to write\n\n")));
    for (QString &argument : arguments) {
        argument.replace(QStringLiteral("%config"), config);
        argument.replace(QStringLiteral("%inactive"), inactive);
        argument.replace(QStringLiteral("%comments"), comments);
        argument.replace(QStringLiteral("%dir"), m_dir.path());
    }
    message.replace(QStringLiteral("%dir"), m_dir.path());

    const ProgramTest::Result result = runRunner(arguments);
    QVERIFY2(result.finished, qPrintable(result.describe()));
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.out.isEmpty(), qPrintable(result.describe()));
    const QStringList lines = result.errLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("psql-runner: ")), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains(message), qPrintable(lines.first()));
}

void TestRunner::pluginThatDoesNotLoad()
{
    const QString config = m_dir.filePath(QStringLiteral("plugin.json"));
    const QString notPlugin = m_dir.filePath(QStringLiteral("not-a-plugin.so"));
    QVERIFY(
        writeText(config, QStringLiteral(R"({"devices": [{"id": 1, "address": "127.0.0.1"}]})")));
    QVERIFY(writeText(notPlugin, QStringLiteral("not a library")));
    const ProgramTest::Result result = runRunner({ config, QStringLiteral("--plugin"), notPlugin,
        QStringLiteral("-n"), QStringLiteral("1") });
    QVERIFY2(result.finished, qPrintable(result.describe()));
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.startsWith(QStringLiteral("psql-runner: cannot load the plugin: ")),
        qPrintable(result.describe()));
    QVERIFY2(result.out.isEmpty(), qPrintable(result.describe()));
}

void TestRunner::sampleConfiguration()
{
    requireSampleDatabase();
    const ProgramTest::Result result = runRunner(
        { kSamples + QStringLiteral("/demo.json"), QStringLiteral("--json"),
            QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("--interval"),
            QStringLiteral("0"), QStringLiteral("--write-file"),
            kSamples + QStringLiteral("/demo-writes.sql"), QStringLiteral("--write-device"),
            QStringLiteral("2") },
        demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    checkNoSecret(result);
    // Nothing reached the warning level.
    QVERIFY2(result.err.isEmpty(), qPrintable(result.describe()));
    QString problem;
    const QList<QJsonObject> lines = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // The configuration as given, the password masked.
    const QList<QJsonObject> devices = events(lines, QStringLiteral("device"));
    QCOMPARE(devices.size(), 2);
    const QJsonObject parameters = devices.first().value(QStringLiteral("parameters")).toObject();
    QCOMPARE(parameters.value(QStringLiteral("password")).toString(), QStringLiteral("<redacted>"));
    QCOMPARE(parameters.value(QStringLiteral("database")).toString(), kDatabase);
    QCOMPARE(parameters.value(QStringLiteral("store_type")).toString(), QStringLiteral("0"));

    // What init provisioned: a write item per device, a column item per
    // column of device 1's statement, the device result item of device 2.
    QStringList provisioned;
    for (const QJsonObject &item : events(lines, QStringLiteral("provisioned"))) {
        provisioned.append(item.value(QStringLiteral("uid")).toString());
        QCOMPARE(item.value(QStringLiteral("times")).toInt(), 1);
    }
    QCOMPARE(provisioned,
        (QStringList { QStringLiteral("1_WRITE"), QStringLiteral("1_speed_RESULT"),
            QStringLiteral("1_running_RESULT"), QStringLiteral("1_batch_RESULT"),
            QStringLiteral("2_WRITE"), QStringLiteral("2_RESULT") }));
    QVERIFY(events(lines, QStringLiteral("note")).isEmpty());
    QVERIFY(events(lines, QStringLiteral("warning")).isEmpty());

    const QList<QJsonObject> writes = events(lines, QStringLiteral("write"));
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.first().value(QStringLiteral("device")).toInt(), 2);
    QCOMPARE(writes.first().value(QStringLiteral("statements")).toInt(), 2);
    QVERIFY(writes.first().value(QStringLiteral("error")).isNull());
    QVERIFY(writes.first().value(QStringLiteral("deviceError")).isNull());

    const QList<QJsonObject> cycles = events(lines, QStringLiteral("cycle"));
    QCOMPARE(cycles.size(), 4);
    const QJsonArray expectedRows = QJsonDocument::fromJson(
        R"([{"id":1,"message":"started"},{"id":2,"message":"speed set to 12.50"},
            {"id":3,"message":"speed set to 13.25"}])")
                                        .array();
    const QRegularExpression time(QStringLiteral(R"(^\[\{"server_time":"\d\d:\d\d:\d\d"\}\]$)"));
    for (int i = 0; i < cycles.size(); ++i) {
        const QJsonObject &cycle = cycles.at(i);
        QCOMPARE(cycle.value(QStringLiteral("cycle")).toInt(), i / 2 + 1);
        QVERIFY(cycle.value(QStringLiteral("error")).isNull());
        for (const QJsonValue &item : cycle.value(QStringLiteral("items")).toArray())
            QVERIFY2(item.toObject().value(QStringLiteral("error")).isNull(),
                qPrintable(item.toObject().value(QStringLiteral("error")).toString()));
        if (i % 2 == 0) {
            QCOMPARE(cycle.value(QStringLiteral("device")).toInt(), 1);
            // Configured items first, then the provisioned ones; the write
            // item is not read.
            QCOMPARE(uidsOf(cycle),
                (QStringList { QStringLiteral("1_greeting"), QStringLiteral("1_events"),
                    QStringLiteral("1_speed_RESULT"), QStringLiteral("1_running_RESULT"),
                    QStringLiteral("1_batch_RESULT") }));
            QCOMPARE(itemOf(cycle, QStringLiteral("1_greeting"))
                         .value(QStringLiteral("value"))
                         .toString(),
                QStringLiteral(R"([{"column_2":"Hello from PostgreSQL"}])"));
            // The written row and the written speed are read back.
            QCOMPARE(
                itemOf(cycle, QStringLiteral("1_events")).value(QStringLiteral("value")).toString(),
                QStringLiteral(R"([{"events":3}])"));
            QCOMPARE(itemOf(cycle, QStringLiteral("1_speed_RESULT"))
                         .value(QStringLiteral("value"))
                         .toString(),
                QStringLiteral("13.25"));
            QCOMPARE(itemOf(cycle, QStringLiteral("1_running_RESULT"))
                         .value(QStringLiteral("value"))
                         .toString(),
                QStringLiteral("true"));
            QCOMPARE(itemOf(cycle, QStringLiteral("1_batch_RESULT"))
                         .value(QStringLiteral("value"))
                         .toString(),
                QStringLiteral("4711"));
        } else {
            QCOMPARE(cycle.value(QStringLiteral("device")).toInt(), 2);
            QCOMPARE(uidsOf(cycle),
                (QStringList { QStringLiteral("2_latest"), QStringLiteral("2_time"),
                    QStringLiteral("2_RESULT") }));
            QCOMPARE(
                itemOf(cycle, QStringLiteral("2_latest")).value(QStringLiteral("value")).toString(),
                QStringLiteral(R"([{"message":"speed set to 13.25"}])"));
            const QString now
                = itemOf(cycle, QStringLiteral("2_time")).value(QStringLiteral("value")).toString();
            QVERIFY2(time.match(now).hasMatch(), qPrintable(now));
            const QString rows = itemOf(cycle, QStringLiteral("2_RESULT"))
                                     .value(QStringLiteral("value"))
                                     .toString();
            QCOMPARE(QJsonDocument::fromJson(rows.toUtf8()).array(), expectedRows);
        }
    }

    const QList<QJsonObject> stopped = events(lines, QStringLiteral("stopped"));
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(stopped.first().value(QStringLiteral("cycles")).toInt(), 2);
    QCOMPARE(stopped.first().value(QStringLiteral("interrupted")).toBool(), false);
    QCOMPARE(stopped.first().value(QStringLiteral("exitCode")).toInt(), 0);
    QCOMPARE(lines.last(), stopped.first());
}

void TestRunner::sampleConfigurationReadable()
{
    requireSampleDatabase();
    const ProgramTest::Result result = runRunner(
        { kSamples + QStringLiteral("/demo.json"), QStringLiteral("-n"), QStringLiteral("1"),
            QStringLiteral("--write=UPDATE line_status SET running = false") },
        demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    checkNoSecret(result);
    QString problem;
    const QStringList lines = textLines(result.outLines(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString all = lines.join(QLatin1Char('\n'));
    QVERIFY2(lines.first().startsWith(QStringLiteral("plugin: ")), qPrintable(all));
    QVERIFY2(lines.filter(QStringLiteral("device 1 \"Line 1 status\" at "))
                 .first()
                 .contains(QStringLiteral("password=<redacted>")),
        qPrintable(all));
    for (const QString &expected :
        { QStringLiteral("  item 1_greeting \"Greeting\": SELECT Column_2 FROM QORTable LIMIT 1"),
            QStringLiteral("provisioned 1_speed_RESULT \"speed\" for device 1"),
            QStringLiteral("provisioned 2_RESULT \"SQL device result\" for device 2"),
            // Without --write-device the first active device takes the write.
            QStringLiteral("write to device 1 \"Line 1 status\": 1 statement, no error"),
            QStringLiteral("cycle 1, device 1 \"Line 1 status\""),
            QStringLiteral("  1_running_RESULT = false"),
            QStringLiteral("  1_speed_RESULT   = 12.50"),
            QStringLiteral("  1_greeting       = [{\"column_2\":\"Hello from PostgreSQL\"}]"),
            QStringLiteral("cycle 1, device 2 \"Line 1 events\""),
            QStringLiteral("after 1 cycle: plugin stopped") })
        QVERIFY2(
            lines.contains(expected), qPrintable(expected + QStringLiteral("\nnot in:\n") + all));
}

QString TestRunner::errorsConfig()
{
    const QString config = m_dir.filePath(QStringLiteral("errors.json"));
    if (!writeText(
            config, QStringLiteral(R"({"devices": [%1]})").arg(serverDevice(5, QStringLiteral(R"(
                                   {"uid": "5_good", "query_default": "SELECT 1 AS one"},
                                   {"uid": "5_missing", "query_default": "SELECT * FROM no_such_table"},
                                   {"uid": "5_refused", "query_default": "DELETE FROM line_events"},
                                   {"uid": "5_empty"},
                                   {"uid": "5_once", "query_default": "SELECT 1 / (nextval('once_seq') - 1) AS v"})")))))
        return QString();
    return config;
}

void TestRunner::errorsPerCycleAndItem()
{
    requireSampleDatabase();
    const QString config = errorsConfig();
    QVERIFY(!config.isEmpty());
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("2"),
                        QStringLiteral("-i"), QStringLiteral("0"), QStringLiteral("-w"),
                        QStringLiteral("INSERT INTO no_such_table VALUES (1)") },
            demoSettings());
    // The last cycle's errors make the exit code.
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    checkNoSecret(result);
    QString problem;
    const QList<QJsonObject> lines = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // The failed write: the host mapping of the write item names the statement.
    const QList<QJsonObject> writes = events(lines, QStringLiteral("write"));
    QCOMPARE(writes.size(), 1);
    const QString writeError = writes.first().value(QStringLiteral("error")).toString();
    QVERIFY2(writeError.contains(QStringLiteral("no_such_table"))
            && writeError.endsWith(QStringLiteral(" Query: INSERT INTO no_such_table VALUES (1)")),
        qPrintable(writeError));

    const QList<QJsonObject> cycles = events(lines, QStringLiteral("cycle"));
    QCOMPARE(cycles.size(), 2);
    for (const QJsonObject &cycle : cycles) {
        QVERIFY(cycle.value(QStringLiteral("error")).isNull());
        const QJsonObject good = itemOf(cycle, QStringLiteral("5_good"));
        QCOMPARE(good.value(QStringLiteral("value")).toString(), QStringLiteral(R"([{"one":1}])"));
        QVERIFY(good.value(QStringLiteral("error")).isNull());
        // The error of each cycle is that cycle's: cleared before each read.
        // A statement that ran leaves a value entry, empty when it failed.
        const QJsonObject missing = itemOf(cycle, QStringLiteral("5_missing"));
        QCOMPARE(
            missing.value(QStringLiteral("value")).toString(QStringLiteral("(none)")), QString());
        QVERIFY2(missing.value(QStringLiteral("error"))
                     .toString()
                     .contains(QStringLiteral("no_such_table")),
            qPrintable(missing.value(QStringLiteral("error")).toString()));
        // A refused statement does not run: no value and no error text, only
        // the guard's warning, which the runner gives the item.
        const QJsonObject refused = itemOf(cycle, QStringLiteral("5_refused"));
        QVERIFY(refused.value(QStringLiteral("value")).isNull());
        QVERIFY(refused.value(QStringLiteral("error")).isNull());
        QCOMPARE(refused.value(QStringLiteral("refused")).toString(),
            QStringLiteral("A read query cannot contain a DELETE statement."));
        QVERIFY(good.value(QStringLiteral("refused")).isNull());
        const QJsonObject empty = itemOf(cycle, QStringLiteral("5_empty"));
        QCOMPARE(
            empty.value(QStringLiteral("value")).toString(QStringLiteral("(none)")), QString());
        QVERIFY(empty.value(QStringLiteral("error")).isNull());
    }
    QCOMPARE(
        logLines(result).count(QStringLiteral("warning: device 5 \"device 5\", item 5_refused: "
                                              "A read query cannot contain a DELETE statement.")),
        2);

    // Division by zero in the first cycle only: the second shows the value
    // and no error, as errors are cleared before each cycle.
    const QJsonObject failed = itemOf(cycles.at(0), QStringLiteral("5_once"));
    QVERIFY2(failed.value(QStringLiteral("error"))
                 .toString()
                 .contains(QStringLiteral("division by zero")),
        qPrintable(failed.value(QStringLiteral("error")).toString()));
    const QJsonObject recovered = itemOf(cycles.at(1), QStringLiteral("5_once"));
    QCOMPARE(recovered.value(QStringLiteral("value")).toString(), QStringLiteral(R"([{"v":1}])"));
    QVERIFY(recovered.value(QStringLiteral("error")).isNull());
}

void TestRunner::errorsReadable()
{
    requireSampleDatabase();
    const QString config = errorsConfig();
    QVERIFY(!config.isEmpty());
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-w"),
                        QStringLiteral("INSERT INTO no_such_table VALUES (1)") },
            demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    QString problem;
    const QStringList lines = textLines(result.outLines(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    // Each item on one line: the driver's error text of several lines is
    // folded into one.
    const QString missing = QStringLiteral(
        "  5_missing = \"\"  error: ERROR: relation \"no_such_table\" does not exist");
    const QString write = QStringLiteral("write to device 5 \"device 5\": 1 statement, 0 written, "
                                         "1 failed, 0 not run, 0 not known");
    const QString failure
        = QStringLiteral("  statement 1: ERROR: relation \"no_such_table\" does not exist");
    QVERIFY2(lines.contains(QStringLiteral("  5_good    = [{\"one\":1}]")), qPrintable(all));
    QVERIFY2(!lines.filter(missing).isEmpty(), qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("  5_refused = (no value)  refused: A read query cannot "
                                           "contain a DELETE statement.")),
        qPrintable(all));
    QVERIFY2(lines.contains(QStringLiteral("  5_empty   = \"\"")), qPrintable(all));
    // The failed statement on a line of its own after the batch's, by its
    // number: without the statement that the host mapping's text ends with.
    const int at = lines.indexOf(write);
    QVERIFY2(at >= 0 && at + 1 < lines.size(), qPrintable(all));
    QVERIFY2(lines.at(at + 1).startsWith(failure), qPrintable(all));
    QVERIFY2(!lines.at(at + 1).contains(QStringLiteral(" Query: ")), qPrintable(all));
    QVERIFY2(
        lines.last().endsWith(QStringLiteral("plugin stopped, exit code 3, the writes failed")),
        qPrintable(all));
}

void TestRunner::columnItemsOfSeveralRows()
{
    requireSampleDatabase();
    // A device statement of several rows: whether init sends the column items
    // once or once per row, each is listed once and read once, with the first
    // row's value.
    const QString config = m_dir.filePath(QStringLiteral("rows.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(7, QString(),
                QStringLiteral(
                    R"(, "query": "SELECT id, message FROM line_events ORDER BY id")")))));
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("-n"), QStringLiteral("1") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    const QStringList lines = ProgramTest::untimed(result.outLines());
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    for (const QString &expected :
        { QStringLiteral("provisioned 7_WRITE \"Query write\" for device 7"),
            QStringLiteral("provisioned 7_id_RESULT \"id\" for device 7"),
            QStringLiteral("provisioned 7_message_RESULT \"message\" for device 7") })
        QVERIFY2(lines.filter(expected).size() == 1,
            qPrintable(expected + QStringLiteral("\nnot once in:\n") + all));
    for (const QString &expected : { QStringLiteral("  7_id_RESULT      = 1"),
             QStringLiteral("  7_message_RESULT = started") })
        QVERIFY2(lines.count(expected) == 1,
            qPrintable(expected + QStringLiteral("\nnot once in:\n") + all));
    QCOMPARE(lines.filter(QStringLiteral("  7_")).size(), 2);
}

// A cycle that takes longer than the interval says so, once per overrun and
// with the time it took, in the text and the JSON output; the last cycle,
// which no cycle follows, does not.
void TestRunner::overrunSaysSo()
{
    requireSampleDatabase();
    const QString config = m_dir.filePath(QStringLiteral("overrun.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(9,
                QStringLiteral(
                    R"x({"uid": "9_slow", "query_default": "SELECT pg_sleep(0.3)"})x")))));
    for (const bool json : { false, true }) {
        QStringList arguments { config, QStringLiteral("-n3"), QStringLiteral("-i100ms") };
        if (json)
            arguments << QStringLiteral("--json");
        const ProgramTest::Result result = runRunner(arguments, demoSettings());
        QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
        const QStringList lines = ProgramTest::untimed(result.outLines());
        const QStringList overruns = json ? lines.filter(QStringLiteral("\"overrun\""))
                                          : lines.filter(QStringLiteral("warning: cycle "));
        QVERIFY2(overruns.size() == 2, qPrintable(result.describe()));
        const QString first
            = json ? QStringLiteral("\"cycle\":1") : QStringLiteral("warning: cycle 1 took ");
        const QString interval = json ? QStringLiteral("\"interval_ms\":100")
                                      : QStringLiteral(" ms, longer than the interval of 100 ms");
        QVERIFY2(overruns.first().contains(first) && overruns.first().contains(interval),
            qPrintable(result.describe()));
    }
}

// A value's control characters reach the terminal escaped, as in JSON: no
// escape sequence or bell of a value reaches it as such.
void TestRunner::controlCharactersEscaped()
{
    requireSampleDatabase();
    const QString config = m_dir.filePath(QStringLiteral("controls.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(7, QString(),
                QStringLiteral(R"(, "query": "SELECT E'A\\x1b[31mRED\\x07' AS shown, )"
                               R"(E'a\\tb\\\\c\\x7f' AS plain")")))));
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("-n"), QStringLiteral("1") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    const QStringList lines = ProgramTest::untimed(result.outLines());
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    for (const QString &expected : { QStringLiteral("  7_shown_RESULT = A\\u001b[31mRED\\u0007"),
             QStringLiteral("  7_plain_RESULT = a\\tb\\\\c\\u007f") })
        QVERIFY2(lines.count(expected) == 1,
            qPrintable(expected + QStringLiteral("\nnot once in:\n") + all));
    for (const QChar c : result.out) {
        QVERIFY2(c.unicode() >= 0x20 || c == QLatin1Char('\n'),
            qPrintable(QStringLiteral("control character %1 in:\n").arg(c.unicode()) + all));
    }
}

void TestRunner::unreachableDevice()
{
    const QString config = m_dir.filePath(QStringLiteral("unreachable.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [{"id": 3, "name": "away",
        "address": "${PSQL_RUNNER_TEST_UNSET_VARIABLE:-127.0.0.1}",
        "parameters": {"database": "nowhere", "port": %1, "username": "nobody", "password": "never-shown"},
        "store_type": 0, "query": "SELECT 1 AS n",
        "items": [{"uid": "3_n", "query_default": "SELECT 1 AS n"}]}]})")
            .arg(ProgramTest::closedPort())));
    const ProgramTest::Result result = runRunner({ config, QStringLiteral("--json"),
        QStringLiteral("-n"), QStringLiteral("3"), QStringLiteral("-i"), QStringLiteral("0"),
        QStringLiteral("--write"), QStringLiteral("SELECT 1") });
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    QVERIFY2(!result.out.contains(QStringLiteral("never-shown"))
            && !result.err.contains(QStringLiteral("never-shown")),
        qPrintable(result.describe()));
    QString problem;
    const QList<QJsonObject> lines = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // Only the write item: the column statement could not run at init.
    const QList<QJsonObject> provisioned = events(lines, QStringLiteral("provisioned"));
    QCOMPARE(provisioned.size(), 1);
    QCOMPARE(
        provisioned.first().value(QStringLiteral("uid")).toString(), QStringLiteral("3_WRITE"));
    // Without its column items the device fills nothing until the next
    // init: a warning, not a failure.
    const QList<QJsonObject> warnings = events(lines, QStringLiteral("warning"));
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.first().value(QStringLiteral("device")).toInt(), 3);
    QVERIFY2(warnings.first()
                 .value(QStringLiteral("text"))
                 .toString()
                 .startsWith(QStringLiteral("no column result item was provisioned")),
        qPrintable(result.describe()));
    const QList<QJsonObject> writes = events(lines, QStringLiteral("write"));
    QCOMPARE(writes.size(), 1);
    QVERIFY2(writes.first()
                 .value(QStringLiteral("deviceError"))
                 .toString()
                 .startsWith(QStringLiteral("Failed to open database: ")),
        qPrintable(result.describe()));

    // Every cycle tries again and reports the failure on the device.
    const QList<QJsonObject> cycles = events(lines, QStringLiteral("cycle"));
    QCOMPARE(cycles.size(), 3);
    for (const QJsonObject &cycle : cycles) {
        QVERIFY2(cycle.value(QStringLiteral("error"))
                     .toString()
                     .startsWith(QStringLiteral("Failed to open database: ")),
            qPrintable(result.describe()));
        QVERIFY(itemOf(cycle, QStringLiteral("3_n")).value(QStringLiteral("value")).isNull());
    }
}

void TestRunner::inactiveDevice()
{
    requireSampleDatabase();
    const QString config = m_dir.filePath(QStringLiteral("inactive-and-active.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1, %2]})")
            .arg(serverDevice(1,
                     QStringLiteral(R"({"uid": "1_one", "query_default": "SELECT 1 AS one"})"),
                     QStringLiteral(
                         R"(, "active": false, "store_type": 2, "query": "SELECT 1, 2")")),
                serverDevice(2,
                    QStringLiteral(R"({"uid": "2_two", "query_default": "SELECT 2 AS two"})"),
                    QStringLiteral(R"(, "store_type": 2, "query": "SELECT 1 AS a, 2 AS b")")))));
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("1"),
                        QStringLiteral("-w"), QStringLiteral("SELECT 1") },
            demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    QString problem;
    const QList<QJsonObject> lines = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QStringList provisioned;
    for (const QJsonObject &item : events(lines, QStringLiteral("provisioned")))
        provisioned.append(item.value(QStringLiteral("uid")).toString());
    QCOMPARE(provisioned, (QStringList { QStringLiteral("2_WRITE"), QStringLiteral("2_RESULT") }));
    const QList<QJsonObject> writes = events(lines, QStringLiteral("write"));
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.first().value(QStringLiteral("device")).toInt(), 2);
    const QList<QJsonObject> cycles = events(lines, QStringLiteral("cycle"));
    QCOMPARE(cycles.size(), 1);
    QCOMPARE(cycles.first().value(QStringLiteral("device")).toInt(), 2);
    QCOMPARE(itemOf(cycles.first(), QStringLiteral("2_RESULT"))
                 .value(QStringLiteral("value"))
                 .toString(),
        QStringLiteral(R"([{"a":1,"b":2}])"));
}

void TestRunner::logLevels_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("debugLines");
    QTest::addColumn<bool>("warningLines");

    QTest::newRow("debug") << QStringLiteral("debug") << true << true;
    QTest::newRow("info") << QStringLiteral("info") << false << true;
    QTest::newRow("warning") << QStringLiteral("warning") << false << true;
    QTest::newRow("error") << QStringLiteral("error") << false << false;
    QTest::newRow("off") << QStringLiteral("off") << false << false;
    QTest::newRow("upper case") << QStringLiteral("DEBUG") << true << true;
}

void TestRunner::logLevels()
{
    requireSampleDatabase();
    QFETCH(QString, level);
    QFETCH(bool, debugLines);
    QFETCH(bool, warningLines);

    const QString config = m_dir.filePath(QStringLiteral("log.json"));
    QVERIFY(writeText(
        config, QStringLiteral(R"({"devices": [%1]})").arg(serverDevice(4, QStringLiteral(R"(
                                      {"uid": "4_ok", "query_default": "SELECT 1 AS one"},
                                      {"uid": "4_refused", "query_default": "DROP TABLE line_events"})")))));
    const ProgramTest::Result result = runRunner(
        { config, QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("--log-level"), level },
        demoSettings());
    // The refused statement is the last cycle's error, whatever is shown.
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    checkNoSecret(result);
    const QStringList lines = logLines(result);
    QString untimedLine;
    QVERIFY2(ProgramTest::allTimed(result.errLines(), &untimedLine), qPrintable(untimedLine));
    // Each line names the device, and the item where it is about one.
    QCOMPARE(lines.contains(QStringLiteral("debug: device 4 \"device 4\": Read SQL")), debugLines);
    QCOMPARE(lines.contains(QStringLiteral("warning: device 4 \"device 4\", item 4_refused: A read "
                                           "query cannot contain a DROP statement.")),
        warningLines);
    QCOMPARE(lines.contains(QStringLiteral("debug: device 4 \"device 4\", item 4_ok: Reading SQL "
                                           "item: 4_ok Query: SELECT 1 AS one")),
        debugLines);
    // Nothing else lands on standard error, and every line has a level.
    for (const QString &line : lines)
        QVERIFY2(line.startsWith(QStringLiteral("debug: "))
                || line.startsWith(QStringLiteral("warning: ")),
            qPrintable(ProgramTest::masked(line)));
    if (!debugLines && !warningLines)
        QVERIFY2(lines.isEmpty(), qPrintable(result.describe()));
    // The values still reach standard output.
    QVERIFY2(ProgramTest::untimed(result.outLines())
                 .contains(QStringLiteral("  4_ok      = [{\"one\":1}]")),
        qPrintable(result.describe()));
}

void TestRunner::interruptStopsThePlugin()
{
    requireSampleDatabase();
    QProcess process;
    process.setProcessEnvironment(ProgramTest::environment(demoSettings()));
    // No --cycles: the run goes on until Ctrl-C.
    process.start(QStringLiteral(PSQL_RUNNER_PROGRAM),
        { kSamples + QStringLiteral("/demo.json"), QStringLiteral("--json"),
            QStringLiteral("--interval"), QStringLiteral("100ms"), QStringLiteral("--log-level"),
            QStringLiteral("debug") });
    QVERIFY(process.waitForStarted());
    QStringList lines;
    const bool cycled = ProgramTest::readUntil(&process, &lines, [](const QStringList &sofar) {
        return sofar.filter(QStringLiteral("\"cycle\":2")).size() >= 2;
    });
    QVERIFY2(cycled, qPrintable(ProgramTest::masked(lines.join(QLatin1Char('\n')))));
    QCOMPARE(process.state(), QProcess::Running);
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    lines.append(QString::fromUtf8(process.readAllStandardOutput())
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    const QJsonObject last = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    QCOMPARE(last.value(QStringLiteral("event")).toString(), QStringLiteral("stopped"));
    QCOMPARE(last.value(QStringLiteral("interrupted")).toBool(), true);
    QVERIFY(last.value(QStringLiteral("cycles")).toInt() >= 2);

    // The plugin was stopped: its stop lines are the last it logged.
    const QStringList log = ProgramTest::untimed(QString::fromUtf8(process.readAllStandardError())
                                                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    const int stop = log.indexOf(
        QStringLiteral("debug: Stopping SQL plugin. Clearing cached connections for 2 devices"));
    QVERIFY2(stop >= 0, qPrintable(ProgramTest::masked(log.join(QLatin1Char('\n')))));
    QVERIFY(log.filter(QStringLiteral("Read SQL")).size() >= 4);
    QCOMPARE(log.lastIndexOf(QStringLiteral("debug: device 2 \"Line 1 events\": Read SQL")) < stop,
        true);
    QCOMPARE(log.last(), QStringLiteral("debug: Clearing any remaining cached Qt SQL connections"));
}

void TestRunner::unknownParameters_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("message");

    // Typos that would otherwise log in as the OS user, run without a
    // timeout, or skip the server's certificate check.
    QTest::newRow("usrname") << QStringLiteral(R"("parameters": {"usrname": "reader"})")
                             << QStringLiteral(
                                    ": devices[0].parameters.usrname: unknown parameter; "
                                    "did you mean \"username\"?");
    QTest::newRow("statment_timeout")
        << QStringLiteral(R"("parameters": {"statment_timeout": 500})")
        << QStringLiteral(": devices[0].parameters.statment_timeout: unknown parameter; did you "
                          "mean \"statement_timeout\"?");
    QTest::newRow("ssl_mode") << QStringLiteral(R"("parameters": {"ssl_mode": "verify-full"})")
                              << QStringLiteral(": devices[0].parameters.ssl_mode: unknown "
                                                "parameter; did you mean \"sslmode\"?");
    // The last key the plugin declares is known too.
    QTest::newRow("pipline") << QStringLiteral(R"("parameters": {"pipline": "off"})")
                             << QStringLiteral(": devices[0].parameters.pipline: unknown "
                                               "parameter; did you mean \"pipeline\"?");
    QTest::newRow("case differs")
        << QStringLiteral(R"("parameters": {"Database": "plant"})")
        << QStringLiteral(": devices[0].parameters.Database: unknown parameter; did you mean "
                          "\"database\"?");
    QTest::newRow("host key misspelt")
        << QStringLiteral(R"("parameters": {"store_typ": "0"})")
        << QStringLiteral(": devices[0].parameters.store_typ: unknown parameter; did you mean "
                          "\"store_type\"?");
    // The value of a secret-looking key is never shown, only its name.
    QTest::newRow("secret key") << QStringLiteral(R"("parameters": {"db_pwd": "not-to-be-seen"})")
                                << QStringLiteral(
                                       ": devices[0].parameters.db_pwd: unknown parameter");
    QTest::newRow("item parameter") << QStringLiteral(
        R"("items": [{"uid": "a"}, {"uid": "b", "parameters": {"query_defualt": "SELECT 1"}}])")
                                    << QStringLiteral(
                                           ": devices[0].items[1].parameters.query_defualt: "
                                           "unknown parameter; did "
                                           "you mean \"query_default\"?");
    QTest::newRow("item takes no device key")
        << QStringLiteral(R"("items": [{"uid": "a", "parameters": {"query": "SELECT 1"}}])")
        << QStringLiteral(": devices[0].items[0].parameters.query: unknown parameter; did you mean "
                          "\"query_default\"?");
    QTest::newRow("item statement given twice") << QStringLiteral(
        R"("items": [{"uid": "a", "query_default": "SELECT 1", "parameters": {"query_default": "SELECT 2"}}])")
                                                << QStringLiteral(
                                                       ": devices[0].items[0].query_default: given "
                                                       "twice");
    QTest::newRow("unknown field named with the nearest")
        << QStringLiteral(R"("adress": "h")")
        << QStringLiteral(": devices[0].adress: unknown field; did you mean \"address\"?");
}

void TestRunner::unknownParameters()
{
    QFETCH(QString, device);
    QFETCH(QString, message);

    const QString file = m_dir.filePath(QStringLiteral("keys-%1.json")
                                            .arg(QString::fromLatin1(QTest::currentDataTag())
                                                     .replace(QLatin1Char(' '), QLatin1Char('-'))));
    QVERIFY(writeText(file,
        QStringLiteral(R"({"devices": [{"id": 1, "address": "127.0.0.1", %1}]})").arg(device)));
    const ProgramTest::Result result
        = runRunner({ file, QStringLiteral("-n"), QStringLiteral("1") });
    QVERIFY2(result.finished, qPrintable(result.describe()));
    QCOMPARE(result.exitCode, 2);
    // Refused before anything is shown or opened.
    QVERIFY2(result.out.isEmpty(), qPrintable(result.describe()));
    const QStringList lines = result.errLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("psql-runner: ") + file + message),
        qPrintable(lines.first()));
    QVERIFY2(!result.err.contains(QStringLiteral("not-to-be-seen")), qPrintable(lines.first()));
}

void TestRunner::declaredParameters_data()
{
    QTest::addColumn<QString>("parameters"); // besides the server's
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("deviceCheck"); // the start of the device's line

    const QString opened = QStringLiteral("check device 9 \"device 9\": ok (opened)");
    QTest::newRow("pipeline off") << QStringLiteral(R"(, "pipeline": "off")") << 0 << opened;
    QTest::newRow("pipeline on") << QStringLiteral(R"(, "pipeline": "on")") << 0 << opened;
    QTest::newRow("pipeline empty") << QStringLiteral(R"(, "pipeline": "")") << 0 << opened;
    // The runner knows the key; the plugin's rules judge the value, before
    // anything opens (an empty deviceCheck: no check line at all).
    QTest::newRow("pipeline in capitals")
        << QStringLiteral(R"(, "pipeline": "Off")") << 2 << QString();
}

// A key that the plugin declares passes the runner's check of the keys and
// reaches the plugin with its value.
void TestRunner::declaredParameters()
{
    requireSampleDatabase();
    QFETCH(QString, parameters);
    QFETCH(int, exitCode);
    QFETCH(QString, deviceCheck);

    const QString config = m_dir.filePath(QStringLiteral("declared.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(9, QStringLiteral(R"({"uid": "9_n", "query_default": "SELECT 1"})"),
                QString(), parameters))));
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("--check") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == exitCode, qPrintable(result.describe()));
    checkNoSecret(result);
    if (deviceCheck.isEmpty()) {
        QVERIFY2(result.out.isEmpty()
                && result.err.contains(
                    QStringLiteral("pipeline must be one of on, off (empty: on)")),
            qPrintable(result.describe()));
        return;
    }
    QString problem;
    const QStringList lines = textLines(result.outLines(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QStringList devices = lines.filter(QRegularExpression(QStringLiteral("^check device ")));
    QCOMPARE(devices.size(), 1);
    QVERIFY2(devices.first().startsWith(deviceCheck), qPrintable(result.describe()));
}

void TestRunner::nothingSecretShown_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("writes"); // --write statements

    // Each secret is "s3cr3t-..."; the listing keeps the rest of the value.
    // %port is a port where nothing listens; %server the test server with
    // its own credentials, on which statements fail or give values.
    QTest::newRow("password parameter")
        << QStringLiteral(
               R"("address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t-pw"})")
        << QStringList { QStringLiteral("password=<redacted>") } << QStringList();
    QTest::newRow("empty password")
        << QStringLiteral(
               R"("address": "127.0.0.1", "parameters": {"port": %port, "password": ""})")
        << QStringList { QStringLiteral("password=<empty>") } << QStringList();
    QTest::newRow("PWD in the database name") << QStringLiteral(
        R"("address": "127.0.0.1", "parameters": {"port": %port, "database": "rtdb;PWD=s3cr3t-db;x=1"})")
                                              << QStringList { QStringLiteral(
                                                     "database=rtdb;PWD=<redacted>;x=1") }
                                              << QStringList();
    QTest::newRow("password in the database name") << QStringLiteral(
        R"("address": "127.0.0.1", "parameters": {"port": %port, "database": "dbname=plant password = 's3cr3t-lib'"})")
                                                   << QStringList { QStringLiteral(
                                                          "database=dbname=plant "
                                                          "password=<redacted>") }
                                                   << QStringList();
    QTest::newRow("URI in the address")
        << QStringLiteral("\"address\": \"postgresql://reader:s3cr3t-uri@127.0.0.1/plant\", "
                          "\"parameters\": {\"port\": %port}")
        << QStringList { QStringLiteral("at "
                                        "postgresql://reader:<redacted>@127.0.0.1/plant") }
        << QStringList();
    // Not a host the plugin takes: refused before anything is listed, and
    // the complaint does not quote the address.
    QTest::newRow("user and password in the address") << QStringLiteral(
        R"("address": "reader:s3cr3t-at@127.0.0.1", "parameters": {"port": %port})")
                                                      << QStringList() << QStringList();
    // Each password hidden whole, the longer first.
    QTest::newRow("one password begins another")
        << QStringLiteral(
               R"("address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t"},
              "items": [{"uid": "i", "query_default": "SELECT 's3cr3tZq9'"}]},
              {"id": 2, "name": "e", "address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3tZq9"})")
        << QStringList { QStringLiteral("  item i \"i\": SELECT '<redacted>'") } << QStringList();
    // Shown on one line, a newline in it is "\\n": still hidden.
    QTest::newRow("password with a newline, in a statement")
        << QStringLiteral(
               R"("address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t\nnext"},
              "items": [{"uid": "i", "query_default": "SELECT 's3cr3t\nnext'"}])")
        << QStringList { QStringLiteral("  item i \"i\": SELECT '<redacted>'") } << QStringList();
    QTest::newRow("PASSWORD constant in statements")
        << QStringLiteral(R"("address": "127.0.0.1", "parameters": {"port": %port}, "store_type": 2,
              "query": "SELECT 1 WHERE 'x' <> PASSWORD 's3cr3t-q'",
              "items": [{"uid": "i", "query_default": "ALTER ROLE r PASSWORD 's3cr3t-item'"}])")
        << QStringList { QStringLiteral("  query: SELECT 1 WHERE 'x' <> PASSWORD <redacted>"),
               QStringLiteral("  item i \"i\": ALTER ROLE r PASSWORD <redacted>") }
        << QStringList();
    // libpq shows the line of an error's position with each tab as a
    // blank; the server quotes the value as it is.
    const QString tabbed = QStringLiteral("s3cr3t\t Zq9\t\tx");
    QTest::newRow("password with tabs, in statement errors")
        << QStringLiteral(
               R"(%server, "store_type": 2, "query": "SELECT 's3cr3t\t Zq9\t\tx'::int, 1",
              "items": [{"uid": "quoted", "query_default": "SELECT 's3cr3t\t Zq9\t\tx'::int"},
                        {"uid": "bare", "query_default": "SELECT 1 FROM s3cr3t\t Zq9\t\tx"}]},
              {"id": 2, "name": "e", "address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t\t Zq9\t\tx"})")
        << QStringList { QStringLiteral("  item quoted \"quoted\": SELECT '<redacted>'::int") }
        << QStringList { QStringLiteral("SELECT '") + tabbed + QStringLiteral("'::int") };
    // A value is JSON text, in which a tab is "\t" and a quote "\"".
    QTest::newRow("password with a tab and quotes, in values")
        << QStringLiteral(R"(%server, "store_type": 0, "query": "SELECT 's3cr3t\t\"Zq9\"\\x' AS c",
              "items": [{"uid": "rows", "query_default": "SELECT 's3cr3t\t\"Zq9\"\\x' AS v, 1 AS w"}]},
              {"id": 2, "name": "e", "address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t\t\"Zq9\"\\x"})")
        << QStringList { QStringLiteral("  query: SELECT '<redacted>' AS c"),
               QStringLiteral("  item rows \"rows\": SELECT '<redacted>' AS v, 1 AS w") }
        << QStringList();
    // A statement may spell the password as a string constant: its quotes
    // doubled, or with escapes in E'...'.
    QTest::newRow("password with a quote and a tab, as string constants")
        << QStringLiteral(R"(%server, "store_type": 0, "query": "SELECT 's3cr3t''Zq9\\x' AS c",
              "items": [{"uid": "esc", "query_default": "SELECT E's3cr3t\\'Zq9\\tx' AS v, 1 AS w"},
                        {"uid": "dbl", "query_default": "SELECT E's3cr3t''Zq9\\tx\\\\' AS v, 1 AS w"}]},
              {"id": 2, "name": "e", "address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t'Zq9\tx"}},
              {"id": 3, "name": "f", "address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t'Zq9\tx\\"}},
              {"id": 4, "name": "g", "address": "127.0.0.1", "parameters": {"port": %port, "password": "s3cr3t'Zq9\\x"})")
        << QStringList { QStringLiteral("  query: SELECT '<redacted>' AS c"),
               QStringLiteral("  item esc \"esc\": SELECT E'<redacted>' AS v, 1 AS w"),
               QStringLiteral("  item dbl \"dbl\": SELECT E'<redacted>' AS v, 1 AS w") }
        << QStringList();
    // The server names the user that it refused.
    QTest::newRow("password with a tab as the user name of a failed open")
        << QStringLiteral(
               R"("address": "${PSQL_DEMO_HOST}", "parameters": {"port": "${PSQL_DEMO_PORT}",
              "database": "${PSQL_DEMO_DATABASE}", "username": "s3cr3t\t Zq9", "password": "s3cr3t\t Zq9"})")
        << QStringList { QStringLiteral("password=<redacted>") }
        << QStringList { QStringLiteral("SELECT 1") };
}

void TestRunner::nothingSecretShown()
{
    QFETCH(QString, device);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, writes);

    if (device.contains(QLatin1String("%server")) || device.contains(QLatin1String("PSQL_DEMO")))
        requireSampleDatabase();
    device.replace(QStringLiteral("%server"), QStringLiteral(R"("address": "${PSQL_DEMO_HOST}",
              "parameters": {"database": "${PSQL_DEMO_DATABASE}", "port": "${PSQL_DEMO_PORT}",
                             "username": "${PSQL_DEMO_USER}", "password": "${PSQL_DEMO_PASSWORD}"})"));
    const QString file = m_dir.filePath(QStringLiteral("secret-%1.json")
                                            .arg(QString::fromLatin1(QTest::currentDataTag())
                                                     .replace(QLatin1Char(' '), QLatin1Char('-'))));
    QVERIFY(writeText(file,
        QStringLiteral(R"({"devices": [{"id": 1, "name": "d", %1}]})")
            .arg(device.replace(
                QStringLiteral("%port"), QString::number(ProgramTest::closedPort())))));
    QStringList writeArguments;
    for (const QString &statement : qAsConst(writes))
        writeArguments << QStringLiteral("-w") << statement;
    // Every line of a run and of --check, readable and as JSON.
    for (const bool check : { false, true }) {
        for (const bool json : { false, true }) {
            QStringList arguments { file, QStringLiteral("-l"), QStringLiteral("debug") };
            arguments << (check ? QStringList { QStringLiteral("--check") }
                                : QStringList { QStringLiteral("-n"), QStringLiteral("1") });
            arguments << writeArguments;
            if (json)
                arguments.append(QStringLiteral("--json"));
            const ProgramTest::Result result = runRunner(arguments, demoSettings());
            QVERIFY2(result.finished, qPrintable(result.describe()));
            for (const QString &secret : { QStringLiteral("s3cr3t"), QStringLiteral("Zq9") })
                QVERIFY2(!result.out.contains(secret) && !result.err.contains(secret),
                    qPrintable(result.describe()));
            checkNoSecret(result);
            // The plugin's word for what it hides, and no other.
            QVERIFY2(
                !result.out.contains(QStringLiteral("<hidden>")), qPrintable(result.describe()));
            if (json || check)
                continue;
            const QString out = ProgramTest::untimed(result.outLines()).join(QLatin1Char('\n'));
            for (const QString &expected : shown)
                QVERIFY2(out.contains(expected),
                    qPrintable(expected + QStringLiteral("\nnot in:\n") + out));
        }
    }
}

void TestRunner::statementFiles_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QString>("error");

    const QStringList none;
    QTest::newRow("literal over several lines")
        << QStringLiteral("INSERT INTO notes VALUES ('first line\n    indented second line\n\n"
                          "-- not a comment\nlast line');\n")
        << QStringList { QStringLiteral("INSERT INTO notes VALUES ('first line\n    indented "
                                        "second line\n\n-- not a comment\nlast line');") }
        << QString();
    QTest::newRow("layout kept")
        << QStringLiteral("UPDATE line_status\n   SET speed = 1\n WHERE line = 'L1';")
        << QStringList { QStringLiteral(
               "UPDATE line_status\n   SET speed = 1\n WHERE line = 'L1';") }
        << QString();
    QTest::newRow("comments between statements")
        << QStringLiteral("-- head\nSELECT 1; -- after\n/* block; */\nSELECT 2;\n-- tail\n")
        << QStringList { QStringLiteral("SELECT 1;"), QStringLiteral("SELECT 2;") } << QString();
    QTest::newRow("comment inside a statement")
        << QStringLiteral("SELECT 1 -- one; really\n  + 2;")
        << QStringList { QStringLiteral("SELECT 1 -- one; really\n  + 2;") } << QString();
    QTest::newRow("dollar quote") << QStringLiteral(
        "DO $body$ BEGIN PERFORM 1; END $body$;\nSELECT 2")
                                  << QStringList { QStringLiteral(
                                                       "DO $body$ BEGIN PERFORM 1; END $body$;"),
                                         QStringLiteral("SELECT 2") }
                                  << QString();
    QTest::newRow("semicolons quoted")
        << QStringLiteral("SELECT ';' AS \"a;b\", E'it\\'s; fine';SELECT 3;")
        << QStringList { QStringLiteral("SELECT ';' AS \"a;b\", E'it\\'s; "
                                        "fine';"),
               QStringLiteral("SELECT 3;") }
        << QString();
    QTest::newRow("nested block comment")
        << QStringLiteral("SELECT /* a /* b; */ c; */ 1;")
        << QStringList { QStringLiteral("SELECT /* a /* b; */ c; */ 1;") } << QString();
    QTest::newRow("several on a line, CRLF")
        << QStringLiteral("SELECT 1; SELECT 2;\r\nSELECT 3;\r\n")
        << QStringList { QStringLiteral("SELECT 1;"), QStringLiteral("SELECT 2;"),
               QStringLiteral("SELECT 3;") }
        << QString();
    QTest::newRow("beyond ASCII") << QStringLiteral("INSERT INTO notes VALUES ('é ☃ \U0001F600');")
                                  << QStringList { QStringLiteral(
                                         "INSERT INTO notes VALUES ('é ☃ \U0001F600');") }
                                  << QString();
    QTest::newRow("string left open")
        << QStringLiteral("SELECT 1;\nSELECT 'open;\nSELECT 2;\n") << none
        << QStringLiteral(": line 2: a quoted string that is never closed");
    QTest::newRow("dollar quote left open")
        << QStringLiteral("DO $$ BEGIN;\n") << none
        << QStringLiteral(": line 1: a dollar-quoted string that is never closed");
    QTest::newRow("comment left open")
        << QStringLiteral("SELECT 1;\n\n/* x;") << none
        << QStringLiteral(": line 3: a block comment that is never closed");
    QTest::newRow("identifier left open")
        << QStringLiteral("SELECT \"a;") << none
        << QStringLiteral(": line 1: a quoted identifier that is never closed");
    QTest::newRow("only comments")
        << QStringLiteral("-- x\n/* y; */\n;;\n") << none << QStringLiteral(": holds no statement");
    // A ";" inside parentheses or a BEGIN ATOMIC body is the statement's own.
    QTest::newRow("parentheses")
        << QStringLiteral("CREATE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b VALUES (1); "
                          "INSERT INTO b VALUES (2));\nSELECT 2;")
        << QStringList { QStringLiteral("CREATE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b "
                                        "VALUES (1); INSERT INTO b VALUES (2));"),
               QStringLiteral("SELECT 2;") }
        << QString();
    QTest::newRow("BEGIN ATOMIC body")
        << QStringLiteral("CREATE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT "
                          "CASE WHEN true THEN 1 END;\nEND;\nBEGIN;\nSELECT 3;")
        << QStringList { QStringLiteral("CREATE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN "
                                        "ATOMIC\n  SELECT CASE WHEN true THEN 1 END;\nEND;"),
               QStringLiteral("BEGIN;"), QStringLiteral("SELECT 3;") }
        << QString();
    QTest::newRow("parenthesis left open")
        << QStringLiteral("SELECT 1;\nSELECT (1;\nSELECT 2;") << none
        << QStringLiteral(": line 2: a parenthesis that is never closed");
    // Written in Latin-1: read as UTF-8 it would change.
    QTest::newRow("not UTF-8") << QStringLiteral("%latin1:SELECT 1;\nSELECT 'caf\u00e9';") << none
                               << QStringLiteral(": line 2: not UTF-8 text");
}

void TestRunner::statementFiles()
{
    QFETCH(QString, content);
    QFETCH(QStringList, statements);
    QFETCH(QString, error);

    const QString tag
        = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString file = m_dir.filePath(QStringLiteral("writes-%1.sql").arg(tag));
    const QString config = m_dir.filePath(QStringLiteral("writes-%1.json").arg(tag));
    if (content.startsWith(QLatin1String("%latin1:"))) {
        QFile latin1(file);
        QVERIFY(latin1.open(QIODevice::WriteOnly | QIODevice::Truncate));
        latin1.write(content.mid(8).toLatin1());
    } else {
        QVERIFY(writeText(file, content));
    }
    // --check lists the writes as they would go, without a server.
    QVERIFY(writeText(config,
        QStringLiteral(
            R"({"devices": [{"id": 1, "address": "127.0.0.1", "parameters": {"port": %1}}]})")
            .arg(ProgramTest::closedPort())));
    const ProgramTest::Result result = runRunner({ config, QStringLiteral("--check"),
        QStringLiteral("--json"), QStringLiteral("-f"), file });
    QVERIFY2(result.finished, qPrintable(result.describe()));
    if (!error.isEmpty()) {
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.errLines(),
            QStringList { QStringLiteral("psql-runner: --write-file: ") + file + error });
        return;
    }
    QString problem;
    const QList<QJsonObject> lines = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QStringList listed;
    for (const QJsonObject &write : events(lines, QStringLiteral("listed")))
        listed.append(write.value(QStringLiteral("statement")).toString());
    QCOMPARE(listed, statements);
}

void TestRunner::statementFileReachesTheServer()
{
    requireSampleDatabase();
    const QString text = QStringLiteral("first line\n    indented second line\n\n"
                                        "-- not a comment\n\t$x$ not a quote $x$; last line");
    const QString file = m_dir.filePath(QStringLiteral("notes.sql"));
    QVERIFY(writeText(file,
        QStringLiteral("-- the note\nINSERT INTO notes VALUES ('%1');\nSELECT 1;\n").arg(text)));
    const QString config = m_dir.filePath(QStringLiteral("notes.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(8,
                QStringLiteral(
                    R"({"uid": "8_note", "query_default": "SELECT body FROM notes"})")))));
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("--json"), QStringLiteral("-n"), QStringLiteral("1"),
                        QStringLiteral("-f"), file },
            demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    QString problem;
    const QList<QJsonObject> lines = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(
        events(lines, QStringLiteral("write")).first().value(QStringLiteral("statements")).toInt(),
        2);
    const QString value
        = itemOf(events(lines, QStringLiteral("cycle")).first(), QStringLiteral("8_note"))
              .value(QStringLiteral("value"))
              .toString();
    const QJsonArray expected { QJsonObject { { QStringLiteral("body"), text } } };
    QCOMPARE(QJsonDocument::fromJson(value.toUtf8()).array(), expected);
}

void TestRunner::checkMode()
{
    requireSampleDatabase();
    const QString config = m_dir.filePath(QStringLiteral("check.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1, %2, %3, %4]})")
            .arg(serverDevice(5, QStringLiteral(R"(
                     {"uid": "5_count", "query_default": "SELECT count(*) AS n FROM line_events"},
                     {"uid": "5_missing", "query_default": "SELECT * FROM no_such_table"},
                     {"uid": "5_refused", "query_default": "DELETE FROM line_events"},
                     {"uid": "5_empty"})"),
                     QStringLiteral(R"(, "store_type": 2, "query": "SELECT id FROM line_events")")),
                QStringLiteral(R"({"id": 6, "name": "away", "address": "127.0.0.1",
                    "parameters": {"port": %1}, "items": [{"uid": "6_n", "query_default": "SELECT 1"}]})")
                    .arg(ProgramTest::closedPort()),
                serverDevice(7, QString(), QStringLiteral(R"(, "active": false)")),
                serverDevice(13, QString(),
                    QStringLiteral(
                        R"(, "store_type": 2, "query": "SELECT * FROM no_such_table")")))));
    // The write would empty the table: listed, never run.
    const QStringList arguments { config, QStringLiteral("--check"), QStringLiteral("-w"),
        QStringLiteral("DELETE FROM line_events"), QStringLiteral("-d"), QStringLiteral("5") };
    const ProgramTest::Result result = runRunner(arguments, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    checkNoSecret(result);
    QString problem;
    const QStringList lines = textLines(result.outLines(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    const QStringList checks = lines.filter(QRegularExpression(QStringLiteral("^check ")));
    const QStringList expected { QStringLiteral("check device 5 \"device 5\": ok (opened)"),
        QStringLiteral("check   item 5_count: ok"),
        QStringLiteral("check   item 5_missing: error: ERROR: relation \"no_such_table\" does not "
                       "exist"),
        QStringLiteral("check   item 5_refused: error: refused, not run: A read query cannot "
                       "contain a DELETE statement."),
        QStringLiteral("check   item 5_empty: ok"), QStringLiteral("check   item 5_RESULT: ok"),
        QStringLiteral(
            "check   write 1 to device 5 \"device 5\": not run: DELETE FROM line_events"),
        QStringLiteral("check device 6 \"away\": error: Failed to open database: "),
        QStringLiteral("check   item 6_n: not run: the device did not open"),
        QStringLiteral("check device 7 \"device 7\": not run: inactive"),
        // What the failed device statement fills is not run.
        QStringLiteral("check device 13 \"device 13\": error: ERROR: relation \"no_such_table\""),
        QStringLiteral("check   item 13_RESULT: not run: the device statement failed") };
    QCOMPARE(checks.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(checks.at(i).startsWith(expected.at(i)),
            qPrintable(expected.at(i) + QStringLiteral("\nis not the start of\n") + checks.at(i)
                + QStringLiteral("\nin\n") + all));
    // One line per error folded: the driver's caret line is in it.
    QVERIFY2(checks.at(2).contains(QStringLiteral("LINE 1: SELECT * FROM no_such_table")),
        qPrintable(all));
    QCOMPARE(lines.last(), QStringLiteral("checked 4 devices and 7 items: 4 errors"));
    // The plugin's warning names the device and the item it is about.
    QVERIFY2(logLines(result).contains(QStringLiteral("warning: device 5 \"device 5\", item "
                                                      "5_refused: A read query cannot contain a "
                                                      "DELETE statement.")),
        qPrintable(result.describe()));

    // Run again, the check still finds every row: the write never ran.
    const ProgramTest::Result again
        = runRunner(QStringList(arguments) << QStringLiteral("--json"), demoSettings());
    QVERIFY2(again.finished && again.exitCode == 3, qPrintable(again.describe()));
    const QList<QJsonObject> objects = jsonLines(again, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QJsonObject count;
    for (const QJsonObject &check : events(objects, QStringLiteral("check"))) {
        if (check.value(QStringLiteral("uid")).toString() == QLatin1String("5_count"))
            count = check;
    }
    QCOMPARE(count.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(count.value(QStringLiteral("value")).toString(), QStringLiteral(R"([{"n":2}])"));
    const QList<QJsonObject> listed = events(objects, QStringLiteral("listed"));
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().value(QStringLiteral("statement")).toString(),
        QStringLiteral("DELETE FROM line_events"));
    const QList<QJsonObject> done = events(objects, QStringLiteral("checked"));
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().value(QStringLiteral("errors")).toInt(), 4);
    QVERIFY(events(objects, QStringLiteral("cycle")).isEmpty());
}

void TestRunner::checkModeAllOk()
{
    requireSampleDatabase();
    const ProgramTest::Result result
        = runRunner({ kSamples + QStringLiteral("/demo.json"), QStringLiteral("--check"),
                        QStringLiteral("-f"), kSamples + QStringLiteral("/demo-writes.sql") },
            demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    QVERIFY2(result.err.isEmpty(), qPrintable(result.describe()));
    QString problem;
    const QStringList lines = textLines(result.outLines(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    // Both devices, their configured and provisioned items, the two writes.
    QCOMPARE(lines
                 .filter(QRegularExpression(QStringLiteral("^check device \\d \"[^\"]+\": ok "
                                                           "\\(opened\\)$")))
                 .size(),
        2);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^check   item \\w+: ok$"))).size(), 8);
    QCOMPARE(lines.filter(QStringLiteral(": not run: ")).size(), 2);
    QVERIFY2(
        lines.contains(QStringLiteral("checked 2 devices and 8 items: no error")), qPrintable(all));
}

void TestRunner::exitCodes_data()
{
    QTest::addColumn<QString>("items");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    const QString once = QStringLiteral(
        R"({"uid": "9_once", "query_default": "SELECT 1 / (nextval('once_seq') - 1) AS v"})");
    const QString good = QStringLiteral(R"({"uid": "9_good", "query_default": "SELECT 1"})");
    QTest::newRow("clean cycles") << good
                                  << QStringList { QStringLiteral("-n2"), QStringLiteral("-i0") }
                                  << 0;
    QTest::newRow("no cycle") << once << QStringList { QStringLiteral("-n0") } << 0;
    // Minute and hour intervals are taken; one cycle waits for none.
    for (const char *interval : { "1m", "1h30m", "2m30s", "1.5s", "1h", "250ms" })
        QTest::addRow("interval %s", interval)
            << good
            << QStringList { QStringLiteral("-n1"), QStringLiteral("--interval=%1").arg(interval) }
            << 0;
    QTest::newRow("error in an earlier cycle only")
        << once << QStringList { QStringLiteral("-n2"), QStringLiteral("-i0") } << 0;
    QTest::newRow("error in the last cycle") << once << QStringList { QStringLiteral("-n1") } << 3;
    QTest::newRow("refused statement")
        << QStringLiteral(R"({"uid": "9_r", "query_default": "TRUNCATE line_events"})")
        << QStringList { QStringLiteral("-n1") } << 3;
    QTest::newRow("failed write, clean cycle")
        << good
        << QStringList { QStringLiteral("-n1"),
               QStringLiteral("-wINSERT INTO no_such_table VALUES (1)") }
        << 3;
    QTest::newRow("check, clean") << good << QStringList { QStringLiteral("--check") } << 0;
    QTest::newRow("check, an item error") << once << QStringList { QStringLiteral("--check") } << 3;
    QTest::newRow("plugin missing")
        << good
        << QStringList { QStringLiteral("--plugin=%dir/no-such-plugin.so"), QStringLiteral("-n1") }
        << 1;
    QTest::newRow("plugin a folder")
        << good << QStringList { QStringLiteral("--plugin=%dir"), QStringLiteral("-n1") } << 1;
    QTest::newRow("check with cycles")
        << good << QStringList { QStringLiteral("--check"), QStringLiteral("-n1") } << 2;
}

void TestRunner::exitCodes()
{
    requireSampleDatabase();
    QFETCH(QString, items);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    const QString config = m_dir.filePath(QStringLiteral("exit.json"));
    QVERIFY(writeText(config, QStringLiteral(R"({"devices": [%1]})").arg(serverDevice(9, items))));
    for (QString &argument : arguments)
        argument.replace(QStringLiteral("%dir"), m_dir.path());
    const ProgramTest::Result result
        = runRunner(QStringList { config } + arguments, demoSettings());
    QVERIFY2(result.finished, qPrintable(result.describe()));
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.describe()));
    // A plugin that does not load is named, and why.
    if (exitCode == 1)
        QCOMPARE(result.errLines(),
            QStringList { QStringLiteral("psql-runner: cannot load the plugin: ")
                + (arguments.first().endsWith(QLatin1String(".so"))
                        ? m_dir.path() + QStringLiteral("/no-such-plugin.so: no such file")
                        : m_dir.path() + QStringLiteral(": is a folder")) });
}

void TestRunner::versionsAndInputs()
{
    const ProgramTest::Result version = runRunner({ QStringLiteral("--version") });
    QVERIFY2(version.finished && version.exitCode == 0, qPrintable(version.describe()));
    const QStringList lines = version.outLines();
    QCOMPARE(lines.size(), 4);
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^psql-runner \d+\.\d+\.\d+$)"))
                 .match(lines.at(0))
                 .hasMatch(),
        qPrintable(lines.at(0)));
    QVERIFY2(
        QRegularExpression(QStringLiteral(R"(^plugin libpsql \d+\.\d+\.\d+ \(/.*libpsql\.so\)$)"))
            .match(lines.at(1))
            .hasMatch(),
        qPrintable(lines.at(1)));
    QVERIFY2(lines.at(2).startsWith(QStringLiteral("Qt 5.15.")), qPrintable(lines.at(2)));
    QVERIFY2(
        QRegularExpression(QStringLiteral(R"(^libpq \d+\.\d+$)")).match(lines.at(3)).hasMatch(),
        qPrintable(lines.at(3)));

    const QString missing = m_dir.filePath(QStringLiteral("gone.so"));
    const ProgramTest::Result noPlugin
        = runRunner({ QStringLiteral("--version"), QStringLiteral("--plugin"), missing });
    QVERIFY2(noPlugin.finished && noPlugin.exitCode == 1, qPrintable(noPlugin.describe()));
    QVERIFY2(
        noPlugin.out.contains(QStringLiteral("plugin libpsql not loaded (cannot load the plugin: ")
            + missing + QStringLiteral(": no such file)")),
        qPrintable(noPlugin.describe()));

    // A relative plugin path is the current folder's, as a person means it.
    QProcess relative;
    relative.setWorkingDirectory(QFileInfo(QStringLiteral(PSQL_PLUGIN_FILE)).absolutePath());
    relative.setProcessEnvironment(ProgramTest::environment());
    relative.start(QStringLiteral(PSQL_RUNNER_PROGRAM),
        { QStringLiteral("--version"), QStringLiteral("--plugin"),
            QStringLiteral("./") + QFileInfo(QStringLiteral(PSQL_PLUGIN_FILE)).fileName() });
    QVERIFY(relative.waitForFinished(60000));
    const QString relativeOut = QString::fromUtf8(relative.readAllStandardOutput());
    QVERIFY2(relative.exitCode() == 0
            && relativeOut.contains(QStringLiteral(" (")
                + QFileInfo(QStringLiteral(PSQL_PLUGIN_FILE)).absoluteFilePath()
                + QStringLiteral(")\n")),
        qPrintable(relativeOut + QString::fromUtf8(relative.readAllStandardError())));

    // The configuration from standard input, named so in its errors.
    for (const bool good : { true, false }) {
        QProcess process;
        process.setProcessEnvironment(ProgramTest::environment());
        process.start(QStringLiteral(PSQL_RUNNER_PROGRAM),
            { QStringLiteral("-"), QStringLiteral("-n"), QStringLiteral("0") });
        QVERIFY(process.waitForStarted());
        process.write(
            good ? QByteArrayLiteral(
                R"({"devices": [{"id": 4, "name": "piped", "address": "127.0.0.1", "active": false}]})")
                 : QByteArrayLiteral(R"({"devices": [{"id": 4}]})"));
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitCode(), good ? 0 : 2);
        if (good)
            QVERIFY2(out.contains(QStringLiteral(" device 4 \"piped\" at 127.0.0.1 (inactive")),
                qPrintable(out + err));
        else
            QCOMPARE(
                err, QStringLiteral("psql-runner: standard input: devices[0].address: missing\n"));
    }
    // Standard input is read once.
    const ProgramTest::Result twice
        = runRunner({ QStringLiteral("-"), QStringLiteral("-f"), QStringLiteral("-") });
    QVERIFY2(twice.finished && twice.exitCode == 2, qPrintable(twice.describe()));
    QVERIFY2(twice.err.contains(QStringLiteral("can be read once")), qPrintable(twice.describe()));
}

void TestRunner::initLinesNameTheirDevice()
{
    requireSampleDatabase();
    // init provisions every device in one call: its lines are given the
    // device being provisioned, found by the write item that init adds, or,
    // where the configuration lists it already, by the device id in the name
    // of the connection it opens. Devices 11 and 12 share their name;
    // nothing listens at device 13's port.
    const QString config = m_dir.filePath(QStringLiteral("init-lines.json"));
    QString twelve = serverDevice(12, QStringLiteral(R"({"uid": "12_WRITE"})"),
        QStringLiteral(R"(, "store_type": 0, "query": "SELECT * FROM no_such_table")"));
    twelve.replace(QStringLiteral("\"name\": \"device 12\""), QStringLiteral("\"name\": \"Line\""));
    QString eleven = serverDevice(
        11, QString(), QStringLiteral(R"(, "store_type": 0, "query": "DELETE FROM line_events")"));
    eleven.replace(QStringLiteral("\"name\": \"device 11\""), QStringLiteral("\"name\": \"Line\""));
    QVERIFY(writeText(config,
        QStringLiteral(
            R"({"devices": [%1, %2, {"id": 13, "name": "Far", "address": "127.0.0.1:%3",
              "store_type": 0, "query": "SELECT 1", "items": [{"uid": "13_WRITE"}]},
              {"id": 14, "name": "After", "address": "127.0.0.1", "store_type": 2, "query": "SELECT 1",
               "items": [{"uid": "14_WRITE"}]}]})")
            .arg(eleven, twelve)
            .arg(ProgramTest::closedPort())));
    const ProgramTest::Result result
        = runRunner({ config, QStringLiteral("-n"), QStringLiteral("0"), QStringLiteral("-l"),
                        QStringLiteral("debug") },
            demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    const QStringList lines = logLines(result);
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    QVERIFY2(lines.contains(QStringLiteral(
                 "warning: device 11 \"Line\": A read query cannot contain a DELETE statement.")),
        qPrintable(all));
    QVERIFY2(!lines.filter(QStringLiteral("warning: device 12 \"Line\": Initial query error. "))
                  .isEmpty(),
        qPrintable(all));
    QVERIFY2(!lines.filter(QStringLiteral("debug: device 13 \"Far\": Failed to open database! "))
                  .isEmpty(),
        qPrintable(all));
    // Every line of a device's provisioning is its own, and none is another's.
    const int initEnd = lines.indexOf(QStringLiteral("debug: Returning from init"));
    QVERIFY2(initEnd > 0, qPrintable(all));
    for (const QString &line : lines.mid(0, initEnd)) {
        if (line.contains(QStringLiteral("psql_12_")) || line.contains(QStringLiteral("(12)")))
            QVERIFY2(line.contains(QStringLiteral(": device 12 \"Line\": ")), qPrintable(line));
        if (line.contains(QStringLiteral("psql_11_")) || line.contains(QStringLiteral("(11)")))
            QVERIFY2(line.contains(QStringLiteral(": device 11 \"Line\": ")), qPrintable(line));
        QVERIFY2(!line.contains(QStringLiteral("device 14")), qPrintable(line));
    }
    // The column-mode devices are told to fill no column item.
    const QStringList out = ProgramTest::untimed(result.outLines());
    QCOMPARE(out.filter(QRegularExpression(
                            QStringLiteral("^warning: device 1[123] \"[A-Za-z]+\": no column "
                                           "result item")))
                 .size(),
        3);
}

// The server's backends that run a statement holding the tag now, or -1
// (and the error) when the count failed.
int activeStatements(const QString &tag, QString *error)
{
    QSqlQuery query(TestSupport::adminConnection());
    // The tag is split, so that this statement does not hold it itself.
    if (!query.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = "
                                      "'active' AND pid <> pg_backend_pid() AND query LIKE "
                                      "'%' || ? || ? || '%'"))) {
        *error = TestSupport::describe(query.lastError());
        return -1;
    }
    query.addBindValue(tag.left(1));
    query.addBindValue(tag.mid(1));
    if (!query.exec() || !query.next()) {
        *error = TestSupport::describe(query.lastError());
        return -1;
    }
    return query.value(0).toInt();
}

void TestRunner::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("pipeline");
    // %tag stands for the row's own comment.
    QTest::addColumn<QString>("statement");
    // Before the signal: the cycle events to see, and whether a tagged
    // statement must be running on the server.
    QTest::addColumn<int>("cyclesSeen");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("cancelledCycle");

    const QString sleeps = QStringLiteral("SELECT pg_sleep(5) %tag");
    // Quick in the first cycle, so that the second reads the results whole.
    const QString slowLater = QStringLiteral(
        "SELECT pg_sleep(CASE WHEN nextval('once_seq') > 3 THEN 5 ELSE 0 END) %tag");
    // No cycle finished: nothing showed the device to work.
    QTest::newRow("SIGINT in the first cycle, pipelined")
        << int(SIGINT) << QStringLiteral("on") << sleeps << 0 << true << 3 << 1;
    QTest::newRow("SIGTERM in the first cycle, alone, read row by row")
        << int(SIGTERM) << QStringLiteral("off") << sleeps << 0 << true << 3 << 1;
    // The first cycle finished clean: it makes the exit code.
    QTest::newRow("SIGTERM in the second cycle, pipelined, read whole")
        << int(SIGTERM) << QStringLiteral("on") << slowLater << 1 << true << 0 << 2;
    QTest::newRow("SIGINT in the second cycle, alone, read whole")
        << int(SIGINT) << QStringLiteral("off") << slowLater << 1 << true << 0 << 2;
    QTest::newRow("SIGINT after failed cycles")
        << int(SIGINT) << QStringLiteral("on") << QStringLiteral("SELECT * FROM no_such_table %tag")
        << 2 << false << 3 << 0;
    QTest::newRow("SIGTERM after failed cycles")
        << int(SIGTERM) << QStringLiteral("off")
        << QStringLiteral("SELECT * FROM no_such_table %tag") << 2 << false << 3 << 0;
    QTest::newRow("SIGINT after clean cycles")
        << int(SIGINT) << QStringLiteral("on") << QStringLiteral("SELECT 1 AS one %tag") << 2
        << false << 0 << 0;
}

// The first stop signal cancels what runs on the server at once; the exit
// code follows the last cycle that finished, and a cycle cut short does
// not count.
void TestRunner::stopSignals()
{
    requireSampleDatabase();
    QFETCH(int, signal);
    QFETCH(QString, pipeline);
    QFETCH(QString, statement);
    QFETCH(int, cyclesSeen);
    QFETCH(bool, running);
    QFETCH(int, exitCode);
    QFETCH(int, cancelledCycle);

    const QString tag
        = QStringLiteral("psql_runner_stop_%1_%2")
              .arg(QCoreApplication::applicationPid())
              .arg(QString::fromLatin1(QTest::currentDataTag())
                       .replace(QRegularExpression(QStringLiteral("\\W+")), QStringLiteral("_")));
    statement.replace(QStringLiteral("%tag"), QStringLiteral("/* ") + tag + QStringLiteral(" */"));
    QString items;
    for (const char *uid : { "8_a", "8_b", "8_c" })
        items += QStringLiteral(R"(%1{"uid": "%2", "query_default": "%3"})")
                     .arg(items.isEmpty() ? QString() : QStringLiteral(", "), QLatin1String(uid),
                         statement);
    const QString config = m_dir.filePath(QStringLiteral("signals.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(
                8, items, QString(), QStringLiteral(R"(, "pipeline": "%1")").arg(pipeline)))));

    QProcess process;
    process.setProcessEnvironment(ProgramTest::environment(demoSettings()));
    process.start(QStringLiteral(PSQL_RUNNER_PROGRAM),
        { config, QStringLiteral("--json"), QStringLiteral("--summary"),
            QStringLiteral("--interval"), QStringLiteral("50ms") });
    QVERIFY(process.waitForStarted());
    QStringList lines;
    const bool seen = ProgramTest::readUntil(&process, &lines, [&](const QStringList &sofar) {
        return sofar.filter(QStringLiteral("\"event\":\"cycle\"")).size() >= cyclesSeen;
    });
    QVERIFY2(seen, qPrintable(ProgramTest::masked(lines.join(QLatin1Char('\n')))));
    QString error;
    if (running) {
        const bool started = QTest::qWaitFor(
            [&] { return activeStatements(tag, &error) > 0 || !error.isEmpty(); }, 30000);
        QVERIFY2(started && error.isEmpty(), qPrintable(error));
    }
    QCOMPARE(process.state(), QProcess::Running);
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(60000));
    const qint64 took = sinceSignal.elapsed();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    lines.append(QString::fromUtf8(process.readAllStandardOutput())
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    QVERIFY2(process.exitCode() == exitCode, qPrintable(all));
    // Three statements of five seconds: waited for, they took fifteen.
    QVERIFY2(
        took < 4000, qPrintable(QStringLiteral("took %1 ms after the signal:\n").arg(took) + all));
    // Nothing of the run goes on on the server: the cancel reached it.
    const bool quiet = QTest::qWaitFor(
        [&] { return activeStatements(tag, &error) == 0 || !error.isEmpty(); }, 3000);
    QVERIFY2(quiet && error.isEmpty(),
        qPrintable(
            error.isEmpty() ? QStringLiteral("a statement of the run is still active") : error));

    const QJsonObject last = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    QCOMPARE(last.value(QStringLiteral("event")).toString(), QStringLiteral("stopped"));
    QCOMPARE(last.value(QStringLiteral("interrupted")).toBool(), true);
    QCOMPARE(last.value(QStringLiteral("exitCode")).toInt(), exitCode);
    QCOMPARE(last.value(QStringLiteral("cancelledCycle")).toInt(), cancelledCycle);
    const int finished = last.value(QStringLiteral("cycles")).toInt();
    if (cancelledCycle > 0)
        QCOMPARE(finished, cancelledCycle - 1);
    else
        QVERIFY2(finished >= cyclesSeen, qPrintable(all));
    // The summary counts the finished cycles only.
    const QJsonObject summary
        = QJsonDocument::fromJson(lines.at(lines.size() - 2).toUtf8()).object();
    QCOMPARE(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
    const QJsonObject device
        = summary.value(QStringLiteral("devices")).toArray().first().toObject();
    QCOMPARE(device.value(QStringLiteral("cycles")).toInt(), finished);
    QCOMPARE(device.value(QStringLiteral("cyclesWithErrors")).toInt(),
        exitCode == 0 ? 0 : (cancelledCycle > 0 ? 0 : finished));
}

void TestRunner::staleValues_data()
{
    QTest::addColumn<bool>("json");

    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// An item that a cycle did not read shows why and its last good read, not
// a value as if it were fresh: the device did not open, its device
// statement failed (from the second cycle on), or its own statement failed
// (from the second cycle on).
void TestRunner::staleValues()
{
    requireSampleDatabase();
    QFETCH(bool, json);
    const QString config = m_dir.filePath(QStringLiteral("stale.json"));
    // init runs the device statement once: 1 / 2, then cycle 1 1 / 1, then
    // a division by zero.
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1, {"id": 6, "name": "away", "address": "127.0.0.1",
                    "parameters": {"port": %2}, "items": [{"uid": "6_n", "query_default": "SELECT 1"}]}]})")
            .arg(serverDevice(9, QStringLiteral(R"(
                     {"uid": "9_good", "query_default": "SELECT 1 AS one"},
                     {"uid": "9_own", "query_default": "SELECT 1 / (2 - nextval('stale_seq')) AS n"})"),
                QStringLiteral(
                    R"(, "store_type": 0, "query": "SELECT 1 / (3 - nextval('once_seq')) AS v")")))
            .arg(ProgramTest::closedPort())));
    QStringList arguments { config, QStringLiteral("-n2"), QStringLiteral("-i0"),
        QStringLiteral("-d9"), QStringLiteral("-wCREATE SEQUENCE stale_seq") };
    if (json)
        arguments << QStringLiteral("--json");
    const ProgramTest::Result result = runRunner(arguments, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    const QString all = result.describe();

    if (!json) {
        QString problem;
        const QStringList lines = textLines(result.outLines(), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QStringList expected {
            // The first cycle: all read, but for the device that never opens.
            QStringLiteral("cycle 1, device 9 \"device 9\""),
            QStringLiteral("  9_good     = [{\"one\":1}]"),
            QStringLiteral("  9_own      = [{\"n\":1}]"),
            QStringLiteral("  9_v_RESULT = 1"),
            QStringLiteral("cycle 1, device 6 \"away\""),
            QStringLiteral("  6_n = (not read: the device did not open)"),
            QStringLiteral("cycle 2, device 9 \"device 9\""),
            QStringLiteral("  9_good     = [{\"one\":1}]"),
            QStringLiteral("  9_v_RESULT = (not read: the device statement failed)  last value "
                           "from cycle 1: 1"),
            QStringLiteral("cycle 2, device 6 \"away\""),
            QStringLiteral("  6_n = (not read: the device did not open)"),
        };
        for (const QString &line : expected)
            QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral("\nnot in\n") + all));
        const QStringList own = lines.filter(QStringLiteral("  9_own      = \"\"  error: "));
        QCOMPARE(own.size(), 1);
        QVERIFY2(own.first().contains(QStringLiteral("division by zero"))
                && own.first().endsWith(QStringLiteral("  last value from cycle 1: [{\"n\":1}]")),
            qPrintable(all));
        return;
    }
    QString problem;
    const QList<QJsonObject> objects = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QList<QJsonObject> cycles = events(objects, QStringLiteral("cycle"));
    QCOMPARE(cycles.size(), 4);
    const QJsonObject first = cycles.at(0);
    const QJsonObject second = cycles.at(2);
    QCOMPARE(second.value(QStringLiteral("device")).toInt(), 9);
    // Read fine: fresh, as before.
    for (const QJsonObject &cycle : { first, second }) {
        const QJsonObject good = itemOf(cycle, QStringLiteral("9_good"));
        QCOMPARE(good.value(QStringLiteral("stale")).toBool(true), false);
        QVERIFY(good.value(QStringLiteral("error")).isNull());
        QVERIFY(!good.contains(QStringLiteral("fromCycle")));
    }
    const QJsonObject column = itemOf(second, QStringLiteral("9_v_RESULT"));
    QCOMPARE(column.value(QStringLiteral("stale")).toBool(), true);
    QCOMPARE(column.value(QStringLiteral("notRead")).toString(),
        QStringLiteral("the device statement failed"));
    QVERIFY2(column.value(QStringLiteral("error"))
                 .toString()
                 .contains(QStringLiteral("division by zero")),
        qPrintable(all));
    QVERIFY(column.value(QStringLiteral("value")).isNull());
    QCOMPARE(column.value(QStringLiteral("fromCycle")).toInt(), 1);
    QCOMPARE(column.value(QStringLiteral("lastValue")).toString(), QStringLiteral("1"));
    const QJsonObject own = itemOf(second, QStringLiteral("9_own"));
    QCOMPARE(own.value(QStringLiteral("stale")).toBool(), true);
    QVERIFY(!own.contains(QStringLiteral("notRead")));
    QCOMPARE(own.value(QStringLiteral("value")).toString(QStringLiteral("(none)")), QString());
    QCOMPARE(own.value(QStringLiteral("fromCycle")).toInt(), 1);
    QCOMPARE(own.value(QStringLiteral("lastValue")).toString(), QStringLiteral(R"([{"n":1}])"));
    // Never opened: the device's error on the item, and no earlier read.
    for (const QJsonObject &cycle : { cycles.at(1), cycles.at(3) }) {
        const QJsonObject away = itemOf(cycle, QStringLiteral("6_n"));
        QCOMPARE(away.value(QStringLiteral("stale")).toBool(), true);
        QCOMPARE(away.value(QStringLiteral("notRead")).toString(),
            QStringLiteral("the device did not open"));
        QVERIFY2(away.value(QStringLiteral("error"))
                     .toString()
                     .startsWith(QStringLiteral("Failed to open database: ")),
            qPrintable(all));
        QVERIFY(away.value(QStringLiteral("fromCycle")).isNull());
        QVERIFY(away.value(QStringLiteral("value")).isNull());
    }
}

void TestRunner::summary_data()
{
    QTest::addColumn<bool>("json");

    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// --summary: each device over the cycles, then the devices that failed;
// the stopped line stays the last.
void TestRunner::summary()
{
    requireSampleDatabase();
    QFETCH(bool, json);
    const QString config = m_dir.filePath(QStringLiteral("summary.json"));
    // Device 6 reads well but its writes fail; device 7's name holds place
    // markers, which its lines show as they are.
    QString seven = serverDevice(7,
        QStringLiteral(
            R"({"uid": "7_once", "query_default": "SELECT 1 / (nextval('once_seq') - 1) AS v"})"));
    seven.replace(
        QStringLiteral("\"name\": \"device 7\""), QStringLiteral("\"name\": \"Line %1 %2\""));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1, %2, %3]})")
            .arg(serverDevice(5,
                     QStringLiteral(
                         R"({"uid": "5_bad", "query_default": "SELECT * FROM no_such_table"})")),
                serverDevice(
                    6, QStringLiteral(R"({"uid": "6_good", "query_default": "SELECT 1"})")),
                seven)));
    QStringList arguments { config, QStringLiteral("-n3"), QStringLiteral("-i0"),
        QStringLiteral("--summary"), QStringLiteral("-d6"), QStringLiteral("-w"),
        QStringLiteral("INSERT INTO no_such_table VALUES (1)") };
    if (json)
        arguments << QStringLiteral("--json");
    const ProgramTest::Result result = runRunner(arguments, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    checkNoSecret(result);
    const QString all = result.describe();
    if (!json) {
        QString problem;
        const QStringList lines = textLines(result.outLines(), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QStringList tail = lines.mid(lines.size() - 5);
        QVERIFY2(tail.at(0).startsWith(QStringLiteral(
                     "summary: device 5 \"device 5\": 3 cycles, 3 with errors, last error (cycle "
                     "3): item 5_bad: ERROR: relation \"no_such_table\" does not exist")),
            qPrintable(all));
        QVERIFY2(tail.at(1).startsWith(QStringLiteral(
                     "summary: device 6 \"device 6\": 3 cycles, no read error, writes failed: "
                     "statement 1: ERROR: relation \"no_such_table\" does not exist")),
            qPrintable(all));
        QVERIFY2(tail.at(2).startsWith(
                     QStringLiteral("summary: device 7 \"Line %1 %2\": 3 cycles, 1 with errors, "
                                    "last error (cycle 1): item 7_once: ERROR: division by zero")),
            qPrintable(all));
        QCOMPARE(tail.at(3),
            QStringLiteral(
                "summary: 3 devices failed: 5 (device 5), 6 (device 6), 7 (Line %1 %2)"));
        QCOMPARE(tail.at(4),
            QStringLiteral("after 3 cycles: plugin stopped, exit code 3, the writes failed"));
    } else {
        QString problem;
        const QList<QJsonObject> objects = jsonLines(result, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(
            objects.last().value(QStringLiteral("event")).toString(), QStringLiteral("stopped"));
        const QJsonObject summary = objects.at(objects.size() - 2);
        QCOMPARE(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value(QStringLiteral("cycles")).toInt(), 3);
        QCOMPARE(summary.value(QStringLiteral("failed")).toArray(), (QJsonArray { 5, 6, 7 }));
        const QJsonArray devices = summary.value(QStringLiteral("devices")).toArray();
        QCOMPARE(devices.size(), 3);
        const QJsonObject bad = devices.at(0).toObject();
        QCOMPARE(bad.value(QStringLiteral("id")).toInt(), 5);
        QCOMPARE(bad.value(QStringLiteral("cycles")).toInt(), 3);
        QCOMPARE(bad.value(QStringLiteral("cyclesWithErrors")).toInt(), 3);
        QCOMPARE(bad.value(QStringLiteral("lastErrorCycle")).toInt(), 3);
        QVERIFY2(bad.value(QStringLiteral("lastError"))
                     .toString()
                     .startsWith(QStringLiteral("item 5_bad: ERROR:  relation")),
            qPrintable(all));
        const QJsonObject good = devices.at(1).toObject();
        QCOMPARE(good.value(QStringLiteral("cyclesWithErrors")).toInt(), 0);
        QVERIFY(good.value(QStringLiteral("lastError")).isNull());
        QVERIFY(good.value(QStringLiteral("lastErrorCycle")).isNull());
        QVERIFY2(good.value(QStringLiteral("writeError"))
                     .toString()
                     .startsWith(QStringLiteral("statement 1: ERROR:  relation")),
            qPrintable(all));
        QVERIFY(bad.value(QStringLiteral("writeError")).isNull());
        QCOMPARE(devices.at(2).toObject().value(QStringLiteral("lastErrorCycle")).toInt(), 1);
    }

    // Named in the help; --check has its own summary.
    const ProgramTest::Result help = runRunner({ QStringLiteral("--help") });
    QVERIFY2(help.out.contains(QStringLiteral("--summary")), qPrintable(help.describe()));
    const ProgramTest::Result check
        = runRunner({ config, QStringLiteral("--check"), QStringLiteral("--summary") });
    QVERIFY2(check.finished && check.exitCode == 2
            && check.err.contains(QStringLiteral("--summary does not go with it")),
        qPrintable(check.describe()));
}

void TestRunner::refusedValues_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("parameters"); // members after the port, each after a comma
    QTest::addColumn<QStringList>("complaints"); // after "psql-runner: <file>: "

    const QString at = QStringLiteral("127.0.0.1");
    const QString device = QStringLiteral(" (device 9 \"device 9\"): ");
    QTest::newRow("port with letters")
        << at << QStringLiteral(R"(, "port": "56417x")")
        << QStringList { QStringLiteral("devices[0].parameters.port") + device
               + QStringLiteral("\"56417x\": port must be a whole number from 1 to 65535 "
                                "(empty: PGPORT, else 5432)") };
    // Several values: each named, in the order of the plugin's rules.
    QTest::newRow("timeout and TLS mode")
        << at << QStringLiteral(R"(, "connect_timeout": 1, "sslmode": "verify_full")")
        << QStringList { QStringLiteral("devices[0].parameters.connect_timeout") + device
                   + QStringLiteral("\"1\": connect_timeout must be a whole number of seconds "
                                    "from 2 to 3600 (empty: 10)"),
               QStringLiteral("devices[0].parameters.sslmode") + device
                   + QStringLiteral("\"verify_full\": sslmode must be one of disable, allow, "
                                    "prefer, require, verify-ca, verify-full (empty: "
                                    "PGSSLMODE, else prefer)") };
    QTest::newRow("pipeline") << at << QStringLiteral(R"(, "pipeline": "yes")")
                              << QStringList { QStringLiteral("devices[0].parameters.pipeline")
                                     + device
                                     + QStringLiteral(
                                         "\"yes\": pipeline must be one of on, off (empty: on)") };
    QTest::newRow("target session")
        << at << QStringLiteral(R"(, "target_session_attrs": "master")")
        << QStringList { QStringLiteral("devices[0].parameters.target_session_attrs") + device
               + QStringLiteral("\"master\": target_session_attrs must be one of any, "
                                "read-write, read-only, primary, standby, prefer-standby "
                                "(empty: any)") };
    QTest::newRow("address") << QStringLiteral("127.0.0.1:99999") << QString()
                             << QStringList { QStringLiteral("devices[0].address") + device
                                    + QStringLiteral("address must be one "
                                                     "host or hosts separated by commas, each "
                                                     "host, host:port, [IPv6 address] or [IPv6 "
                                                     "address]:port with a port from 1 to "
                                                     "65535: entry 1 of 1 has a port that is "
                                                     "not a whole number from 1 to 65535") };
    // A control character is escaped: the complaint stays one line.
    QTest::newRow("certificate path with a line break")
        << at << QStringLiteral(R"(, "sslrootcert": "a\nb")")
        << QStringList { QStringLiteral("devices[0].parameters.sslrootcert") + device
               + QStringLiteral("\"a\\nb\": sslrootcert must be a file path of at most 1023 "
                                "bytes in the host's encoding, without ; or control "
                                "characters (empty: libpq's default)") };
    // A port that carries a connection text shows none of its secrets.
    QTest::newRow("port with a password")
        << at << QStringLiteral(R"(, "port": "56100 password=s3cr3t-port")")
        << QStringList { QStringLiteral("devices[0].parameters.port") + device
               + QStringLiteral("\"56100 password=<redacted>\": port must be a whole number "
                                "from 1 to 65535 (empty: PGPORT, else 5432)") };
}

// Refused before anything opens, in a run and in --check alike, with what
// the plugin would say at every open.
void TestRunner::refusedValues()
{
    QFETCH(QString, address);
    QFETCH(QString, parameters);
    QFETCH(QStringList, complaints);

    const QString config = m_dir.filePath(QStringLiteral("refused-values.json"));
    QString portFirst = parameters;
    if (!portFirst.contains(QLatin1String("\"port\"")))
        portFirst.prepend(QStringLiteral(R"(, "port": "5432")"));
    QVERIFY(writeText(config,
        QStringLiteral(
            R"({"devices": [{"id": 9, "name": "device 9", "address": "%1",
              "parameters": {"database": "d", "username": "u"%2},
              "store_type": 0, "query": "SELECT 1 AS a", "items": [{"uid": "9_a", "query_default": "SELECT 1"}]}]})")
            .arg(address, portFirst)));
    QStringList expected;
    for (const QString &complaint : complaints)
        expected.append(
            QStringLiteral("psql-runner: ") + config + QStringLiteral(": ") + complaint);
    for (const QStringList &mode :
        { QStringList { QStringLiteral("--check") }, QStringList { QStringLiteral("-n1") } }) {
        const ProgramTest::Result result = runRunner(QStringList { config } + mode);
        QVERIFY2(result.finished && result.exitCode == 2, qPrintable(result.describe()));
        QCOMPARE(result.errLines(), expected);
        QCOMPARE(result.outLines(), QStringList());
    }
}

void TestRunner::provisionedUids_data()
{
    QTest::addColumn<QString>("device"); // fields after the id's, each after a comma
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("complaint"); // empty: taken

    const QString write = QStringLiteral(
        R"("9_WRITE" is the write item that the plugin provisions for device 9: it takes statements to write and is never read, so its query_default would never run)");
    const QString result = QStringLiteral(
        R"("9_RESULT" is the result item that the plugin provisions for device 9 (store_type 2): the device statement fills it, not its query_default)");
    const QString column = QStringLiteral(
        R"("9_a_RESULT" is a column result item of device 9 (store_type 0, <id>_<column>_RESULT): the device statement fills it, not its query_default)");
    const QString columnMode = QStringLiteral(R"("store_type": 0, "query": "SELECT 1 AS a")");
    const QString resultMode = QStringLiteral(R"("store_type": 2, "query": "SELECT 1 AS a")");
    QTest::newRow("write item with a statement")
        << columnMode << QStringLiteral(R"({"uid": "9_WRITE", "query_default": "SELECT 1"})")
        << write;
    QTest::newRow("result item with a statement")
        << resultMode << QStringLiteral(R"({"uid": "9_RESULT", "query_default": "SELECT 1"})")
        << result;
    QTest::newRow("column item with a statement")
        << columnMode << QStringLiteral(R"({"uid": "9_a_RESULT", "query_default": "SELECT 1"})")
        << column;
    // The host's records of provisioned items carry no statement.
    QTest::newRow("write item as the host holds it")
        << columnMode << QStringLiteral(R"({"uid": "9_WRITE"})") << QString();
    QTest::newRow("column item as the host holds it")
        << columnMode << QStringLiteral(R"({"uid": "9_a_RESULT"})") << QString();
    // Not provisioned in the other mode: an item of its own.
    QTest::newRow("result UID in column mode")
        << columnMode << QStringLiteral(R"({"uid": "9_RESULT", "query_default": "SELECT 1"})")
        << QString();
    QTest::newRow("column UID in result mode")
        << resultMode << QStringLiteral(R"({"uid": "9_a_RESULT", "query_default": "SELECT 1"})")
        << QString();
    QTest::newRow("another device's write item")
        << columnMode << QStringLiteral(R"({"uid": "8_WRITE", "query_default": "SELECT 1"})")
        << QString();
}

void TestRunner::provisionedUids()
{
    QFETCH(QString, device);
    QFETCH(QString, items);
    QFETCH(QString, complaint);

    const QString config = m_dir.filePath(QStringLiteral("provisioned-uids.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [{"id": 9, "address": "127.0.0.1", "active": false, %1,
                          "items": [{"uid": "9_own", "query_default": "SELECT 2"}, %2]}]})")
            .arg(device, items)));
    // Inactive, the device opens nothing: the configuration alone is judged.
    const ProgramTest::Result result = runRunner({ config, QStringLiteral("-n0") });
    QVERIFY2(result.finished, qPrintable(result.describe()));
    if (complaint.isEmpty()) {
        QVERIFY2(result.exitCode == 0, qPrintable(result.describe()));
        return;
    }
    QVERIFY2(result.exitCode == 2, qPrintable(result.describe()));
    QCOMPARE(result.errLines(),
        QStringList { QStringLiteral("psql-runner: ") + config
            + QStringLiteral(": devices[0].items[1].uid: ") + complaint
            + QStringLiteral(" (give the item another uid, or leave its query_default out)") });
}

// A session that is read-only by default refuses every write: the check
// says so on the write item, without running any write.
void TestRunner::writesToReadOnlySession()
{
    requireSampleDatabase();
    const QString readOnly = QStringLiteral("psql_runner_read_only");
    QString error = ProgramTest::createDatabase(readOnly, QString());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = TestSupport::adminExec(
        QStringLiteral("ALTER DATABASE %1 SET default_transaction_read_only = on").arg(readOnly));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const QString config = m_dir.filePath(QStringLiteral("read-only.json"));
    const QString item = QStringLiteral(R"({"uid": "9_good", "query_default": "SELECT 1"})");
    QString device = serverDevice(9, item);
    QVERIFY(writeText(config, QStringLiteral(R"({"devices": [%1]})").arg(device)));
    const QStringList write { QStringLiteral("--check"),
        QStringLiteral("-wINSERT INTO notes VALUES ('x')") };
    const QString problem = QStringLiteral(
        "check   item 9_WRITE: error: writes cannot work: the session is read-only "
        "(default_transaction_read_only)");

    // Writable: no line on the write item.
    ProgramTest::Result result = runRunner(QStringList { config } + write, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    QString textProblem;
    QStringList lines = textLines(result.outLines(), &textProblem);
    QVERIFY2(textProblem.isEmpty(), qPrintable(textProblem));
    QVERIFY2(lines.filter(QStringLiteral("9_WRITE")).isEmpty(), qPrintable(result.describe()));

    device.replace(QStringLiteral("${PSQL_DEMO_DATABASE}"), readOnly);
    QVERIFY(writeText(config, QStringLiteral(R"({"devices": [%1]})").arg(device)));
    result = runRunner(QStringList { config } + write, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    lines = textLines(result.outLines(), &textProblem);
    QVERIFY2(textProblem.isEmpty(), qPrintable(textProblem));
    QCOMPARE(lines.mid(1),
        (QStringList { QStringLiteral("check device 9 \"device 9\": ok (opened)"),
            QStringLiteral("check   item 9_good: ok"), problem,
            QStringLiteral("check   write 1 to device 9 \"device 9\": not run: INSERT INTO notes "
                           "VALUES ('x')"),
            QStringLiteral("checked 1 device and 1 item: 1 error") }));
    // Without writes there is nothing to judge.
    result = runRunner({ config, QStringLiteral("--check") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    checkNoSecret(result);

    error = TestSupport::adminExec(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(readOnly));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestRunner::unstoredResultWarned_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("warned");

    QTest::newRow("one value") << QStringLiteral("SELECT 1 AS a") << true;
    QTest::newRow("one column, no row") << QStringLiteral("SELECT 1 AS a WHERE false") << true;
    QTest::newRow("two columns") << QStringLiteral("SELECT 1 AS a, 2 AS b") << false;
    QTest::newRow("two rows") << QStringLiteral("SELECT generate_series(1, 2) AS a") << false;
    // A failed statement is an error of its own, not an unstored result.
    QTest::newRow("failed") << QStringLiteral("SELECT * FROM no_such_table") << false;
}

// Once per device in a run, however many cycles; in --check too, which
// stays as clean as the statement is.
void TestRunner::unstoredResultWarned()
{
    requireSampleDatabase();
    QFETCH(QString, statement);
    QFETCH(bool, warned);

    const QString config = m_dir.filePath(QStringLiteral("unstored.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(9, QString(),
                QStringLiteral(R"(, "store_type": 2, "query": "%1")").arg(statement)))));
    const QString warning = QStringLiteral(
        "warning: device 9 \"device 9\": 9_RESULT is not filled: the device statement gave one "
        "column and at most one row, which store_type 2 does not store (select a second column, "
        "or read a single value with an item's query_default)");
    for (const QStringList &mode : { QStringList { QStringLiteral("--check") },
             QStringList { QStringLiteral("-n3"), QStringLiteral("-i0") } }) {
        const ProgramTest::Result result = runRunner(QStringList { config } + mode, demoSettings());
        QVERIFY2(result.finished, qPrintable(result.describe()));
        const bool failed = statement.contains(QLatin1String("no_such_table"));
        QVERIFY2(result.exitCode == (failed ? 3 : 0), qPrintable(result.describe()));
        QString problem;
        const QStringList lines = textLines(result.outLines(), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(lines.count(warning), warned ? 1 : 0);
    }
}

// Init provisioned no column item (here: the statement gave no row then):
// every cycle fills nothing, and the run says so at its end.
void TestRunner::columnDeviceWithoutItems()
{
    requireSampleDatabase();
    const QString config = m_dir.filePath(QStringLiteral("no-columns.json"));
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1, %2]})")
            .arg(
                serverDevice(9, QStringLiteral(R"({"uid": "9_good", "query_default": "SELECT 1"})"),
                    QStringLiteral(R"(, "store_type": 0, "query": "SELECT 1 AS a WHERE false")")),
                serverDevice(10, QString(),
                    QStringLiteral(R"(, "store_type": 0, "query": "SELECT 1 AS a")")))));
    ProgramTest::Result result
        = runRunner({ config, QStringLiteral("-n2"), QStringLiteral("-i0") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    QString problem;
    QStringList lines = textLines(result.outLines(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines.last(),
        QStringLiteral("after 2 cycles: plugin stopped, exit code 3, device 9 provisioned no "
                       "column items"));

    result = runRunner({ config, QStringLiteral("-n1"), QStringLiteral("--json") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 3, qPrintable(result.describe()));
    const QList<QJsonObject> objects = jsonLines(result, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(objects.last().value(QStringLiteral("reasons")).toArray(),
        QJsonArray { QStringLiteral("device 9 provisioned no column items") });

    // No cycle read nothing: nothing was missed.
    result = runRunner({ config, QStringLiteral("-n0") }, demoSettings());
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
}

namespace {

const QString kWritesDatabase = QStringLiteral("psql_runner_writes");

QString setpoint(int id, int value)
{
    return QStringLiteral("UPDATE setpoints SET v = %1 WHERE id = %2").arg(value).arg(id);
}

} // namespace

// Batches of two setpoint updates and an audit row, with and without a
// transaction of their own, each sent one by one and in a pipeline. The
// audit table takes no NULL; a database whose sessions are read-only
// (default_transaction_read_only, as a read-only role's) refuses every
// write.
void TestRunner::writeOutcomes_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("pipeline");
    QTest::addColumn<QList<int>>("counts"); // written, failed, not run, not known
    QTest::addColumn<QList<int>>("failed"); // the statements, in the order listed
    QTest::addColumn<QStringList>("errors"); // what each one's error holds
    QTest::addColumn<QString>("state"); // the setpoints, then the audit rows
    // Each listed one's outcome, when not all of them failed.
    QTest::addColumn<QStringList>("outcomes");

    const QString audit = QStringLiteral("INSERT INTO audit VALUES ('setpoints')");
    const QString nullAudit = QStringLiteral("INSERT INTO audit VALUES (NULL)");
    const QString readOnly
        = QStringLiteral("ERROR: cannot execute UPDATE in a read-only transaction (25006)");
    const QString notNull = QStringLiteral(
        "ERROR: null value in column \"what\" of relation \"audit\" violates not-null "
        "constraint");
    const QString aborted = QStringLiteral("current transaction is aborted, commands ignored until "
                                           "end of transaction block (25P02)");
    const QString refused = QStringLiteral("The transaction was rolled back, not committed: ");
    const QString undone
        = QStringLiteral("The statement's transaction was rolled back, not committed: ");
    for (const QString &pipeline : { QStringLiteral("on"), QStringLiteral("off") }) {
        const QString suffix = QStringLiteral(", pipeline ") + pipeline;
        QTest::newRow(qPrintable(QStringLiteral("transaction committed") + suffix))
            << QStringList { QStringLiteral("BEGIN"), setpoint(1, 1), setpoint(2, 2), audit,
                   QStringLiteral("COMMIT") }
            << false << pipeline << QList<int> { 5, 0, 0, 0 } << QList<int>() << QStringList()
            << QStringLiteral("1,2/1") << QStringList();
        // The first UPDATE's error is the cause; the writes after it fail
        // for it, the COMMIT is answered ROLLBACK, the BEGIN is undone.
        QTest::newRow(qPrintable(QStringLiteral("read-only sessions") + suffix))
            << QStringList { QStringLiteral("BEGIN"), setpoint(1, 1), setpoint(2, 2), audit,
                   QStringLiteral("COMMIT") }
            << true << pipeline << QList<int> { 0, 5, 0, 0 } << QList<int> { 2, 3, 4, 5, 1 }
            << QStringList { readOnly, aborted, aborted,
                   refused + QStringLiteral("statement 2 failed: ") + readOnly,
                   undone + QStringLiteral("statement 2 failed: ") + readOnly }
            << QStringLiteral("0,0/0") << QStringList();
        // The updates before the failed insert had worked: their errors
        // name the insert's, not only the rollback.
        QTest::newRow(qPrintable(QStringLiteral("NOT NULL inside a transaction") + suffix))
            << QStringList { QStringLiteral("BEGIN"), setpoint(1, 1), nullAudit, setpoint(2, 2),
                   QStringLiteral("COMMIT") }
            << false << pipeline << QList<int> { 0, 5, 0, 0 } << QList<int> { 3, 4, 5, 1, 2 }
            << QStringList { notNull, aborted,
                   refused + QStringLiteral("statement 3 failed: ") + notNull,
                   undone + QStringLiteral("statement 3 failed: ") + notNull,
                   undone + QStringLiteral("statement 3 failed: ") + notNull }
            << QStringLiteral("0,0/0") << QStringList();
        // Each statement its own transaction: the first and the last land.
        QTest::newRow(qPrintable(QStringLiteral("no BEGIN, applied in part") + suffix))
            << QStringList { setpoint(1, 1), nullAudit, setpoint(2, 2) } << false << pipeline
            << QList<int> { 2, 1, 0, 0 } << QList<int> { 2 } << QStringList { notNull }
            << QStringLiteral("1,2/0") << QStringList();
        // The server ends the session under the second statement, which it
        // rolls back. Sent in a pipeline, the third may have reached it;
        // one by one, it is not sent at all.
        const bool together = pipeline == QLatin1String("on");
        QTest::newRow(qPrintable(QStringLiteral("session ended mid-batch") + suffix))
            << QStringList { setpoint(1, 1),
                   QStringLiteral("SELECT pg_terminate_backend(pg_backend_pid())"), setpoint(2, 2) }
            << false << pipeline
            << (together ? QList<int> { 1, 1, 0, 1 } : QList<int> { 1, 1, 1, 0 })
            << QList<int> { 2, 3 }
            << QStringList { QStringLiteral(
                                 "FATAL: terminating connection due to administrator command"),
                   together
                       ? QStringLiteral("whether it took effect is unknown")
                       : QStringLiteral("Statement was not executed: not connected to the database "
                                        "server") }
            << QStringLiteral("1,0/0")
            << QStringList { QStringLiteral("failed"),
                   together ? QStringLiteral("not known") : QStringLiteral("not run") };
    }
}

void TestRunner::writeOutcomes()
{
    QFETCH(QStringList, statements);
    QFETCH(bool, readOnly);
    QFETCH(QString, pipeline);
    QFETCH(QList<int>, counts);
    QFETCH(QList<int>, failed);
    QFETCH(QStringList, errors);
    QFETCH(QString, state);
    QFETCH(QStringList, outcomes);
    while (outcomes.size() < failed.size())
        outcomes.append(QStringLiteral("failed"));
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);

    const QString config = m_dir.filePath(QStringLiteral("write-outcomes.json"));
    // A name that holds a place marker of its own is printed as it is.
    QVERIFY(writeText(config,
        QStringLiteral(R"({"devices": [%1]})")
            .arg(serverDevice(1, QStringLiteral(R"({"uid": "1_state", "query_default":
                    "SELECT (SELECT string_agg(v::text, ',' ORDER BY id) FROM setpoints) || '/' || (SELECT count(*) FROM audit) AS state"})"),
                QString(), QStringLiteral(R"(, "pipeline": "%1")").arg(pipeline))
                     .replace(QStringLiteral("\"name\": \"device 1\""),
                         QStringLiteral("\"name\": \"Line %1\"")))));
    QStringList arguments { config, QStringLiteral("-n"), QStringLiteral("1") };
    for (const QString &statement : qAsConst(statements))
        arguments << QStringLiteral("-w") << statement;
    const QStringList environment = demoSettings()
        << QStringLiteral("PSQL_DEMO_DATABASE=") + kWritesDatabase;
    const bool clean = failed.isEmpty();

    for (const bool json : { false, true }) {
        // Afresh for each run: each sees its own writes only.
        QString error = ProgramTest::createDatabase(kWritesDatabase,
            QStringLiteral("CREATE TABLE setpoints (id int PRIMARY KEY, v numeric);"
                           "INSERT INTO setpoints VALUES (1, 0), (2, 0);"
                           "CREATE TABLE audit (what text NOT NULL);"));
        if (error.isEmpty() && readOnly)
            error = TestSupport::adminExec(
                QStringLiteral("ALTER DATABASE %1 SET default_transaction_read_only = on")
                    .arg(kWritesDatabase));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const ProgramTest::Result result = runRunner(
            json ? arguments + QStringList { QStringLiteral("--json") } : arguments, environment);
        QVERIFY2(
            result.finished && result.exitCode == (clean ? 0 : 3), qPrintable(result.describe()));
        checkNoSecret(result);
        QString problem;

        if (!json) {
            const QStringList lines = textLines(result.outLines(), &problem);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
            const QString head = QStringLiteral("write to device 1 \"Line %1\": ")
                + QString::number(statements.size()) + QStringLiteral(" statements, ")
                + (clean ? QStringLiteral("no error")
                         : QStringLiteral("%1 written, %2 failed, %3 not run, %4 not known")
                               .arg(counts.at(0))
                               .arg(counts.at(1))
                               .arg(counts.at(2))
                               .arg(counts.at(3)));
            // A lost connection is the device's error too, after the counts.
            const int at = lines.indexOf(QRegularExpression(QStringLiteral("^")
                + QRegularExpression::escape(head) + QStringLiteral("(, device error: .*)?$")));
            QVERIFY2(at >= 0, qPrintable(head + QStringLiteral("\nnot in:\n") + all));
            QVERIFY2(at + failed.size() < lines.size(), qPrintable(all));
            for (int i = 0; i < failed.size(); ++i) {
                const QString &line = lines.at(at + 1 + i);
                const QString start = QStringLiteral("  statement %1: ").arg(failed.at(i))
                    + (outcomes.at(i) == QLatin1String("failed")
                            ? QString()
                            : QStringLiteral("(%1) ").arg(outcomes.at(i)));
                QVERIFY2(line.startsWith(start) && line.contains(errors.at(i)),
                    qPrintable(start + errors.at(i) + QStringLiteral("\nnot in:\n") + all));
            }
            QVERIFY2(!lines.value(at + 1 + failed.size()).startsWith(QStringLiteral("  statement")),
                qPrintable(all));
            continue;
        }

        const QList<QJsonObject> lines = jsonLines(result, &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QList<QJsonObject> writes = events(lines, QStringLiteral("write"));
        QCOMPARE(writes.size(), 1);
        const QJsonObject &write = writes.first();
        const QString event = QString::fromUtf8(QJsonDocument(write).toJson());
        QCOMPARE(write.value(QStringLiteral("statements")).toInt(), statements.size());
        QCOMPARE((QList<int> { write.value(QStringLiteral("written")).toInt(),
                     write.value(QStringLiteral("failed")).toInt(),
                     write.value(QStringLiteral("notRun")).toInt(),
                     write.value(QStringLiteral("unknown")).toInt() }),
            counts);
        // The host mapping's text stays as it was: the last error.
        QVERIFY2(write.value(QStringLiteral("error")).isNull() == clean, qPrintable(event));
        const QJsonArray failures = write.value(QStringLiteral("failures")).toArray();
        QVERIFY2(failures.size() == failed.size(), qPrintable(event));
        for (int i = 0; i < failed.size(); ++i) {
            const QJsonObject failure = failures.at(i).toObject();
            QVERIFY2(failure.value(QStringLiteral("statement")).toInt() == failed.at(i),
                qPrintable(event));
            QVERIFY2(failure.value(QStringLiteral("outcome")).toString() == outcomes.at(i),
                qPrintable(event));
            QVERIFY2(failure.value(QStringLiteral("error"))
                         .toString()
                         .simplified()
                         .contains(errors.at(i)),
                qPrintable(event));
        }
        const QList<QJsonObject> cycles = events(lines, QStringLiteral("cycle"));
        QCOMPARE(cycles.size(), 1);
        QCOMPARE(itemOf(cycles.first(), QStringLiteral("1_state"))
                     .value(QStringLiteral("value"))
                     .toString(),
            QStringLiteral(R"([{"state":"%1"}])").arg(state));
    }
}

PSQL_TEST_MAIN(TestRunner)
#include "tst_runner.moc"
