// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The guard that keeps statements which change data out of a read cycle.
// Internal to the library.
#ifndef PSQL_READSTATEMENTGUARD_H
#define PSQL_READSTATEMENTGUARD_H

#include <QStringList>

class PluginInterface;
class QString;

namespace PsqlQuery {

// False, with one warning per refused part, when a ";"-separated part starts
// with a statement that would change data: the warnings of the statement's
// facts (StatementFacts::guardWarnings()), logged.
bool isValidReadStatement(const QString &statement, PluginInterface &host);

// The guard's reading of a text: one warning per refused part, in order.
// The statement's facts keep it; ask them (StatementFacts::of()).
QStringList readGuardWarnings(const QString &statement);

} // namespace PsqlQuery

#endif
