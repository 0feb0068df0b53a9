// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What a device's bound parameters make of its connection: the connect
// options that Qt SQL's driver appends to libpq's connection string, and
// the client-side deadline of a statement. Internal to the library.
#ifndef PSQL_CONNECTOPTIONS_H
#define PSQL_CONNECTOPTIONS_H

#include "hostlist.h"

#include <qorrecords.h>

#include <QString>
#include <QVector>

#include <chrono>

namespace PsqlConnection {

struct ConnectSettings {
    // For QSqlDatabase::setConnectOptions. It becomes part of the connection
    // string, so it is never written to a log line.
    QString options;
    // The connect timeout that the options carry: libpq's for each host,
    // and the bound on the look-up of each host's name (hostlist.h).
    std::chrono::seconds connectTimeout { 0 };
    // How long one statement may block before the client ends it: the
    // statement timeout plus the network timeout, or zero when the device
    // sets no statement timeout.
    std::chrono::milliseconds statementDeadline { 0 };
    // Whether the cycles may send their statements in libpq's pipeline
    // mode; not part of the options, libpq has no keyword for it.
    bool pipeline = true;
};

// A value that a device's connection cannot be opened with: the key of its
// parameter ("address" for the device's address), the value as it stands,
// and the refusal, which names the key and the values it may have.
struct SettingProblem {
    QString key;
    QString value;
    QString text;
};

// The connect settings and the hosts of a device from its parameters and
// its address. Each value that it must not have is one problem, in the
// order of the keys; settings and hosts are filled in only when there is
// none. Opening a connection and checking a configuration both judge a
// device by this.
QVector<SettingProblem> deviceSettings(
    const DeviceInstancePlugin &device, ConnectSettings *settings, HostSettings *hosts);

// The problems alone, for a configuration that is judged before anything opens.
QVector<SettingProblem> parameterProblems(const DeviceInstancePlugin &device);

// The problems as one text, as a device's refused open records it.
QString refusalText(const QVector<SettingProblem> &problems);

} // namespace PsqlConnection

#endif
