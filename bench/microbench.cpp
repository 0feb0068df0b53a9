// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Google Benchmark micro-benchmarks: the conversion of one column value per
// PostgreSQL type, and the connection request on an open cached connection.
//
// The values are the ones Qt SQL's PostgreSQL driver delivers under
// QSql::HighPrecision, fetched from the server when one is there (the
// settings of scripts/with-postgres), else built by hand with the same Qt types.
#include "benchsupport.h"

#include <connection/connectioncache.h>
#include <plugininterface.h>
#include <qorhostcontrol.h>
#include <sqljson/compactjson.h>
#include <sqljson/sqljsonconversion.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

// The name ends the benchmark's name and is the key by which registerRowText picks its columns.
// The oid travels with the value, because the conversion takes both. fetchDriverValues overwrites
// value and oid but leaves name and sql alone.
struct Sample {
    const char *name;
    int oid;
    QVariant value;
    const char *sql; // the same value as the server would send it
};

// The order counts only in that fetchDriverValues matches result columns to samples by position. A
// positive int8 is held as qulonglong and a negative one as qlonglong, so the two samples carry
// different QVariant types, and the last entry is a typed but null QVariant.
std::vector<Sample> handBuiltSamples()
{
    // 250 is milliseconds, which matches the .25 in the SQL text. The list holds this instant in
    // local time, so its clock reading depends on the machine's zone while the instant does not.
    const QDateTime stamp(QDate(2024, 1, 2), QTime(3, 4, 5, 250), QTimeZone::utc());
    return {
        { "int4", 23, QVariant(123456), "123456::int4" },
        { "int8", 20, QVariant(qulonglong(2654435761000ULL)), "2654435761000::int8" },
        { "int8_negative", 20, QVariant(qlonglong(-2654435761000LL)), "(-2654435761000)::int8" },
        { "float8", 701, QVariant(142857.14285714287), "142857.14285714287::float8" },
        { "numeric", 1700, QVariant(QStringLiteral("271828.183")), "271828.183::numeric(12,3)" },
        { "numeric_long", 1700, QVariant(QStringLiteral("1234567890.1234567")),
            "1234567890.1234567::numeric" },
        { "text", 25, QVariant(QStringLiteral("label 0123456789abcd")),
            "'label 0123456789abcd'::text" },
        { "text_non_ascii", 25, QVariant(QStringLiteral("Größe \"0123456789ab")),
            "'Größe \"0123456789ab'::text" },
        { "bool", 16, QVariant(true), "true" },
        { "timestamptz", 1184, QVariant(stamp.toLocalTime()),
            "'2024-01-02 03:04:05.25+00'::timestamptz" },
        { "jsonb", 3802, QVariant(QStringLiteral("{\"n\": 5, \"tag\": \"k5\"}")),
            "'{\"n\": 5, \"tag\": \"k5\"}'::jsonb" },
        { "bytea", 17, QVariant(QByteArray("\x00\x01\x02 binary data \xff", 18)),
            "'\\x0001022062696e617279206461746120ff'::bytea" },
        { "null", 25, QVariant(QVariant::String), "NULL::text" },
    };
}

