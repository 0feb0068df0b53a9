// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// psql-runner: does for a person what the QOR host does for the plugin, so
// that a device configuration can be tried before it goes into the host.
// It loads libpsql.so through QPluginLoader, hands it the configured devices
// through the stand-in host library, initialises it, runs the given writes
// once and then read cycles at an interval, and stops the plugin on exit.
// --check opens and reads every device once instead and says what failed.
#include "logcontext.h"
#include "runnerconfig.h"
#include "runneroutput.h"
#include "stopwatcher.h"
#include "writeoutcomes.h"

#include <connection/connectioncache.h>
#include <connection/connectoptions.h>
#include <connection/logsanitizer.h>
#include <qorhostcontrol.h>
#include <qorinterface.h>
#include <query/itemnames.h>

#include <libpq-fe.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLibrary>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <memory>
#include <thread>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitPluginFailure = 1;
constexpr int kExitBadConfiguration = 2;
constexpr int kExitErrors = 3;

void complain(const QString &text)
{
    std::fprintf(stderr, "psql-runner: %s\n", text.toUtf8().constData());
}

// Milliseconds as a whole number, or a time of parts each a number and its
// unit, the larger units first: "500ms", "2s", "1.5s", "1m", "1h30m",
// "2m30s". At most a day.
bool parseInterval(const QString &text, int *milliseconds)
{
    const QString trimmed = text.trimmed();
    static const QRegularExpression whole(QStringLiteral("^\\d+$"));
    if (whole.match(trimmed).hasMatch()) {
        bool ok = false;
        const qint64 value = trimmed.toLongLong(&ok);
        if (!ok || value > 24LL * 3600 * 1000)
            return false;
        *milliseconds = int(value);
        return true;
    }
    static const QRegularExpression part(QStringLiteral("(\\d+(?:\\.\\d+)?)(ms|h|m|s)"));
    const QStringList units { QStringLiteral("h"), QStringLiteral("m"), QStringLiteral("s"),
        QStringLiteral("ms") };
    const double scale[] = { 3600.0 * 1000.0, 60.0 * 1000.0, 1000.0, 1.0 };
    double total = 0;
    int at = 0;
    int lastUnit = -1;
    QRegularExpressionMatchIterator parts = part.globalMatch(trimmed);
    while (parts.hasNext()) {
        const QRegularExpressionMatch match = parts.next();
        const int unit = int(units.indexOf(match.captured(2)));
        if (match.capturedStart() != at || unit <= lastUnit)
            return false;
        total += match.captured(1).toDouble() * scale[unit];
        at = match.capturedEnd();
        lastUnit = unit;
    }
    if (at == 0 || at != trimmed.size() || total > 24.0 * 3600.0 * 1000.0)
        return false;
    *milliseconds = int(total + 0.5);
    return true;
}

bool parseLevel(const QString &text, int *level)
{
    const QString name = text.trimmed().toLower();
    const QStringList names { QStringLiteral("debug"), QStringLiteral("info"),
        QStringLiteral("warning"), QStringLiteral("error"), QStringLiteral("off") };
    const int found = names.indexOf(name);
    if (found < 0)
        return false;
    *level = found;
    return true;
}

int levelRank(QorHost::LogLevel level)
{
    switch (level) {
    case QorHost::LogLevel::Debug:
        return 0;
    case QorHost::LogLevel::Info:
        return 1;
    case QorHost::LogLevel::Warning:
        return 2;
    case QorHost::LogLevel::Error:
        return 3;
    }
    return 3;
}

QString defaultPluginFile()
{
    // Installed, the plugin lies where the host loads its plugins from; in
    // the build folder the runner lies in runner/ and the plugin at its top.
    const QString folder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    for (const QString &candidate : { folder + QStringLiteral(PSQL_RUNNER_INSTALLED_PLUGIN),
             folder + QStringLiteral("../libpsql.so") }) {
        if (QFileInfo::exists(candidate))
            return QFileInfo(candidate).canonicalFilePath();
    }
    return QStringLiteral(PSQL_RUNNER_BUILT_PLUGIN);
}

// What the command line asks for.
struct Options {
    QString configFile;
    QString pluginFile;
    int cycles = -1; // until Ctrl-C
    int interval = 1000; // milliseconds
    int logLevel = 2; // an index of parseLevel's names
    QStringList writes;
    QStringList writeFiles;
    bool writeDeviceGiven = false;
    QString writeDevice; // as given, checked against the configuration
    bool json = false;
    bool check = false;
    bool summary = false;
    bool version = false;
};

