// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The plugin as the host meets it: loaded through QPluginLoader, cast by
// interface identifier, and writing its log lines through the host.
#include "programtest.h"
#include "testsupport.h"

#include <sql.h>

#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>

namespace {

using InstanceFunction = QObject *(*)();

// Compares just what a plugin call could be expected to change: errors, parameters and values.
// Ids, names and UIDs are left out, so a difference there goes unnoticed. The sizes are compared
// first because the loop uses one index for both lists.
bool sameBatch(const LogList &a, const LogList &b)
{
    if (a.device.lastError != b.device.lastError || a.device.parameters != b.device.parameters
        || a.items.size() != b.items.size())
        return false;
    for (int i = 0; i < a.items.size(); ++i) {
        if (a.items[i].values != b.items[i].values
            || a.items[i].item.lastError != b.items[i].item.lastError
            || a.items[i].item.parameters != b.items[i].item.parameters)
            return false;
    }
    return true;
}

} // namespace

class TestPluginEntry : public QObject {
    Q_OBJECT

private slots:
    void metadata();
    void singleInstance();
    void metacast_data();
    void metacast();
    void noOpSlots_data();
    void noOpSlots();
    void logWrappers_data();
    void logWrappers();
    void provisionedItemsCarryOnlyTheirFields();
    void itemWithoutStatement();
    void resultsGoToTheCallersBatch_data();
    void resultsGoToTheCallersBatch();
};

// Reads the metadata through the loader without creating the plugin object, then checks that the
// object does implement the interface the metadata promises.
void TestPluginEntry::metadata()
{
    QPluginLoader loader(QStringLiteral(PSQL_PLUGIN_FILE));
    const QJsonObject metaData = loader.metaData();
    QVERIFY2(!metaData.isEmpty(), qPrintable(loader.errorString()));
    const QString iid = metaData.value(QStringLiteral("IID")).toString();
    // The literal pins the interface version. The comparison with the macro below would still hold
    // if the header and the plugin moved to a new version together.
    QVERIFY2(iid.endsWith(QStringLiteral(".QOR/1.0.7")), qPrintable(iid));
    QCOMPARE(iid, QStringLiteral(QORInterface_iid));
    QCOMPARE(metaData.value(QStringLiteral("className")).toString(), QStringLiteral("SQL"));
    // Nothing beyond identifier and class name is attached.
    QVERIFY(metaData.value(QStringLiteral("MetaData")).toObject().isEmpty());

    QString error;
    QObject *instance = TestSupport::pluginInstance(&error);
    QVERIFY2(instance, qPrintable(error));
    QVERIFY(qobject_cast<QORInterface *>(instance));
}

// Calls the entry function that Qt generates for a plugin. It keeps a guarded pointer to the
// object: repeated calls return the same one, and after that object is deleted the next call
// creates another.
void TestPluginEntry::singleInstance()
{
    QLibrary library(QStringLiteral(PSQL_PLUGIN_FILE));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    const auto instance = reinterpret_cast<InstanceFunction>(library.resolve("qt_plugin_instance"));
    QVERIFY(instance);
    QVERIFY(library.resolve("qt_plugin_query_metadata"));

    QObject *first = instance();
    QVERIFY(first);
    QCOMPARE(instance(), first);
    // Pointers to the instance obtained earlier are invalid from here on.
    delete first;

    // Not compared with first, since the new object may be given the same address as the deleted
    // one.
    QObject *second = instance();
    QVERIFY(second);
    QCOMPARE(instance(), second);
    QVERIFY(qobject_cast<QORInterface *>(second));
}

// Names to ask qt_metacast() for, with the pointer that must come back: the QObject part, the
// interface part or null. The comparison of names is exact, so "sql" does not match "SQL".
void TestPluginEntry::metacast_data()
{
    QTest::addColumn<QByteArray>("name");
    // A flag of its own is needed because constData() of a null QByteArray points to an empty
    // string and is not a null pointer.
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<QString>("expected"); // "object", "interface" or "null"

    QTest::newRow("null name") << QByteArray() << true << "null";
    QTest::newRow("class name") << QByteArray("SQL") << false << "object";
    QTest::newRow("interface name") << QByteArray("QORInterface") << false << "interface";
    QTest::newRow("interface identifier") << QByteArray(QORInterface_iid) << false << "interface";
    QTest::newRow("other case") << QByteArray("sql") << false << "null";
    // A name the class does not know itself is passed on to its base, so "QObject" gives the
    // object as well.
    QTest::newRow("QObject base") << QByteArray("QObject") << false << "object";
    QTest::newRow("unknown") << QByteArray("QORInterface2") << false << "null";
}

