// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Time zone: the timestamptz column alone, with TZ unset and set; the
// choice of TZ that the thread workload shares.
#include "run.h"

#include <QByteArray>

#include <ctime>

namespace Bench {

namespace {

// TZ as the process had it when it started.
const bool g_tzWasSet = qEnvironmentVariableIsSet("TZ");
const QByteArray g_originalTz = qgetenv("TZ");

// The contender with TZ set to the zone of /etc/localtime, or unset, for
// its runs; TZ is as it was otherwise.
Contender inZone(Contender c, bool tzSet)
{
    const auto prepare = c.prepare;
    const auto finish = c.finish;
    c.name += tzSet ? QStringLiteral(", TZ=:/etc/localtime") : QStringLiteral(", TZ unset");
    c.prepare = [=] {
        selectZone(tzSet ? Zone::LocalTimeFile : Zone::Unset);
        if (prepare)
            prepare();
    };
    c.finish = [=] {
        if (finish)
            finish();
        selectZone(Zone::Original);
    };
    return c;
}

} // namespace

void selectZone(Zone zone)
{
    switch (zone) {
    case Zone::Unset:
        qunsetenv("TZ");
        break;
    case Zone::LocalTimeFile:
        qputenv("TZ", ":/etc/localtime");
        break;
    case Zone::Original:
        if (g_tzWasSet)
            qputenv("TZ", g_originalTz);
        else
            qunsetenv("TZ");
        break;
    }
    tzset();
}

// What the timestamptz column costs, with TZ unset and set, in the same
// run and interleaved: glibc looks at /etc/localtime again at every
// local-time conversion when TZ is unset.
void Run::zone()
{
    const QString statement = stampStatement(sizes.bulkRows);
    const int rows = sizes.bulkRows;
    QVector<Contender> contenders { rawReads({ statement }, 1, rows),
        inZone(driverReads({ statement }, 1, rows), false),
        inZone(driverReads({ statement }, 1, rows), true) };
    if (plugin) {
        contenders.prepend(
            inZone(pluginRead(QStringLiteral("plugin"), { statement }, 1, rows, 1), true));
        contenders.prepend(
            inZone(pluginRead(QStringLiteral("plugin"), { statement }, 1, rows, 1), false));
    }
    const QVector<double> medians = interleaved(contenders, options.rounds);
    const int rawIndex = plugin ? 2 : 0;
    const double rawTime = medians[rawIndex];
    report.line(QStringLiteral("## Time zone: one item selecting the timestamptz column alone, "
                               "%L1 rows, TZ unset and set")
                    .arg(rows));
    report.line();
    report.line(QStringLiteral(
        "In the same run, interleaved: a contender's runs unset TZ or set it to the zone of "
        "/etc/localtime (the same zone). \"Beyond raw\" is the time per value beyond raw "
        "libpq's."));
    report.line();
    report.line(QStringLiteral("| contender | median (ms) | beyond raw (µs/value) |"));
    report.line(QStringLiteral("|---|---:|---:|"));
    for (int i = 0; i < contenders.size(); ++i)
        report.line(QStringLiteral("| %1 | %2 | %3 |")
                        .arg(contenders[i].name, ms(medians[i]))
                        .arg((medians[i] - rawTime) / rows * 1e6, 0, 'f', 3));
    report.line();
    const auto beyond = [&](int i) { return qMax(medians[i] - rawTime, 1e-9); };
    if (plugin) {
        report.line(QStringLiteral("- Plugin, TZ unset / TZ set: %1 in all, %2 beyond raw")
                        .arg(ratio(medians[0], medians[1]), ratio(beyond(0), beyond(1))));
        goal(QStringLiteral("timestamptz: plugin TZ unset / TZ set"), medians[0] / medians[1], 1.2,
            true);
    }
    report.line(QStringLiteral("- Driver, TZ unset / TZ set: %1 in all, %2 beyond raw")
                    .arg(ratio(medians[rawIndex + 1], medians[rawIndex + 2]),
                        ratio(beyond(rawIndex + 1), beyond(rawIndex + 2))));
    report.line();
}

} // namespace Bench
