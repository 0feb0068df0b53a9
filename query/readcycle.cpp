#include "itemnames.h"
#include "queryerror.h"

#include <sql.h>

#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

using namespace PsqlItems;

bool SQL::readData(LogList *batch)
{
    if (!batch)
        return true;
    logDebug(QStringLiteral("Read SQL"));
    DeviceInstancePlugin *device = &batch->device;
    QString connectionName;
    QSqlDatabase database;
    if (connectToSQLdatabase(device, &database, connectionName)) {
        const bool columnMode = device->parameters[kStoreTypeKey].toInt() == kColumnMode
            && device->parameters[kDeviceStatementKey].length() > 0;
        const bool resultMode = device->parameters[kStoreTypeKey].toInt() == kResultMode
            && device->parameters[kDeviceStatementKey].length() > 0;
        const QString resultUid = deviceResultUid(device->id);

        for (int i = 0; i < batch->items.size(); ++i) {
            DataItem &entry = batch->items[i];
            const QString statement = entry.item.parameters[kItemStatementKey];
            logDebug(QStringLiteral("Reading SQL item: ") + entry.item.name
                + QStringLiteral(" Query: ") + statement);
            if (!isValidReadStatement(statement))
                continue;
            if (statement.length() > 0) {
                // The result arrives buffered; it is not switched to
                // forward-only afterwards, which would cut it to its first row.
                QSqlQuery query(statement, database);
                if (processQuery(&query, device, &entry.item))
                    entry.values[kValueKey] = toJson(&query);
                query.clear();
            }
            logDebug(QStringLiteral("Done reading SQL item: ") + entry.item.name
                + QStringLiteral(" Value: ") + entry.values[kValueKey]);
        }

        if (columnMode) {
            const QString statement = device->parameters[kDeviceStatementKey];
            if (isValidReadStatement(statement)) {
                QSqlQuery query(statement, database);
                if (processQuery(&query, device, nullptr)) {
                    const QSqlRecord record = query.record();
                    // Without a first row every column reads as empty text.
                    const bool onRow = query.isValid();
                    for (int c = 0; c < record.count(); ++c) {
                        const QString uid = columnResultUid(device->id, record.fieldName(c));
                        const QString text = onRow ? query.value(c).toString() : QString();
                        for (int i = 0; i < batch->items.size(); ++i) {
                            if (batch->items[i].item.uid == uid)
                                batch->items[i].values[kValueKey] = text;
                        }
                    }
                } else if (PsqlQuery::statementError(query).type() != QSqlError::NoError) {
                    // The outcome check already handled the error once; an
                    // empty outcome is no error and keeps its device text.
                    handleQueryError(&query, device, nullptr, nullptr);
                }
                query.clear();
            }
        }

        if (resultMode) {
            DataItem *resultEntry = nullptr;
            for (int i = 0; i < batch->items.size(); ++i) {
                if (batch->items[i].item.uid == resultUid) {
                    resultEntry = &batch->items[i];
                    break;
                }
            }
            if (resultEntry) {
                const QString statement = device->parameters[kDeviceStatementKey];
                if (isValidReadStatement(statement)) {
                    QSqlQuery query(statement, database);
                    if (processQuery(&query, device, &resultEntry->item)
                        && (query.numRowsAffected() > 1 || query.record().count() > 1))
                        resultEntry->values[kValueKey] = toJson(&query);
                    query.clear();
                }
            }
        }
    }
    logDebug(QStringLiteral("Reading done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
    return true;
}