void TestPluginEntry::metacast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isNull);
    QFETCH(QString, expected);

    QObject *object = TestSupport::pluginInstance();
    QVERIFY(object);
    QORInterface *interface = qobject_cast<QORInterface *>(object);
    QVERIFY(interface);
    // The plugin class has QObject and the interface as separate bases, at different addresses.
    // Were they equal, the rows expecting "object" and "interface" could not be told apart.
    QVERIFY(static_cast<void *>(interface) != static_cast<void *>(object));

    void *result = object->qt_metacast(isNull ? nullptr : name.constData());
    if (expected == QLatin1String("object"))
        QCOMPARE(result, static_cast<void *>(object));
    else if (expected == QLatin1String("interface"))
        QCOMPARE(result, static_cast<void *>(interface));
    else
        QCOMPARE(result, nullptr);
}

void TestPluginEntry::noOpSlots_data()
{
    QTest::addColumn<bool>("nullBatch");
    QTest::newRow("null batch") << true;
    QTest::newRow("filled batch") << false;
}

// Both calls must return true, leave the batch as it was and log nothing. With a null batch the
// point is that the calls return at all; the comparison then holds by itself.
void TestPluginEntry::noOpSlots()
{
    QFETCH(bool, nullBatch);
    QORInterface *plugin = TestSupport::pluginInterface();
    QVERIFY(plugin);

    LogList batch;
    batch.device.id = 3;
    batch.device.lastError = QStringLiteral("old");
    // The device, the item and the value all carry a statement, so a call that began to process
    // the batch would have something to work on.
    batch.device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1");
    DataItem entry;
    entry.values[QStringLiteral("value")] = QStringLiteral("DELETE FROM t");
    entry.item.parameters[QStringLiteral("query_default")] = QStringLiteral("SELECT 2");
    batch.items.append(entry);
    const LogList before = batch;

    // The host's log is shared by the tests of this program, so lines from earlier ones must go
    // before the count at the end means anything.
    QorHost::clearLog();
    QVERIFY(plugin->getEventData(nullBatch ? nullptr : &batch));
    QVERIFY(plugin->logCallback(nullBatch ? nullptr : &batch));
    QVERIFY(sameBatch(batch, before));
    QCOMPARE(QorHost::logLines().size(), 0);
}

// Crosses four levels with three texts into twelve rows, named for example "warning empty". The
// index into levels is also the level number that the test expects in the log.
void TestPluginEntry::logWrappers_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("text");

    // The last text has leading blanks, quotes, letters beyond ASCII and a final line break, all
    // of which must reach the host without trimming or escaping.
    const QString texts[]
        = { QStringLiteral("x"), QString(), QStringLiteral("  blanks, \"quotes\" and ünïcödé\n") };
    const char *names[] = { "x", "empty", "unusual" };
    const char *levels[] = { "debug", "info", "warning", "error" };
    for (int level = 0; level < 4; ++level) {
        for (int t = 0; t < 3; ++t)
            QTest::addRow("%s %s", levels[level], names[t]) << level << texts[t];
    }
}

void TestPluginEntry::logWrappers()
{
    QFETCH(int, level);
    QFETCH(QString, text);
    auto *plugin = qobject_cast<SQL *>(TestSupport::pluginInstance());
    QVERIFY(plugin);

    QorHost::clearLog();
    switch (level) {
    case 0:
        plugin->logDebug(text);
        break;
    case 1:
        plugin->logInfo(text);
        break;
    case 2:
        plugin->logWarning(text);
        break;
    default:
        plugin->logError(text);
        break;
    }
    const QList<QorHost::LogLine> lines = QorHost::logLines();
    QCOMPARE(lines.size(), 1);
    // Ties the order of the host's LogLevel values to the numbers of the switch: debug 0, info 1,
    // warning 2, error 3.
    QCOMPARE(int(lines.first().level), level);
    QCOMPARE(lines.first().text, text);
}

