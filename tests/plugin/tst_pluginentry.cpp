// The plugin as the host meets it: loaded through QPluginLoader, cast by
// interface identifier, and writing its log lines through the host.
#include "testsupport.h"

#include <sql.h>

#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>

namespace {

using InstanceFunction = QObject *(*)();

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
    void recordDefaults();
    void insertingLookup();
    void copiedBatchIsIndependent();
};

void TestPluginEntry::metadata()
{
    QPluginLoader loader(QStringLiteral(PSQL_PLUGIN_FILE));
    const QJsonObject metaData = loader.metaData();
    QVERIFY2(!metaData.isEmpty(), qPrintable(loader.errorString()));
    const QString iid = metaData.value(QStringLiteral("IID")).toString();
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
    delete first;

    QObject *second = instance();
    QVERIFY(second);
    QCOMPARE(instance(), second);
    QVERIFY(qobject_cast<QORInterface *>(second));
}

void TestPluginEntry::metacast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<QString>("expected"); // "object", "interface" or "null"

    QTest::newRow("null name") << QByteArray() << true << "null";
    QTest::newRow("class name") << QByteArray("SQL") << false << "object";
    QTest::newRow("interface name") << QByteArray("QORInterface") << false << "interface";
    QTest::newRow("interface identifier") << QByteArray(QORInterface_iid) << false << "interface";
    QTest::newRow("other case") << QByteArray("sql") << false << "null";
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

void TestPluginEntry::noOpSlots()
{
    QFETCH(bool, nullBatch);
    QORInterface *plugin = TestSupport::pluginInterface();
    QVERIFY(plugin);

    LogList batch;
    batch.device.id = 3;
    batch.device.lastError = QStringLiteral("old");
    batch.device.parameters[QStringLiteral("query")] = QStringLiteral("SELECT 1");
    DataItem entry;
    entry.values[QStringLiteral("value")] = QStringLiteral("DELETE FROM t");
    entry.item.parameters[QStringLiteral("query_default")] = QStringLiteral("SELECT 2");
    batch.items.append(entry);
    const LogList before = batch;

    QorHost::clearLog();
    QVERIFY(plugin->getEventData(nullBatch ? nullptr : &batch));
    QVERIFY(plugin->logCallback(nullBatch ? nullptr : &batch));
    QVERIFY(sameBatch(batch, before));
    QCOMPARE(QorHost::logLines().size(), 0);
}

void TestPluginEntry::logWrappers_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("text");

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
    QCOMPARE(int(lines.first().level), level);
    QCOMPARE(lines.first().text, text);
}

void TestPluginEntry::recordDefaults()
{
    const DataItem entry;
    QCOMPARE(entry.hostInt1, -1);
    QCOMPARE(entry.hostInt2, 0);
    QVERIFY(entry.time.isNull());
    QCOMPARE(entry.item.accessMode, 0);
    QCOMPARE(entry.item.id, 0);
    QCOMPARE(entry.device.active, false);
}

void TestPluginEntry::insertingLookup()
{
    DeviceInstancePlugin device;
    QCOMPARE(device.parameters[QStringLiteral("store_type")].toInt(), 0);
    QVERIFY(device.parameters.contains(QStringLiteral("store_type")));
    QCOMPARE(device.parameters.value(QStringLiteral("store_type")), QString());
}

void TestPluginEntry::copiedBatchIsIndependent()
{
    LogList source;
    source.device.lastError = QStringLiteral("source");
    DataItem entry;
    entry.values[QStringLiteral("value")] = QStringLiteral("a");
    source.items.append(entry);

    LogList copy = source;
    copy.device.lastError = QStringLiteral("copy");
    copy.items[0].values[QStringLiteral("value")] = QStringLiteral("b");

    QCOMPARE(source.device.lastError, QStringLiteral("source"));
    QCOMPARE(source.items[0].values.value(QStringLiteral("value")), QStringLiteral("a"));
}

PSQL_TEST_MAIN(TestPluginEntry)
#include "tst_pluginentry.moc"