void describeCommandLine(QCommandLineParser *parser)
{
    parser->setApplicationDescription(QStringLiteral(
        "Runs the PostgreSQL device plugin (libpsql.so) as the QOR host does, on a JSON\n"
        "configuration of devices and items: initialises the plugin and lists the items\n"
        "it provisioned, runs the given write statements once, then runs read cycles and\n"
        "prints each item's value and last error per cycle. Ctrl-C or SIGTERM ends the\n"
        "run at once: the running statements are cancelled, the cycle they were in does\n"
        "not count, and a second one ends the process without waiting. The plugin is\n"
        "stopped on every exit. An item that was not read in a cycle shows why, and the\n"
        "value of the last cycle that read it. With --check it opens every active\n"
        "device and runs each item and device statement once, lists the writes without\n"
        "running them, and prints ok or the error for each device and item.\n"
        "\n"
        "Configuration (\"-\" reads it from standard input):\n"
        "  {\"devices\": [{\"id\": 1, \"name\": \"Line\", \"address\": \"db.example\",\n"
        "                \"active\": true,\n"
        "                \"parameters\": {\"database\": \"plant\", \"port\": 5432,\n"
        "                               \"username\": \"reader\", \"password\": "
        "\"${DB_PASSWORD}\"},\n"
        "                \"store_type\": 0, \"query\": \"SELECT speed FROM line LIMIT 1\",\n"
        "                \"items\": [{\"uid\": \"1_count\", \"name\": \"Count\",\n"
        "                           \"query_default\": \"SELECT count(*) FROM line\"}]}]}\n"
        "  Required: devices[].id (whole number), devices[].address, items[].uid.\n"
        "  store_type 0 fills <id>_<column>_RESULT items from the first row of \"query\",\n"
        "  store_type 2 fills <id>_RESULT with all rows as JSON; other values run no \"query\".\n"
        "  \"active\" defaults to true; inactive devices are neither initialised nor read.\n"
        "  Parameter keys are those the plugin declares, and store_type and query; an\n"
        "  item may also hold its query_default in \"parameters\". This plugin declares\n"
        "  the device keys username, password, database, port, connect_timeout,\n"
        "  network_timeout, statement_timeout, application_name, sslmode, sslrootcert,\n"
        "  sslcert, sslkey, target_session_attrs and pipeline (on, the default, or off:\n"
        "  every statement then runs alone), and the item key query_default. Any other\n"
        "  key is an error, named with the nearest known one. ${NAME} and\n"
        "  ${NAME:-default} in \"address\" and parameter values read the environment.\n"
        "  Passwords are never printed.\n"
        "\n"
        "Writes go to the write item <id>_WRITE of one device. A statement file (UTF-8)\n"
        "is split at each \";\" outside quotes, dollar quotes, comments, parentheses and\n"
        "BEGIN ATOMIC bodies, as the server reads a script; each statement's text is\n"
        "kept exactly as written.\n"
        "Each statement is a transaction of its own unless the statements open one. The\n"
        "write line counts the statements written, failed, not run and not known (the\n"
        "connection was lost before its result came), and a line per failed one follows,\n"
        "\"statement <n>: <error>\": first the one whose error made a transaction fail,\n"
        "then those undone with it.\n"
        "\n"
        "Every output line starts with the time (ISO 8601, milliseconds and offset);\n"
        "with --json every event has it as \"time\". Plugin log lines go to standard\n"
        "error as \"<time> <level>: <device and item>: <text>\".\n"
        "\n"
        "Exit codes:\n"
        "  0  done: no error in the writes and in the last cycle (with --check: every\n"
        "     device opened and every statement ran); also when --cycles 0 ran none.\n"
        "     After Ctrl-C or SIGTERM the same holds for the last cycle that finished\n"
        "  1  the plugin did not load\n"
        "  2  bad configuration or command line, before anything opens: also a\n"
        "     parameter value that the plugin refuses, and an item with a statement\n"
        "     whose uid is one that the plugin provisions\n"
        "  3  a device or item error: in the last finished cycle of a run or in the\n"
        "     writes, or anywhere in --check (a refused statement counts, and so do\n"
        "     writes to a read-only session or a standby); a column-mode device that\n"
        "     provisioned no column items; or a run that Ctrl-C or SIGTERM ended\n"
        "     before its writes ran or any cycle finished, or --check ended by one"));
    parser->addPositionalArgument(QStringLiteral("config"),
        QStringLiteral(
            "The JSON configuration file of devices and items (\"-\": standard input)."));
    parser->addOptions({
        { QStringLiteral("check"),
            QStringLiteral("Open every active device and run each read statement once, list "
                           "the writes without running them (an error when the write device's "
                           "session is read-only or a standby), print ok or the error per "
                           "device and item, and exit (0 only when all is ok).") },
        { { QStringLiteral("p"), QStringLiteral("plugin") },
            QStringLiteral("The plugin library to load (default: the installed libpsql.so, "
                           "else that of this build)."),
            QStringLiteral("file") },
        { { QStringLiteral("n"), QStringLiteral("cycles") },
            QStringLiteral("Number of read cycles; 0 runs none (default: until Ctrl-C)."),
            QStringLiteral("count") },
        { { QStringLiteral("i"), QStringLiteral("interval") },
            QStringLiteral("Time from the start of one cycle to the next: milliseconds, or a "
                           "time in h, m, s and ms, as 500ms, 1m or 1h30m (default: 1s)."),
            QStringLiteral("time"), QStringLiteral("1s") },
        { { QStringLiteral("w"), QStringLiteral("write") },
            QStringLiteral(
                "An SQL statement to write once before the first cycle; may be repeated."),
            QStringLiteral("statement") },
        { { QStringLiteral("f"), QStringLiteral("write-file") },
            QStringLiteral("A file of SQL statements to write once before the first cycle; may "
                           "be repeated (after the --write statements)."),
            QStringLiteral("file") },
        { { QStringLiteral("d"), QStringLiteral("write-device") },
            QStringLiteral("The id of the device that receives the writes (default: the first "
                           "active device)."),
            QStringLiteral("id") },
        { QStringLiteral("json"),
            QStringLiteral("Print one JSON object per line (events: plugin, device, "
                           "provisioned, warning, note, write, cycle, summary, stopped; with "
                           "--check: check, listed, checked).") },
        { QStringLiteral("summary"),
            QStringLiteral("At the end of the run, also after Ctrl-C or SIGTERM, print per "
                           "device the cycles run, those with errors and the last error, "
                           "and name the devices that failed.") },
        { { QStringLiteral("l"), QStringLiteral("log-level") },
            QStringLiteral("Lowest level of plugin log lines shown: debug, info, warning, error "
                           "or off (default: warning)."),
            QStringLiteral("level"), QStringLiteral("warning") },
    });
    parser->addHelpOption();
    parser->addOption({ { QStringLiteral("v"), QStringLiteral("version") },
        QStringLiteral("Print the versions of the runner, the plugin, Qt and libpq.") });
}

// The plugin to load, as an absolute path: Qt's loader looks a relative
// name up in its library paths, not in the current folder.
QString pluginFileOf(const QCommandLineParser &parser)
{
    if (!parser.isSet(QStringLiteral("plugin")))
        return defaultPluginFile();
    const QString given = parser.value(QStringLiteral("plugin"));
    return given.isEmpty() ? given : QFileInfo(given).absoluteFilePath();
}

