// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What the runner prints: on standard output readable lines by default, one
// JSON object per line with --json, each with the time; the plugin's log
// lines on standard error. Secrets of the configuration never appear:
// passwords, and the secrets that an address or a connection text may hold,
// are hidden in the word the plugin's own log lines use, and every password
// is cut out of every error and log text.
#ifndef PSQL_RUNNEROUTPUT_H
#define PSQL_RUNNEROUTPUT_H

#include "writeoutcomes.h"

#include <qorrecords.h>

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdio>

// The text as a JSON string, in its quotes: its control characters escaped,
// so that it stays on one line.
QString jsonString(const QString &text);

// An item of a read batch that was not read fine in the cycle.
struct StaleItem {
    // Why, where the device's problem kept it from being read ("the device
    // did not open"); empty where its own error or refusal says it.
    QString notRead;
    QString error; // the device's problem, with notRead
    int fromCycle = 0; // the cycle of its last good read; 0: none yet
    QString lastValue; // the value of that read
};

// A device over the finished cycles of a run.
struct DeviceSummary {
    int id = 0;
    QString name;
    int cycles = 0;
    int cyclesWithErrors = 0;
    QString lastError;
    int lastErrorCycle = 0;
    // The write batch's first failure ("statement K: ..."), or its error;
    // empty when it wrote everything or the device got none.
    QString writeError;
};

class RunnerOutput {
public:
    RunnerOutput(bool json, QStringList secrets);

    // Replaces every secret in text by the hidden word. Every printed line
    // and JSON string passes it.
    QString scrub(QString text) const;

    // A plugin log line: "<time> <level>: <about>: <text>" on one line.
    void pluginLog(const char *level, const QString &about, const QString &text, bool timed = true);

    void plugin(const QString &file);
    void device(const DeviceInstancePlugin &device);
    // One provisioned UID; times counts the host calls that added it.
    void provisioned(const ItemInstancePlugin &item, int times);
    void warning(const DeviceInstancePlugin &device, const QString &text);
    void note(const QString &text);
    // A cycle that took longer than the interval: the next one starts late.
    void overrun(int cycle, qint64 tookMsecs, int intervalMsecs);
    // After a write batch: its device record, the host mapping's error text
    // and what came of each statement.
    void write(const LogList &batch, const QString &error, const WriteOutcomes &outcomes);
    // After a read batch; refusals holds the read guard's warnings per UID,
    // stale the items not read fine, by UID.
    void cycle(int number, const LogList &batch, const QHash<QString, QStringList> &refusals,
        const QHash<QString, StaleItem> &stale = {});
    // --check: a device (empty uid) or an item: ok when problem is empty,
    // with what detail adds; not run (neither ok nor an error of its own)
    // when notRun is set.
    void checked(const DeviceInstancePlugin &device, const QString &uid, const QString &problem,
        const QString &detail = QString(), const QString &notRun = QString(),
        const QJsonValue &value = QJsonValue::Undefined);
    // --check: a write statement, listed and not run.
    void listedWrite(const DeviceInstancePlugin &device, int number, const QString &statement);
    void checkDone(int devices, int items, int problems);
    // --summary: each device over the finished cycles, then which failed.
    void summary(const QVector<DeviceSummary> &devices, int cycles);
    // cancelledCycle: the cycle that a stop signal cut short, or 0;
    // reasons: what made the exit code beyond the last cycle's errors.
    void stopped(int cycles, bool interrupted, int exitCode, int cancelledCycle = 0,
        const QStringList &reasons = {});

private:
    void line(const QString &text);
    void event(const QString &name, QJsonObject object);
    QJsonValue scrubbed(const QJsonValue &value) const;
    static void print(FILE *stream, const QString &text);
    QString deviceLabel(const DeviceInstancePlugin &device) const;

    bool m_json;
    QStringList m_secrets;
};

#endif
