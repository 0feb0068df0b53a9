// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Statements that would start a copy to or from the client. Qt's driver
// does not serve the copy that the server then starts: it loops in the
// calling thread while its memory grows, so the cycles must never run one.
// Internal to the library.
#ifndef PSQL_CLIENTCOPY_H
#define PSQL_CLIENTCOPY_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace PsqlQuery {

// Whether a statement of the text, split at ";" as the server splits it,
// starts with the keyword COPY and names STDIN or STDOUT anywhere after it:
// COPY ... TO STDOUT and COPY ... FROM STDIN, and the two swapped, which the
// server also takes as a copy to the client. The UTF-8 text that the driver
// sends is read as the server reads it (comments, quoted strings and
// identifiers, dollar quoting), once with standard_conforming_strings on and
// once with it off, as an earlier statement of the session may have switched
// it; a statement counts when it is one under either reading.
bool hasClientCopy(const QString &text);

// The first word of each statement of the text, read the same way, in
// lower case (empty for a statement that starts with anything else). Of the
// two readings, the one with more statements.
QVector<QByteArray> statementWords(const QString &text);
// Whether the text holds more than one statement under either reading: the
// server answers such a text with one result per statement.
bool mayHoldSeveralStatements(const QString &text);

// The statements of a script, read as the server reads it with
// standard_conforming_strings on: each statement's text exactly as written,
// from its first token to its ";" (or to its last token at the end of the
// text), so that quoted strings, dollar quotes and comments inside it keep
// every character. A ";" inside parentheses or inside a BEGIN ATOMIC body
// (to its END) does not end a statement. Comments and blanks between
// statements belong to none.
struct ScriptStatements {
    QStringList statements;
    // The offset (in UTF-16 units) where a quoted string, quoted identifier,
    // dollar quote, block comment, parenthesis or BEGIN ATOMIC body that the
    // text never closes begins, and what it is; -1 when everything is
    // closed.
    int unclosedAt = -1;
    QString unclosedWhat;
};
ScriptStatements splitStatements(const QString &text);

} // namespace PsqlQuery

#endif
