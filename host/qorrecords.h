// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Records that the QOR host and its device plugins exchange.
//
// Field order and types are part of the binary contract with the host; fields
// whose meaning belongs to the host alone carry neutral names (hostText1, ...).
// Every scalar is zero-initialised unless the host gives it another default.
#ifndef QOR_RECORDS_H
#define QOR_RECORDS_H

#include "qorexport.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include <cstdint>

using QorParameterMap = QMap<QString, QString>;

// One declaration of a configuration parameter (a column of the host's
// configuration tables).
struct QOR_EXPORT DatabaseColumnStructure {
    enum DataType {
        Integer = 0,
        Real = 1,
        Text = 2,
        Boolean = 3,
        Selection = 4,
    };

    struct SelectionValue {
        QString hostText1;
        QString hostText2;
    };

    DatabaseColumnStructure() = default;
    // name, data type, integer, default text, second text. This host keeps
    // them in hostText1, hostInt1, hostInt2, hostText2 and hostText3.
    DatabaseColumnStructure(
        QString name, DataType type, int number, QString defaultText, QString secondText);

    QList<SelectionValue> selectionValues;
    QString hostText1;
    int hostInt1 = 0;
    QString hostText2;
    QString hostText3;
    int hostInt2 = 0;
    unsigned char hostData[104] = {};
};

struct FileInstancePlugin {
    int hostInt1 = 0;
    QString hostText1;
    QString hostText2;
    int hostInt2 = 0;
    QString hostText3;
    QorParameterMap hostMap1;
};

struct Mapping {
    int hostInt1 = 0;
    int hostInt2 = 0;
    int hostInt3 = 0;
    int hostInt4 = 0;
    int hostInt5 = 0;
    int hostInt6 = 0;
    int hostInt7 = 0;
    int hostInt8 = 0;
    int hostInt9 = 0;
    int hostInt10 = 0;
    QString lastError;
    QString hostText1;
    QorParameterMap hostMap1;
    bool hostFlag1 = false;
    bool hostFlag2 = false;
    bool hostFlag3 = false;
    bool hostFlag4 = false;
    bool hostFlag5 = false;
    int hostInt11 = 0;
    quint64 hostWord1 = 0;
};

struct ItemInstancePlugin {
    int id = 0;
    QString uid;
    QString name;
    QString description;
    QString unit;
    bool hostFlag1 = false;
    int hostInt1 = 0;
    float hostReal1 = 0.0f;
    bool hostFlag2 = false;
    QString hostText1;
    int hostInt2 = 0;
    bool hostFlag3 = false;
    float hostReal2 = 0.0f;
    int hostInt3 = 0;
    float hostReal3 = 0.0f;
    QString hostText2;
    int hostInt4 = 0;
    QVector<QString> hostTextList1;
    int deviceId = 0;
    int accessMode = 0;
    int hostInt5 = 0;
    int hostInt6 = 0;
    int hostInt7 = 0;
    int hostInt8 = 0;
    QString lastError;
    QorParameterMap parameters;
    QList<Mapping> mappings;
};

struct DeviceInstancePlugin {
    int id = 0;
    QString hostText1;
    QString name;
    QString hostText2;
    int hostInt1 = 0;
    bool hostFlag1 = false;
    int hostInt2 = 0;
    int hostInt3 = 0;
    QString address;
    int hostInt4 = 0;
    QString lastError;
    bool hostFlag2 = false;
    bool active = false;
    QorParameterMap parameters;
    QList<ItemInstancePlugin> items;
    QList<FileInstancePlugin> files;
};

struct PluginInstancePlugin {
    int hostInt1 = 0;
    QString hostText1;
    QString hostText2;
    QString hostText3;
    QString hostText4;
    QString hostText5;
    int hostInt2 = 0;
    bool hostFlag1 = false;
    QList<DatabaseColumnStructure> columnList1;
    QList<DatabaseColumnStructure> columnList2;
    QList<DatabaseColumnStructure> columnList3;
    QList<DatabaseColumnStructure> columnList4;
    QList<DatabaseColumnStructure> columnList5;
    QList<DatabaseColumnStructure> columnList6;
    QList<DatabaseColumnStructure> columnList7;
    QList<DatabaseColumnStructure> columnList8;
    QList<DeviceInstancePlugin> devices;
    QList<ItemInstancePlugin> items;
    QList<FileInstancePlugin> files;
    quint64 hostWord1 = 0;
};

// One entry of a read or write batch.
struct DataItem {
    QorParameterMap values;
    QDateTime time;
    ItemInstancePlugin item;
    PluginInstancePlugin plugin;
    ItemInstancePlugin sourceItem;
    DeviceInstancePlugin device;
    int hostInt1 = -1;
    qint16 hostShort1 = 0;
    int hostInt2 = 0;
    quint64 hostWord1 = 0;
};

// One batch handed to the plugin's interface slots.
struct LogList {
    DeviceInstancePlugin device;
    PluginInstancePlugin plugin;
    QList<DataItem> items;
};

#endif
