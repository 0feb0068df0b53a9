// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Cycles whose outcome is judged as a user of the host would judge it:
// every read has its correct value, or keeps its previous one with an error
// recorded; every write is in the table, or has its error in its mapping.
#ifndef PSQL_CYCLECHECK_H
#define PSQL_CYCLECHECK_H

#include "../query/queryfixture.h"

#include <sql.h>

#include <QProcess>
#include <QSet>

namespace CycleCheck {

const QString kOldValue = QStringLiteral("old");

struct Outcome {
    int correct = 0; // read with its value, or write in the table
    int failedRecorded = 0; // previous value kept / row missing, with an error
    int wrong = 0; // anything else: what a user must never see
    QStringList problems;

    void add(const Outcome &other)
    {
        correct += other.correct;
        failedRecorded += other.failedRecorded;
        wrong += other.wrong;
        problems += other.problems;
    }
    bool allCorrect() const
    {
        return wrong == 0 && failedRecorded == 0;
    }
    QString describe() const
    {
        return QStringLiteral("%1 correct, %2 failed with error, %3 wrong%4")
            .arg(correct)
            .arg(failedRecorded)
            .arg(wrong)
            .arg(problems.isEmpty()
                    ? QString()
                    : QStringLiteral(": ") + problems.mid(0, 5).join(QStringLiteral("; ")));
    }
};

// Items "r<tag>_<i>" read "SELECT <tag * 1000 + i> AS n"; an item whose
// statement contains "sleep" is a sleeper that may fail.
inline QList<DataItem> readEntries(
    int tag, int count, const QString &sleeper = QString(), int sleeperAt = -1)
{
    QList<DataItem> entries;
    for (int i = 0; i < count; ++i) {
        const QString uid = QStringLiteral("r%1_%2").arg(tag).arg(i);
        if (i == sleeperAt)
            entries.append(QueryFixture::readEntry(uid, sleeper, kOldValue));
        else
            entries.append(QueryFixture::readEntry(
                uid, QStringLiteral("SELECT %1 AS n").arg(qint64(tag) * 1000 + i), kOldValue));
    }
    return entries;
}

inline Outcome judgeRead(const LogList &list, int tag)
{
    Outcome outcome;
    for (int i = 0; i < list.items.size(); ++i) {
        const DataItem &entry = list.items.at(i);
        const QString statement = entry.item.parameters.value(QStringLiteral("query_default"));
        const QString value = entry.values.value(QStringLiteral("value"));
        const QString expected = statement.contains(QStringLiteral("sleep"))
            ? QStringLiteral("[{\"s\":\"\"}]")
            : QStringLiteral("[{\"n\":%1}]").arg(qint64(tag) * 1000 + i);
        const bool errorRecorded
            = !entry.item.lastError.isEmpty() || !list.device.lastError.isEmpty();
        if (value == expected) {
            ++outcome.correct;
        } else if (value == kOldValue && errorRecorded) {
            ++outcome.failedRecorded;
        } else {
            ++outcome.wrong;
            outcome.problems.append(QStringLiteral("%1 = %2 (error: %3)")
                                        .arg(entry.item.uid, value.left(80), entry.item.lastError));
        }
    }
    return outcome;
}

// Writes "INSERT INTO <table> VALUES (<tag * 1000 + i>)", each with a mapping.
// The mappings are "w<uidTag>_<i>", by default one set per tag; long runs
// reuse a set, and judgeWrite then counts only errors that changed.
inline QList<DataItem> writeEntries(const QString &table, int tag, int count,
    const QString &sleeper = QString(), int sleeperAt = -1, int uidTag = -1)
{
    QList<DataItem> entries;
    for (int i = 0; i < count; ++i) {
        const QString uid = QStringLiteral("w%1_%2").arg(uidTag < 0 ? tag : uidTag).arg(i);
        const QString statement = i == sleeperAt
            ? sleeper
            : QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(table).arg(qint64(tag) * 1000 + i);
        entries.append(QueryFixture::writeEntry(uid, statement));
        QorHost::addMapping(uid);
    }
    return entries;
}

// The mapping errors of a batch as they stand.
inline QStringList mappingErrors(const LogList &list)
{
    QStringList errors;
    for (const DataItem &entry : list.items)
        errors.append(QorHost::mapping(entry.item.uid).lastError);
    return errors;
}

// Reads the rows back on the given connection (the test's own). With the
// mapping errors from before the cycle, an unchanged error is an old one:
// every error text names its statement, and no statement repeats.
inline Outcome judgeWrite(const QSqlDatabase &admin, const LogList &list, const QString &table,
    int tag, const QStringList &errorsBefore = QStringList())
{
    Outcome outcome;
    QSet<qint64> present;
    {
        QSqlQuery query(admin);
        if (!query.exec(QStringLiteral("SELECT n FROM %1 WHERE n >= %2 AND n < %3")
                            .arg(table)
                            .arg(qint64(tag) * 1000)
                            .arg(qint64(tag) * 1000 + 1000))) {
            outcome.wrong = list.items.size();
            outcome.problems.append(
                QStringLiteral("rows not readable: ") + TestSupport::describe(query.lastError()));
            return outcome;
        }
        while (query.next())
            present.insert(query.value(0).toLongLong());
    }
    for (int i = 0; i < list.items.size(); ++i) {
        const DataItem &entry = list.items.at(i);
        const QString statement = entry.values.value(QStringLiteral("value"));
        QString error = QorHost::mapping(entry.item.uid).lastError;
        if (i < errorsBefore.size() && error == errorsBefore.at(i))
            error.clear();
        if (!statement.startsWith(QStringLiteral("INSERT"))) {
            // A sleeper writes nothing: fine either way, but never silently
            // cut short.
            if (error.isEmpty())
                ++outcome.correct;
            else
                ++outcome.failedRecorded;
            continue;
        }
        const bool inTable = present.contains(qint64(tag) * 1000 + i);
        // A write whose result or commit never came back may have taken
        // effect or not, and its error says so.
        const bool unknown = error.contains(QLatin1String("took effect is unknown"));
        if (inTable && error.isEmpty())
            ++outcome.correct;
        else if ((!inTable && !error.isEmpty()) || unknown)
            ++outcome.failedRecorded;
        else {
            ++outcome.wrong;
            outcome.problems.append(QStringLiteral("%1 in table: %2, mapping error: %3")
                                        .arg(entry.item.uid)
                                        .arg(inTable)
                                        .arg(error));
        }
    }
    return outcome;
}

// Runs the cluster's pg_ctl with the given arguments ("-m fast -w restart").
inline QString pgctl(const QString &arguments)
{
    const QString command = qEnvironmentVariable("PSQL_TEST_PGCTL");
    if (command.isEmpty())
        return QStringLiteral("PSQL_TEST_PGCTL is not set");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), command + QLatin1Char(' ') + arguments });
    if (!process.waitForFinished(120000))
        return QStringLiteral("pg_ctl did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("pg_ctl %1 failed: %2")
            .arg(arguments, QString::fromLocal8Bit(process.readAll()));
    return QString();
}

// The test's own admin connection, reopened after the server went away.
inline QSqlDatabase freshAdmin()
{
    QSqlDatabase admin = TestSupport::adminConnection();
    admin.close();
    return TestSupport::adminConnection();
}

} // namespace CycleCheck

#endif
