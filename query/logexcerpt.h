// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Values, statements and error texts as log lines carry them: a log line
// stays readable and a cycle's log stays small whatever the size of the text.
// Records (errors, mappings, item values) keep the whole text. Statements and
// their errors, in log lines and records alike, show no password constant.
// Internal to the library.
#ifndef PSQL_LOGEXCERPT_H
#define PSQL_LOGEXCERPT_H

#include <QString>

namespace PsqlQuery {

constexpr int kLogExcerptLength = 4096;

// The text itself when it has at most kLogExcerptLength characters;
// otherwise its first kLogExcerptLength (one fewer where the cut would split
// a surrogate pair) followed by " … (N characters)", N the text's length.
QString logExcerpt(const QString &text);

// A statement as log lines and records show it: the constant of each
// PASSWORD keyword hidden (PsqlConnection::sanitizeStatementForLogging); the
// statement itself, byte for byte, when it holds none. What runs is always
// the statement as given.
QString statementForLog(const QString &statement);
// An error text of that statement as log lines and records show it, with
// what it repeats of those constants hidden too
// (PsqlConnection::sanitizeStatementErrorText).
QString errorForLog(const QString &errorText, const QString &statement);

} // namespace PsqlQuery

#endif
