// Telling a lost connection from other errors by the error's text.
// Internal to the library.
#ifndef PSQL_CONNECTIONLOSS_H
#define PSQL_CONNECTIONLOSS_H

class QSqlError;
class QString;

namespace PsqlConnection {

// One of the phrases that mean the connection is gone. The query code's own
// text for a statement that the driver refused to run carries it, so that
// the same check marks that connection too.
inline constexpr char kNotConnectedPhrase[] = "not connected";

bool isLikelyConnectionErrorText(const QString &text);
bool isLikelyConnectionError(const QSqlError &error);

} // namespace PsqlConnection

#endif