// The values of a parsed command line, each checked; complains about the
// first one that is wrong.
bool readCommandLine(const QCommandLineParser &parser, Options *options)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        complain(positional.isEmpty()
                ? QStringLiteral("no configuration file given (see --help)")
                : QStringLiteral("one configuration file expected, got %1 (see --help)")
                      .arg(positional.size()));
        return false;
    }
    options->configFile = positional.first();

    const QString cycles = parser.value(QStringLiteral("cycles"));
    if (parser.isSet(QStringLiteral("cycles"))) {
        bool ok = false;
        options->cycles = cycles.toInt(&ok);
        if (!ok || options->cycles < 0) {
            complain(QStringLiteral("--cycles: expected a whole number of 0 or more, got \"%1\"")
                         .arg(cycles));
            return false;
        }
    }
    const QString interval = parser.value(QStringLiteral("interval"));
    if (!parseInterval(interval, &options->interval)) {
        complain(QStringLiteral("--interval: expected milliseconds or a time such as 500ms, 2s, 1m "
                                "or 1h30m, got \"%1\"")
                     .arg(interval));
        return false;
    }
    const QString level = parser.value(QStringLiteral("log-level"));
    if (!parseLevel(level, &options->logLevel)) {
        complain(
            QStringLiteral("--log-level: expected debug, info, warning, error or off, got \"%1\"")
                .arg(level));
        return false;
    }

    options->pluginFile = pluginFileOf(parser);
    options->writes = parser.values(QStringLiteral("write"));
    options->writeFiles = parser.values(QStringLiteral("write-file"));
    options->writeDeviceGiven = parser.isSet(QStringLiteral("write-device"));
    options->writeDevice = parser.value(QStringLiteral("write-device"));
    options->json = parser.isSet(QStringLiteral("json"));
    options->check = parser.isSet(QStringLiteral("check"));
    if (options->check && parser.isSet(QStringLiteral("cycles"))) {
        complain(QStringLiteral("--check runs every statement once: --cycles does not go with it"));
        return false;
    }
    options->summary = parser.isSet(QStringLiteral("summary"));
    if (options->check && options->summary) {
        complain(
            QStringLiteral("--check ends with its own summary: --summary does not go with it"));
        return false;
    }
    // Standard input can be read once.
    if (options->writeFiles.count(QStringLiteral("-"))
            + (options->configFile == QLatin1String("-") ? 1 : 0)
        > 1) {
        complain(QStringLiteral("standard input (\"-\") can be read once: for the "
                                "configuration or for one statement file"));
        return false;
    }
    return true;
}

// Complains and returns false when the command line is wrong; --help and
// --version end the process here.
bool parseCommandLine(Options *options)
{
    QCommandLineParser parser;
    describeCommandLine(&parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        complain(parser.errorText() + QStringLiteral(" (see --help)"));
        return false;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version"))) {
        options->version = true;
        options->pluginFile = pluginFileOf(parser);
        return true;
    }
    return readCommandLine(parser, options);
}

bool loadDevices(const Options &options, QList<DeviceInstancePlugin> *devices)
{
    QString error;
    if (!RunnerConfig::load(options.configFile, devices, &error)) {
        complain(error);
        return false;
    }
    return true;
}

// The --write statements, then those of each --write-file.
bool loadWrites(const Options &options, QStringList *statements)
{
    *statements = options.writes;
    for (const QString &file : options.writeFiles) {
        QString error;
        if (!RunnerConfig::loadStatements(file, statements, &error)) {
            complain(QStringLiteral("--write-file: ") + error);
            return false;
        }
    }
    return true;
}

// The id of the device that --write-device names, or of the first active
// device.
bool chooseWriteDevice(
    const Options &options, const QList<DeviceInstancePlugin> &devices, int *deviceId)
{
    int writeDevice = -1;
    if (options.writeDeviceGiven) {
        bool ok = false;
        const int id = options.writeDevice.toInt(&ok);
        for (int i = 0; ok && i < devices.size(); ++i) {
            if (devices.at(i).id == id)
                writeDevice = i;
        }
        if (writeDevice < 0) {
            complain(QStringLiteral("--write-device: no device with the id \"%1\" in %2")
                         .arg(options.writeDevice, options.configFile));
            return false;
        }
        // The host writes only to active devices; only they have a write item.
        if (!devices.at(writeDevice).active) {
            complain(QStringLiteral("--write-device: device %1 is inactive in %2")
                         .arg(options.writeDevice, options.configFile));
            return false;
        }
    } else {
        for (int i = 0; i < devices.size() && writeDevice < 0; ++i) {
            if (devices.at(i).active)
                writeDevice = i;
        }
        if (writeDevice < 0) {
            complain(QStringLiteral("--write: %1 has no active device to write to")
                         .arg(options.configFile));
            return false;
        }
    }
    *deviceId = devices.at(writeDevice).id;
    return true;
}

QStringList secretsOf(const QList<DeviceInstancePlugin> &devices)
{
    QStringList secrets;
    for (const DeviceInstancePlugin &device : devices) {
        for (auto it = device.parameters.constBegin(); it != device.parameters.constEnd(); ++it) {
            if (RunnerConfig::isSecretParameter(it.key()))
                secrets.append(it.value());
        }
    }
    return secrets;
}

// The plugin's log lines go to standard error, filtered by level, each
// with what it is about; nothing is kept in memory, so a long run does not
// grow. Every line passes the context, whatever its level: the debug lines
// tell which item is being read.
void sendPluginLog(int logLevel, RunnerOutput *output, LogContext *context)
{
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    // The lines of a teardown that a stop signal makes come from the stop
    // watcher's thread: they are not the batch's, and they name their device.
    const std::thread::id mainThread = std::this_thread::get_id();
    QorHost::setLogSink([logLevel, output, context, mainThread](const QorHost::LogLine &line) {
        const QString about
            = std::this_thread::get_id() == mainThread ? context->attribute(line.text) : QString();
        if (levelRank(line.level) >= logLevel)
            output->pluginLog(QorHost::levelName(line.level), about, line.text);
    });
}

void handDevicesToHost(const QList<DeviceInstancePlugin> &devices)
{
    QorHost::setDevices(devices);
    for (const DeviceInstancePlugin &device : devices)
        QorHost::addMapping(PsqlItems::writeItemUid(device.id));
}

QORInterface *loadPlugin(QPluginLoader *loader, const QString &pluginFile, QString *error)
{
    const QFileInfo file(pluginFile);
    if (!file.exists() || file.isDir()) {
        *error = QStringLiteral("cannot load the plugin: %1: %2")
                     .arg(pluginFile,
                         file.isDir() ? QStringLiteral("is a folder")
                                      : QStringLiteral("no such file"));
        return nullptr;
    }
    QObject *instance = loader->instance();
    QORInterface *plugin = qobject_cast<QORInterface *>(instance);
    if (instance && !plugin) {
        *error = QStringLiteral("%1: not a QOR device plugin").arg(pluginFile);
    } else if (!plugin) {
        // Qt's text names the file only for some failures.
        const QString reason = loader->errorString();
        *error = QStringLiteral("cannot load the plugin: ")
            + (reason.contains(pluginFile) ? reason : pluginFile + QStringLiteral(": ") + reason);
    }
    return plugin;
}