// The fields of an item record that the plugin sets when it provisions one;
// every other field must stay as the record's defaults have it, for the
// host keeps its own data there.
void TestPluginEntry::provisionedItemsCarryOnlyTheirFields()
{
    QORInterface *plugin = TestSupport::pluginInterface();
    QVERIFY(plugin);
    // Result mode provisions without connecting.
    DeviceInstancePlugin device;
    device.id = 12;
    device.active = true;
    device.address = QStringLiteral("127.0.0.1");
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("2");
    device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1, 2");
    // This class has no init() that resets the host, so a test that depends on its devices or
    // items does so itself, and before setting the devices.
    QorHost::reset();
    QorHost::setDevices({ device });
    QVERIFY(plugin->init());

    const QList<ItemInstancePlugin> items = QorHost::addedItems();
    // The statement has two columns, yet result mode adds a single result item beside the write
    // item.
    QCOMPARE(items.size(), 2);
    // A fresh record supplies the expected values, so the test follows the record's own defaults
    // instead of repeating them. A field that the plugin starts to set must be taken out of these
    // comparisons, as hostInt1 is: it is 2 for a result item.
    const ItemInstancePlugin defaults;
    for (const ItemInstancePlugin &item : items) {
        QVERIFY(item.uid == QStringLiteral("12_WRITE") || item.uid == QStringLiteral("12_RESULT"));
        QCOMPARE(item.deviceId, 12);
        QCOMPARE(item.hostFlag1, true);
        QCOMPARE(item.hostFlag3, false);
        QCOMPARE(item.accessMode, item.uid.endsWith(QStringLiteral("_WRITE")) ? 2 : 1);
        QVERIFY(!item.name.isEmpty());
        QVERIFY(!item.description.isEmpty());
        QCOMPARE(item.id, defaults.id);
        QCOMPARE(item.unit, defaults.unit);
        QCOMPARE(item.hostReal1, defaults.hostReal1);
        QCOMPARE(item.hostFlag2, defaults.hostFlag2);
        QCOMPARE(item.hostText1, defaults.hostText1);
        QCOMPARE(item.hostInt2, defaults.hostInt2);
        QCOMPARE(item.hostReal2, defaults.hostReal2);
        QCOMPARE(item.hostInt3, defaults.hostInt3);
        QCOMPARE(item.hostReal3, defaults.hostReal3);
        QCOMPARE(item.hostText2, defaults.hostText2);
        QCOMPARE(item.hostInt4, defaults.hostInt4);
        QCOMPARE(item.hostTextList1, defaults.hostTextList1);
        QCOMPARE(item.hostInt5, defaults.hostInt5);
        QCOMPARE(item.hostInt6, defaults.hostInt6);
        QCOMPARE(item.hostInt7, defaults.hostInt7);
        QCOMPARE(item.hostInt8, defaults.hostInt8);
        QCOMPARE(item.lastError, defaults.lastError);
        QCOMPARE(item.parameters, defaults.parameters);
        QCOMPARE(item.mappings.size(), 0);
    }
    // The host's copy of the device got them too, as its configuration does.
    QCOMPARE(QorHost::devices().value(0).items.size(), 2);
}

// An item without "query_default" runs nothing and records no error; the
// plugin's look-ups leave the empty statement and value in the caller's
// entry, and the other items of the batch are read as usual.
void TestPluginEntry::itemWithoutStatement()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QORInterface *plugin = TestSupport::pluginInterface();
    QVERIFY(plugin);
    QorHost::reset();

    LogList batch;
    batch.device = TestSupport::serverDevice(13, QStringLiteral("dev13"));
    // Three cases in one batch: bare has neither statement nor value, kept has only a value from
    // before, and read has a statement. The last one shows that the two before it do not stop the
    // batch.
    DataItem bare;
    bare.item.name = QStringLiteral("bare");
    DataItem kept;
    kept.item.name = QStringLiteral("kept");
    kept.values[QStringLiteral("value")] = QStringLiteral("old");
    DataItem read;
    read.item.name = QStringLiteral("read");
    read.item.parameters[QStringLiteral("query_default")] = QStringLiteral("SELECT 3 AS n");
    batch.items = { bare, kept, read };
    QVERIFY(plugin->readData(&batch));
    // Stops the plugin before the comparisons, because a failing one returns from the test and
    // would skip it.
    plugin->stopPlugin();

    // The entry was created without parameters, so the key with its empty text comes from the
    // plugin's look-up.
    QCOMPARE(batch.items.at(0).item.parameters,
        (QorParameterMap { { QStringLiteral("query_default"), QString() } }));
    QCOMPARE(
        batch.items.at(0).values, (QorParameterMap { { QStringLiteral("value"), QString() } }));
    // Having no statement must not clear a value that is already there.
    QCOMPARE(batch.items.at(1).values.value(QStringLiteral("value")), QStringLiteral("old"));
    // A result is stored as the text of a JSON array with one object for each row, and an integer
    // stays unquoted: SELECT 3 AS n gives [{"n":3}].
    QCOMPARE(
        batch.items.at(2).values.value(QStringLiteral("value")), QStringLiteral("[{\"n\":3}]"));
    // qAsConst keeps the range-based loop from detaching the list, which a loop over a non-const
    // Qt container may do.
    for (const DataItem &entry : qAsConst(batch.items))
        QVERIFY2(entry.item.lastError.isEmpty(), qPrintable(entry.item.lastError));
    QVERIFY2(batch.device.lastError.isEmpty(), qPrintable(batch.device.lastError));
    const QStringList lines = QorHost::logTexts();
    // The item is still logged at its start and its end. Both lines end in a blank, as the query
    // and the value after it are empty.
    QVERIFY(lines.contains(QStringLiteral("Reading SQL item: bare Query: ")));
    QVERIFY(lines.contains(QStringLiteral("Done reading SQL item: bare Value: ")));
    for (const QString &line : lines)
        QVERIFY2(!line.startsWith(QStringLiteral("Error")), qPrintable(line));
}