// Replaces the hand-built values with the driver's own where a server is there.
bool fetchDriverValues(const Bench::ServerSettings &settings, std::vector<Sample> *samples)
{
    const QString name = QStringLiteral("microbench_values");
    bool ok = false;
    {
        // The database handle, the query and the record live in this inner block so that they are
        // gone before removeDatabase() runs; Qt warns that a connection is still in use if a
        // handle outlives it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setDatabaseName(settings.database);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
        db.setNumericalPrecisionPolicy(QSql::HighPrecision);
        if (db.open()) {
            QStringList columns;
            // One SELECT with a column per sample: result column i belongs to sample i, so both
            // loops must walk the vector in the same order.
            for (const Sample &s : *samples)
                columns.append(QString::fromUtf8(s.sql));
            QSqlQuery query(db);
            query.setNumericalPrecisionPolicy(QSql::HighPrecision);
            // After exec() the query stands before the first row, so next() has to succeed before
            // a value can be read.
            if (query.exec(QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")))
                && query.next()) {
                const QSqlRecord record = query.record();
                for (int i = 0; i < int(samples->size()); ++i) {
                    (*samples)[i].value = query.value(i);
                    (*samples)[i].oid = record.field(i).typeID();
                }
                // Reached only once every sample has been replaced; if connecting or the query
                // fails, the samples keep their hand-built values and the result is false.
                ok = true;
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

void registerConversions(const std::vector<Sample> &samples)
{
    for (const Sample &s : samples) {
        // Copies for the closure: registering runs nothing yet, and the benchmark body must not
        // depend on the vector or the loop variable when it is called later.
        const QVariant value = s.value;
        const int oid = s.oid;
        benchmark::RegisterBenchmark((std::string("postgresValueToJson/") + s.name).c_str(),
            [value, oid](benchmark::State &state) {
                for (auto _ : state) {
                    // Made inside the loop, so the time covers destroying the result as well as
                    // building it.
                    QJsonValue json = SqlJson::postgresValueToJson(value, oid);
                    benchmark::DoNotOptimize(json);
                }
            });
    }
}

// One bulk row (the 8 columns of the bulk workload) turned into its object
// text, the QJsonObject way and the direct way, from converted values.
void registerRowText(const std::vector<Sample> &samples)
{
    // These must equal Sample names exactly: "int8" takes the positive sample and not
    // "int8_negative". A name without a sample would drop out of the row without an error.
    const char *bulkColumns[]
        = { "int4", "int8", "float8", "numeric", "text", "bool", "timestamptz", "jsonb" };
    QVector<QString> names;
    QVector<QJsonValue> values;
    for (const char *column : bulkColumns) {
        for (const Sample &s : samples) {
            if (std::string(s.name) == column) {
                names.append(QString::fromLatin1(column));
                // Converted here, outside any timed loop, so that both row benchmarks measure only
                // the writing of text. Names and values grow together and share an index.
                values.append(SqlJson::postgresValueToJson(s.value, s.oid));
            }
        }
    }
    benchmark::RegisterBenchmark("rowText/QJsonDocument", [names, values](benchmark::State &state) {
        QByteArray text;
        for (auto _ : state) {
            // A new object for each row, so the cost of inserting every member by key is part of
            // the measurement.
            QJsonObject row;
            for (int c = 0; c < names.size(); ++c)
                row.insert(names.at(c), values.at(c));
            text = QJsonDocument(row).toJson(QJsonDocument::Compact);
            benchmark::DoNotOptimize(text.data());
        }
    });
    benchmark::RegisterBenchmark("rowText/RowWriter", [names, values](benchmark::State &state) {
        // Built once from the column names, before timing starts; each iteration pays only for a
        // fresh TextWriter, the row and taking the text, which is a QString here and UTF-8 bytes
        // in the QJsonDocument variant.
        const PsqlJson::RowWriter writer(names);
        for (auto _ : state) {
            PsqlJson::TextWriter text;
            writer.appendRow(&text, values);
            QString row = text.take();
            benchmark::DoNotOptimize(row.data());
        }
    });
}

// Registered even without a server, so that the run lists it as skipped with a reason instead of
// leaving it out.
void registerConnectionRequest(const Bench::ServerSettings &settings, bool haveServer)
{
    benchmark::RegisterBenchmark(
        "connectToSQLdatabase/open_cached", [settings, haveServer](benchmark::State &state) {
            if (!haveServer) {
                state.SkipWithError("no PostgreSQL server (run through scripts/with-postgres)");
                return;
            }
            PluginInterface host;
            DeviceInstancePlugin device
                = Bench::serverDevice(settings, 900, QStringLiteral("microbench"));
            QString name;
            // This first request is made before timing and its handle is held through the loop, so
            // the timed requests ask for a connection that is already open.
            QSqlDatabase first;
            if (!PsqlConnection::connectToSQLdatabase(&device, &first, name, host)) {
                state.SkipWithError("the connection does not open");
                return;
            }
            for (auto _ : state) {
                QSqlDatabase db;
                QString connectionName;
                const bool ok
                    = PsqlConnection::connectToSQLdatabase(&device, &db, connectionName, host);
                benchmark::DoNotOptimize(ok);
            }
            // Lets go of the handle before the connections are removed, since Qt wants none left
            // at that point. The library may call this body several times while it settles the
            // iteration count, so each call sets up and clears away for itself.
            first = QSqlDatabase();
            PsqlConnection::removeAllSQLdatabases(host);
        });
}

} // namespace

int main(int argc, char **argv)
{
    // Qt needs the application object before it loads an SQL driver plugin.
    QCoreApplication app(argc, argv);
    // The host stand-in would otherwise print or keep every log line.
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);

    Bench::ServerSettings settings;
    const bool haveServer = Bench::serverSettings(&settings);
    std::vector<Sample> samples = handBuiltSamples();
    // A server that is configured but cannot deliver the values ends the run, rather than mixing
    // hand-built values into results announced as the driver's.
    if (haveServer && !fetchDriverValues(settings, &samples)) {
        std::fprintf(stderr, "microbench: cannot read the sample values from the server\n");
        return 1;
    }
    std::fprintf(stderr, "microbench: values %s\n",
        haveServer ? "as the driver delivers them" : "built by hand");
    // Registration follows the fetch because the closures copy the samples as they are now.
    registerConversions(samples);
    registerRowText(samples);
    registerConnectionRequest(settings, haveServer);

    // Initialize() takes the library's own flags out of argv; whatever is left counts as
    // unrecognized and gives exit code 2.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