// The plugin's version, from the function it exports for tools; empty for
// a plugin without it.
QString pluginVersion(const QString &pluginFile)
{
    using VersionFunction = const char *(*)();
    const auto version
        = reinterpret_cast<VersionFunction>(QLibrary::resolve(pluginFile, "psqlPluginVersion"));
    return version ? QString::fromUtf8(version()) : QString();
}

QString libpqVersion()
{
    const int version = PQlibVersion();
    return QStringLiteral("%1.%2").arg(version / 10000).arg(version % 10000);
}

// --version: what the runner would load and run with.
int showVersions(const QString &pluginFile)
{
    QString plugin;
    QPluginLoader loader(pluginFile);
    QString error;
    if (!loadPlugin(&loader, pluginFile, &error)) {
        plugin = QStringLiteral("not loaded (%1)").arg(error);
    } else {
        const QString version = pluginVersion(pluginFile);
        plugin = (version.isEmpty() ? QStringLiteral("version unknown") : version)
            + QStringLiteral(" (") + QFileInfo(pluginFile).absoluteFilePath() + QLatin1Char(')');
    }
    const QString text
        = QStringLiteral("psql-runner %1\nplugin libpsql %2\nQt %3 (built with %4)\n"
                         "libpq %5\n")
              .arg(QStringLiteral(PSQL_RUNNER_VERSION), plugin, QLatin1String(qVersion()),
                  QLatin1String(QT_VERSION_STR), libpqVersion());
    std::fputs(text.toUtf8().constData(), stdout);
    return plugin.startsWith(QLatin1String("not loaded")) ? kExitPluginFailure : kExitDone;
}

// The parameter keys that the plugin declares for devices and items, from
// an init() without devices: it declares them and opens nothing.
void declaredKeys(QORInterface *plugin, QStringList *deviceKeys, QStringList *itemKeys)
{
    QorHost::reset();
    plugin->init();
    for (const QorHost::PluginDeclaration &declaration : QorHost::declarations()) {
        // The host keeps a declared column's name in its first text.
        for (const DatabaseColumnStructure &column : declaration.lists[1])
            itemKeys->append(column.hostText1);
        for (const DatabaseColumnStructure &column : declaration.lists[2])
            deviceKeys->append(column.hostText1);
    }
    QorHost::reset();
}

// What init added, in the order of its first addition.
void listProvisioned(RunnerOutput *output)
{
    QStringList order;
    QHash<QString, int> times;
    QHash<QString, ItemInstancePlugin> added;
    for (const ItemInstancePlugin &item : QorHost::addedItems()) {
        if (!added.contains(item.uid)) {
            order.append(item.uid);
            added.insert(item.uid, item);
        }
        ++times[item.uid];
    }
    for (const QString &uid : order)
        output->provisioned(added.value(uid), times.value(uid));
}

// Whether uid is the result item of some column of the device: the column
// sits between "<id>_" and the suffix that columnResultUid adds.
bool isColumnResultUid(const QString &uid, int deviceId)
{
    const int start = QString::number(deviceId).size() + 1;
    const int length = uid.size() - PsqlItems::columnResultUid(deviceId, QString()).size();
    return length > 0 && uid == PsqlItems::columnResultUid(deviceId, uid.mid(start, length));
}

// Column result items count whether init provisioned them or the
// configuration listed them.
bool hasColumnItems(const DeviceInstancePlugin &device)
{
    for (const ItemInstancePlugin &item : device.items) {
        if (isColumnResultUid(item.uid, device.id))
            return true;
    }
    return false;
}

// Whether the device statement runs in the store type's mode: only with a
// statement, as the read cycle decides it.
bool runsDeviceStatementAs(const DeviceInstancePlugin &device, int storeType)
{
    return device.parameters.value(PsqlItems::kStoreTypeKey).toInt() == storeType
        && !device.parameters.value(PsqlItems::kDeviceStatementKey).isEmpty();
}

bool isColumnMode(const DeviceInstancePlugin &device)
{
    return runsDeviceStatementAs(device, PsqlItems::kColumnMode);
}

bool isResultMode(const DeviceInstancePlugin &device)
{
    return runsDeviceStatementAs(device, PsqlItems::kResultMode);
}

// Column mode provisions its items only when the device statement ran at
// init; without them the device fills nothing until the host starts the
// plugin again, which deserves a warning.
void warnMissingColumnItems(const QList<DeviceInstancePlugin> &devices, RunnerOutput *output)
{
    for (const DeviceInstancePlugin &device : devices) {
        if (!device.active || !isColumnMode(device))
            continue;
        if (!hasColumnItems(device))
            output->warning(device,
                QStringLiteral("no column result item was provisioned: the device statement "
                               "did not run or gave no column at init, so the device fills no "
                               "column item until the plugin is initialised again "
                               "(--log-level debug shows why)"));
    }
}

QString deviceNamed(const DeviceInstancePlugin &device)
{
    return QStringLiteral("device %1 %2").arg(device.id).arg(jsonString(device.name));
}

// The values that the plugin would refuse at every open of a device, judged
// by its own rules before anything opens, each complained about with its
// place in the file. A value is shown as the plugin's log lines show a
// connection text, with its secrets hidden; an address that the plugin
// refuses is not shown at all, as the plugin names its faulty entry by its
// place alone: credentials written into it would stand there as they are.
// No rule judges a password.
bool refuseBadValues(const QString &file, const QList<DeviceInstancePlugin> &devices)
{
    bool clean = true;
    for (int d = 0; d < devices.size(); ++d) {
        const DeviceInstancePlugin &device = devices.at(d);
        for (const PsqlConnection::SettingProblem &problem :
            PsqlConnection::parameterProblems(device)) {
            const bool address = problem.key == PsqlItems::kAddressKey;
            const QString field
                = address ? problem.key : QStringLiteral("parameters.") + problem.key;
            const QString value = address
                ? QString()
                : jsonString(PsqlConnection::sanitizeConnectionStringForLogging(problem.value))
                    + QStringLiteral(": ");
            complain(QStringLiteral("%1: devices[%2].%3 (%4): %5%6")
                         .arg(RunnerConfig::fileLabel(file), QString::number(d), field,
                             deviceNamed(device), value, problem.text));
            clean = false;
        }
    }
    return clean;
}

