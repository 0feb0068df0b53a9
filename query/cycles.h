// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The read and write cycles of one batch on the calling thread's connection
// of the batch's device. Results and errors travel in the batch's records.
// Internal to the library.
#ifndef PSQL_CYCLES_H
#define PSQL_CYCLES_H

#include <qorrecords.h>

class PluginInterface;

namespace PsqlQuery {

// Runs each item's read statement, then the device statement for the
// device's result items.
void readData(LogList *batch, PluginInterface &host);
// Executes each item's value as a statement.
void writeData(LogList *batch, PluginInterface &host);

} // namespace PsqlQuery

#endif
