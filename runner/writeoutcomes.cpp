// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "writeoutcomes.h"

#include <query/itemnames.h>
#include <query/queryoutcome.h>

#include <QHash>

namespace {

WriteOutcomes::Outcome outcomeOf(const QString &error)
{
    switch (PsqlQuery::writeFailureOf(error)) {
    case PsqlQuery::WriteFailure::NotRun:
        return WriteOutcomes::Outcome::NotRun;
    case PsqlQuery::WriteFailure::Unknown:
        return WriteOutcomes::Outcome::Unknown;
    case PsqlQuery::WriteFailure::Failed:
        break;
    }
    return WriteOutcomes::Outcome::Failed;
}

} // namespace

WriteOutcomes writeOutcomesOf(const LogList &batch, const QList<QorHost::MappingRecord> &records)
{
    QHash<const DataItem *, int> indexOf;
    for (int i = 0; i < batch.items.size(); ++i)
        indexOf.insert(&batch.items.at(i), i);
    // Each entry's last text is what it ended with; its first says when.
    QList<int> order;
    QHash<int, QString> lastText;
    for (const QorHost::MappingRecord &record : records) {
        const auto found = indexOf.constFind(record.entry);
        if (found == indexOf.constEnd() || record.lastError.isEmpty())
            continue;
        if (!lastText.contains(found.value()))
            order.append(found.value());
        lastText.insert(found.value(), record.lastError);
    }

    WriteOutcomes outcomes;
    for (const int index : qAsConst(order)) {
        WriteOutcomes::Failure failure;
        failure.statement = index + 1;
        failure.error = PsqlQuery::mappingError(
            lastText.value(index), batch.items.at(index).values.value(PsqlItems::kValueKey));
        failure.outcome = outcomeOf(failure.error);
        switch (failure.outcome) {
        case WriteOutcomes::Outcome::Failed:
            ++outcomes.failed;
            break;
        case WriteOutcomes::Outcome::NotRun:
            ++outcomes.notRun;
            break;
        case WriteOutcomes::Outcome::Unknown:
            ++outcomes.unknown;
            break;
        }
        outcomes.failures.append(failure);
    }
    outcomes.written = batch.items.size() - outcomes.failures.size();
    return outcomes;
}