// Why a configured item may not have its UID, or empty: an item of the UID
// of one that init provisions for its device and that carries a read
// statement of its own would never show what that statement reads. The
// write item is not read at all, and the device statement fills the result
// items. Without a statement such an item is the host's record of the
// provisioned one, which is how the host hands it over after an earlier
// init.
QString provisionedUidProblem(const DeviceInstancePlugin &device, const ItemInstancePlugin &item)
{
    if (item.parameters.value(PsqlItems::kItemStatementKey).isEmpty())
        return QString();
    if (item.uid == PsqlItems::writeItemUid(device.id))
        return QStringLiteral("the write item that the plugin provisions for device %1: it "
                              "takes statements to write and is never read, so its "
                              "query_default would never run")
            .arg(device.id);
    if (isResultMode(device) && item.uid == PsqlItems::deviceResultUid(device.id))
        return QStringLiteral("the result item that the plugin provisions for device %1 "
                              "(store_type 2): the device statement fills it, not its "
                              "query_default")
            .arg(device.id);
    if (isColumnMode(device) && isColumnResultUid(item.uid, device.id))
        return QStringLiteral("a column result item of device %1 (store_type 0, "
                              "<id>_<column>_RESULT): the device statement fills it, not its "
                              "query_default")
            .arg(device.id);
    return QString();
}

bool refuseProvisionedUids(const QString &file, const QList<DeviceInstancePlugin> &devices)
{
    bool clean = true;
    for (int d = 0; d < devices.size(); ++d) {
        const DeviceInstancePlugin &device = devices.at(d);
        for (int i = 0; i < device.items.size(); ++i) {
            const ItemInstancePlugin &item = device.items.at(i);
            const QString problem = provisionedUidProblem(device, item);
            if (problem.isEmpty())
                continue;
            complain(QStringLiteral("%1: devices[%2].items[%3].uid: %4 is %5 (give the item "
                                    "another uid, or leave its query_default out)")
                         .arg(RunnerConfig::fileLabel(file), QString::number(d), QString::number(i),
                             jsonString(item.uid), problem));
            clean = false;
        }
    }
    return clean;
}

// What the last line of a run says about the active column-mode devices
// that init provisioned no column item for: they filled nothing all run.
QStringList devicesWithoutColumnItems(const QList<DeviceInstancePlugin> &devices)
{
    QStringList texts;
    for (const DeviceInstancePlugin &device : devices) {
        if (device.active && isColumnMode(device) && !hasColumnItems(device))
            texts.append(QStringLiteral("device %1 provisioned no column items").arg(device.id));
    }
    return texts;
}

// Returns the devices as the host holds them after init.
QList<DeviceInstancePlugin> initialise(QORInterface *plugin,
    const QList<DeviceInstancePlugin> &devices, RunnerOutput *output, LogContext *context,
    bool listItems)
{
    context->beginInit(devices);
    plugin->init();
    context->end();
    if (listItems)
        listProvisioned(output);
    const QList<DeviceInstancePlugin> initialised = QorHost::devices();
    warnMissingColumnItems(initialised, output);
    return initialised;
}

// One batch of the device's write item, an entry per statement.
LogList writeBatch(
    const QList<DeviceInstancePlugin> &initialised, int deviceId, const QStringList &statements)
{
    LogList batch;
    for (const DeviceInstancePlugin &device : initialised) {
        if (device.id == deviceId)
            batch.device = device;
    }
    ItemInstancePlugin writeItem;
    writeItem.uid = PsqlItems::writeItemUid(batch.device.id);
    writeItem.name = writeItem.uid;
    writeItem.deviceId = deviceId;
    for (const ItemInstancePlugin &item : batch.device.items) {
        if (item.uid == writeItem.uid)
            writeItem = item;
    }
    for (const QString &statement : statements) {
        DataItem entry;
        entry.item = writeItem;
        entry.values.insert(PsqlItems::kValueKey, statement);
        batch.items.append(entry);
    }
    return batch;
}

// How a plugin call that a stop signal cuts short went.
enum class CallEnd {
    Done,
    Cancelled, // a stop came while it ran: its statements were cancelled
    NotMade, // a stop came before it
};

template<typename Call> CallEnd guardedCall(StopWatcher *watcher, Call call)
{
    if (!watcher->begin())
        return CallEnd::NotMade;
    call();
    return watcher->end() ? CallEnd::Cancelled : CallEnd::Done;
}

// Whether the writes went without an error; *sent: whether the plugin was
// given them at all, which a stop before them prevents; *problem: the first
// failed statement and its error, or the batch's error.
bool writeOnce(QORInterface *plugin, LogList batch, RunnerOutput *output, LogContext *context,
    StopWatcher *watcher, bool *sent, QString *problem)
{
    const QString uid = PsqlItems::writeItemUid(batch.device.id);
    context->beginWrite(batch);
    QorHost::keepMappingRecords(true);
    *sent = guardedCall(watcher, [&] { plugin->writeData(&batch); }) != CallEnd::NotMade;
    context->end();
    const QString error = QorHost::mapping(uid).lastError;
    const WriteOutcomes outcomes = writeOutcomesOf(batch, QorHost::mappingRecords(uid));
    QorHost::keepMappingRecords(false);
    if (!*sent)
        return false;
    output->write(batch, error, outcomes);
    if (!outcomes.failures.isEmpty())
        *problem = QStringLiteral("statement %1: ").arg(outcomes.failures.first().statement)
            + outcomes.failures.first().error;
    else if (!error.isEmpty() || !batch.device.lastError.isEmpty())
        *problem = error.isEmpty() ? batch.device.lastError : error;
    return problem->isEmpty();
}

// The items of a read batch: the device's items as the host holds them after
// init, so provisioned result items are there too. The host may have been
// sent a column item once per result row; it is read once. The write item
// carries statements to write, not a read, so it is left out.
LogList readBatch(const DeviceInstancePlugin &device)
{
    LogList batch;
    batch.device = device;
    QStringList seen;
    for (const ItemInstancePlugin &item : device.items) {
        if (item.uid == PsqlItems::writeItemUid(device.id) || seen.contains(item.uid))
            continue;
        seen.append(item.uid);
        DataItem entry;
        entry.item = item;
        batch.items.append(entry);
    }
    return batch;
}

QList<LogList> readBatches(const QList<DeviceInstancePlugin> &initialised)
{
    QList<LogList> batches;
    for (const DeviceInstancePlugin &device : initialised) {
        if (device.active)
            batches.append(readBatch(device));
    }
    return batches;
}

