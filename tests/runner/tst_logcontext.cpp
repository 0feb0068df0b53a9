// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The runner's attribution of the plugin's log lines, over the lines that
// the plugin itself logs: a provisioning, read cycles in column and result
// mode with items that run, fail and are refused, a device that does not
// open, a write batch and a stop, each line passed through the LogContext
// in order as the runner passes it. Every kind of line has its row, and a
// line that no row knows fails: a changed word in the plugin shows here.
#include "programtest.h"
#include "testsupport.h"

#include <runner/logcontext.h>

#include <qorhostcontrol.h>
#include <query/itemnames.h>

#include <QRegularExpression>

namespace {

struct Line {
    QString phase; // init, read, write or stop
    QString text;
    QString about;
};

constexpr int kColumnDevice = 21;
constexpr int kResultDevice = 22;
constexpr int kRefusedDevice = 23;
constexpr int kDownDevice = 24;
constexpr int kFailingDevice = 25;

// A row's label for a line that names no device: the device of the read
// batch that logged it, whose first line "Read SQL" must name one.
const QString kBatchDevice = QStringLiteral("<the batch's device>");
// Likewise an open's line: the device whose parameters the line before set.
const QString kOpenedDevice = QStringLiteral("<the device being opened>");

ItemInstancePlugin readItem(int deviceId, const QString &uid, const QString &statement)
{
    ItemInstancePlugin item;
    item.uid = uid;
    item.name = uid;
    item.deviceId = deviceId;
    item.parameters.insert(PsqlItems::kItemStatementKey, statement);
    return item;
}

DeviceInstancePlugin device(int id, int storeType, const QString &statement)
{
    DeviceInstancePlugin device
        = TestSupport::serverDevice(id, QStringLiteral("device %1").arg(id));
    device.parameters.insert(PsqlItems::kStoreTypeKey, QString::number(storeType));
    device.parameters.insert(PsqlItems::kDeviceStatementKey, statement);
    return device;
}

QList<DeviceInstancePlugin> fixtureDevices()
{
    DeviceInstancePlugin column
        = device(kColumnDevice, PsqlItems::kColumnMode, QStringLiteral("SELECT 12 AS speed"));
    column.items = { readItem(kColumnDevice, QStringLiteral("21_ok"), QStringLiteral("SELECT 1")),
        readItem(kColumnDevice, QStringLiteral("21_refused"),
            QStringLiteral("DELETE FROM no_such_table")),
        readItem(kColumnDevice, QStringLiteral("21_failing"),
            QStringLiteral("SELECT * FROM no_such_table")),
        readItem(kColumnDevice, QStringLiteral("21_noticed"),
            QStringLiteral("DO $$BEGIN RAISE NOTICE 'noticed'; END$$")) };
    DeviceInstancePlugin result
        = device(kResultDevice, PsqlItems::kResultMode, QStringLiteral("SELECT 1 AS a, 2 AS b"));
    result.items = { readItem(kResultDevice, PsqlItems::deviceResultUid(kResultDevice), QString()),
        readItem(kResultDevice, QStringLiteral("22_ok"), QStringLiteral("SELECT 2")) };
    DeviceInstancePlugin refused = device(kRefusedDevice, 1, QString());
    refused.address = QStringLiteral("127.0.0.1:99999");
    refused.items
        = { readItem(kRefusedDevice, QStringLiteral("23_never"), QStringLiteral("SELECT 3")) };
    DeviceInstancePlugin down = device(kDownDevice, 1, QString());
    down.parameters.insert(QStringLiteral("port"), QString::number(ProgramTest::closedPort()));
    down.parameters.insert(QStringLiteral("connect_timeout"), QStringLiteral("2"));
    down.items = { readItem(kDownDevice, QStringLiteral("24_never"), QStringLiteral("SELECT 4")) };
    // Column mode whose statement fails when init reads its first row.
    DeviceInstancePlugin failing = device(
        kFailingDevice, PsqlItems::kColumnMode, QStringLiteral("SELECT * FROM no_such_view"));
    return { column, result, refused, down, failing };
}

LogList readBatchOf(const DeviceInstancePlugin &device)
{
    LogList batch;
    batch.device = device;
    for (const ItemInstancePlugin &item : device.items) {
        if (item.uid == PsqlItems::writeItemUid(device.id))
            continue;
        DataItem entry;
        entry.item = item;
        batch.items.append(entry);
    }
    return batch;
}

LogList writeBatchOf(const DeviceInstancePlugin &device, const QStringList &statements)
{
    LogList batch;
    batch.device = device;
    ItemInstancePlugin writeItem;
    for (const ItemInstancePlugin &item : device.items) {
        if (item.uid == PsqlItems::writeItemUid(device.id))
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

// The label that the runner gives a line about the device, and, when part
// is given, about its item or statement.
QString label(int deviceId, const QString &part = QString())
{
    QString text = QStringLiteral("device %1 \"device %1\"").arg(deviceId);
    return part.isEmpty() ? text : text + QStringLiteral(", ") + part;
}

} // namespace

class TestLogContext : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyLine_data();
    void everyLine();
    void noLineUnknown();

private:
    // Which row of everyLine_data a line belongs to, or empty.
    QString rowOf(const Line &line) const;

    TestSupport::ServerSettings m_settings;
    QList<Line> m_lines;
    // Each row's phase, the pattern its lines match, and the label each of
    // those lines must have, from the pattern's match.
    struct Row {
        QString phase;
        QRegularExpression pattern;
        std::function<QString(const QRegularExpressionMatch &)> about;
    };
    QMap<QString, Row> m_rows;
};

void TestLogContext::initTestCase()
{
    PSQL_REQUIRE_SERVER(m_settings);
    QORInterface *plugin = TestSupport::pluginInterface();
    QVERIFY(plugin);
    QorHost::reset();
    LogContext context;
    QString phase;
    QorHost::setLogEcho(false);
    QorHost::setLogSink([&](const QorHost::LogLine &line) {
        m_lines.append({ phase, line.text, context.attribute(line.text) });
    });
    const QList<DeviceInstancePlugin> devices = fixtureDevices();
    QorHost::setDevices(devices);
    for (const DeviceInstancePlugin &device : devices)
        QorHost::addMapping(PsqlItems::writeItemUid(device.id));

    phase = QStringLiteral("init");
    context.beginInit(devices);
    QVERIFY(plugin->init());
    context.end();

    phase = QStringLiteral("read");
    const QList<DeviceInstancePlugin> initialised = QorHost::devices();
    for (const DeviceInstancePlugin &device : initialised) {
        LogList batch = readBatchOf(device);
        context.beginRead(batch);
        plugin->readData(&batch);
        context.end();
    }

    phase = QStringLiteral("write");
    for (const DeviceInstancePlugin &device : initialised) {
        if (device.id != kColumnDevice)
            continue;
        LogList batch = writeBatchOf(device,
            { QStringLiteral("SELECT 1"), QStringLiteral("UPDATE no_such_table SET x = 1") });
        context.beginWrite(batch);
        plugin->writeData(&batch);
        context.end();
    }

    phase = QStringLiteral("stop");
    plugin->stopPlugin();
    QorHost::setLogSink({});
    QVERIFY(!m_lines.isEmpty());

    const auto fixed = [](const QString &about) {
        return [about](const QRegularExpressionMatch &) { return about; };
    };
    const auto ofDevice
        = [](const QRegularExpressionMatch &match) { return label(match.captured(1).toInt()); };
    const auto ofItem = [](const QRegularExpressionMatch &match) {
        return label(match.captured(1).section(QLatin1Char('_'), 0, 0).toInt(),
            QStringLiteral("item ") + match.captured(1));
    };
    const auto row = [this](const char *name, const char *phase, const char *pattern,
                         std::function<QString(const QRegularExpressionMatch &)> about) {
        m_rows.insert(QLatin1String(name),
            { QLatin1String(phase), QRegularExpression(QLatin1String(pattern)), std::move(about) });
    };
    // Provisioning: only the column-mode devices open, and the lines of each
    // open are its own.
    row("init: connection added", "init", R"(^Adding new SQL connection: psql_(\d+)_)", ofDevice);
    row("init: parameters", "init", R"(^Setting PSQL parameters\. Device: device (\d+) )",
        ofDevice);
    row("init: opened", "init", R"(^Connection open to database\. Host: )", fixed(kOpenedDevice));
    row("init: connections removed", "init",
        R"(^Removing cached SQL connections for device device \d+ \((\d+)\)$)", ofDevice);
    row("init: first row failed", "init", R"(^Initial query error\. )",
        fixed(label(kFailingDevice)));
    row("init: done", "init", R"(^Returning from init$)", fixed(QString()));
    // Reads: the device's lines, and each item's own.
    row("read: begins", "read", R"(^Read SQL$)", fixed(kBatchDevice));
    row("read: connection added", "read", R"(^Adding new SQL connection: psql_(\d+)_)", ofDevice);
    row("read: parameters", "read", R"(^Setting PSQL parameters\. Device: device (\d+) )",
        ofDevice);
    row("read: opened", "read", R"(^Connection open to database\. Host: )", fixed(kBatchDevice));
    row("read: open refused", "read",
        R"(^Failed to open database! Device: device \d+ \((\d+)\) Error: )", ofDevice);
    row("read: open failed", "read", R"(^Failed to open database! Host: .* Error: )",
        fixed(kBatchDevice));
    row("read: item", "read", R"(^Reading SQL item: (\d+_\w+) Query: )", ofItem);
    row("read: item done", "read", R"(^Done reading SQL item: (\d+_\w+) Value: )", ofItem);
    row("read: column item", "read", R"(^Reading SQL item: speed Query: $)",
        fixed(label(kColumnDevice, QStringLiteral("item 21_speed_RESULT"))));
    row("read: column item done", "read", R"(^Done reading SQL item: speed Value: )",
        fixed(label(kColumnDevice, QStringLiteral("item 21_speed_RESULT"))));
    row("read: refused", "read", R"(^A read query cannot contain a DELETE statement\.$)",
        fixed(label(kColumnDevice, QStringLiteral("item 21_refused"))));
    row("read: item error", "read", R"(^Error (?:processing )?query\. Query: .*no_such_table)",
        fixed(label(kColumnDevice, QStringLiteral("item 21_failing"))));
    row("read: device statement error", "read",
        R"(^Error (?:processing )?query\. Query: .*no_such_view)", fixed(label(kFailingDevice)));
    row("read: no result", "read", R"(^Empty query\. Query: DO )",
        fixed(label(kColumnDevice, QStringLiteral("item 21_noticed"))));
    row("read: notice", "read",
        R"(^Server notice for device device \d+ \((\d+)\): NOTICE:  noticed)",
        fixed(label(kColumnDevice, QStringLiteral("item 21_noticed"))));
    row("read: device statement", "read", R"(^Reading device statement of device (\d+) Query: )",
        ofDevice);
    row("read: device statement done", "read",
        R"(^Done reading device statement of device (\d+) Value: )", ofDevice);
    row("read: done", "read", R"(^Reading done to device (\d+) Count: \d+$)", ofDevice);
    // Writes: each statement's lines, numbered; the batch's end is the device's.
    row("write: connection used", "write", R"(^Using existing SQL connection: psql_(\d+)_)",
        ofDevice);
    row("write: statement", "write", R"(^Write query to Query write Query: SELECT 1$)",
        fixed(label(kColumnDevice, QStringLiteral("write 1"))));
    row("write: failing statement", "write",
        R"(^Write query to Query write Query: UPDATE no_such_table)",
        fixed(label(kColumnDevice, QStringLiteral("write 2"))));
    row("write: error", "write", R"(^Error (?:processing )?query\. Query: UPDATE no_such_table)",
        fixed(label(kColumnDevice, QStringLiteral("write 2"))));
    row("write: done", "write", R"(^Writing done to device (\d+) Count: 2$)", ofDevice);
    // A stop is about every device.
    row("stop: begins", "stop",
        R"(^Stopping SQL plugin\. Clearing cached connections for \d+ devices$)", fixed(QString()));
    row("stop: connections removed", "stop",
        R"(^Removing cached SQL connections for device device \d+ \(\d+\)$)", fixed(QString()));
    row("stop: remaining cleared", "stop", R"(^Clearing any remaining cached Qt SQL connections$)",
        fixed(QString()));
}

QString TestLogContext::rowOf(const Line &line) const
{
    for (auto row = m_rows.constBegin(); row != m_rows.constEnd(); ++row) {
        if (row->phase == line.phase && row->pattern.match(line.text).hasMatch())
            return row.key();
    }
    return QString();
}

void TestLogContext::everyLine_data()
{
    QTest::addColumn<QString>("row");
    for (auto row = m_rows.constBegin(); row != m_rows.constEnd(); ++row)
        QTest::newRow(qPrintable(row.key())) << row.key();
}

void TestLogContext::everyLine()
{
    QFETCH(QString, row);
    const Row &expected = m_rows.value(row);
    int seen = 0;
    QString batchDevice;
    QString openedDevice;
    for (const Line &line : qAsConst(m_lines)) {
        // A read's first line names the device of its batch.
        if (line.text == QLatin1String("Read SQL"))
            batchDevice = line.about;
        if (line.text.startsWith(QLatin1String("Setting PSQL parameters. ")))
            openedDevice = line.about;
        if (rowOf(line) != row)
            continue;
        ++seen;
        QString about = expected.about(expected.pattern.match(line.text));
        if (about == kBatchDevice || about == kOpenedDevice) {
            about = about == kBatchDevice ? batchDevice : openedDevice;
            QVERIFY2(about.startsWith(QLatin1String("device ")), qPrintable(line.text));
        }
        QVERIFY2(line.about == about,
            qPrintable(QStringLiteral("\"%1\" is about \"%2\", not \"%3\"")
                           .arg(line.text, line.about, about)));
    }
    // A row that no line matched no longer covers what the plugin logs.
    QVERIFY2(seen > 0, qPrintable(QStringLiteral("no line of the kind was logged")));
}

void TestLogContext::noLineUnknown()
{
    QStringList unknown;
    for (const Line &line : qAsConst(m_lines)) {
        if (rowOf(line).isEmpty())
            unknown.append(line.phase + QStringLiteral(": ") + line.text + QStringLiteral(" [")
                + line.about + QLatin1Char(']'));
    }
    QVERIFY2(unknown.isEmpty(), qPrintable(unknown.join(QLatin1Char('\n'))));
}

PSQL_TEST_MAIN(TestLogContext)
#include "tst_logcontext.moc"
