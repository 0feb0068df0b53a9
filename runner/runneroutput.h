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

#include <qorrecords.h>

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>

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
    // After a write batch: its device record and the host mapping's error text.
    void write(const LogList &batch, const QString &error);
    // After a read batch; refusals holds the read guard's warnings per UID.
    void cycle(int number, const LogList &batch, const QHash<QString, QStringList> &refusals);
    // --check: a device (empty uid) or an item: ok when problem is empty,
    // with what detail adds; not run (neither ok nor an error of its own)
    // when notRun is set.
    void checked(const DeviceInstancePlugin &device, const QString &uid, const QString &problem,
        const QString &detail = QString(), const QString &notRun = QString(),
        const QJsonValue &value = QJsonValue::Undefined);
    // --check: a write statement, listed and not run.
    void listedWrite(const DeviceInstancePlugin &device, int number, const QString &statement);
    void checkDone(int devices, int items, int problems);
    // reasons: what made the exit code beyond the last cycle's errors.
    void stopped(int cycles, bool interrupted, int exitCode, const QStringList &reasons = {});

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
