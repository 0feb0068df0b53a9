// psql-runner: does for a person what the QOR host does for the plugin, so
// that a device configuration can be tried before it goes into the host.
// It loads libpsql.so through QPluginLoader, hands it the configured devices
// through the stand-in host library, initialises it, runs the given writes
// once and then read cycles at an interval, and stops the plugin on exit.
#include "runnerconfig.h"
#include "runneroutput.h"

#include <qorhostcontrol.h>
#include <qorinterface.h>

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

QString writeUid(const DeviceInstancePlugin &device)
{
    return QString::number(device.id) + QStringLiteral("_WRITE");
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
        if (item.uid == writeUid(device) || seen.contains(item.uid))
            continue;
        seen.append(item.uid);
        DataItem entry;
        entry.item = item;
        batch.items.append(entry);
    }
    return batch;
}

// Errors are shown per cycle: the plugin only ever sets them, so the runner
// clears them before each call.
void clearErrors(LogList *batch)
{
    batch->device.lastError.clear();
    for (DataItem &entry : batch->items)
        entry.item.lastError.clear();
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("psql-runner"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PSQL_RUNNER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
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
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("config"),
        QStringLiteral("The JSON configuration file of devices and items."));
    const QCommandLineOption pluginOption({ QStringLiteral("p"), QStringLiteral("plugin") },
        QStringLiteral("The plugin library to load (default: the installed libpsql.so, else "
                       "that of this build)."),
        QStringLiteral("file"));
    const QCommandLineOption cyclesOption({ QStringLiteral("n"), QStringLiteral("cycles") },
        QStringLiteral("Number of read cycles; 0 runs none (default: until Ctrl-C)."),
        QStringLiteral("count"));
    const QCommandLineOption intervalOption({ QStringLiteral("i"), QStringLiteral("interval") },
        QStringLiteral("Time from the start of one cycle to the next: milliseconds, or with "
                       "the unit ms or s (default: 1s)."),
        QStringLiteral("time"), QStringLiteral("1s"));
    const QCommandLineOption writeOption({ QStringLiteral("w"), QStringLiteral("write") },
        QStringLiteral("An SQL statement to write once before the first cycle; may be repeated."),
        QStringLiteral("statement"));
    const QCommandLineOption writeFileOption({ QStringLiteral("f"), QStringLiteral("write-file") },
        QStringLiteral("A file of SQL statements to write once before the first cycle; may be "
                       "repeated (after the --write statements)."),
        QStringLiteral("file"));
    const QCommandLineOption writeDeviceOption(
        { QStringLiteral("d"), QStringLiteral("write-device") },
        QStringLiteral("The id of the device that receives the writes (default: the first "
                       "active device)."),
        QStringLiteral("id"));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
        QStringLiteral("Print one JSON object per line (events: plugin, device, provisioned, "
                       "note, write, cycle, stopped)."));
    const QCommandLineOption logLevelOption({ QStringLiteral("l"), QStringLiteral("log-level") },
        QStringLiteral("Lowest level of plugin log lines shown: debug, info, warning, error "
                       "or off (default: warning)."),
        QStringLiteral("level"), QStringLiteral("warning"));
    parser.addOptions({ pluginOption, cyclesOption, intervalOption, writeOption, writeFileOption,
        writeDeviceOption, jsonOption, logLevelOption });

    if (!parser.parse(QCoreApplication::arguments())) {
        complain(parser.errorText() + QStringLiteral(" (see --help)"));
        return kExitBadConfiguration;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        complain(positional.isEmpty()
                ? QStringLiteral("no configuration file given (see --help)")
                : QStringLiteral("one configuration file expected, got %1 (see --help)")
                      .arg(positional.size()));
        return kExitBadConfiguration;
    }

    int cycles = -1; // until Ctrl-C
    if (parser.isSet(cyclesOption)) {
        bool ok = false;
        cycles = parser.value(cyclesOption).toInt(&ok);
        if (!ok || cycles < 0) {
            complain(QStringLiteral("--cycles: expected a whole number of 0 or more, got \"%1\"")
                         .arg(parser.value(cyclesOption)));
            return kExitBadConfiguration;
        }
    }
    int interval = 1000;
    if (!parseInterval(parser.value(intervalOption), &interval)) {
        complain(QStringLiteral(
            "--interval: expected milliseconds or a time such as 500ms or 2s, got \"%1\"")
                     .arg(parser.value(intervalOption)));
        return kExitBadConfiguration;
    }
    int logLevel = 2;
    if (!parseLevel(parser.value(logLevelOption), &logLevel)) {
        complain(
            QStringLiteral("--log-level: expected debug, info, warning, error or off, got \"%1\"")
                .arg(parser.value(logLevelOption)));
        return kExitBadConfiguration;
    }

    QList<DeviceInstancePlugin> devices;
    QString error;
    if (!RunnerConfig::load(positional.first(), &devices, &error)) {
        complain(error);
        return kExitBadConfiguration;
    }

    QStringList statements = parser.values(writeOption);
    for (const QString &file : parser.values(writeFileOption)) {
        if (!RunnerConfig::loadStatements(file, &statements, &error)) {
            complain(QStringLiteral("--write-file: ") + error);
            return kExitBadConfiguration;
        }
    }
    int writeDevice = -1;
    if (!statements.isEmpty()) {
        if (parser.isSet(writeDeviceOption)) {
            bool ok = false;
            const int id = parser.value(writeDeviceOption).toInt(&ok);
            for (int i = 0; ok && i < devices.size(); ++i) {
                if (devices.at(i).id == id)
                    writeDevice = i;
            }
            if (writeDevice < 0) {
                complain(QStringLiteral("--write-device: no device with the id \"%1\" in %2")
                             .arg(parser.value(writeDeviceOption), positional.first()));
                return kExitBadConfiguration;
            }
            // The host writes only to active devices; only they have a write item.
            if (!devices.at(writeDevice).active) {
                complain(QStringLiteral("--write-device: device %1 is inactive in %2")
                             .arg(parser.value(writeDeviceOption), positional.first()));
                return kExitBadConfiguration;
            }
        } else {
            for (int i = 0; i < devices.size() && writeDevice < 0; ++i) {
                if (devices.at(i).active)
                    writeDevice = i;
            }
            if (writeDevice < 0) {
                complain(QStringLiteral("--write: %1 has no active device to write to")
                             .arg(positional.first()));
                return kExitBadConfiguration;
            }
        }
    }

    QStringList secrets;
    for (const DeviceInstancePlugin &device : devices) {
        for (auto it = device.parameters.constBegin(); it != device.parameters.constEnd(); ++it) {
            if (RunnerConfig::isSecretParameter(it.key()))
                secrets.append(it.value());
        }
    }
    RunnerOutput output(parser.isSet(jsonOption), secrets);

    // Plugin log lines go to standard error, filtered by level; nothing is
    // kept in memory, so a long run does not grow.
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    QorHost::setLogSink([logLevel, &output](const QorHost::LogLine &line) {
        if (levelRank(line.level) < logLevel)
            return;
        const QByteArray text = output.scrub(line.text).toUtf8();
        std::fprintf(stderr, "%s: %s\n", QorHost::levelName(line.level), text.constData());
    });

    QorHost::setDevices(devices);
    for (const DeviceInstancePlugin &device : devices)
        QorHost::addMapping(writeUid(device));

    const QString pluginFile
        = parser.isSet(pluginOption) ? parser.value(pluginOption) : defaultPluginFile();
    QPluginLoader loader(pluginFile);
    QObject *instance = loader.instance();
    QORInterface *plugin = qobject_cast<QORInterface *>(instance);
    if (!plugin) {
        complain(instance ? QStringLiteral("%1: not a QOR device plugin").arg(pluginFile)
                          : QStringLiteral("cannot load the plugin: %1").arg(loader.errorString()));
        return kExitPluginFailure;
    }
    output.plugin(QFileInfo(pluginFile).absoluteFilePath());
    for (const DeviceInstancePlugin &device : devices)
        output.device(device);

    installStopHandlers();

    plugin->init();

    // What init added, in the order of its first addition.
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
        output.provisioned(added.value(uid), times.value(uid));
    const QList<DeviceInstancePlugin> initialised = QorHost::devices();
    for (const DeviceInstancePlugin &device : initialised) {
        // Column mode provisions its items only when the device statement ran
        // and gave a row at init; say so when it did not.
        const bool columnMode = device.parameters.value(QStringLiteral("store_type")).toInt() == 0
            && !device.parameters.value(QStringLiteral("query")).isEmpty();
        if (!device.active || !columnMode)
            continue;
        // Provisioned now or configured before, column items are the
        // "<id>_<column>_RESULT" items of the device.
        const QString prefix = QString::number(device.id) + QLatin1Char('_');
        const QString suffix = QStringLiteral("_RESULT");
        bool columnItems = false;
        for (const ItemInstancePlugin &item : device.items) {
            if (item.uid.startsWith(prefix) && item.uid.endsWith(suffix)
                && item.uid.size() > prefix.size() + suffix.size())
                columnItems = true;
        }
        if (!columnItems)
            output.note(device,
                QStringLiteral("no column result item was provisioned: the device statement "
                               "did not run or gave no row (--log-level debug shows why)"));
    }

    if (!statements.isEmpty() && !stopRequested) {
        const int id = devices.at(writeDevice).id;
        LogList batch;
        for (const DeviceInstancePlugin &device : initialised) {
            if (device.id == id)
                batch.device = device;
        }
        ItemInstancePlugin writeItem;
        writeItem.uid = writeUid(batch.device);
        writeItem.name = writeItem.uid;
        writeItem.deviceId = id;
        for (const ItemInstancePlugin &item : batch.device.items) {
            if (item.uid == writeItem.uid)
                writeItem = item;
        }
        for (const QString &statement : statements) {
            DataItem entry;
            entry.item = writeItem;
            entry.values.insert(QStringLiteral("value"), statement);
            batch.items.append(entry);
        }
        plugin->writeData(&batch);
        output.write(batch, QorHost::mapping(writeItem.uid).lastError);
    }

    QList<LogList> batches;
    for (const DeviceInstancePlugin &device : initialised) {
        if (device.active)
            batches.append(readBatch(device));
    }

    if (batches.isEmpty())
        output.note(QStringLiteral("no active device: the cycles read nothing"));

    int done = 0;
    QElapsedTimer clock;
    clock.start();
    while (!stopRequested && (cycles < 0 || done < cycles)) {
        if (done > 0)
            waitUntil(clock, qint64(done) * interval);
        if (stopRequested)
            break;
        ++done;
        for (LogList &batch : batches) {
            clearErrors(&batch);
            plugin->readData(&batch);
            output.cycle(done, batch);
        }
    }

    plugin->stopPlugin();
    output.stopped(done, stopRequested != 0);
    QorHost::setLogSink({});
    return 0;
}
