// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Latency: a read cycle and a write batch through a loopback proxy that
// holds every chunk for a delay in each direction, next to raw libpq one
// statement at a time, raw libpq's pipeline mode and one round trip.
#include "run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Bench {

namespace {

// Item k's statement: one row of the server's time and k.
QString latencyStatement(int k)
{
    // For k = 3 the text is "SELECT now(), 3::int AS k". The two columns are what
    // checkLatencyTexts later expects, and k ties a result to its statement.
    return QStringLiteral("SELECT now(), %1::int AS k").arg(k);
}

// Each item's text: one row of a time and the item's own index.
QString checkLatencyTexts(const QStringList &texts, int items)
{
    if (texts.size() != items)
        return QStringLiteral("%1 item texts, expected %2").arg(texts.size()).arg(items);
    for (int k = 0; k < items; ++k) {
        // Proves that the text is an array of exactly one object with two members, so the parse
        // below can take the first row without testing again.
        const QString error = checkItemText(texts[k], 1, 2);
        if (!error.isEmpty())
            return QStringLiteral("item %1: ").arg(k) + error;
        const QJsonObject row
            = QJsonDocument::fromJson(texts[k].toUtf8()).array().first().toObject();
        // A missing "k" reads as an undefined value and differs from the number k, so it is
        // reported too. The time changes with each run, so it only has to be a non-empty string.
        if (row.value(QLatin1String("k")) != QJsonValue(k)
            || row.value(QLatin1String("now")).toString().isEmpty())
            return QStringLiteral("item %1 reads %2").arg(k).arg(texts[k]);
    }
    return QString();
}

// Each statement's k, as raw libpq read it.
QString checkValues(const QVector<QByteArray> &values, int items)
{
    // The count comes first because the loop indexes values up to items - 1.
    if (values.size() != items)
        return QStringLiteral("%1 results, expected %2").arg(values.size()).arg(items);
    for (int k = 0; k < items; ++k) {
        // Compares decimal text, so statement 7 must give exactly "7". Results in the wrong order
        // fail here as well.
        if (values[k] != QByteArray::number(k))
            return QStringLiteral("statement %1 gave k %2")
                .arg(k)
                .arg(QString::fromUtf8(values[k]));
    }
    return QString();
}

// One row of the table: a cycle at one delay and size.
struct LatencyRow {
    QString cycle;
    int delayUs = 0;
    int items = 0;
    // -1 means that the plugin was not measured; the table and the goals test for >= 0. The four
    // times are in seconds, unlike delayUs.
    double plugin = -1;
    double each = 0;
    double pipeline = 0;
    double roundTrip = 0;
    QString trips;
    QString cpu;
};

// The contender's round trips through the proxy: those of its last run.
std::shared_ptr<quint64> countTrips(Contender *c, const DelayProxy *proxy)
{
    // Shared, because the new run function writes the count long after this function has returned,
    // and tripsText reads it through the returned pointer.
    auto trips = std::make_shared<quint64>(0);
    // The original function has to be copied before c->run is replaced, or the wrapper would call
    // itself.
    const auto run = c->run;
    c->run = [=] {
        // Taking the difference around run() alone leaves out what prepare and check send. If the
        // counter goes from 40 to 90, the run took 50 trips. Each run overwrites the last count.
        const quint64 before = proxy->turns();
        const qint64 result = run();
        *trips = proxy->turns() - before;
        return result;
    };
    return trips;
}

// The client thread's processor time per cycle, user and system, of the
// plugin and the raw pipeline.
QString cpuText(const QVector<CpuTime> &cpu, bool withPlugin)
{
    // Adds two medians that were taken separately, so the sum need not be the median of the summed
    // times.
    const auto both = [](const CpuTime &t) { return ms(t.user + t.system); };
    // Relies on the order in which latency() appends the contenders: plugin, each, pipeline, round
    // trip. Without the plugin each index drops by one.
    const int pipeline = withPlugin ? 2 : 1;
    return (withPlugin ? both(cpu[0]) : QStringLiteral("n/a")) + QStringLiteral(", ")
        + both(cpu[pipeline]);
}

// The round trips of a cycle's contenders but the last (one round trip).
QString tripsText(const QVector<std::shared_ptr<quint64>> &trips, bool withPlugin)
{
    QStringList counts;
    if (!withPlugin)
        counts.append(QStringLiteral("n/a"));
    // With the plugin, four counters give three numbers. Without it, three counters give two, and
    // the "n/a" above keeps the column at three entries.
    for (int i = 0; i + 1 < trips.size(); ++i)
        counts.append(QString::number(*trips[i]));
    return counts.join(QStringLiteral(", "));
}

QString delayText(int delayUs)
{
    // Three significant digits without trailing zeros: 500 gives "0.5" and 2000 gives "2".
    return QString::number(delayUs / 1000.0, 'g', 3);
}

} // namespace

