// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// One device of the plugin, loaded as the host loads it, running a read and
// a write cycle at a fixed interval against an address that lists several
// servers, while something else stops, kills or promotes them. Prints one
// line per cycle (when it started, how long it took, which server answered
// or the error) and at the end a summary: cycles that failed, the longest
// run of them, the time from the first failure to the next good cycle, and
// every write judged against the rows that the writable server holds
// afterwards.
//
//   psqlfollow --address HOSTS [--seconds S] [--interval MS]
//              [--parameter KEY=VALUE]... [--table NAME]
//
// The database, role and password come from PSQL_TEST_DATABASE,
// PSQL_TEST_USER and PSQL_TEST_PASSWORD; target_session_attrs is
// read-write unless a --parameter says otherwise.
#include "benchsupport.h"

#include <qorhostcontrol.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <cstdio>

namespace {

// The defaults apply to every flag left out. The address has none, so parse refuses a command line
// without it. The entries of parameters stay raw KEY=VALUE strings until main splits them onto the
// device.
struct Options {
    QString address;
    int seconds = 30;
    int interval = 200;
    QString table = QStringLiteral("follow_rows");
    QStringList parameters;
};

// Reads the arguments as pairs of flag and value. On a bad pair it names the flag and returns
// false; a missing address or a number of zero or below also returns false, but without naming it,
// and main then prints the usage.
bool parse(const QStringList &arguments, Options *options)
{
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        // A flag at the end of the line gets an empty value here, so the same check refuses it as
        // refuses an empty argument.
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        bool ok = !next.isEmpty();
        if (a == QLatin1String("--address"))
            options->address = next;
        else if (a == QLatin1String("--seconds"))
            options->seconds = next.toInt(&ok);
        else if (a == QLatin1String("--interval"))
            options->interval = next.toInt(&ok);
        else if (a == QLatin1String("--table"))
            options->table = next;
        else if (a == QLatin1String("--parameter") && next.contains(QLatin1Char('=')))
            options->parameters.append(next);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "psqlfollow: bad argument %s\n", qPrintable(a));
            return false;
        }
        // Steps over the value just used, so that the next turn starts at a flag.
        ++i;
    }
    return !options->address.isEmpty() && options->seconds > 0 && options->interval > 0;
}

// Server errors may span several lines; cutting them to one line of at most 160 characters keeps
// the output at one line per cycle.
QString firstLine(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0).left(160);
}

// One attempted insert: the key it tried to add and the error reported for it, where an empty
// error means that the plugin reported success.
struct Write {
    qint64 n = 0;
    QString error;
};