// Errors are shown per cycle: the plugin only ever sets them, so the runner
// clears them before each call.
void clearErrors(LogList *batch)
{
    batch->device.lastError.clear();
    for (DataItem &entry : batch->items)
        entry.item.lastError.clear();
}

// Values too are shown per cycle: what the plugin did not set in a cycle was
// not read in it. The runner keeps the last good read beside them.
void clearValues(LogList *batch)
{
    for (DataItem &entry : batch->items)
        entry.values.remove(PsqlItems::kValueKey);
}

// Reads the batch; returns the read guard's refusals per UID. *how: whether
// a stop signal cancelled the read or came before it.
QHash<QString, QStringList> readOnce(
    QORInterface *plugin, LogList *batch, LogContext *context, StopWatcher *watcher, CallEnd *how)
{
    clearErrors(batch);
    clearValues(batch);
    context->beginRead(*batch);
    *how = guardedCall(watcher, [&] { plugin->readData(batch); });
    const QHash<QString, QStringList> refusals = context->refusals();
    context->end();
    return refusals;
}

// What went wrong with a read batch's device, or empty: its error, or the
// read guard's refusal of its statement.
QString deviceProblem(const LogList &batch, const QHash<QString, QStringList> &refusals)
{
    if (!batch.device.lastError.isEmpty())
        return batch.device.lastError;
    const QStringList refused = refusals.value(QString());
    if (!refused.isEmpty())
        return QStringLiteral("device statement refused, not run: ")
            + refused.join(QLatin1Char(' '));
    return QString();
}

// What went wrong with an item of a read batch, or empty.
QString itemProblem(const DataItem &entry, const QHash<QString, QStringList> &refusals)
{
    if (!entry.item.lastError.isEmpty())
        return entry.item.lastError;
    const QStringList refused = refusals.value(entry.item.uid);
    if (!refused.isEmpty())
        return QStringLiteral("refused, not run: ") + refused.join(QLatin1Char(' '));
    return QString();
}

// What went wrong in the batch's read, or empty: the device's problem, else
// the first item's, named.
QString batchProblem(const LogList &batch, const QHash<QString, QStringList> &refusals)
{
    const QString problemOfDevice = deviceProblem(batch, refusals);
    if (!problemOfDevice.isEmpty())
        return problemOfDevice;
    for (const DataItem &entry : batch.items) {
        const QString problem = itemProblem(entry, refusals);
        if (!problem.isEmpty())
            return QStringLiteral("item ") + entry.item.uid + QStringLiteral(": ") + problem;
    }
    return QString();
}

// Result mode stores the rows only when there is more than one column or
// more than one row; the plugin says nothing of a result it leaves
// unstored. What it stores is a JSON array, never empty: after a read
// without an error, a result item without a value was given one column and
// at most one row.
bool leftResultUnstored(const LogList &batch, const QHash<QString, QStringList> &refusals)
{
    const DeviceInstancePlugin &device = batch.device;
    if (!isResultMode(device) || !deviceProblem(batch, refusals).isEmpty())
        return false;
    for (const DataItem &entry : batch.items) {
        if (entry.item.uid == PsqlItems::deviceResultUid(device.id))
            return itemProblem(entry, refusals).isEmpty()
                && entry.values.value(PsqlItems::kValueKey).isEmpty();
    }
    return false;
}

QString unstoredResultText(int deviceId)
{
    return QStringLiteral("%1 is not filled: the device statement gave one column and at most "
                          "one row, which store_type 2 does not store (select a second column, "
                          "or read a single value with an item's query_default)")
        .arg(PsqlItems::deviceResultUid(deviceId));
}

// Once per device in a run: the values of a batch stay from cycle to cycle.
void warnUnstoredResults(const LogList &batch, const QHash<QString, QStringList> &refusals,
    QSet<int> *warned, RunnerOutput *output)
{
    if (warned->contains(batch.device.id) || !leftResultUnstored(batch, refusals))
        return;
    warned->insert(batch.device.id);
    output->warning(batch.device, unstoredResultText(batch.device.id));
}

// Whether the device opened for the read: one that did not ran none of its
// statements.
bool deviceOpened(const LogList &batch)
{
    return !batch.device.lastError.startsWith(PsqlConnection::kOpenFailedText);
}

bool filledByDeviceStatement(const QString &uid, int deviceId)
{
    return isColumnResultUid(uid, deviceId) || uid == PsqlItems::deviceResultUid(deviceId);
}

// Why the device's problem kept an item from being read, in the words of
// --check and of a cycle's line, or empty: a device that did not open ran
// none of its statements, and one whose device statement failed filled
// none of its result items. problem: the item's own.
QString notReadReason(const DataItem &entry, int deviceId, const QString &problem,
    const QString &problemOfDevice, bool opened)
{
    if (!opened)
        return QStringLiteral("the device did not open");
    if (problem.isEmpty() && !problemOfDevice.isEmpty()
        && filledByDeviceStatement(entry.item.uid, deviceId))
        return QStringLiteral("the device statement failed");
    return QString();
}

// The last good read of an item of a device.
struct LastRead {
    int cycle = 0;
    QString value;
};
using LastReads = QHash<QString, LastRead>;

// The items of the batch that were not read fine in the cycle, each with why
// and its last good read; the good reads of the cycle are kept in *last.
QHash<QString, StaleItem> staleItems(
    int number, const LogList &batch, const QHash<QString, QStringList> &refusals, LastReads *last)
{
    const QString problemOfDevice = deviceProblem(batch, refusals);
    const bool opened = deviceOpened(batch);
    QHash<QString, StaleItem> stale;
    for (const DataItem &entry : batch.items) {
        const QString &uid = entry.item.uid;
        const QString problem = itemProblem(entry, refusals);
        StaleItem item;
        item.notRead = notReadReason(entry, batch.device.id, problem, problemOfDevice, opened);
        if (item.notRead.isEmpty() && problem.isEmpty()) {
            const auto value = entry.values.constFind(PsqlItems::kValueKey);
            if (value != entry.values.constEnd())
                last->insert(uid, LastRead { number, *value });
            continue;
        }
        if (!item.notRead.isEmpty())
            item.error = problemOfDevice;
        const auto found = last->constFind(uid);
        if (found != last->constEnd()) {
            item.fromCycle = found->cycle;
            item.lastValue = found->value;
        }
        stale.insert(uid, item);
    }
    return stale;
}

// One cycle's reads: whether they went without an error, what went wrong per
// device read, and whether a stop signal cut the cycle short.
struct CycleEnd {
    bool clean = true;
    bool cut = false;
    QStringList problems; // per batch read, empty where it went fine
};

