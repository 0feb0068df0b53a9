// Texts that stand in for credentials in log lines and error texts. They are
// applied to what is shown only, never to what is given to Qt SQL. Internal
// to the library.
#ifndef PSQL_LOGSANITIZER_H
#define PSQL_LOGSANITIZER_H

#include <QString>

namespace PsqlConnection {

// "<empty>" for an empty password, "<redacted>" for any other.
QString sanitizePasswordForLogging(const QString &password);
// Hides the values of the PWD and Password parts of a "key=value;..." text.
QString sanitizeConnectionStringForLogging(const QString &text);
// An open error with the database name's hidden parts hidden wherever the
// server repeats the name, whole or cut to its identifier length.
QString sanitizeOpenErrorText(const QString &errorText, const QString &databaseName);

} // namespace PsqlConnection

#endif
