// The runner's configuration file: devices with their parameters and items,
// turned into the host records that the plugin is given.
#ifndef PSQL_RUNNERCONFIG_H
#define PSQL_RUNNERCONFIG_H

#include <qorrecords.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace RunnerConfig {

// Reads the JSON configuration in file. On success fills devices (items with
// their deviceId set, "store_type" and "query" among the device parameters)
// and returns true; otherwise error holds one line that names the file and
// the field.
bool load(const QString &file, QList<DeviceInstancePlugin> *devices, QString *error);

// Splits a file of SQL statements: a statement ends with a line that ends
// in ";" (or with the file); blank lines and lines starting with "--" are
// skipped. Returns false with error set when the file cannot be read or
// holds no statement.
bool loadStatements(const QString &file, QStringList *statements, QString *error);

// Whether a device parameter is a secret that is never shown.
bool isSecretParameter(const QString &key);

} // namespace RunnerConfig

#endif
