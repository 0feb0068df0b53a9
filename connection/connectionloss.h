// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Telling a lost connection from other errors by the error's text: for the
// errors of the server and the driver. The plugin's own errors carry that
// verdict with them and are not judged here. Internal to the library.
#ifndef PSQL_CONNECTIONLOSS_H
#define PSQL_CONNECTIONLOSS_H

class QSqlError;
class QString;

namespace PsqlConnection {

bool isLikelyConnectionErrorText(const QString &text);
bool isLikelyConnectionError(const QSqlError &error);

} // namespace PsqlConnection

#endif
