// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The throwaway PostgreSQL server that scripts/with-postgres starts, as the
// tests and the benchmarks read it: its settings from the PSQL_TEST_*
// variables, and a device of the plugin that connects to it.
#ifndef PSQL_TESTSERVER_H
#define PSQL_TESTSERVER_H

#include <query/itemnames.h>

#include <qorrecords.h>

#include <QProcessEnvironment>
#include <QString>

namespace TestServer {

struct ServerSettings {
    QString host;
    int port = 0;
    QString database;
    QString user;
    QString password;
};

// False when no server was started.
inline bool readServerSettings(ServerSettings *settings)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!env.contains(QStringLiteral("PSQL_TEST_PORT")))
        return false;
    settings->host = env.value(QStringLiteral("PSQL_TEST_HOST"), QStringLiteral("127.0.0.1"));
    settings->port = env.value(QStringLiteral("PSQL_TEST_PORT")).toInt();
    settings->database = env.value(QStringLiteral("PSQL_TEST_DATABASE"));
    settings->user = env.value(QStringLiteral("PSQL_TEST_USER"));
    settings->password = env.value(QStringLiteral("PSQL_TEST_PASSWORD"));
    return true;
}

// An active device of the server, connecting with the test role.
inline DeviceInstancePlugin deviceFor(const ServerSettings &settings, int id, const QString &name)
{
    DeviceInstancePlugin device;
    device.id = id;
    device.name = name;
    device.active = true;
    device.address = settings.host;
    device.parameters[PsqlItems::kDatabaseKey] = settings.database;
    device.parameters[PsqlItems::kPortKey] = QString::number(settings.port);
    device.parameters[PsqlItems::kUserNameKey] = settings.user;
    device.parameters[PsqlItems::kPasswordKey] = settings.password;
    return device;
}

} // namespace TestServer

#endif
