// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The timing of the contenders in interleaved rounds, the figures of the
// tables, the report and the run's failures.
#include "run.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include <sys/resource.h>

namespace Bench {

// Volatile, so the compiler must carry out each store and cannot drop the work behind a result
// that nobody reads.
volatile qint64 g_sink = 0;

namespace {

// Set by fail() and never cleared here, so one failure marks the whole run.
bool g_failed = false;

CpuTime threadCpu()
{
    // Zeroed first, so a failing call reads as no time used. RUSAGE_THREAD covers the calling
    // thread alone; work done on other threads is not in the figure.
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds
        = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return { seconds(usage.ru_utime), seconds(usage.ru_stime) };
}

// The wall time per operation; *cpu gets this thread's processor time per
// operation (the client's own work and its system calls).
double timeOnce(Contender &c, CpuTime *cpu = nullptr)
{
    if (c.prepare)
        c.prepare();
    QElapsedTimer timer;
    // Read before the timer starts and again after it is read, so the cost of the two getrusage
    // calls stays out of the wall time.
    const CpuTime cpuStart = threadCpu();
    timer.start();
    g_sink = g_sink + c.run();
    double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (cpu) {
        const CpuTime cpuEnd = threadCpu();
        // One run() performs reps operations: 0.2 s over 100 of them is 2 ms each.
        cpu->user = (cpuEnd.user - cpuStart.user) / c.reps;
        cpu->system = (cpuEnd.system - cpuStart.system) / c.reps;
    }
    // A contender that times itself replaces the wall time; a negative value means it has no
    // figure and the timer's stands. Read after run(), which may set it.
    if (c.ownSeconds && *c.ownSeconds >= 0)
        seconds = *c.ownSeconds;
    if (c.finish)
        c.finish();
    return seconds / c.reps;
}

} // namespace

void Report::line(const QString &text)
{
    m_lines.append(text);
    std::printf("%s\n", qPrintable(text));
    // Flushed line by line, so progress shows at once even when the output goes to a pipe.
    std::fflush(stdout);
}

bool Report::write(const QString &file) const
{
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(m_lines.join(QLatin1Char('\n')).toUtf8());
    f.write("\n");
    return true;
}

void fail(const QString &text)
{
    std::fprintf(stderr, "bench: FAIL: %s\n", qPrintable(text));
    g_failed = true;
}

bool failed()
{
    return g_failed;
}

QVector<double> interleaved(
    QVector<Contender> &contenders, int rounds, QVector<CpuTime> *cpuMedians)
{
    for (Contender &c : contenders) {
        timeOnce(c); // warm-up: connections, caches, first allocations
        // Checked right after the contender's own run, before the next one can empty or refill a
        // table they share. A failed check is recorded, but the contender is still timed.
        if (c.check) {
            const QString error = c.check();
            if (!error.isEmpty())
                fail(c.name + QStringLiteral(": ") + error);
        }
    }
    QVector<QVector<double>> samples(contenders.size());
    QVector<QVector<double>> userSamples(contenders.size());
    QVector<QVector<double>> systemSamples(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < contenders.size(); ++k) {
            // Each round starts one contender later, so none keeps the same place: with three,
            // round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Samples are stored under i, not k.
            const int i = (k + r) % contenders.size();
            CpuTime cpu;
            samples[i].append(timeOnce(contenders[i], &cpu));
            userSamples[i].append(cpu.user);
            systemSamples[i].append(cpu.system);
        }
    }
    QVector<double> medians;
    for (const QVector<double> &s : samples)
        medians.append(median(s));
    if (cpuMedians) {
        cpuMedians->clear();
        for (int i = 0; i < contenders.size(); ++i)
            cpuMedians->append({ median(userSamples[i]), median(systemSamples[i]) });
    }
    return medians;
}

QString ms(double seconds)
{
    // Below 10 ms three decimals are kept: 0.0042 s gives "4.200", 0.0123 s gives "12.3".
    return QString::number(seconds * 1e3, 'f', seconds < 0.01 ? 3 : 1);
}

QString us(double seconds)
{
    return QString::number(seconds * 1e6, 'f', 2);
}

QString ratio(double a, double b)
{
    return b > 0 ? QString::number(a / b, 'f', 2) + QStringLiteral("×") : QStringLiteral("n/a");
}

// Counts the rows of an item text and checks that it is a JSON array of objects.
QString checkItemText(const QString &text, int rows, int columns)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return QStringLiteral("item text is no JSON array: ") + text.left(200);
    const QJsonArray array = doc.array();
    if (array.size() != rows)
        return QStringLiteral("item text has %1 rows, expected %2").arg(array.size()).arg(rows);
    // Looks at the first row alone; an empty array passes if no rows were expected.
    if (!array.isEmpty() && array.first().toObject().size() != columns)
        return QStringLiteral("item text row has %1 members, expected %2")
            .arg(array.first().toObject().size())
            .arg(columns);
    return QString();
}

QString firstDifference(const QByteArray &text, const QByteArray &expected)
{
    if (text == expected)
        return QString();
    // If one text is the start of the other, this ends at the shorter length.
    int at = 0;
    const int common = qMin(text.size(), expected.size());
    while (at < common && text.at(at) == expected.at(at))
        ++at;
    constexpr int kContext = 60;
    // Starts up to 30 bytes before the difference: at byte 100 the excerpt covers bytes 70 to 129.
    const int from = qMax(0, at - kContext / 2);
    return QStringLiteral("%1 bytes against %2, first difference at byte %3: \"%4\" against \"%5\"")
        .arg(text.size())
        .arg(expected.size())
        .arg(at)
        .arg(QString::fromUtf8(text.mid(from, kContext)),
            QString::fromUtf8(expected.mid(from, kContext)));
}

} // namespace Bench
