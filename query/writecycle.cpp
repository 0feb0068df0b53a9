// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "cycles.h"

#include "itemnames.h"
#include "logexcerpt.h"
#include "pipeline.h"
#include "statementstep.h"

#include <connection/connectioncache.h>

#include <plugininterface.h>

#include <QStringList>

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
        PsqlQuery::StatementStep step(lease, device, host);
        const StatementOptions options; // a command, every statement run as it is
        int sinceHeartbeat = 0;
        int next = 0;
        while (next < batch->items.size()) {
            // A run of statements that can go together is sent at once;
            // each is still its own transaction.
            int end = next;
            QStringList statements;
            while (end < batch->items.size()) {
                const QString statement = batch->items[end].values.value(PsqlItems::kValueKey);
                if (!pipelinableWrite(statement))
                    break;
                statements.append(statement);
                ++end;
            }
            const bool together = end - next >= 2 && step.sendTogether(statements);
            if (!together)
                end = next + 1;
            for (; next < end; ++next) {
                DataItem &entry = batch->items[next];
                const QString statement = entry.values[PsqlItems::kValueKey];
                host.logDebug(QStringLiteral("Write query to ") + entry.item.name
                    + QStringLiteral(" Query: ") + logExcerpt(statementForLog(statement)));
                if (++sinceHeartbeat >= kStatementsPerHeartbeat) {
                    host.watchdogAddHeartbeat(device);
                    sinceHeartbeat = 0;
                }
                const ErrorTarget target = ErrorTarget::entry(device, &entry);
                if (together)
                    step.runSent(statement, target, StatementUse::Command);
                else
                    step.run(statement, target, options);
            }
            if (together)
                step.endPipeline();
        }
        step.finish();
    } else {
        reportUnwritten(batch, host);
    }
    host.logDebug(QStringLiteral("Writing done to ") + device->name + QStringLiteral(" Count: ")
        + QString::number(batch->items.size()));
}

} // namespace PsqlQuery