// The rows of the table on the writable server of the list, through libpq.
bool rowsOnWritable(const Options &options, const QString &table, QSet<qint64> *rows)
{
    // libpq pairs hosts and ports by position, so an entry without a port still adds an empty
    // string: "a:5432,b" becomes host=a,b and port=5432, with the second port left to libpq's
    // default.
    QStringList hosts;
    QStringList ports;
    for (const QString &entry : options.address.split(QLatin1Char(','))) {
        hosts.append(entry.section(QLatin1Char(':'), 0, 0));
        ports.append(entry.section(QLatin1Char(':'), 1, 1));
    }
    const QByteArray conninfo
        = QStringLiteral("host=%1 port=%2 dbname='%3' user='%4' password='%5' "
                         "target_session_attrs=read-write connect_timeout=5")
              .arg(hosts.join(QLatin1Char(',')), ports.join(QLatin1Char(',')),
                  qEnvironmentVariable("PSQL_TEST_DATABASE"),
                  qEnvironmentVariable("PSQL_TEST_USER"),
                  qEnvironmentVariable("PSQL_TEST_PASSWORD"))
              .toUtf8();
    // A promotion may still be under way when the cycles end, so a failed connection is tried
    // again after a second, up to 60 times. Until some listed server accepts writes, read-write
    // makes the connection fail.
    for (int attempt = 0; attempt < 60; ++attempt) {
        PGconn *connection = PQconnectdb(conninfo.constData());
        if (PQstatus(connection) == CONNECTION_OK) {
            PGresult *result = PQexec(
                connection, QStringLiteral("SELECT n FROM %1").arg(table).toUtf8().constData());
            // A query that fails on an open connection ends the search at once with false; only
            // failed connections are retried.
            const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
            for (int r = 0; ok && r < PQntuples(result); ++r)
                rows->insert(QByteArray(PQgetvalue(result, r, 0)).toLongLong());
            PQclear(result);
            PQfinish(connection);
            return ok;
        }
        // PQconnectdb hands back an object even when connecting fails, and it has to be freed on
        // this path too.
        PQfinish(connection);
        QThread::sleep(1);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parse(app.arguments(), &options)) {
        std::fprintf(stderr,
            "usage: psqlfollow --address HOSTS [--seconds S] [--interval MS] "
            "[--parameter KEY=VALUE]... [--table NAME]\n");
        return 2;
    }
    Bench::ServerSettings settings;
    // Code 77 keeps a missing server apart from bad arguments (2) and from a run that broke off
    // (1).
    if (!Bench::serverSettings(&settings)) {
        std::fprintf(stderr, "psqlfollow: PSQL_TEST_* name no server\n");
        return 77;
    }
    QorHost::reset();
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    QString error;
    QORInterface *plugin = Bench::loadPlugin(QStringLiteral(PSQL_PLUGIN_FILE), &error);
    if (!plugin) {
        std::fprintf(stderr, "psqlfollow: %s\n", qPrintable(error));
        return 1;
    }
    DeviceInstancePlugin device = Bench::serverDevice(settings, 1, QStringLiteral("follow"));
    device.address = options.address;
    // Set before the loop below, so that a --parameter with the same key replaces it.
    device.parameters[QStringLiteral("target_session_attrs")] = QStringLiteral("read-write");
    // Only the first equals sign separates key from value: "options=-c a=b" gives the key
    // "options" and the value "-c a=b".
    for (const QString &parameter : qAsConst(options.parameters))
        device.parameters[parameter.section(QLatin1Char('='), 0, 0)]
            = parameter.section(QLatin1Char('='), 1);
    QorHost::setDevices({ device });
    plugin->init();
    // A mapping of its own for each write: the host keeps a mapping's error
    // until something overwrites it.
    int writeCount = 0;
    const auto write = [&](const QString &statement) {
        const QString writeUid = QStringLiteral("w%1").arg(++writeCount);
        QorHost::addMapping(writeUid);
        LogList batch;
        batch.device = device;
        DataItem entry;
        entry.item.uid = writeUid;
        entry.item.name = writeUid;
        entry.values[QStringLiteral("value")] = statement;
        batch.items.append(entry);
        plugin->writeData(&batch);
        return QorHost::mapping(writeUid).lastError;
    };
    // The table is made through the plugin as well, so a failure here ends the run before any
    // cycle is counted. An existing table is reused with its old rows.
    error = write(
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (n bigint PRIMARY KEY)").arg(options.table));
    if (!error.isEmpty()) {
        std::fprintf(stderr, "psqlfollow: %s\n", qPrintable(firstLine(error)));
        return 1;
    }
    // Scaling milliseconds by 1000 leaves room for a key per cycle, so a later run on the same
    // table starts above the keys of this one. The result, near 10^15, fits a bigint.
    const qint64 base = QDateTime::currentMSecsSinceEpoch() * 1000;

    QVector<Write> writes;
    int cycles = 0;
    int failed = 0;
    int longestRun = 0;
    int run = 0;
    // -1 stands for "has not happened", which the tests in the loop and the summary rely on.
    qint64 firstFailureAt = -1;
    qint64 recoveredAt = -1;
    qint64 recoveredCycleMs = -1;
    qint64 longestCycle = 0;
    QString lastPort;
    QElapsedTimer clock;
    clock.start();
    // The time is checked only between cycles, so a cycle that blocks during a failover is
    // finished and counted even when it passes the limit.
    while (clock.elapsed() < qint64(options.seconds) * 1000) {
        const qint64 startedAt = clock.elapsed();
        // Wall-clock time lets a cycle be matched with events outside this process; durations come
        // from the elapsed timer instead.
        const qint64 epoch = QDateTime::currentMSecsSinceEpoch();
        LogList reads;
        reads.device = device;
        DataItem entry;
        entry.item.uid = QStringLiteral("1_port");
        entry.item.name = entry.item.uid;
        entry.item.parameters[QStringLiteral("query_default")]
            = QStringLiteral("SELECT inet_server_port() AS p");
        // A marker that the query can't return: if it is still there after readData, the read
        // delivered nothing, and the cycle fails even without an error.
        entry.values[QStringLiteral("value")] = QStringLiteral("old");
        reads.items.append(entry);
        plugin->readData(&reads);
        Write one;
        one.n = base + cycles;
        one.error
            = write(QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(options.table).arg(one.n));
        writes.append(one);
        // Covers the read and the write, but not the pause after them.
        const qint64 took = clock.elapsed() - startedAt;
        longestCycle = qMax(longestCycle, took);

        const QString value = reads.items.first().values.value(QStringLiteral("value"));
        const QString readError = reads.device.lastError.isEmpty()
            ? reads.items.first().item.lastError
            : reads.device.lastError;
        const bool good
            = value != QLatin1String("old") && readError.isEmpty() && one.error.isEmpty();
        if (good) {
            // The value is JSON text such as [{"p":5432}]: what follows the first colon is 5432}],
            // and cutting at the brace leaves 5432.
            lastPort = value.section(QLatin1Char(':'), 1).section(QLatin1Char('}'), 0, 0);
            // Must run before the reset of run below, which would hide that failures came just
            // before. Only the first recovery is kept; later outages still count in failed and
            // longestRun.
            if (run > 0 && recoveredAt < 0) {
                recoveredAt = epoch;
                recoveredCycleMs = took;
            }
            run = 0;
            std::printf("cycle %d at %lld took %lld ms: good, server port %s\n", cycles, epoch,
                took, qPrintable(lastPort));
        } else {
            ++failed;
            // With the cycles failed, failed, good, failed, run goes 1, 2, 0, 1 and longestRun
            // stays at 2.
            longestRun = qMax(longestRun, ++run);
            if (firstFailureAt < 0)
                firstFailureAt = epoch;
            std::printf("cycle %d at %lld took %lld ms: failed: %s\n", cycles, epoch, took,
                qPrintable(firstLine(readError.isEmpty() ? one.error : readError)));
        }
        std::fflush(stdout);
        ++cycles;
        // The interval runs from start to start: at 200 ms, a cycle of 50 ms is followed by a
        // pause of 150 ms, and one of 300 ms by none.
        const qint64 rest = options.interval - (clock.elapsed() - startedAt);
        if (rest > 0)
            QThread::msleep(ulong(rest));
    }
    plugin->stopPlugin();

    QSet<qint64> rows;
    if (!rowsOnWritable(options, options.table, &rows)) {
        std::fprintf(stderr, "psqlfollow: no writable server to count the rows on\n");
        return 1;
    }
    int landed = 0, refused = 0, inDoubt = 0, lost = 0;
    // Compares what the plugin reported with what the table holds. The two last branches are told
    // apart by present alone, because the first two have already taken the cases where report and
    // table agree.
    for (const Write &w : qAsConst(writes)) {
        const bool present = rows.contains(w.n);
        if (present && w.error.isEmpty())
            ++landed;
        else if (!present && !w.error.isEmpty())
            ++refused;
        else if (present)
            ++inDoubt; // reported failed, yet committed
        else
            ++lost; // reported written, yet missing
    }
    std::printf("summary: %d cycles, %d failed, longest run of failed cycles %d, longest cycle "
                "%lld ms\n",
        cycles, failed, longestRun, longestCycle);
    // Printed only if a good cycle followed a failure. Both times are cycle starts, so the
    // recovering cycle's own duration is given separately.
    if (firstFailureAt >= 0 && recoveredAt >= 0)
        std::printf("summary: first failure at %lld, next good cycle at %lld (%lld ms later, "
                    "itself %lld ms), on server port %s\n",
            firstFailureAt, recoveredAt, recoveredAt - firstFailureAt, recoveredCycleMs,
            qPrintable(lastPort));
    std::printf("summary: writes %d landed, %d failed with their error, %d failed but committed, "
                "%d reported written but missing\n",
        landed, refused, inDoubt, lost);
    // The exit code tells only that the run reached its end; failed cycles and missing rows show
    // in the counts alone.
    return 0;
}
