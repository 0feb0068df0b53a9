// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Memory: the peak resident memory of one large bytea value, and of the
// largest bulk item, next to raw libpq writing the same item text.
#include "run.h"

namespace Bench {

namespace {

constexpr double kMiB = 1 << 20;

// One read measured in a fresh process: what it reads, the contender (as
// the table names it and as the memory probe takes it) and its size.
struct MemoryRead {
    QString what;
    QString name;
    QString probeName;
    int size;
};

} // namespace

void Run::memory()
{
    const int valueBytes = sizes.largeValueBytes / 8 * 8;
    const int rows = sizes.growthRows.last();
    const QString valueLabel = QStringLiteral("one bytea value of %L1 bytes").arg(valueBytes);
    const QString rowsLabel = QStringLiteral("%L1 bulk rows (8 columns)").arg(rows);
    QVector<MemoryRead> reads {
        { valueLabel, QStringLiteral("raw, naive"), QStringLiteral("bytea-raw"), valueBytes },
        { rowsLabel, QStringLiteral("raw, same text"), QStringLiteral("rawtext"), rows },
    };
    if (plugin) {
        reads.insert(
            0, { valueLabel, QStringLiteral("plugin"), QStringLiteral("bytea"), valueBytes });
        reads.insert(2, { rowsLabel, QStringLiteral("plugin"), QStringLiteral("plugin"), rows });
    }
    // The item text of the value: one row, its one member "blob", a Base64 string.
    const qint64 base64Bytes = base64Size(valueBytes);
    const qint64 valueTextBytes = base64Bytes + qint64(sizeof("[{\"blob\":\"\"}]") - 1);

    report.line(QStringLiteral("## Memory: one large value, and the largest bulk item"));
    report.line();
    report.line(QStringLiteral(
        "Peak resident memory of one read, each in a fresh process, as a multiple of the "
        "text that it stands for in UTF-8: the value's Base64 text (%1 MiB), or the item text "
        "of the rows. Raw, naive: libpq's whole result, PQunescapeBytea, then the Base64 JSON "
        "string; raw, same text: libpq's whole result, then the plugin's item text written "
        "from it.")
                    .arg(double(base64Bytes) / kMiB, 0, 'f', 1));
    report.line();
    report.line(QStringLiteral("| read | contender | peak (MiB) | text (MiB) | peak / text |"));
    report.line(QStringLiteral("|---|---|---:|---:|---:|"));
    QVector<ProbeResult> results(reads.size());
    for (int i = 0; i < reads.size(); ++i) {
        const MemoryRead &read = reads[i];
        ProbeResult &result = results[i];
        if (!memoryProbe(options, read.probeName, read.size, &result))
            continue;
        const bool value = read.what == valueLabel;
        if (value && result.text != valueTextBytes)
            fail(QStringLiteral("memory, %1: a text of %2 bytes, expected %3")
                     .arg(read.name)
                     .arg(result.text)
                     .arg(valueTextBytes));
        const double reference = value ? double(base64Bytes) : double(result.text);
        report.line(QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                        .arg(read.what, read.name)
                        .arg(double(result.peak) / kMiB, 0, 'f', 1)
                        .arg(reference / kMiB, 0, 'f', 1)
                        .arg(ratio(double(result.peak), reference)));
    }
    report.line();
    if (!plugin)
        return;
    // The plugin's rows first, each followed by raw libpq's of the same read.
    for (int i : { 0, 2 }) {
        if (results[i].digest.isEmpty() || results[i].digest != results[i + 1].digest)
            fail(QStringLiteral("memory, %1: the plugin and %2 wrote different texts")
                     .arg(reads[i].what, reads[i + 1].name));
    }
    goal(QStringLiteral("memory: plugin peak / Base64 text, %1").arg(valueLabel),
        double(results[0].peak) / double(base64Bytes), 3.0, true);
    if (results[2].text > 0)
        goal(QStringLiteral("memory: plugin peak / item text, %1").arg(rowsLabel),
            double(results[2].peak) / double(results[2].text), 1.5, true);
}

} // namespace Bench
