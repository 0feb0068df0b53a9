// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "logexcerpt.h"

#include "statementfacts.h"

#include <connection/logsanitizer.h>

namespace PsqlQuery {

QString logExcerpt(const QString &text)
{
    if (text.size() <= kLogExcerptLength)
        return text;
    int kept = kLogExcerptLength;
    if (text.at(kept - 1).isHighSurrogate() && text.at(kept).isLowSurrogate())
        --kept;
    return text.left(kept) + QStringLiteral(" \u2026 (%1 characters)").arg(text.size());
}

QString statementForLog(const QString &statement)
{
    // The same statements come back every cycle: their log form is one of
    // their kept facts.
    return StatementFacts::of(statement).forLog();
}

QString errorForLog(const QString &errorText, const QString &statement)
{
    return PsqlConnection::sanitizeStatementErrorText(errorText, statement);
}

} // namespace PsqlQuery