// unstoredWarned: the devices already warned of a result left unstored.
CycleEnd readCycle(QORInterface *plugin, int number, QList<LogList> *batches,
    QVector<LastReads> *lastReads, QSet<int> *unstoredWarned, RunnerOutput *output,
    LogContext *context, StopWatcher *watcher)
{
    CycleEnd end;
    for (int i = 0; i < batches->size(); ++i) {
        LogList &batch = (*batches)[i];
        CallEnd how = CallEnd::Done;
        const QHash<QString, QStringList> refusals
            = readOnce(plugin, &batch, context, watcher, &how);
        if (how == CallEnd::NotMade) {
            end.cut = true;
            break;
        }
        output->cycle(
            number, batch, refusals, staleItems(number, batch, refusals, &(*lastReads)[i]));
        warnUnstoredResults(batch, refusals, unstoredWarned, output);
        end.problems.append(batchProblem(batch, refusals));
        end.clean = end.problems.last().isEmpty() && end.clean;
        if (how == CallEnd::Cancelled) {
            end.cut = true;
            break;
        }
    }
    return end;
}

// Sleeps until the deadline, waking as soon as a stop signal comes.
void waitUntil(const QElapsedTimer &clock, qint64 deadline, StopWatcher *watcher)
{
    for (;;) {
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0 || StopWatcher::requested())
            return;
        watcher->sleep(int(qMin<qint64>(left, 1000)));
    }
}

// What the cycles came to. A cycle that a stop signal cut short does not
// count: neither as finished nor in the summary.
struct CyclesEnd {
    int finished = 0;
    bool lastClean = true; // the last finished cycle went without an error
    int cancelled = 0; // the cycle that a stop cut short, or 0
    QVector<DeviceSummary> devices;
};

void tally(QVector<DeviceSummary> *devices, int cycle, const QStringList &problems)
{
    for (int i = 0; i < problems.size() && i < devices->size(); ++i) {
        DeviceSummary &device = (*devices)[i];
        ++device.cycles;
        if (problems.at(i).isEmpty())
            continue;
        ++device.cyclesWithErrors;
        device.lastError = problems.at(i);
        device.lastErrorCycle = cycle;
    }
}

// Starts a cycle every interval from the first, until the count is done or
// a stop signal comes.
CyclesEnd runCycles(QORInterface *plugin, QList<LogList> batches, const Options &options,
    RunnerOutput *output, LogContext *context, StopWatcher *watcher)
{
    CyclesEnd result;
    if (batches.isEmpty() && !StopWatcher::requested())
        output->note(QStringLiteral("no active device: the cycles read nothing"));
    for (const LogList &batch : qAsConst(batches)) {
        DeviceSummary device;
        device.id = batch.device.id;
        device.name = batch.device.name;
        result.devices.append(device);
    }
    QVector<LastReads> lastReads(batches.size());
    QSet<int> unstoredWarned;
    int started = 0;
    QElapsedTimer clock;
    clock.start();
    while (!StopWatcher::requested() && (options.cycles < 0 || started < options.cycles)) {
        if (started > 0)
            waitUntil(clock, qint64(started) * options.interval, watcher);
        if (StopWatcher::requested())
            break;
        ++started;
        const qint64 begun = clock.elapsed();
        const CycleEnd cycle = readCycle(
            plugin, started, &batches, &lastReads, &unstoredWarned, output, context, watcher);
        if (cycle.cut) {
            // Only a cycle that showed something was cut short.
            if (!cycle.problems.isEmpty())
                result.cancelled = started;
            break;
        }
        result.finished = started;
        result.lastClean = cycle.clean;
        tally(&result.devices, started, cycle.problems);
        const qint64 took = clock.elapsed() - begun;
        const bool more = options.cycles < 0 || started < options.cycles;
        if (options.interval > 0 && took > options.interval && more && !StopWatcher::requested())
            output->overrun(started, took, options.interval);
    }
    return result;
}

// The item that asks the write device's session, through the plugin's own
// read, whether a write could work there: a standby refuses every write, as
// does a session that is read-only by default_transaction_read_only. It runs
// first, so that no other statement of the batch can keep it from running.
const QString kWriteProbeUid = QStringLiteral("psql-runner write check");

void addWriteProbe(LogList *batch)
{
    DataItem probe;
    probe.item.uid = kWriteProbeUid;
    probe.item.name = kWriteProbeUid;
    probe.item.deviceId = batch->device.id;
    probe.item.parameters.insert(PsqlItems::kItemStatementKey,
        QStringLiteral("SELECT pg_is_in_recovery() AS standby, "
                       "current_setting('transaction_read_only') AS read_only"));
    batch->items.prepend(probe);
}

bool isTrueText(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    const QString text = value.toString();
    return text == QLatin1String("t") || text == QLatin1String("true")
        || text == QLatin1String("on");
}

// Takes the probe out of the batch; returns why the writes cannot work, or
// empty.
QString takeWriteProbe(LogList *batch, const QHash<QString, QStringList> &refusals)
{
    for (int i = 0; i < batch->items.size(); ++i) {
        if (batch->items.at(i).item.uid != kWriteProbeUid)
            continue;
        const DataItem probe = batch->items.takeAt(i);
        const QString problem = itemProblem(probe, refusals);
        if (!problem.isEmpty())
            return QStringLiteral("writes not checked: ") + problem;
        const QJsonObject row
            = QJsonDocument::fromJson(probe.values.value(PsqlItems::kValueKey).toUtf8())
                  .array()
                  .at(0)
                  .toObject();
        if (isTrueText(row.value(QStringLiteral("standby"))))
            return QStringLiteral("writes cannot work: the server is a standby");
        if (isTrueText(row.value(QStringLiteral("read_only"))))
            return QStringLiteral(
                "writes cannot work: the session is read-only (default_transaction_read_only)");
        return QString();
    }
    return QString();
}

