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

} // namespace PsqlConnection

#endif