void Run::latency()
{
    QString error;
    proxy = std::make_unique<DelayProxy>();
    // A proxy that does not start marks the run as failed and leaves this workload without a
    // table; the caller is not stopped.
    if (!proxy->start(settings.host, settings.port, &error)) {
        fail(QStringLiteral("latency: ") + error);
        return;
    }
    // A copy with a new host and port, so the remaining settings still describe the same server
    // and settings itself stays as it was.
    ServerSettings proxied = settings;
    proxied.host = QStringLiteral("127.0.0.1");
    proxied.port = proxy->port();
    PGconn *connection = connectRaw(proxied, &error);
    if (!connection) {
        fail(QStringLiteral("latency: cannot connect through the proxy: ") + error);
        return;
    }
    // A device of its own, so its cached connection goes through the proxy.
    const DeviceInstancePlugin through
        = serverDevice(proxied, 200, QStringLiteral("bench latency"));
    const QString truncate
        = QStringLiteral("TRUNCATE %1 RESTART IDENTITY").arg(QLatin1String(Tables::kWrite));
    // Text that is no number converts to 0, so an unreadable count shows up as missing rows in the
    // check of a write batch.
    const auto countRows = [this] {
        return scalarRaw(
            admin, QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(Tables::kWrite)))
            .toInt();
    };
    const QByteArray roundTripStatement("SELECT 1");
    const int cycles = sizes.latencyCycles;

    // One statement, one round trip: the floor that a cycle cannot pass.
    const auto roundTrip = [=] {
        // Each call makes a counter of its own, so the read and the write contenders share no
        // state. It starts at -1, so a run that never sets it fails the check.
        auto rows = std::make_shared<int>(-1);
        Contender c;
        c.name = QStringLiteral("one round trip");
        c.run = [=] { return rawRead(connection, roundTripStatement, rows.get()); };
        c.check = [=] {
            return *rows == 1 ? QString() : QStringLiteral("%1 rows, expected 1").arg(*rows);
        };
        return c;
    };

    QVector<LatencyRow> rows;
    for (int delayUs : sizes.latencyDelaysUs) {
        // Set once per delay, on the proxy that the open connections already use; they are not
        // reopened between delays.
        proxy->setDelay(std::chrono::microseconds(delayUs));
        for (int items : sizes.latencyItems) {
            QStringList reads;
            QStringList writes;
            for (int k = 0; k < items; ++k) {
                reads.append(latencyStatement(k));
                // Reads are numbered from 0 and writes from 1: two items read k = 0 and 1 and
                // write numbers 1 and 2.
                writes.append(writeStatement(k + 1));
            }
            // Converted once, ahead of the timing, so the raw runs that use these bytes are not
            // charged for the conversion.
            const QVector<QByteArray> readBytes = utf8Statements(reads);
            const QVector<QByteArray> writeBytes = utf8Statements(writes);

            // The read cycle.
            QVector<Contender> contenders;
            if (plugin) {
                // The three lambdas capture by value; the shared pointer is what lets check see
                // the batch that prepare made and run filled.
                auto batch = std::make_shared<QVector<LogList>>();
                Contender c;
                c.name = QStringLiteral("plugin");
                // Runs before the clock starts, so building a new batch for every cycle costs the
                // plugin no measured time.
                c.prepare = [=] { *batch = freshBatches(1, through, reads, false); };
                c.run = [=] {
                    plugin->readData(&batch->first());
                    return qint64(batch->first().items.size());
                };
                c.check = [=] { return checkLatencyTexts(batchValues(batch->first()), items); };
                contenders.append(c);
            }
            {
                auto values = std::make_shared<QVector<QByteArray>>();
                Contender c;
                c.name = QStringLiteral("raw PQexec each");
                c.run = [=] {
                    // The vector outlives a single run; without clearing it, the second run would
                    // leave twice as many values as items.
                    values->clear();
                    qint64 sum = 0;
                    // The next statement waits for the result of the one before, so the delay adds
                    // up: 50 items at D = 2 ms take at least 50 · 4 = 200 ms.
                    for (const QByteArray &statement : readBytes) {
                        QByteArray k;
                        sum += rawRead(connection, statement, nullptr, &k);
                        values->append(k);
                    }
                    return sum;
                };
                c.check = [=] { return checkValues(*values, items); };
                contenders.append(c);
            }
            {
                auto values = std::make_shared<QVector<QByteArray>>();
                auto succeeded = std::make_shared<int>(0);
                Contender c;
                c.name = QStringLiteral("raw pipeline");
                c.run = [=] {
                    return rawPipeline(connection, readBytes, succeeded.get(), values.get());
                };
                c.check = [=] {
                    if (*succeeded != items)
                        return QStringLiteral("%1 statements succeeded, expected %2")
                            .arg(*succeeded)
                            .arg(items);
                    return checkValues(*values, items);
                };
                contenders.append(c);
            }
            // Has to be last: tripsText drops the last counter, and the row takes its limit from
            // medians[first + 2].
            contenders.append(roundTrip());
            QVector<std::shared_ptr<quint64>> trips;
            // Taken by reference, because countTrips replaces run in place and a copy would lose
            // the wrapper. The counters end up in the order of the contenders.
            for (Contender &c : contenders)
                trips.append(countTrips(&c, proxy.get()));
            QVector<CpuTime> cpu;
            QVector<double> medians = interleaved(contenders, cycles, &cpu);
            // Index of "raw PQexec each". With the plugin the medians are plugin, each, pipeline,
            // round trip at 0 to 3; without it the last three move to 0 to 2.
            const int first = plugin ? 1 : 0;
            rows.append({ QStringLiteral("read"), delayUs, items, plugin ? medians[0] : -1,
                medians[first], medians[first + 1], medians[first + 2], tripsText(trips, plugin),
                cpuText(cpu, plugin) });

            // The write batch, into an emptied table each time.
            contenders.clear();
            // Counts what is really in the table, so a batch whose statements report success but
            // leave too few or too many rows still fails.
            const auto writtenAll = [=] {
                const int n = countRows();
                return n == items
                    ? QString()
                    : QStringLiteral("%1 rows written, expected %2").arg(n).arg(items);
            };
            // The order must match the read cycle, since first, tripsText and cpuText index these
            // contenders the same way.
            if (plugin)
                contenders.append(pluginWrites(through, writes, truncate, writtenAll));
            contenders.append(rawWrites(
                QStringLiteral("raw PQexec each"), connection, writes, truncate, writtenAll));
            {
                auto succeeded = std::make_shared<int>(0);
                Contender c;
                c.name = QStringLiteral("raw pipeline");
                // Empties the table outside the timed part. Otherwise the rows of the contender
                // before would be counted too, giving 100 instead of 50.
                c.prepare = [=] { execRaw(admin, truncate); };
                c.run = [=] { return rawPipeline(connection, writeBytes, succeeded.get()); };
                c.check = [=] {
                    return *succeeded == items ? writtenAll()
                                               : QStringLiteral("%1 statements succeeded, "
                                                                "expected %2")
                                                     .arg(*succeeded)
                                                     .arg(items);
                };
                contenders.append(c);
            }
            contenders.append(roundTrip());
            // Without this the read cycle's counters would stay in front and be printed in the
            // write row.
            trips.clear();
            for (Contender &c : contenders)
                trips.append(countTrips(&c, proxy.get()));
            medians = interleaved(contenders, cycles, &cpu);
            rows.append({ QStringLiteral("write"), delayUs, items, plugin ? medians[0] : -1,
                medians[first], medians[first + 1], medians[first + 2], tripsText(trips, plugin),
                cpuText(cpu, plugin) });
        }
    }
    // Closed after both loops, because the contenders' lambdas hold this pointer and use it in
    // every run.
    PQfinish(connection);

    report.line(QStringLiteral("## Latency: a read cycle of one-row selects and a write batch of "
                               "single-row inserts, through a proxy that delays each direction"));
    report.line();
    report.line(QStringLiteral(
        "A proxy on 127.0.0.1 holds every chunk for D before it forwards it, in each "
        "direction, so one round trip takes 2·D at least. Item k reads `SELECT now(), "
        "k::int AS k`; a write is the write workload's insert, into a table emptied before each "
        "batch. Medians of %1 interleaved "
        "cycles each, after one warm-up; \"one round trip\" is a single `SELECT 1` "
        "through the proxy.")
                    .arg(cycles));
    report.line();
    report.line(QStringLiteral(
        "| cycle | D (ms) | items | plugin (ms) | raw PQexec each (ms) | raw pipeline (ms) "
        "| limit 2·D (ms) | one round trip (ms) | plugin / pipeline | round trips: plugin, "
        "each, pipeline | client CPU: plugin, pipeline (ms) |"));
    report.line(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"));
    for (const LatencyRow &row : qAsConst(rows)) {
        const bool measured = row.plugin >= 0;
        // The first arg() call takes nine strings and fills %1 to %9; the second fills %10 and
        // %11. The limit converts microseconds to seconds: D = 2000 gives 0.004 s, printed as
        // 4.000 ms.
        report.line(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 |")
                        .arg(row.cycle, delayText(row.delayUs), QString::number(row.items),
                            measured ? ms(row.plugin) : QStringLiteral("n/a"), ms(row.each),
                            ms(row.pipeline), ms(2 * row.delayUs / 1e6), ms(row.roundTrip),
                            measured ? ratio(row.plugin, row.pipeline) : QStringLiteral("n/a"))
                        .arg(row.trips, row.cpu));
    }
    report.line();
    report.line(QStringLiteral("The proxy forwarded each chunk %1 µs after it was due, on "
                               "average. Round trips are those of a contender's last cycle; "
                               "client CPU is the benchmark thread's processor time per cycle, "
                               "user and system, medians.")
                    .arg(proxy->meanLatenessSeconds() * 1e6, 0, 'f', 0));
    report.line();
    for (const LatencyRow &row : qAsConst(rows)) {
        // Sizes without a delay of 2000 µs and 50 items, or a run without the plugin, state no
        // latency goal. Otherwise there is one for the read row and one for the write row.
        if (row.plugin >= 0 && row.delayUs == 2000 && row.items == 50)
            goal(QStringLiteral("latency, %1 at D = 2 ms, 50 items: plugin / raw pipeline")
                     .arg(row.cycle == QLatin1String("read") ? QStringLiteral("read cycle")
                                                             : QStringLiteral("write batch")),
                row.plugin / row.pipeline, 1.5, true);
    }
}

} // namespace Bench
