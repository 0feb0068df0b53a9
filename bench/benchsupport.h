// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Shared pieces of the benchmark programs: the server that scripts/with-postgres
// starts, raw libpq access, the plugin loaded as the host loads it, the
// benchmark tables, and small statistics.
#ifndef PSQL_BENCHSUPPORT_H
#define PSQL_BENCHSUPPORT_H

#include <testserver.h>

#include <qorinterface.h>
#include <qorrecords.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <libpq-fe.h>

namespace Bench {

using TestServer::ServerSettings;

// From PSQL_TEST_HOST, PSQL_TEST_PORT, ...; false when no server was started.
inline bool serverSettings(ServerSettings *settings)
{
    return TestServer::readServerSettings(settings);
}

// A libpq connection of its own; null (with the reason in error) on failure.
PGconn *connectRaw(const ServerSettings &settings, QString *error);
// Runs one statement and fails loudly (returns false, prints why) on an error.
bool execRaw(PGconn *connection, const QString &statement);
// The first value of the first row, or a null text on error.
QString scalarRaw(PGconn *connection, const QString &statement);

// An active device of the benchmark server, as the host would hand it over.
DeviceInstancePlugin serverDevice(const ServerSettings &settings, int id, const QString &name);

// The plugin through QPluginLoader, cast to the host interface; null with
// the reason in error when it does not load.
QORInterface *loadPlugin(const QString &file, QString *error);

// Benchmark tables. Names avoid "t", the alias of the server-JSON statement,
// which a column of that name would shadow.
struct Tables {
    static constexpr const char *kPoll = "bench_poll";
    static constexpr const char *kBulk = "bench_bulk";
    static constexpr const char *kWrite = "bench_write";
};

// The number of rows of a table, -1 when there is no such table.
int tableRows(PGconn *connection, const char *table);
// Creates the tables unless they already hold the wanted number of rows.
bool prepareTables(PGconn *connection, int pollRows, int bulkRows);

// The bulk statement for the first rows of the bulk table, with or without
// the timestamptz column.
QString bulkStatement(int rows, bool withStamp);
// The timestamptz column alone of the first rows of the bulk table.
QString stampStatement(int rows);
// One bytea value of so many bytes (a multiple of 8), made by the server,
// in the column "blob".
QString largeValueStatement(int bytes);
// The one-row poll statement for a primary key.
QString pollStatement(int id);
// The one-row insert of the write workload, number k of a batch.
QString writeStatement(int k);
// The statement with the rows turned into JSON text by the server.
QString serverJsonStatement(const QString &statement);

double median(QVector<double> values);

// A few lines about the machine, the libraries and the server.
QStringList machineDescription(PGconn *connection);

// Current and peak resident set size of this process, in bytes.
qint64 residentBytes();
qint64 peakResidentBytes();
// Starts a new peak from the current resident set size.
bool resetPeakResident();

} // namespace Bench

#endif
