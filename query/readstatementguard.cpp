// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "readstatementguard.h"

#include "statementfacts.h"

#include <plugininterface.h>

#include <QString>
#include <QStringList>

#include <algorithm>

namespace PsqlQuery {
namespace {

constexpr int kShortWindow = 10;
constexpr int kLongWindow = 15;

struct RefusedKeyword {
    QLatin1String keyword;
    int window; // characters examined at the start of each part
    QLatin1String warning;
};

const RefusedKeyword kRefusedKeywords[] = {
    { QLatin1String("update"), kShortWindow,
        QLatin1String("A read query cannot contain a UPDATE statement.") },
    { QLatin1String("delete"), kShortWindow,
        QLatin1String("A read query cannot contain a DELETE statement.") },
    { QLatin1String("insert into"), kLongWindow,
        QLatin1String("A read query cannot contain a INSERT statement.") },
    { QLatin1String("drop"), kShortWindow,
        QLatin1String("A read query cannot contain a DROP statement.") },
    { QLatin1String("truncate"), kShortWindow,
        QLatin1String("A read query cannot contain a TRUNCATE statement.") },
};

// The window of a part lower-cased as QString::toLower() would, for what
// matters here: the keywords are ASCII, and no character beyond ASCII
// lower-cases into a run that holds one (only U+212A and U+0130 give ASCII
// letters, "k" and "i" followed by U+0307), so those characters stand as a
// byte that no keyword holds.
int lowerWindow(const QChar *part, const QChar *partEnd, char *window)
{
    const int length = int(std::min<qptrdiff>(partEnd - part, kLongWindow));
    for (int i = 0; i < length; ++i) {
        const ushort u = part[i].unicode();
        window[i] = u >= 0x80 ? '\0' : u >= 'A' && u <= 'Z' ? char(u + ('a' - 'A')) : char(u);
    }
    return length;
}

bool windowContains(const char *window, int length, QLatin1String keyword)
{
    const char *const word = keyword.data();
    const int size = keyword.size();
    for (int at = 0; at + size <= length; ++at) {
        int i = 0;
        while (i < size && window[at + i] == word[i])
            ++i;
        if (i == size)
            return true;
    }
    return false;
}

} // namespace

QStringList readGuardWarnings(const QString &statement)
{
    QStringList warnings;
    // Each part between two ";", the first few characters of each examined
    // without a copy of either.
    const QChar *part = statement.constData();
    const QChar *const end = part + statement.size();
    for (;;) {
        const QChar *partEnd = part;
        while (partEnd < end && *partEnd != QLatin1Char(';'))
            ++partEnd;
        char window[kLongWindow];
        const int length = lowerWindow(part, partEnd, window);
        for (const RefusedKeyword &keyword : kRefusedKeywords) {
            if (windowContains(window, std::min(length, keyword.window), keyword.keyword)) {
                warnings.append(keyword.warning);
                break;
            }
        }
        if (partEnd == end)
            break;
        part = partEnd + 1;
    }
    return warnings;
}

bool isValidReadStatement(const QString &statement, PluginInterface &host)
{
    const StatementFacts facts = StatementFacts::of(statement);
    for (const QString &warning : facts.guardWarnings())
        host.logWarning(warning);
    return facts.passesGuard();
}

} // namespace PsqlQuery