// --check: every active device opened and read once, each device and item
// judged; the writes listed, not run. Returns the number of errors.
int checkDevices(QORInterface *plugin, const QList<DeviceInstancePlugin> &initialised,
    int writeDeviceId, const QStringList &writes, RunnerOutput *output, LogContext *context,
    StopWatcher *watcher)
{
    int devices = 0;
    int items = 0;
    int problems = 0;
    for (const DeviceInstancePlugin &device : initialised) {
        ++devices;
        if (!device.active) {
            output->checked(device, QString(), QString(), QString(), QStringLiteral("inactive"));
            continue;
        }
        LogList batch = readBatch(device);
        const bool probeWrites = device.id == writeDeviceId && !writes.isEmpty();
        if (probeWrites)
            addWriteProbe(&batch);
        CallEnd how = CallEnd::Done;
        const QHash<QString, QStringList> refusals
            = readOnce(plugin, &batch, context, watcher, &how);
        if (how == CallEnd::NotMade) {
            // A stop came first: the device was not checked.
            --devices;
            break;
        }
        const QString writesProblem = probeWrites ? takeWriteProbe(&batch, refusals) : QString();
        const QString problemOfDevice = deviceProblem(batch, refusals);
        const bool opened = deviceOpened(batch);
        output->checked(batch.device, QString(), problemOfDevice,
            opened ? QStringLiteral("opened") : QString());
        problems += problemOfDevice.isEmpty() ? 0 : 1;
        for (const DataItem &entry : qAsConst(batch.items)) {
            ++items;
            const QString problem = itemProblem(entry, refusals);
            const QString notRead
                = notReadReason(entry, device.id, problem, problemOfDevice, opened);
            if (!notRead.isEmpty()) {
                output->checked(batch.device, entry.item.uid, QString(), QString(), notRead);
                continue;
            }
            const auto value = entry.values.constFind(PsqlItems::kValueKey);
            output->checked(batch.device, entry.item.uid, problem, QString(), QString(),
                value == entry.values.constEnd() ? QJsonValue() : QJsonValue(*value));
            problems += problem.isEmpty() ? 0 : 1;
        }
        if (leftResultUnstored(batch, refusals))
            output->warning(batch.device, unstoredResultText(device.id));
        if (opened && !writesProblem.isEmpty()) {
            output->checked(batch.device, PsqlItems::writeItemUid(device.id), writesProblem);
            ++problems;
        }
        for (int i = 0; device.id == writeDeviceId && i < writes.size(); ++i)
            output->listedWrite(device, i + 1, writes.at(i));
        if (StopWatcher::requested())
            break;
    }
    output->checkDone(devices, items, problems);
    return problems;
}

void stop(QORInterface *plugin)
{
    plugin->stopPlugin();
    QorHost::setLogSink({});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("psql-runner"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PSQL_RUNNER_VERSION));

    Options options;
    if (!parseCommandLine(&options))
        return kExitBadConfiguration;
    if (options.version)
        return showVersions(options.pluginFile);
    QList<DeviceInstancePlugin> devices;
    if (!loadDevices(options, &devices))
        return kExitBadConfiguration;
    QStringList statements;
    if (!loadWrites(options, &statements))
        return kExitBadConfiguration;
    int writeDeviceId = 0;
    if (!statements.isEmpty() && !chooseWriteDevice(options, devices, &writeDeviceId))
        return kExitBadConfiguration;

    QPluginLoader loader(options.pluginFile);
    QString loadError;
    QORInterface *plugin = loadPlugin(&loader, options.pluginFile, &loadError);
    if (!plugin) {
        complain(loadError);
        return kExitPluginFailure;
    }
    QStringList deviceKeys;
    QStringList itemKeys;
    QorHost::setLogSink([](const QorHost::LogLine &) {});
    QorHost::setLogEcho(false);
    declaredKeys(plugin, &deviceKeys, &itemKeys);
    QString keyError;
    if (!RunnerConfig::checkParameterNames(
            options.configFile, devices, deviceKeys, itemKeys, &keyError)) {
        complain(keyError);
        return kExitBadConfiguration;
    }
    if (!refuseProvisionedUids(options.configFile, devices)
        || !refuseBadValues(options.configFile, devices))
        return kExitBadConfiguration;

    RunnerOutput output(options.json, secretsOf(devices));
    LogContext context;
    sendPluginLog(options.logLevel, &output, &context);
    handDevicesToHost(devices);
    output.plugin(QFileInfo(options.pluginFile).absoluteFilePath());
    if (!options.check) {
        for (const DeviceInstancePlugin &device : qAsConst(devices))
            output.device(device);
    }
    // Until it is let go, a stop signal cancels the plugin call that runs.
    auto watcher = std::make_unique<StopWatcher>([plugin] { plugin->stopPlugin(); });

    QList<DeviceInstancePlugin> initialised;
    guardedCall(watcher.get(),
        [&] { initialised = initialise(plugin, devices, &output, &context, !options.check); });
    int exitCode = kExitDone;
    if (options.check) {
        if (checkDevices(
                plugin, initialised, writeDeviceId, statements, &output, &context, watcher.get())
            > 0)
            exitCode = kExitErrors;
        watcher.reset();
        stop(plugin);
        // Ended early, the check did not see everything.
        return StopWatcher::requested() ? kExitErrors : exitCode;
    }
    bool written = true;
    bool sent = false;
    QString writeProblem;
    if (!statements.isEmpty())
        written = writeOnce(plugin, writeBatch(initialised, writeDeviceId, statements), &output,
            &context, watcher.get(), &sent, &writeProblem);
    CyclesEnd cycles
        = runCycles(plugin, readBatches(initialised), options, &output, &context, watcher.get());
    for (DeviceSummary &device : cycles.devices) {
        if (device.id == writeDeviceId)
            device.writeError = writeProblem;
    }
    // After a stop signal the exit code is that of a normal end over what
    // finished; writes that were not sent, or cycles asked for of which none
    // finished, showed nothing to work.
    const bool interrupted = StopWatcher::requested();
    const bool unfinished = interrupted
        && ((!statements.isEmpty() && !sent) || (options.cycles != 0 && cycles.finished == 0));
    if (!written || !cycles.lastClean || unfinished)
        exitCode = kExitErrors;
    // Such a device read nothing in any of the cycles.
    QStringList reasons = cycles.finished > 0 && !interrupted
        ? devicesWithoutColumnItems(initialised)
        : QStringList();
    if (!reasons.isEmpty())
        exitCode = kExitErrors;
    if (!written && sent)
        reasons.prepend(QStringLiteral("the writes failed"));
    // The watcher's teardown has ended before the plugin is stopped here.
    watcher.reset();
    stop(plugin);
    if (options.summary)
        output.summary(cycles.devices, cycles.finished);
    output.stopped(cycles.finished, interrupted, exitCode, cycles.cancelled, reasons);
    return exitCode;
}
