#include <query/itemnames.h>
#include <query/queryerror.h>

#include <sql.h>

#include <QSet>
#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

using namespace PsqlItems;

constexpr unsigned int kPluginNumber = 19;
constexpr unsigned int kPluginTimeout = 180;

enum class ProvisionedKind { Write, DeviceResult, ColumnResult };

bool hasItem(const DeviceInstancePlugin &device, const QString &uid)
{
    for (const ItemInstancePlugin &item : device.items) {
        if (item.uid == uid)
            return true;
    }
    return false;
}

ItemInstancePlugin provisionedItem(
    ProvisionedKind kind, int deviceId, const QString &column = QString())
{
    ItemInstancePlugin item;
    item.deviceId = deviceId;
    item.hostFlag1 = true;
    item.hostFlag3 = false;
    item.hostInt2 = 0;
    switch (kind) {
    case ProvisionedKind::Write:
        item.uid = writeItemUid(deviceId);
        item.name = QStringLiteral("Query write");
        item.description
            = QStringLiteral("SQL query write item. Auto added from QOR. Do NOT change UID.");
        item.accessMode = 2;
        item.hostInt1 = 0;
        break;
    case ProvisionedKind::DeviceResult:
        item.uid = deviceResultUid(deviceId);
        item.name = QStringLiteral("SQL device result");
        item.description = QStringLiteral(
            "SQL result from device query. Auto added from QOR. Do NOT change UID.");
        item.accessMode = 1;
        item.hostInt1 = 2;
        break;
    case ProvisionedKind::ColumnResult:
        item.uid = columnResultUid(deviceId, column);
        item.name = column;
        item.description = QStringLiteral("SQL result from device query. Column item which is auto "
                                          "added from QOR. Do NOT change UID.");
        item.accessMode = 1;
        item.hostInt1 = 0;
        break;
    }
    return item;
}

} // namespace

bool SQL::init()
{
    const QList<DatabaseColumnStructure> none;
    const QList<DatabaseColumnStructure> itemParameters = PluginInterface::createTableStructure(
        kItemStatementKey, DatabaseColumnStructure::Text, 0);
    QList<DatabaseColumnStructure> deviceParameters = PluginInterface::createTableStructure(
        QStringLiteral("username"), DatabaseColumnStructure::Text, 0, QStringLiteral("password"),
        DatabaseColumnStructure::Text, 0);
    deviceParameters.append(DatabaseColumnStructure(
        QStringLiteral("database"), DatabaseColumnStructure::Text, 0, QString(), QString()));
    deviceParameters.append(DatabaseColumnStructure(QStringLiteral("port"),
        DatabaseColumnStructure::Integer, 0, QStringLiteral("5432"), QString()));
    pluginInterface.initPlugin(QStringLiteral("psql"), kPluginNumber, none, itemParameters,
        deviceParameters, none, true, false, true, kPluginTimeout);

    QList<DeviceInstancePlugin> devices = pluginInterface.getPluginDevices();
    for (int d = 0; d < devices.size(); ++d) {
        DeviceInstancePlugin &device = devices[d];
        QString connectionName;
        if (!device.active)
            continue;

        ItemInstancePlugin writeItem = provisionedItem(ProvisionedKind::Write, device.id);
        if (!hasItem(device, writeItem.uid))
            pluginInterface.addPluginItem(&writeItem);

        if (device.parameters[kStoreTypeKey].toInt() == kResultMode
            && device.parameters[kDeviceStatementKey].length() > 0) {
            ItemInstancePlugin resultItem
                = provisionedItem(ProvisionedKind::DeviceResult, device.id);
            if (!hasItem(device, resultItem.uid))
                pluginInterface.addPluginItem(&resultItem);
            continue;
        }
        if (device.parameters[kStoreTypeKey].toInt() != kColumnMode
            || device.parameters[kDeviceStatementKey].length() == 0)
            continue;

        {
            QSqlDatabase database;
            const QString statement = device.parameters[kDeviceStatementKey];
            // The columns are learnt by running the statement, so it must be
            // one that the read cycle would run too.
            if (connectToSQLdatabase(&device, &database, connectionName)
                && isValidReadStatement(statement)) {
                QSqlQuery query(statement, database);
                const QSqlError error = PsqlQuery::statementError(query);
                if (error.type() != QSqlError::NoError) {
                    logWarning(QStringLiteral("Initial query error. Error: ") + error.text()
                        + QStringLiteral(" Query: ") + query.lastQuery());
                } else if (query.record().count() == 0 && query.numRowsAffected() == 0) {
                    logWarning(QStringLiteral("Empty query. Query: ") + query.executedQuery());
                } else if (query.next()) {
                    // One item per column, once: UIDs identify items, and a
                    // repeated column name or a later init() must not add twins.
                    const QSqlRecord record = query.record();
                    QSet<QString> provisioned;
                    for (int c = 0; c < record.count(); ++c) {
                        ItemInstancePlugin columnItem = provisionedItem(
                            ProvisionedKind::ColumnResult, device.id, record.fieldName(c));
                        if (hasItem(device, columnItem.uid) || provisioned.contains(columnItem.uid))
                            continue;
                        provisioned.insert(columnItem.uid);
                        pluginInterface.addPluginItem(&columnItem);
                    }
                }
                query.clear();
            }
        }
        removeSQLdatabase(&device);
    }
    logDebug(QStringLiteral("Returning from init"));
    return true;
}
