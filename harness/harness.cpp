// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The console entry of the library: drives one plugin object against a test
// database without the host, writing once and then reading and printing the
// item's value every 300 ms, for ever.
//
// Every connection value comes from the environment (PSQL_HARNESS_*). What a
// setting that is not set falls back to is a fixed demonstration account
// built into the library, not a configuration: host qor-testdb, port 3306
// (not PostgreSQL's 5432, so a usual server needs PSQL_HARNESS_PORT), the
// database testdb and the role qortest (see docs/development.md, "The
// console entry").
#include "psqlexport.h"
#include "sql.h"

#include <query/itemnames.h>

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <QtGlobal>

namespace {

QString setting(const char *name, const char *defaultValue)
{
    return qEnvironmentVariable(name, QString::fromLatin1(defaultValue));
}

} // namespace

PSQL_EXPORT int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    DeviceInstancePlugin device;
    device.address = setting("PSQL_HARNESS_HOST", "qor-testdb");
    device.parameters[PsqlItems::kDatabaseKey] = setting("PSQL_HARNESS_DATABASE", "testdb");
    device.parameters[PsqlItems::kPortKey] = setting("PSQL_HARNESS_PORT", "3306");
    device.parameters[PsqlItems::kUserNameKey] = setting("PSQL_HARNESS_USER", "qortest");
    device.parameters[PsqlItems::kPasswordKey] = setting("PSQL_HARNESS_PASSWORD", "qorpass");
    // The plugin reads none of the ssl_ keys; they travel with the device as
    // a host would hand them over. It takes a device's parameters by the keys
    // it declares and gives libpq nothing else, so ssl_cipher chooses no
    // cipher, and the certificate paths, relative to the working folder, may
    // name files that do not exist: the connection opens without them, on
    // libpq's defaults (sslmode prefer unless PGSSLMODE says otherwise).
    device.parameters[QStringLiteral("ssl_enable")] = QStringLiteral("1");
    device.parameters[QStringLiteral("ssl_ca")]
        = setting("PSQL_HARNESS_SSL_CA", "../testcerts/qortest-ca-cert.pem");
    device.parameters[QStringLiteral("ssl_cert")]
        = setting("PSQL_HARNESS_SSL_CERT", "../testcerts/qortest-client-cert-2048.pem");
    device.parameters[QStringLiteral("ssl_key")]
        = setting("PSQL_HARNESS_SSL_KEY", "../testcerts/qortest-client-key-2048.pem");
    device.parameters[QStringLiteral("ssl_cipher")] = QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256");

    LogList batch;
    batch.device = device;

    SQL plugin;

    DataItem entry;
    entry.item.parameters[PsqlItems::kItemStatementKey]
        = QStringLiteral("SELECT Column_2 FROM QORTable LIMIT 1");
    batch.items.append(entry);

    plugin.writeData(&batch);

    for (;;) {
        plugin.readData(&batch);
        for (DataItem &item : batch.items)
            qDebug() << "Val: " << item.values[PsqlItems::kValueKey];
        QThread::msleep(300);
    }
}