void TestPluginEntry::resultsGoToTheCallersBatch_data()
{
    QTest::addColumn<bool>("write");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("read") << false << true;
    QTest::newRow("read, open fails") << false << false;
    QTest::newRow("write, open fails") << true << false;
}

// The plugin fills the batch it is handed, in place: the caller sees the
// values and errors there, and a copy the caller took before the call
// keeps what it had.
void TestPluginEntry::resultsGoToTheCallersBatch()
{
    QFETCH(bool, write);
    QFETCH(bool, reachable);
    TestSupport::ServerSettings settings;
    // Only the reachable case needs the test server; the rows whose open must fail run without it.
    if (reachable)
        PSQL_REQUIRE_SERVER(settings);
    QORInterface *plugin = TestSupport::pluginInterface();
    QVERIFY(plugin);
    QorHost::reset();

    LogList batch;
    batch.device = TestSupport::serverDevice(14);
    // Points the device at a port where nothing listens, so that opening the connection is
    // refused.
    if (!reachable) {
        batch.device.address = QStringLiteral("127.0.0.1");
        batch.device.parameters[QStringLiteral("port")]
            = QString::number(ProgramTest::closedPort());
    }
    for (int i = 0; i < 2; ++i) {
        DataItem entry;
        // The index goes into name and statement, so mixed-up results would show: entry 1 is "e1"
        // with "SELECT 1 AS n" and must end up with [{"n":1}].
        entry.item.uid = QStringLiteral("e%1").arg(i);
        entry.item.name = entry.item.uid;
        entry.item.parameters[QStringLiteral("query_default")]
            = QStringLiteral("SELECT %1 AS n").arg(i);
        // For a write the value is the statement to run; for a read it is an old text that the
        // result has to replace.
        entry.values[QStringLiteral("value")]
            = write ? QStringLiteral("SELECT %1").arg(i) : QStringLiteral("old");
        batch.items.append(entry);
    }
    const LogList before = batch;
    // The call returns true even when the open fails. The failure is reported in the device's
    // lastError, which is checked below.
    QVERIFY(write ? plugin->writeData(&batch) : plugin->readData(&batch));
    plugin->stopPlugin();

    if (reachable) {
        QVERIFY2(batch.device.lastError.isEmpty(), qPrintable(batch.device.lastError));
        QCOMPARE(
            batch.items.at(0).values.value(QStringLiteral("value")), QStringLiteral("[{\"n\":0}]"));
        QCOMPARE(
            batch.items.at(1).values.value(QStringLiteral("value")), QStringLiteral("[{\"n\":1}]"));
    } else {
        // Only the plugin's own prefix is compared, as the text after it comes from the driver.
        QVERIFY2(batch.device.lastError.startsWith(QStringLiteral("Failed to open database: ")),
            qPrintable(batch.device.lastError));
        // When the open fails, the first entry keeps its value: the statement to write, or the old
        // text of a read.
        QCOMPARE(batch.items.at(0).values, before.items.at(0).values);
    }
    // Qt's containers share their data until one side is changed. Writing into the caller's batch
    // must therefore detach it from the earlier copy, which has to show neither errors nor new
    // values.
    QVERIFY(before.device.lastError.isEmpty());
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(before.items.at(i).values.value(QStringLiteral("value")),
            write ? QStringLiteral("SELECT %1").arg(i) : QStringLiteral("old"));
        QVERIFY(before.items.at(i).item.lastError.isEmpty());
    }
}

PSQL_TEST_MAIN(TestPluginEntry)
#include "tst_pluginentry.moc"
