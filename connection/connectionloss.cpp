// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "connectionloss.h"

#include <QSqlError>
#include <QString>

namespace PsqlConnection {
namespace {

// Lower-case phrases whose presence in an error text means the connection
// to the server is gone. Only these count; the list is fixed.
const char *const kConnectionLossPhrases[] = {
    "server has gone away",
    "lost connection",
    "not connected",
    "connection is broken",
    "connection closed",
    "connection failure",
    "communication link failure",
    "connection reset",
    "unexpected eof from the server",
    "invalid cursor state",
    "broken pipe",
    "socket error",
};

} // namespace

bool isLikelyConnectionErrorText(const QString &text)
{
    const QString lowered = text.toLower();
    for (const char *phrase : kConnectionLossPhrases) {
        if (lowered.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

bool isLikelyConnectionError(const QSqlError &error)
{
    return isLikelyConnectionErrorText(error.text());
}

} // namespace PsqlConnection
