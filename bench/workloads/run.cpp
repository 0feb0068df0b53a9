// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The run: its connections, the loaded plugin and the devices, the report's
// head and closing goals, and the contenders built on them.
#include "run.h"

#include <qorhostcontrol.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <string>

namespace Bench {

namespace {

// The bulk table is made once for all workloads that read it, so it must hold the largest count.
// The default sizes give max(100000, 1000000) = 1000000 rows, the quick ones 200.
int maxBulkRows(const Sizes &s)
{
    int rows = s.bulkRows;
    for (int n : s.growthRows)
        rows = qMax(rows, n);
    return rows;
}

} // namespace

// Fields not set here keep the defaults of Sizes. The rules noted there still hold: 60 inserts are
// six times 10, and 100000 bytes are a multiple of 8.
Sizes quickSizes()
{
    Sizes s;
    s.pollRows = 50;
    s.pollCycles = 2;
    s.pollRoundsPerRound = 1;
    s.bulkRows = 200;
    s.growthRows = { 20, 200 };
    s.growthTargetRows = 0;
    s.threadCounts = { 1, 2 };
    s.threadCycles = 3;
    s.threadSamplesPerRound = 1;
    s.writeItems = 25;
    s.writeSamplesPerRound = 1;
    s.latencyDelaysUs = { 2000 };
    s.latencyItems = { 10 };
    s.latencyCycles = 3;
    s.transactionInserts = { 10, 60 };
    s.transactionSamplesPerRound = 1;
    s.largeValueBytes = 100000;
    return s;
}

void Run::goal(const QString &what, double measured, double limit, bool atMost)
{
    // The unrounded value decides, while the row shows two decimals: 1.104 against at most 1.10
    // prints as 1.10 and is still not met.
    const bool met = atMost ? measured <= limit : measured >= limit;
    goals.append(QStringLiteral("| %1 %2 %3 | %4 | %5 |")
                     .arg(what, atMost ? QStringLiteral("≤") : QStringLiteral("≥"))
                     .arg(limit, 0, 'f', 2)
                     .arg(measured, 0, 'f', 2)
                     .arg(met ? QStringLiteral("yes") : QStringLiteral("no")));
}

void Run::goalsSection()
{
    // Goals compare the plugin with something else, so a run without it gets no table, and neither
    // does a run whose workloads added no row.
    if (goals.isEmpty() || !plugin)
        return;
    report.line(QStringLiteral("## Goals"));
    report.line();
    report.line(QStringLiteral("Each goal as measured by its workload above, in this run."));
    report.line();
    report.line(QStringLiteral("| goal | measured | met |"));
    report.line(QStringLiteral("|---|---:|---|"));
    for (const QString &row : goals)
        report.line(row);
    report.line();
}

bool Run::wants(const QString &workload) const
{
    // An empty list of names selects every workload.
    return options.only.isEmpty() || options.only.contains(workload);
}

int Run::threadDevices() const
{
    // threadCounts must not be empty, as the result of max_element is dereferenced. setUp()
    // registers this many devices with the host and threads() starts as many workers, so both must
    // take the number from here.
    return *std::max_element(sizes.threadCounts.cbegin(), sizes.threadCounts.cend());
}

Contender Run::pluginRead(const QString &name, const QStringList &statements, int reps, int rows,
    int columns, bool keepLog)
{
    // The functions below are copied along with the Contender. The shared pointer makes all copies
    // work on the same batches, so that check() sees what run() filled. They also capture this, so
    // the Run must outlive the contender.
    auto batches = std::make_shared<QVector<LogList>>();
    Contender c;
    c.name = name;
    c.reps = reps;
    // readData() puts its results into the batch, so each run needs unused ones. Building them
    // here keeps that work out of the timed part.
    c.prepare = [=] {
        *batches = freshBatches(reps, device, statements, false);
        if (keepLog)
            QorHost::setLogKeep(true);
    };
    c.run = [=] {
        qint64 sum = 0;
        for (LogList &batch : *batches) {
            plugin->readData(&batch);
            sum += batch.items.size();
        }
        return sum;
    };
    c.finish = [=] {
        // Back to the state that setUp() chose, with the kept lines dropped, so that the
        // contenders timed next neither keep a log nor carry this one's memory.
        if (keepLog) {
            QorHost::setLogKeep(false);
            QorHost::clearLog();
        }
    };
    c.check = [=] {
        // Only the last batch is checked. It exists only after prepare() with reps of at least 1.
        for (const QString &value : batchValues(batches->last())) {
            const QString error = checkItemText(value, rows, columns);
            if (!error.isEmpty())
                return error;
        }
        return QString();
    };
    return c;
}

Contender Run::pluginWrites(const DeviceInstancePlugin &on, const QStringList &statements,
    const QString &empty, std::function<QString()> check)
{
    // There is one batch and reps stays 1, so the time per operation is that of the whole batch,
    // not of one statement.
    auto batch = std::make_shared<QVector<LogList>>();
    Contender c;
    c.name = QStringLiteral("plugin");
    c.prepare = [=] {
        // Emptying the table before each run gives every sample the same start, and it goes over
        // the admin connection outside the timed part.
        execRaw(admin, empty);
        *batch = freshBatches(1, on, statements, true);
    };
    c.run = [=] {
        plugin->writeData(&batch->first());
        // This counts the items of the batch, not the writes that succeeded; the caller's check()
        // has to judge the outcome.
        return qint64(batch->first().items.size());
    };
    c.check = std::move(check);
    return c;
}

Contender Run::rawWrites(const QString &name, PGconn *connection, const QStringList &statements,
    const QString &empty, std::function<QString()> check)
{
    // Converted once here, so that the timed loop does not pay for the UTF-8 conversion.
    const QVector<QByteArray> bytes = utf8Statements(statements);
    Contender c;
    c.name = name;
    c.prepare = [=] { execRaw(admin, empty); };
    c.run = [=] {
        qint64 ok = 0;
        for (const QByteArray &statement : bytes)
            ok += rawWrite(connection, statement);
        return ok;
    };
    c.check = std::move(check);
    return c;
}

Contender Run::rawReads(const QStringList &statements, int reps, int rows)
{
    const QVector<QByteArray> bytes = utf8Statements(statements);
    // Starts at -1, which no expected row count equals, so a count that was never stored cannot
    // pass check(), not even when 0 rows are expected.
    auto seen = std::make_shared<int>(-1);
    Contender c;
    c.name = QStringLiteral("raw");
    c.reps = reps;
    c.run = [=] {
        qint64 sum = 0;
        for (int r = 0; r < reps; ++r) {
            for (const QByteArray &statement : bytes)
                sum += rawRead(raw, statement, seen.get());
        }
        return sum;
    };
    c.check = [=] {
        return *seen == rows ? QString()
                             : QStringLiteral("%1 rows, expected %2").arg(*seen).arg(rows);
    };
    return c;
}

Contender Run::rawText(const QString &statement, int reps, int rows, int columns)
{
    const QByteArray bytes = statement.toUtf8();
    // Swapping in a new string, unlike clear(), also gives up the old capacity, so every run pays
    // for growing the text again.
    auto text = std::make_shared<std::string>();
    Contender c;
    c.name = QStringLiteral("raw, same text");
    c.reps = reps;
    // Each run writes a text of its own, as the plugin's cycles do.
    c.prepare = [=] { std::string().swap(*text); };
    c.run = [=] {
        qint64 sum = 0;
        for (int r = 0; r < reps; ++r)
            sum += rawItemText(raw, bytes, text.get());
        return sum;
    };
    c.check = [=] {
        // fromRawData() does not copy. The bytes stay valid during the call because this function
        // holds the shared string.
        return checkSameItemText(
            statement, QByteArray::fromRawData(text->data(), int(text->size())), rows, columns);
    };
    return c;
}

QString Run::checkSameItemText(
    const QString &statement, const QByteArray &text, int rows, int columns)
{
    // A wrong shape is reported before any comparison. Without the plugin there is nothing to
    // compare with, and the shape alone decides.
    const QString shape = checkItemText(QString::fromUtf8(text), rows, columns);
    if (!shape.isEmpty() || !plugin)
        return shape;
    LogList batch = readBatch(device, { statement });
    plugin->readData(&batch);
    // value(0) yields an empty string when the batch has no values, so that case is reported as a
    // difference instead of reading out of range.
    const QString difference = firstDifference(text, batchValues(batch).value(0).toUtf8());
    return difference.isEmpty() ? QString()
                                : QStringLiteral("not the plugin's item text: ") + difference;
}

Contender Run::driverReads(const QStringList &statements, int reps, int rows, bool values)
{
    auto seen = std::make_shared<int>(-1);
    Contender c;
    c.name = values ? QStringLiteral("driver") : QStringLiteral("driver, statement only");
    c.reps = reps;
    c.run = [=] {
        qint64 sum = 0;
        for (int r = 0; r < reps; ++r) {
            for (const QString &statement : statements)
                sum += driver->read(statement, seen.get(), values);
        }
        return sum;
    };
    c.check = [=] {
        return *seen == rows ? QString()
                             : QStringLiteral("%1 rows, expected %2").arg(*seen).arg(rows);
    };
    return c;
}

Contender Run::serverJson(const QString &statement, int reps, int rows)
{
    const QByteArray bytes = serverJsonStatement(statement).toUtf8();
    auto text = std::make_shared<QByteArray>();
    Contender c;
    c.name = QStringLiteral("server JSON");
    c.reps = reps;
    c.run = [=] {
        qint64 sum = 0;
        // Only the first repetition gets a place to keep its text, which is enough for check();
        // the others pass null.
        for (int r = 0; r < reps; ++r)
            sum += serverJsonRead(raw, bytes, r == 0 ? text.get() : nullptr);
        return sum;
    };
    c.check = [=] {
        // A text that does not parse gives a null document, which is no array and so fails the
        // check as well.
        const QJsonDocument doc = QJsonDocument::fromJson(*text);
        return doc.isArray() && doc.array().size() == rows
            ? QString()
            : QStringLiteral("server JSON is no array of %1 rows").arg(rows);
    };
    return c;
}

Contender Run::psycopgReads(const QStringList &statements, int reps, int rows, int columns)
{
    auto last = std::make_shared<PsycopgClient::Answer>();
    Contender c;
    c.name = QStringLiteral("psycopg");
    c.reps = reps;
    c.ownSeconds = std::make_shared<double>(-1);
    // A pointer of its own lets run() capture just this and not a copy of the whole Contender.
    const std::shared_ptr<double> own = c.ownSeconds;
    // All repetitions go to the child in one request, and the seconds it reports replace the time
    // measured around this call.
    c.run = [=] {
        *last = psycopg->read(statements, reps);
        *own = last->seconds;
        return qint64(last->bytes);
    };
    c.check = [=] {
        // Negative seconds mean that the read failed, so rows and columns are not looked at.
        if (last->seconds < 0)
            return psycopg->errorText();
        // With no rows expected there is no object whose members could be counted, so columns are
        // compared only for rows > 0.
        if (last->rows != rows || (rows > 0 && last->columns != columns))
            return QStringLiteral("%1 rows of %2 members, expected %3 of %4")
                .arg(last->rows)
                .arg(last->columns)
                .arg(rows)
                .arg(columns);
        return QString();
    };
    return c;
}

// The contenders that a client library in a child process adds, when it
// is there.
void Run::addClients(
    QVector<Contender> *contenders, const QStringList &statements, int reps, int rows, int columns)
{
    // psycopg is null in a memory probe and not ready when its child is unusable; the tables then
    // just lack its row.
    if (psycopg && psycopg->isReady())
        contenders->append(psycopgReads(statements, reps, rows, columns));
}

bool Run::setUp()
{
    QString error;
    admin = connectRaw(settings, &error);
    // raw is tried only after admin succeeded, so one test of raw covers both, and error still
    // holds the text of the first failure.
    raw = admin ? connectRaw(settings, &error) : nullptr;
    if (!raw) {
        fail(QStringLiteral("cannot connect with libpq: ") + error);
        return false;
    }
    const bool probing = !options.probeContender.isEmpty();
    // A memory probe finds the tables that its parent made; run alone
    // (for profiling) it makes them. The bytea value needs none.
    const bool largeValue = probing && options.probeContender.startsWith(QLatin1String("bytea"));
    // A probe for 100000 rows reuses a bulk table of 100000 or more, provided the poll table has
    // rows too; with 99999 it makes the tables anew. A run that is no probe always makes them,
    // large enough for its biggest workload.
    const bool prepared = largeValue
            || (probing && tableRows(admin, Tables::kBulk) >= options.probeRows
                && tableRows(admin, Tables::kPoll) > 0)
        ? true
        : prepareTables(admin, sizes.pollRows, probing ? options.probeRows : maxBulkRows(sizes));
    if (!prepared) {
        fail(QStringLiteral("cannot create the benchmark tables"));
        return false;
    }
    driver = new DriverReader(settings, QStringLiteral("bench_driver"));
    // Returning early leaves the earlier connections open. tearDown() can release such a
    // half-built run, since the pointers start as null.
    if (!driver->isOpen()) {
        fail(QStringLiteral("cannot connect with Qt SQL: ") + driver->errorText());
        return false;
    }

    if (!probing) {
        psycopg = new PsycopgClient;
        // A missing psycopg is only noted on standard error. It does not go through fail(), so the
        // run goes on without that contender.
        if (!psycopg->isReady())
            std::fprintf(
                stderr, "bench: no psycopg contender: %s\n", qPrintable(psycopg->errorText()));
    }

    // Log lines neither go to standard error nor pile up in memory, so
    // that the host stand-in's logging does not dominate; one contender
    // keeps them in memory, as the real host does with its log.
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    device = serverDevice(settings, 1, QStringLiteral("bench"));
    if (!options.withoutPlugin) {
        plugin = loadPlugin(options.pluginFile, &error);
        if (!plugin) {
            fail(QStringLiteral("cannot load the plugin: ") + error);
            return false;
        }
        // The main device has id 1 and the thread devices have 100 and up, 100 to 115 for 16
        // threads. threads() builds its devices with the same ids and names, so the two places
        // must change together.
        QList<DeviceInstancePlugin> devices { device };
        for (int i = 0; i < threadDevices(); ++i)
            devices.append(
                serverDevice(settings, 100 + i, QStringLiteral("bench thread %1").arg(i)));
        // The host's device list is in place before init() runs.
        QorHost::setDevices(devices);
        plugin->init();
    }
    return true;
}

void Run::tearDown()
{
    // The plugin stops first, while the proxy that one of its connections may go through still
    // exists.
    if (plugin)
        plugin->stopPlugin();
    proxy.reset();
    delete driver;
    driver = nullptr;
    delete psycopg;
    psycopg = nullptr;
    if (raw)
        PQfinish(raw);
    if (admin)
        PQfinish(admin);
}

void Run::header()
{
    report.line(QStringLiteral("# libpsql benchmark results"));
    report.line();
    // The description is asked for over the admin connection, so setUp() must have succeeded
    // before.
    for (const QString &line : machineDescription(admin))
        report.line(QStringLiteral("- ") + line);
    report.line(
        QStringLiteral("- Rounds: %1, interleaved; figures are medians%2")
            .arg(options.rounds)
            .arg(options.quick ? QStringLiteral(" (quick mode: tiny sizes, not a measurement)")
                               : QString()));
    report.line(QStringLiteral("- Host log: echo off, not kept, unless the row says \"log kept\""));
    report.line();
}

QStringList Run::pollStatements(int first) const
{
    QStringList statements;
    // Keys run from first to first + 9, so 1 gives 1 to 10 and 11 gives 11 to 20.
    for (int i = 0; i < 10; ++i)
        statements.append(pollStatement(first + i));
    return statements;
}

} // namespace Bench
