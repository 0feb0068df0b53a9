// psql-runner: does for a person what the QOR host does for the plugin, so
// that a device configuration can be tried before it goes into the host.
// It loads libpsql.so through QPluginLoader, hands it the configured devices
// through the stand-in host library, initialises it, runs the given writes
// once and then read cycles at an interval, and stops the plugin on exit.
#include "runnerconfig.h"
#include "runneroutput.h"

#include <qorhostcontrol.h>
#include <qorinterface.h>
#include <query/itemnames.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

constexpr int kExitPluginFailure = 1;
constexpr int kExitBadConfiguration = 2;

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int)
{
    stopRequested = 1;
}

// The first Ctrl-C ends the run after the current cycle, with the plugin
// stopped; SA_RESETHAND lets a second one end the process at once.
void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void complain(const QString &text)
{
    std::fprintf(stderr, "psql-runner: %s\n", text.toUtf8().constData());
}

// Milliseconds from "500", "500ms", "2s" or "1.5s".
bool parseInterval(const QString &text, int *milliseconds)
{
    static const QRegularExpression form(QStringLiteral("^(\\d+(?:\\.\\d+)?)(ms|s)?$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return false;
    const double number = match.captured(1).toDouble();
    const double scaled = match.captured(2) == QLatin1String("s") ? number * 1000.0 : number;
    if (match.captured(2).isEmpty() && match.captured(1).contains(QLatin1Char('.')))
        return false;
    if (scaled > 24.0 * 3600.0 * 1000.0)
        return false;
    *milliseconds = int(scaled + 0.5);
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
};

void describeCommandLine(QCommandLineParser *parser)
{
    parser->setApplicationDescription(QStringLiteral(
        "Runs the PostgreSQL device plugin (libpsql.so) as the QOR host does, on a JSON\n"
        "configuration of devices and items: initialises the plugin and lists the items\n"
        "it provisioned, runs the given write statements once, then runs read cycles and\n"
        "prints each item's value and last error per cycle. Ctrl-C ends the run; the\n"
        "plugin is stopped on every exit.\n"
        "\n"
        "Configuration:\n"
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
        "  ${NAME} and ${NAME:-default} in \"address\" and parameter values read the\n"
        "  environment. Passwords are never printed.\n"
        "\n"
        "Writes go to the write item <id>_WRITE of one device. A statement file holds\n"
        "statements that end with \";\" at the end of a line; lines starting with \"--\"\n"
        "are skipped.\n"
        "\n"
        "Plugin log lines go to standard error as \"<level>: <text>\".\n"
        "Exit codes: 0 done (also after Ctrl-C), 1 the plugin did not load,\n"
        "2 bad configuration or command line."));
    parser->addHelpOption();
    parser->addVersionOption();
    parser->addPositionalArgument(QStringLiteral("config"),
        QStringLiteral("The JSON configuration file of devices and items."));
    parser->addOptions({
        { { QStringLiteral("p"), QStringLiteral("plugin") },
            QStringLiteral("The plugin library to load (default: the installed libpsql.so, "
                           "else that of this build)."),
            QStringLiteral("file") },
        { { QStringLiteral("n"), QStringLiteral("cycles") },
            QStringLiteral("Number of read cycles; 0 runs none (default: until Ctrl-C)."),
            QStringLiteral("count") },
        { { QStringLiteral("i"), QStringLiteral("interval") },
            QStringLiteral("Time from the start of one cycle to the next: milliseconds, or with "
                           "the unit ms or s (default: 1s)."),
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
                           "provisioned, note, write, cycle, stopped).") },
        { { QStringLiteral("l"), QStringLiteral("log-level") },
            QStringLiteral("Lowest level of plugin log lines shown: debug, info, warning, error "
                           "or off (default: warning)."),
            QStringLiteral("level"), QStringLiteral("warning") },
    });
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
        complain(QStringLiteral(
            "--interval: expected milliseconds or a time such as 500ms or 2s, got \"%1\"")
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

    options->pluginFile = parser.isSet(QStringLiteral("plugin"))
        ? parser.value(QStringLiteral("plugin"))
        : defaultPluginFile();
    options->writes = parser.values(QStringLiteral("write"));
    options->writeFiles = parser.values(QStringLiteral("write-file"));
    options->writeDeviceGiven = parser.isSet(QStringLiteral("write-device"));
    options->writeDevice = parser.value(QStringLiteral("write-device"));
    options->json = parser.isSet(QStringLiteral("json"));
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
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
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

// Plugin log lines go to standard error, filtered by level; nothing is kept
// in memory, so a long run does not grow.
void sendPluginLog(int logLevel, const RunnerOutput &output)
{
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    QorHost::setLogSink([logLevel, &output](const QorHost::LogLine &line) {
        if (levelRank(line.level) < logLevel)
            return;
        const QByteArray text = output.scrub(line.text).toUtf8();
        std::fprintf(stderr, "%s: %s\n", QorHost::levelName(line.level), text.constData());
    });
}

void handDevicesToHost(const QList<DeviceInstancePlugin> &devices)
{
    QorHost::setDevices(devices);
    for (const DeviceInstancePlugin &device : devices)
        QorHost::addMapping(PsqlItems::writeItemUid(device.id));
}

QORInterface *loadPlugin(QPluginLoader *loader, const QString &pluginFile)
{
    QObject *instance = loader->instance();
    QORInterface *plugin = qobject_cast<QORInterface *>(instance);
    if (!plugin)
        complain(instance
                ? QStringLiteral("%1: not a QOR device plugin").arg(pluginFile)
                : QStringLiteral("cannot load the plugin: %1").arg(loader->errorString()));
    return plugin;
}

void showConfiguration(
    const QString &pluginFile, const QList<DeviceInstancePlugin> &devices, RunnerOutput *output)
{
    output->plugin(QFileInfo(pluginFile).absoluteFilePath());
    for (const DeviceInstancePlugin &device : devices)
        output->device(device);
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

// Column mode provisions its items only when the device statement ran and
// gave a row at init; says so when it did not.
void noteMissingColumnItems(const QList<DeviceInstancePlugin> &devices, RunnerOutput *output)
{
    for (const DeviceInstancePlugin &device : devices) {
        const bool columnMode
            = device.parameters.value(PsqlItems::kStoreTypeKey).toInt() == PsqlItems::kColumnMode
            && !device.parameters.value(PsqlItems::kDeviceStatementKey).isEmpty();
        if (!device.active || !columnMode)
            continue;
        if (!hasColumnItems(device))
            output->note(device,
                QStringLiteral("no column result item was provisioned: the device statement "
                               "did not run or gave no row (--log-level debug shows why)"));
    }
}

// Returns the devices as the host holds them after init.
QList<DeviceInstancePlugin> initialise(QORInterface *plugin, RunnerOutput *output)
{
    plugin->init();
    listProvisioned(output);
    const QList<DeviceInstancePlugin> initialised = QorHost::devices();
    noteMissingColumnItems(initialised, output);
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

void writeOnce(QORInterface *plugin, LogList batch, RunnerOutput *output)
{
    const QString uid = PsqlItems::writeItemUid(batch.device.id);
    plugin->writeData(&batch);
    output->write(batch, QorHost::mapping(uid).lastError);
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

QList<LogList> readBatches(const QList<DeviceInstancePlugin> &initialised, RunnerOutput *output)
{
    QList<LogList> batches;
    for (const DeviceInstancePlugin &device : initialised) {
        if (device.active)
            batches.append(readBatch(device));
    }
    if (batches.isEmpty())
        output->note(QStringLiteral("no active device: the cycles read nothing"));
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

void readCycle(QORInterface *plugin, int number, QList<LogList> *batches, RunnerOutput *output)
{
    for (LogList &batch : *batches) {
        clearErrors(&batch);
        plugin->readData(&batch);
        output->cycle(number, batch);
    }
}

// Sleeps until the deadline, waking early when a stop is requested.
void waitUntil(const QElapsedTimer &clock, qint64 deadline)
{
    while (!stopRequested) {
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0)
            return;
        QThread::msleep(ulong(qMin<qint64>(left, 50)));
    }
}

// Starts a cycle every interval from the first, until the count is done or
// a stop is requested; returns the number of cycles run.
int runCycles(
    QORInterface *plugin, QList<LogList> batches, const Options &options, RunnerOutput *output)
{
    int done = 0;
    QElapsedTimer clock;
    clock.start();
    while (!stopRequested && (options.cycles < 0 || done < options.cycles)) {
        if (done > 0)
            waitUntil(clock, qint64(done) * options.interval);
        if (stopRequested)
            break;
        ++done;
        readCycle(plugin, done, &batches, output);
    }
    return done;
}

void stop(QORInterface *plugin, int cycles, RunnerOutput *output)
{
    plugin->stopPlugin();
    output->stopped(cycles, stopRequested != 0);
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
    QList<DeviceInstancePlugin> devices;
    if (!loadDevices(options, &devices))
        return kExitBadConfiguration;
    QStringList statements;
    if (!loadWrites(options, &statements))
        return kExitBadConfiguration;
    int writeDeviceId = 0;
    if (!statements.isEmpty() && !chooseWriteDevice(options, devices, &writeDeviceId))
        return kExitBadConfiguration;

    RunnerOutput output(options.json, secretsOf(devices));
    sendPluginLog(options.logLevel, output);
    handDevicesToHost(devices);

    QPluginLoader loader(options.pluginFile);
    QORInterface *plugin = loadPlugin(&loader, options.pluginFile);
    if (!plugin)
        return kExitPluginFailure;
    showConfiguration(options.pluginFile, devices, &output);
    installStopHandlers();

    const QList<DeviceInstancePlugin> initialised = initialise(plugin, &output);
    if (!statements.isEmpty() && !stopRequested)
        writeOnce(plugin, writeBatch(initialised, writeDeviceId, statements), &output);
    const int cycles = runCycles(plugin, readBatches(initialised, &output), options, &output);
    stop(plugin, cycles, &output);
    return 0;
}
