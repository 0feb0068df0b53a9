// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Host services that a device plugin calls, and the host's database lock.
#ifndef QOR_PLUGININTERFACE_H
#define QOR_PLUGININTERFACE_H

#include "qorexport.h"
#include "qorrecords.h"

#include <QList>
#include <QString>

class QOR_EXPORT PluginInterface {
public:
    PluginInterface();
    ~PluginInterface();

    static QList<DatabaseColumnStructure> createTableStructure(
        QString name, DatabaseColumnStructure::DataType type, int number);
    static QList<DatabaseColumnStructure> createTableStructure(QString name1,
        DatabaseColumnStructure::DataType type1, int number1, QString name2,
        DatabaseColumnStructure::DataType type2, int number2);

    bool initPlugin(QString pluginName, unsigned int number, QList<DatabaseColumnStructure> list1,
        QList<DatabaseColumnStructure> list2, QList<DatabaseColumnStructure> list3,
        QList<DatabaseColumnStructure> list4, bool flag1, bool flag2, bool flag3,
        unsigned int number2);
    QList<DeviceInstancePlugin> getPluginDevices();
    bool addPluginItem(ItemInstancePlugin *item);
    bool getMapping(DataItem *entry, Mapping *&mapping);
    bool watchdogAddHeartbeat(DeviceInstancePlugin *device);

    void logDebug(QString text);
    void logInfo(QString text);
    void logWarning(QString text);
    void logError(QString text);

private:
    Q_DISABLE_COPY(PluginInterface)
};

class QOR_EXPORT Database {
public:
    // One process-wide lock around the registration, look-up, closing and
    // removal of Qt SQL connections, shared by the host and its plugins.
    static void lockDatabaseMutex();
    static void unlockDatabaseMutex();
};

#endif
