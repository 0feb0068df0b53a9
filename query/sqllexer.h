// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The query layer's one reader of SQL text, which follows the server's
// lexer: the UTF-8 text that the driver sends read as the server reads it
// (comments, quoted strings and identifiers, dollar quoting). A statement's
// facts (statementfacts.h) come from it, and so do the statements of a
// script. Internal to the library.
#ifndef PSQL_SQLLEXER_H
#define PSQL_SQLLEXER_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace PsqlQuery {

// What one reading of a text finds, all in one pass over it. The text is
// split into statements at every ";" outside literals and comments, as the
// server splits it.
struct TextReading {
    // The first word of each statement, in lower case (empty for a
    // statement that starts with anything else).
    QVector<QByteArray> words;
    // A statement starts with the keyword COPY and names STDIN or STDOUT
    // anywhere after it: COPY ... TO STDOUT and COPY ... FROM STDIN, and the
    // two swapped, which the server also takes as a copy to the client.
    bool clientCopy = false;
    // A parameter token ($1).
    bool parameter = false;
    // The name pg_cursors, or pg_cursor (the function that the view reads),
    // as a word (any case) or as a quoted identifier.
    bool namesCursors = false;
};

// The UTF-8 text read with standard_conforming_strings on (a backslash in
// '...' is a character) or off (it takes the next character into the text).
TextReading readText(const QByteArray &text, bool standardStrings);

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
