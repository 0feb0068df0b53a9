// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "sessionmessages.h"

#include <QString>

namespace PsqlConnection {
namespace {

// Notices are taken after every statement; a statement that raises more
// than this many keeps the first ones and counts the rest.
constexpr int kKeptNotices = 16;

// libpq calls the processor in the thread that runs the statement, the
// connection's owner, so the notices wait in that thread until it takes
// them; nothing outlives the thread or depends on the connection's life.
struct PendingNotices {
    QStringList texts;
    int dropped = 0;
};
thread_local PendingNotices pendingNotices;

void keepNotice(void *, const char *message)
{
    PendingNotices &pending = pendingNotices;
    if (pending.texts.size() >= kKeptNotices) {
        ++pending.dropped;
        return;
    }
    // The notice arrives as libpq words it, with a newline at its end.
    QString text = QString::fromUtf8(message);
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    pending.texts.append(text);
}

} // namespace

void keepNotices(PGconn *connection)
{
    if (connection)
        PQsetNoticeProcessor(connection, keepNotice, nullptr);
}

QStringList takeNotices()
{
    PendingNotices &pending = pendingNotices;
    if (pending.texts.isEmpty())
        return QStringList();
    QStringList taken;
    taken.swap(pending.texts);
    if (pending.dropped > 0)
        taken.append(QStringLiteral("(%1 more notices)").arg(pending.dropped));
    pending.dropped = 0;
    return taken;
}

void dropNotifications(PGconn *connection)
{
    if (!connection)
        return;
    while (PGnotify *notification = PQnotifies(connection))
        PQfreemem(notification);
}

} // namespace PsqlConnection
