// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Which device, item or write statement a plugin log line is about. Many of
// the plugin's lines name neither (the read guard's "A read query cannot
// contain a DELETE statement." among them), yet the runner calls the plugin
// one batch at a time on one thread, and the plugin reads a batch's items in
// order, announcing each: from that, every line gets its device and, inside
// a batch, its item or statement.
#ifndef PSQL_RUNNER_LOGCONTEXT_H
#define PSQL_RUNNER_LOGCONTEXT_H

#include <qorrecords.h>

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class LogContext {
public:
    // init(): lines belong to the device being provisioned, learnt from the
    // write item that init adds for each active device first, or from the
    // device id in the name of the connection that it opens.
    void beginInit(const QList<DeviceInstancePlugin> &devices);
    // readData(): the batch's device; one item after the other.
    void beginRead(const LogList &batch);
    // writeData(): the batch's device; one statement after the other.
    void beginWrite(const LogList &batch);
    void end();

    // The label of what the line is about ("device 5 \"Line\"", with
    // ", item 5_count" or ", write 2" inside a batch), empty when it is
    // unknown. Called for every line, in order: it follows the batch.
    QString attribute(const QString &text);

    // The read guard's warnings of the current batch per item UID: the
    // items that it refused to run. The device statement's are under
    // the empty UID.
    QHash<QString, QStringList> refusals() const
    {
        return m_refusals;
    }

private:
    enum class Phase { None, Init, Read, Write };

    void beginBatch(Phase phase, const LogList &batch);
    QString label(const QString &part = QString()) const;
    void initLine(const QString &text);
    void knowDevice(int id);

    Phase m_phase = Phase::None;
    QList<DeviceInstancePlugin> m_devices; // init: the devices handed over
    int m_deviceId = 0;
    QString m_deviceName;
    bool m_known = false;
    int m_itemsAdded = 0; // init: the host's added items seen so far

    QStringList m_uids; // read: the batch's items, in order
    int m_announced = 0; // read: items announced so far; write: statements
    QString m_current; // read: the UID of the item being read
    // read: the guard's warnings still to come, in order, with their UIDs.
    QList<QPair<QString, QString>> m_expected;
    QHash<QString, QStringList> m_refusals;
};

#endif
