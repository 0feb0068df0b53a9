// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "cycles.h"

#include "batchplan.h"
#include "executor.h"
#include "itemnames.h"
#include "logexcerpt.h"

#include <connection/connectioncache.h>
#include <connection/logwords.h>

#include <plugininterface.h>

#include <QVector>

namespace PsqlQuery {
namespace {

// The host's watchdog hears from a long batch before every tenth statement.
constexpr int kStatementsPerHeartbeat = 10;

// Without a connection no statement of the batch runs: each write's mapping
// says so, with the device's connection error, as a failed statement's
// would, so that no write looks written.
void reportUnwritten(LogList *batch, PluginInterface &host)
{
    for (int i = 0; i < batch->items.size(); ++i) {
        DataItem &entry = batch->items[i];
        recordOnMapping(&entry, batch->device.lastError, entry.values[PsqlItems::kValueKey], host);
    }
}

} // namespace

void writeData(LogList *batch, PluginInterface &host)
{
    if (!batch)
        return;
    DeviceInstancePlugin *device = &batch->device;
    PsqlConnection::ConnectionLease lease(device, host);
    if (lease.isOpen()) {
        // Each statement as it is, in batch order; each is its own
        // transaction unless the batch opens one.
        QVector<PlannedStatement> statements;
        statements.reserve(batch->items.size());
        int sinceHeartbeat = 0;
        for (int i = 0; i < batch->items.size(); ++i) {
            DataItem *entry = &batch->items[i];
            PlannedStatement statement;
            statement.facts = StatementFacts::of(entry->values[PsqlItems::kValueKey]);
            statement.use = StatementUse::Command;
            statement.target = ErrorTarget::entry(device, entry);
            const QString forLog = statement.facts.forLog();
            statement.announce = [entry, forLog, device, &host, &sinceHeartbeat]() {
                host.logDebug(
                    PsqlLog::kWriteQuery + entry->item.name + PsqlLog::kQuery + logExcerpt(forLog));
                if (++sinceHeartbeat >= kStatementsPerHeartbeat) {
                    host.watchdogAddHeartbeat(device);
                    sinceHeartbeat = 0;
                }
            };
            statements.append(std::move(statement));
        }
        Executor executor(lease, device, host);
        executor.execute(statements);
        executor.finish();
    } else {
        reportUnwritten(batch, host);
    }
    host.logDebug(PsqlLog::kWritingDone + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
}

} // namespace PsqlQuery
