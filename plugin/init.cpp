// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "sql.h"

#include <connection/connectioncache.h>
#include <connection/logwords.h>
#include <query/executor.h>
#include <query/itemnames.h>

#include <QSet>
#include <QSqlDatabase>
#include <QStringList>

namespace {

using namespace PsqlItems;

// Declares the plugin's parameters to the host, then gives each active device the items it lacks.
// init() runs the steps in that order: declarePlugin() first, then one pass over a copy of the
// host's device list. Each pass adds the write item and, when a device statement is set, either
// one result item or one item per result column, as the store mode decides. Column mode is the
// costly path, since it connects to the database and runs the statement during init(). Items are
// matched by UID, so a repeated start adds only what the device list does not show yet.
constexpr unsigned int kPluginNumber = 19;
constexpr unsigned int kPluginTimeout = 180;

enum class ProvisionedKind { Write, DeviceResult, ColumnResult };

// Looks only at the list held in this device record. Items added during the current init() do not
// appear in it, because addPluginItem() is not given the record.
bool hasItem(const DeviceInstancePlugin &device, const QString &uid)
{
    for (const ItemInstancePlugin &item : device.items) {
        if (item.uid == uid)
            return true;
    }
    return false;
}

// Only ColumnResult uses column; the other kinds ignore it. Fields that are not set here keep the
// record's defaults, so id stays 0.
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

// The item is taken by value because the host receives a non-const pointer. That pointer refers to
// this function's own copy and is valid only until the call returns.
void addMissingItem(
    PluginInterface &host, const DeviceInstancePlugin &device, ItemInstancePlugin item)
{
    if (!hasItem(device, item.uid))
        host.addPluginItem(&item);
}

// initPlugin() takes four parameter lists by position. The second carries the item parameters and
// the third the device parameters, while the first and last stay empty, so swapping them would
// declare columns for the wrong kind of record.
void declarePlugin(PluginInterface &host)
{
    const QList<DatabaseColumnStructure> none;
    const QList<DatabaseColumnStructure> itemParameters = PluginInterface::createTableStructure(
        kItemStatementKey, DatabaseColumnStructure::Text, 0);
    QList<DatabaseColumnStructure> deviceParameters
        = PluginInterface::createTableStructure(kUserNameKey, DatabaseColumnStructure::Text, 0,
            kPasswordKey, DatabaseColumnStructure::Text, 0);
    // From here on each column is built by the constructor, whose fourth argument is the default
    // text; an empty QString() there declares no default.
    deviceParameters.append(DatabaseColumnStructure(
        kDatabaseKey, DatabaseColumnStructure::Text, 0, QString(), QString()));
    deviceParameters.append(DatabaseColumnStructure(
        kPortKey, DatabaseColumnStructure::Integer, 0, kDefaultPort, QString()));
    // Bounds on the connection's waits: seconds, seconds, milliseconds (no
    // statement timeout by default), and the session's name on the server.
    deviceParameters.append(DatabaseColumnStructure(kConnectTimeoutKey,
        DatabaseColumnStructure::Integer, 0, kDefaultConnectTimeout, QString()));
    deviceParameters.append(DatabaseColumnStructure(kNetworkTimeoutKey,
        DatabaseColumnStructure::Integer, 0, kDefaultNetworkTimeout, QString()));
    deviceParameters.append(DatabaseColumnStructure(
        kStatementTimeoutKey, DatabaseColumnStructure::Integer, 0, QString(), QString()));
    deviceParameters.append(DatabaseColumnStructure(
        kApplicationNameKey, DatabaseColumnStructure::Text, 0, kDefaultApplicationName, QString()));
    // TLS: the mode, and three file paths that are empty by default.
    deviceParameters.append(DatabaseColumnStructure(
        kSslModeKey, DatabaseColumnStructure::Text, 0, kDefaultSslMode, QString()));
    for (const QString &key : { kSslRootCertKey, kSslCertKey, kSslKeyKey })
        deviceParameters.append(
            DatabaseColumnStructure(key, DatabaseColumnStructure::Text, 0, QString(), QString()));
    // Which of the address's hosts a connection takes.
    deviceParameters.append(DatabaseColumnStructure(kTargetSessionAttrsKey,
        DatabaseColumnStructure::Text, 0, kDefaultTargetSessionAttrs, QString()));
    // Whether the cycles may send their statements in pipeline mode.
    deviceParameters.append(DatabaseColumnStructure(
        kPipelineKey, DatabaseColumnStructure::Text, 0, kDefaultPipeline, QString()));
    host.initPlugin(QStringLiteral("psql"), kPluginNumber, none, itemParameters, deviceParameters,
        none, true, false, true, kPluginTimeout);
}

// Runs the device statement once on a connection of its own and adds one
// item per result column.
void provisionColumnItems(PluginInterface &host, DeviceInstancePlugin &device)
{
    PsqlConnection::ConnectionLease lease(&device, host);
    // Without a connection the device simply gets no column items. Its write item has been added
    // already, and a later init() tries again.
    if (!lease.isOpen())
        return;
    // The columns are learnt by running the statement, so it must be one
    // that the read cycle would run too. Its connection is removed after.
    QVector<PsqlQuery::PlannedStatement> statements(1);
    // The reference points into the vector, so the vector must not grow or be copied while the
    // fields are being filled.
    PsqlQuery::PlannedStatement &statement = statements.first();
    // operator[] on the parameter map inserts an empty entry for a missing key, which is one
    // reason why device cannot be const here.
    statement.facts = PsqlQuery::StatementFacts::of(device.parameters[kDeviceStatementKey]);
    statement.use = PsqlQuery::StatementUse::InitialQuery;
    statement.target = PsqlQuery::ErrorTarget::device(&device);
    // A guarded statement whose facts fail the read guard is placed as Skipped by the batch
    // planning, so it is not sent just to learn its columns.
    statement.guarded = true;
    statement.refuseTornDown = false;
    statement.watchTransaction = false;
    QStringList columns;
    bool learnt = false;
    // The callback writes to columns and learnt by reference, so both must outlive execute(). Only
    // the names are kept: a first row of (id, 7) and (name, x) leaves id and name.
    statement.done = [&columns, &learnt](PsqlQuery::StepResult result, PsqlQuery::StatementRead &,
                         const PsqlQuery::FirstRow &firstRow) {
        learnt = result == PsqlQuery::StepResult::Done;
        for (const QPair<QString, QString> &column : firstRow)
            columns.append(column.first);
    };
    PsqlQuery::Executor executor(lease, &device, host);
    executor.execute(statements);
    // Any result other than Done adds nothing, even if some names arrived. learnt starts as false,
    // so a callback that never runs ends here too.
    if (!learnt)
        return;
    // One item per column, once: UIDs identify items, and a repeated column
    // name or a later init() must not add twins.
    QSet<QString> provisioned;
    for (const QString &column : qAsConst(columns)) {
        ItemInstancePlugin columnItem
            = provisionedItem(ProvisionedKind::ColumnResult, device.id, column);
        // The two tests cover different sources: hasItem() finds items from before this init(),
        // and provisioned finds those added by this loop. With columns a, b, a and an existing
        // item for b, only a is added, and only once.
        if (hasItem(device, columnItem.uid) || provisioned.contains(columnItem.uid))
            continue;
        provisioned.insert(columnItem.uid);
        host.addPluginItem(&columnItem);
    }
}

// The write item does not depend on the store mode. With an empty device statement, or a mode
// other than the two tested here, it is the only item the device gets.
void provisionDevice(PluginInterface &host, DeviceInstancePlugin &device)
{
    addMissingItem(host, device, provisionedItem(ProvisionedKind::Write, device.id));
    // toInt() yields 0 for a missing or non-numeric store type, so such a text is compared as 0.
    if (device.parameters[kStoreTypeKey].toInt() == kResultMode
        && device.parameters[kDeviceStatementKey].length() > 0) {
        addMissingItem(host, device, provisionedItem(ProvisionedKind::DeviceResult, device.id));
        return;
    }
    if (device.parameters[kStoreTypeKey].toInt() != kColumnMode
        || device.parameters[kDeviceStatementKey].length() == 0)
        return;
    provisionColumnItems(host, device);
    // This must follow provisionColumnItems(), whose lease has ended by the time it returns. It
    // also runs when the connection could not be opened.
    PsqlConnection::removeSQLdatabase(&device, host);
}

} // namespace

bool SQL::init()
{
    declarePlugin(pluginInterface);
    // The list is a local copy, so whatever provisioning writes into a device record, such as an
    // inserted parameter, stays in this copy.
    QList<DeviceInstancePlugin> devices = pluginInterface.getPluginDevices();
    for (DeviceInstancePlugin &device : devices) {
        // An inactive device gets no items at all, not even the write item, until an init() finds
        // it active.
        if (device.active)
            provisionDevice(pluginInterface, device);
    }
    logDebug(PsqlLog::kInitDone);
    // Returned even when a device could not be reached or its statement failed, so one bad device
    // does not make init() report failure.
    return true;
}
