// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The PostgreSQL device plugin of the QOR host.
#ifndef PSQL_SQL_H
#define PSQL_SQL_H

#include "psqlexport.h"

#include <plugininterface.h>
#include <qorinterface.h>

#include <QObject>
#include <QString>

class QSqlDatabase;
class QSqlQuery;

// The plugin object. Its operations are thin entries over the connection
// cache (connection/) and the cycles (query/), which log through
// pluginInterface.
class PSQL_EXPORT SQL : public QObject, public QORInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QORInterface_iid)
    Q_INTERFACES(QORInterface)

public:
    bool init() override;
    bool readData(LogList *batch) override;
    bool getEventData(LogList *batch) override;
    bool logCallback(LogList *batch) override;
    bool writeData(LogList *batch) override;
    bool stopPlugin() override;

    void logDebug(QString text);
    void logInfo(QString text);
    void logWarning(QString text);
    void logError(QString text);

    // Hands the calling thread an open connection for the device; the
    // connection stays cached for the thread's next call.
    bool connectToSQLdatabase(
        DeviceInstancePlugin *device, QSqlDatabase *database, QString &connectionName);
    // Tears down the device's cached connections of every thread.
    void removeSQLdatabase(DeviceInstancePlugin *device);
    // Closes the calling thread's connection; the next use reconnects.
    void closeSQLdatabase(DeviceInstancePlugin *device);

    bool isValidReadStatement(QString statement);
    bool processQuery(QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item);
    bool handleQueryError(
        QSqlQuery *query, DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry);
    QString toJson(QSqlQuery *query);

    PluginInterface pluginInterface;
};

// The version of this build of the plugin, for tools that load it (the
// plugin's metadata holds its interface only).
extern "C" PSQL_EXPORT const char *psqlPluginVersion();

#endif
