// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "benchsupport.h"

#include <QFile>
#include <QObject>
#include <QPluginLoader>
#include <QSysInfo>
#include <QThread>

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>

namespace Bench {

// The caller owns the returned connection and ends it with PQfinish; the other helpers here only
// borrow it. A failed attempt is finished before returning, because libpq hands out a connection
// object even when connecting failed.
PGconn *connectRaw(const ServerSettings &settings, QString *error)
{
    // These arrays stay named locals because the values array holds raw pointers into them, which
    // must remain valid until PQconnectdbParams returns.
    const QByteArray host = settings.host.toUtf8();
    const QByteArray port = QByteArray::number(settings.port);
    const QByteArray database = settings.database.toUtf8();
    const QByteArray user = settings.user.toUtf8();
    const QByteArray password = settings.password.toUtf8();
    // Keys and values are matched by position and both arrays end in a null pointer, so a new
    // option needs an entry at the same index in each.
    const char *keys[]
        = { "host", "port", "dbname", "user", "password", "client_encoding", nullptr };
    const char *values[] = { host.constData(), port.constData(), database.constData(),
        user.constData(), password.constData(), "UTF8", nullptr };
    // The last argument 0 turns off expansion of dbname, so a database name containing "=" is
    // taken literally and not parsed as a connection string.
    PGconn *connection = PQconnectdbParams(keys, values, 0);
    if (PQstatus(connection) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied into a QString before PQfinish
        // frees it.
        if (error)
            *error = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

bool execRaw(PGconn *connection, const QString &statement)
{
    PGresult *result = PQexec(connection, statement.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(result);
    // Statements without rows, such as CREATE or INSERT, end in PGRES_COMMAND_OK and a SELECT in
    // PGRES_TUPLES_OK. Any other status counts as a failure, an empty query's included.
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
        std::fprintf(stderr, "bench: statement failed: %s\n  %s\n", qPrintable(statement),
            PQresultErrorMessage(result));
    }
    PQclear(result);
    return ok;
}

QString scalarRaw(PGconn *connection, const QString &statement)
{
    PGresult *result = PQexec(connection, statement.toUtf8().constData());
    QString value;
    // An SQL NULL arrives as empty text, while an error or a result without rows leaves the
    // QString null. Unlike execRaw, nothing is printed, so a caller that must tell these cases
    // apart has to check isNull().
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0)
        value = QString::fromUtf8(PQgetvalue(result, 0, 0));
    PQclear(result);
    return value;
}

DeviceInstancePlugin serverDevice(const ServerSettings &settings, int id, const QString &name)
{
    DeviceInstancePlugin device = TestServer::deviceFor(settings, id, name);
    // No device statement: every cycle runs the batch items' statements only.
    device.parameters[QStringLiteral("store_type")] = QStringLiteral("1");
    return device;
}

QORInterface *loadPlugin(const QString &file, QString *error)
{
    // One loader serves all calls and is pointed at another file each time. The instance it yields
    // is the library's root object, which Qt owns, so callers must not delete it.
    static QPluginLoader loader;
    loader.setFileName(file);
    QObject *instance = loader.instance();
    if (!instance) {
        if (error)
            *error = loader.errorString();
        return nullptr;
    }
    // A library can load and still offer another interface. The cast then gives null, and the
    // loader has no error text for that case, so the message is written here.
    QORInterface *plugin = qobject_cast<QORInterface *>(instance);
    if (!plugin && error)
        *error
            = QStringLiteral("the plugin does not implement ") + QStringLiteral(QORInterface_iid);
    return plugin;
}

// The catalog is asked first because counting a missing table would fail, and scalarRaw's null
// text would become 0, the same as an empty table. The name goes into the SQL unquoted and
// unescaped, so it must be a plain lower-case identifier like those in Tables.
int tableRows(PGconn *connection, const char *table)
{
    const QString exists = scalarRaw(connection,
        QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = '%1'").arg(table));
    if (exists != QLatin1String("1"))
        return -1;
    return scalarRaw(connection, QStringLiteral("SELECT count(*) FROM %1").arg(table)).toInt();
}

// Only the row count decides whether the poll and bulk tables are kept. After a change to their
// columns or formulas, an existing table with the same count keeps its old rows until it is
// dropped.
bool prepareTables(PGconn *connection, int pollRows, int bulkRows)
{
    // Deterministic rows made by the server. Labels are about 20 characters;
    // every tenth holds non-ASCII text and a quote (escaping), every fiftieth
    // is NULL.
    if (tableRows(connection, Tables::kPoll) != pollRows) {
        std::fprintf(stderr, "bench: creating %s with %d rows\n", Tables::kPoll, pollRows);
        // The chain stops at the first statement that fails. ANALYZE comes last so that the
        // planner has statistics for the loaded rows before anything is measured.
        if (!execRaw(connection, QStringLiteral("DROP TABLE IF EXISTS %1").arg(Tables::kPoll))
            || !execRaw(connection,
                QStringLiteral("CREATE TABLE %1 (id int4 PRIMARY KEY, ratio float8, "
                               "label text, stamp timestamptz)")
                    .arg(Tables::kPoll))
            || !execRaw(connection,
                QStringLiteral("INSERT INTO %1 SELECT i, i / 7.0::float8, 'poll ' || "
                               "substr(md5(i::text), 1, 15), timestamptz "
                               "'2024-01-01 00:00:00+00' + i * interval '1.25 second' "
                               "FROM generate_series(1, %2) i")
                    .arg(Tables::kPoll)
                    .arg(pollRows))
            || !execRaw(connection, QStringLiteral("ANALYZE %1").arg(Tables::kPoll)))
            return false;
    }
    if (tableRows(connection, Tables::kBulk) != bulkRows) {
        std::fprintf(stderr, "bench: creating %s with %d rows\n", Tables::kBulk, bulkRows);
        // The NULL case is tested before the quoted one, since each multiple of 50 is also a
        // multiple of 10: row 10 gets the quoted label, row 50 gets NULL. The remainder by 1000000
        // keeps amount within the nine integer digits of numeric(12,3).
        if (!execRaw(connection, QStringLiteral("DROP TABLE IF EXISTS %1").arg(Tables::kBulk))
            || !execRaw(connection,
                QStringLiteral("CREATE TABLE %1 (id int4 PRIMARY KEY, big int8, ratio float8, "
                               "amount numeric(12,3), label text, flag bool, stamp timestamptz, "
                               "doc jsonb)")
                    .arg(Tables::kBulk))
            || !execRaw(connection,
                QStringLiteral(
                    "INSERT INTO %1 SELECT i, i::int8 * 2654435761, i / 7.0::float8, "
                    "round((i * 3.14159)::numeric % 1000000, 3), "
                    "CASE WHEN i % 50 = 0 THEN NULL "
                    "WHEN i % 10 = 0 THEN 'Größe \"' || substr(md5(i::text), 1, 12) "
                    "ELSE 'label ' || substr(md5(i::text), 1, 14) END, "
                    "i % 3 = 0, timestamptz '2024-01-01 00:00:00+00' + i * interval '1.25 second', "
                    "jsonb_build_object('n', i % 1000, 'tag', 'k' || (i % 17)) "
                    "FROM generate_series(1, %2) i")
                    .arg(Tables::kBulk)
                    .arg(bulkRows))
            || !execRaw(connection, QStringLiteral("ANALYZE %1").arg(Tables::kBulk)))
            return false;
    }
    // The write table is rebuilt on each call, so inserts start from an empty table with its id
    // sequence at 1.
    return execRaw(connection, QStringLiteral("DROP TABLE IF EXISTS %1").arg(Tables::kWrite))
        && execRaw(connection,
            QStringLiteral("CREATE TABLE %1 (id bigserial, ratio float8, label text, "
                           "stamp timestamptz)")
                .arg(Tables::kWrite));
}

// Ids run from 1 without gaps, so "id <= 100" yields exactly 100 rows if the table has that many.
// The ORDER BY fixes the row order, which lets the output of different readers be compared.
QString bulkStatement(int rows, bool withStamp)
{
    const QString columns = withStamp
        ? QStringLiteral("id, big, ratio, amount, label, flag, stamp, doc")
        : QStringLiteral("id, big, ratio, amount, label, flag, doc");
    return QStringLiteral("SELECT %1 FROM %2 WHERE id <= %3 ORDER BY id")
        .arg(columns, QLatin1String(Tables::kBulk))
        .arg(rows);
}

QString stampStatement(int rows)
{
    return QStringLiteral("SELECT stamp FROM %1 WHERE id <= %2 ORDER BY id")
        .arg(QLatin1String(Tables::kBulk))
        .arg(rows);
}

// The division drops a remainder: 1024 gives 128 repeats, 2048 hex digits and so 1024 bytes, but
// 20 gives only 16 bytes.
QString largeValueStatement(int bytes)
{
    // Sixteen hex digits are eight bytes, repeated.
    return QStringLiteral("SELECT decode(repeat('0123456789abcdef', %1), 'hex') AS blob")
        .arg(bytes / 8);
}

QString pollStatement(int id)
{
    return QStringLiteral("SELECT id, ratio, label, stamp FROM %1 WHERE id = %2")
        .arg(QLatin1String(Tables::kPoll))
        .arg(id);
}

// The id is left to the sequence. The last arg() fills both places marked %3, so k = 3 writes
// ratio 1.5, label "written 3" and a stamp three seconds after midnight.
QString writeStatement(int k)
{
    return QStringLiteral("INSERT INTO %1 (ratio, label, stamp) VALUES (%2, 'written %3', "
                          "timestamptz '2024-01-01 00:00:00+00' + %3 * interval '1 second')")
        .arg(QLatin1String(Tables::kWrite))
        .arg(k * 0.5)
        .arg(k);
}

// The text is joined rather than passed through arg(), so a percent sign in the statement stays as
// it is. The statement becomes a subquery and must not end in a semicolon. With no rows, json_agg
// gives one NULL.
QString serverJsonStatement(const QString &statement)
{
    return QStringLiteral("SELECT json_agg(t)::text FROM (") + statement + QStringLiteral(") t");
}

// The vector is taken by value, so sorting leaves the caller's order alone. For 4, 1, 3 the result
// is 3; for 4, 1, 3, 2 it is (2 + 3) / 2 = 2.5.
double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

namespace {

// Gives the trimmed text after the first colon of the matching line, or a null text when the file
// or the line is absent.
QString firstLineWith(const QString &file, const QString &prefix)
{
    // Files under /proc report no size, so read them whole rather than
    // asking atEnd().
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
    }
    return QString();
}

// A line "VmRSS:   2048 kB" comes back as "2048 kB", and the part before the blank gives 2048. A
// missing line gives 0.
qint64 statusKilobytes(const char *key)
{
    const QString value = firstLineWith(QStringLiteral("/proc/self/status"), QLatin1String(key));
    return value.section(QLatin1Char(' '), 0, 0).toLongLong();
}

} // namespace

// A null connection is allowed and only leaves out the server line.
QStringList machineDescription(PGconn *connection)
{
    QStringList lines;
    struct utsname names;
    const QString kernel = uname(&names) == 0
        ? QString::fromUtf8(names.sysname) + QLatin1Char(' ') + QString::fromUtf8(names.release)
        : QStringLiteral("unknown");
    lines << QStringLiteral("CPU: %1, %2 logical cores")
                 .arg(firstLineWith(QStringLiteral("/proc/cpuinfo"), QStringLiteral("model name")))
                 .arg(QThread::idealThreadCount());
    const qint64 memoryKb
        = firstLineWith(QStringLiteral("/proc/meminfo"), QStringLiteral("MemTotal"))
              .section(QLatin1Char(' '), 0, 0)
              .toLongLong();
    lines << QStringLiteral("Memory: %1 GiB").arg(double(memoryKb) / (1024.0 * 1024.0), 0, 'f', 1);
    lines << QStringLiteral("System: %1, %2").arg(QSysInfo::prettyProductName(), kernel);
    lines << QStringLiteral("Compiler: %1, build type %2")
                 .arg(QStringLiteral(__VERSION__), QStringLiteral(PSQL_BENCH_BUILD_TYPE));
    lines << QStringLiteral("Qt %1, libpq %2")
                 .arg(QString::fromLatin1(qVersion()))
                 .arg(PQlibVersion());
    // Unset, glibc looks at /etc/localtime again at every local-time
    // conversion, which Qt SQL makes for every timestamptz value.
    lines << (qEnvironmentVariableIsSet("TZ")
            ? QStringLiteral("TZ=%1").arg(QString::fromLocal8Bit(qgetenv("TZ")))
            : QStringLiteral("TZ unset (the zone of /etc/localtime)"));
    if (connection)
        lines << QStringLiteral("Server: PostgreSQL %1 on the same machine (loopback TCP)")
                     .arg(scalarRaw(connection, QStringLiteral("SHOW server_version")));
    return lines;
}

qint64 residentBytes()
{
    return statusKilobytes("VmRSS") * 1024;
}

// The peak covers the time since the process started or since the last successful
// resetPeakResident(), so a single phase is measured by resetting first.
qint64 peakResidentBytes()
{
    return statusKilobytes("VmHWM") * 1024;
}

bool resetPeakResident()
{
    // Writing 5 to clear_refs resets the peak (VmHWM) to the current size.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    return f.write("5") == 1;
}

} // namespace Bench
