// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Texts that stand in for credentials in log lines and error texts. They are
// applied to what is shown only, never to what is given to Qt SQL. Internal
// to the library.
#ifndef PSQL_LOGSANITIZER_H
#define PSQL_LOGSANITIZER_H

#include <QString>

namespace PsqlConnection {

// "<empty>" for an empty password, "<redacted>" for any other.
QString sanitizePasswordForLogging(const QString &password);
// Hides the secrets that a database name or an address may hold: the PWD
// and Password parts of a "key=value;..." text, each shown as its key
// followed by "=<redacted>"; libpq's "password=value" and
// "sslpassword=value" forms (any case, blanks around '=', the value in
// quotes or not), shown the same way; and the password of a
// "postgresql://user:password@host" URI, shown as "<redacted>". Where the
// forms and the ';'-parts read a text differently, what either takes for a
// secret is hidden.
QString sanitizeConnectionStringForLogging(const QString &text);
// An open error with the hidden values of the database name and the address
// hidden wherever the server or libpq repeats them: the name whole or cut to
// its identifier length, each host of the address's ','-list, also as they
// come back through the local 8-bit encoding.
QString sanitizeOpenErrorText(
    const QString &errorText, const QString &databaseName, const QString &hostName);

// A statement text with the string constant after each PASSWORD keyword
// (any case, blanks and comments before it) shown as "<redacted>": '...'
// with doubled quotes, also read with backslash escapes and continued on a
// later line; E'...', U&'...' and the other prefixes; $tag$...$tag$; one
// written inside another string ('' or \' for its quote); left open, it runs
// to the end of the text. A text without such a constant is returned as it
// is. What is executed is the statement itself, never this text.
QString sanitizeStatementForLogging(const QString &statement);
// An error text of a statement with what it repeats of the statement's
// hidden constants hidden too: the context line that libpq writes under an
// error with a position ("LINE 1: ..." in any language, the line cut to a
// window with "..."), a repetition of a constant from its beginning (the
// server quotes the token it stopped at), and the constants after a
// PASSWORD keyword of the error text itself (a statement that the server ran
// for it). For a statement without such a constant, the error text as it
// is.
QString sanitizeStatementErrorText(const QString &errorText, const QString &statement);

} // namespace PsqlConnection

#endif
