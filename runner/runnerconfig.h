// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The runner's configuration file: devices with their parameters and items,
// turned into the host records that the plugin is given.
#ifndef PSQL_RUNNERCONFIG_H
#define PSQL_RUNNERCONFIG_H

#include <qorrecords.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace RunnerConfig {

// Reads the JSON configuration in file ("-": standard input). On success
// fills devices (items with their deviceId set, "store_type" and "query"
// among the device parameters) and returns true; otherwise error holds one
// line that names the file and the field.
bool load(const QString &file, QList<DeviceInstancePlugin> *devices, QString *error);

// How messages name the file: "standard input" for "-".
QString fileLabel(const QString &file);

// Refuses a parameter key of a device or an item that the plugin does not
// declare (the host's "store_type" and "query" are a device's too): a typo
// would otherwise be ignored, a TLS mode among them. error names the key, its
// field and the nearest known key.
bool checkParameterNames(const QString &file, const QList<DeviceInstancePlugin> &devices,
    const QStringList &deviceKeys, const QStringList &itemKeys, QString *error);

// Splits a file of SQL statements as the server reads a script: at each ";"
// outside quotes, dollar quotes and comments. Each statement's text is kept
// exactly as written, from its first token to its ";". Returns false with
// error set when the file cannot be read, leaves a quote or comment open, or
// holds no statement.
bool loadStatements(const QString &file, QStringList *statements, QString *error);

// Whether a device parameter is a secret that is never shown.
bool isSecretParameter(const QString &key);

} // namespace RunnerConfig

#endif
