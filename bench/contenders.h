// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The ways of getting the same rows that the benchmark sets side by side:
// the plugin's read and write cycles, raw libpq, Qt SQL alone, and the
// server's own JSON.
#ifndef PSQL_CONTENDERS_H
#define PSQL_CONTENDERS_H

#include "benchsupport.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVector>

#include <string>

namespace Bench {

// Read batches as the host builds them: one item per statement, the
// statement in the item's "query_default" parameter.
LogList readBatch(const DeviceInstancePlugin &device, const QStringList &statements);
// A write batch: one item per statement, the statement in the value.
LogList writeBatch(const DeviceInstancePlugin &device, const QStringList &statements);
// n freshly built batches that share no data with each other, so that the
// cycle does not pay for detaching copies the host would not have made.
QVector<LogList> freshBatches(
    int n, const DeviceInstancePlugin &device, const QStringList &statements, bool write);
// The value text of every item of a batch.
QStringList batchValues(const LogList &batch);

// Statements as raw libpq wants them: UTF-8, built before timing starts.
QVector<QByteArray> utf8Statements(const QStringList &statements);

// Executes a statement and touches every value; returns a checksum, or -1
// when the statement failed. lastValue, if given, gets the first row's last
// value.
qint64 rawRead(PGconn *connection, const QByteArray &statement, int *rows = nullptr,
    QByteArray *lastValue = nullptr);
// Executes a statement that returns no rows; false on error.
bool rawWrite(PGconn *connection, const QByteArray &statement);
// Sends every statement at once in libpq's pipeline mode, each without
// parameters and followed by a sync (its own implicit transaction, as when it
// runs alone), then reads the results in order and touches every value.
// Returns a checksum; succeeded gets the number of statements that returned
// rows or completed, lastValues, if given, each one's first row's last value.
qint64 rawPipeline(PGconn *connection, const QVector<QByteArray> &statements, int *succeeded,
    QVector<QByteArray> *lastValues = nullptr);
// A hand-written libpq client writing the item text that the plugin writes,
// as UTF-8, in the simplest fast way: PQexec, then the rows as compact JSON
// objects (members sorted by column name) straight from the server's text.
// Numbers are copied (numeric without the zeros that end its fraction), a
// json or jsonb text loses its blanks outside strings without being parsed,
// a timestamptz text is rewritten in local time by localtime_r() and other
// text becomes an escaped JSON string. Returns the text's size, or -1 when
// the statement failed.
qint64 rawItemText(PGconn *connection, const QByteArray &statement, std::string *text);
// The same for a one-row, one-column bytea result, the naive way: the whole
// result held, its value unescaped whole by PQunescapeBytea, then written as
// one Base64 JSON string.
qint64 rawByteaText(PGconn *connection, const QByteArray &statement, std::string *text);
// The size of the Base64 text of so many bytes, with its padding.
qint64 base64Size(qint64 bytes);

// Executes the server-JSON form and touches the text; returns its length,
// or -1 when the statement failed.
qint64 serverJsonRead(PGconn *connection, const QByteArray &statement, QByteArray *text = nullptr);

// Qt SQL alone: a connection of its own, values read with QSqlQuery::value()
// under QSql::HighPrecision.
class DriverReader {
public:
    DriverReader(const ServerSettings &settings, const QString &connectionName);
    ~DriverReader();
    bool isOpen() const;
    QString errorText() const;
    // Executes the statement and reads every value; returns a checksum, or
    // -1 when the statement failed. Without values it only steps through
    // the rows: what running a statement through Qt SQL costs by itself.
    qint64 read(const QString &statement, int *rows = nullptr, bool values = true);

private:
    QString m_name;
};

// A client that a user would pick instead: psycopg 3 in a Python child
// process (bench/psycopg_client.py), its rows turned into JSON text by
// json.dumps. Unavailable without Debian's python3-psycopg.
class PsycopgClient {
public:
    PsycopgClient();
    ~PsycopgClient();
    bool isReady() const
    {
        return m_ready;
    }
    // Why the client is not ready.
    QString errorText() const
    {
        return m_error;
    }
    struct Answer {
        double seconds = -1; // the client's own time for the whole request
        int rows = -1; // of the last statement
        int columns = -1; // of its first row
        qint64 bytes = -1; // its JSON text's UTF-8 size
    };
    // Runs every statement reps times; seconds stays -1 on failure.
    Answer read(const QStringList &statements, int reps);
    // One run of the statement in a fresh process: its peak resident memory
    // and the text's UTF-8 size.
    static bool memory(const QString &statement, qint64 *peak, qint64 *textBytes);

private:
    QProcess m_process;
    bool m_ready = false;
    QString m_error;
};

} // namespace Bench

#endif
