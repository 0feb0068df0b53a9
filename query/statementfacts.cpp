// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "statementfacts.h"

#include "clientcopy.h"
#include "queryoutcome.h"
#include "readstatementguard.h"

#include <connection/logsanitizer.h>
#include <connection/sessionsettings.h>

#include <QHash>
#include <QRegularExpression>

#include <atomic>

namespace PsqlQuery {

struct StatementFacts::Data : QSharedData {
    QString text;
    QString forLog;
    QVector<QByteArray> words;
    QString unsendableReason;
    QStringList guardWarnings;
    bool several = false;
    bool clientCopy = false;
    bool unreportedSettings = false;
    bool controlsSession = false;
    bool holdsParameter = false;
    bool readsCursors = false;
};

namespace {

// Statements whose first word may change the session's transaction or
// settings, or that the server runs otherwise in a pipeline.
bool controlsSessionWord(const QByteArray &word)
{
    static const char *const kWords[]
        = { "begin", "start", "commit", "end", "rollback", "abort", "savepoint", "release",
              "prepare", "set", "reset", "discard", "listen", "unlisten", "do", "call", "copy",
              "lock", "vacuum", "checkpoint", "execute", "fetch", "declare", "close", "move" };
    for (const char *known : kWords) {
        if (word == known)
            return true;
    }
    return false;
}

// The facts that a thread kept, valid while their generation is the
// current one.
constexpr int kKeptFacts = 512;
std::atomic<quint64> factsGeneration { 1 };

struct KeptFacts {
    QHash<QString, StatementFacts> facts;
    quint64 generation = 0;
    quint64 readings = 0;
};
thread_local KeptFacts keptFacts;

} // namespace

StatementFacts::StatementFacts() : d(new Data)
{
}
StatementFacts::StatementFacts(Data *data) : d(data)
{
}
StatementFacts::~StatementFacts() = default;
StatementFacts::StatementFacts(const StatementFacts &other) = default;
StatementFacts &StatementFacts::operator=(const StatementFacts &other) = default;

StatementFacts StatementFacts::analyse(const QString &text)
{
    ++keptFacts.readings;
    auto *data = new Data;
    data->text = text;
    data->forLog = PsqlConnection::sanitizeStatementForLogging(text);
    data->words = statementWords(text);
    data->several = mayHoldSeveralStatements(text);
    data->clientCopy = hasClientCopy(text);
    data->unsendableReason = PsqlQuery::unsendableReason(text);
    data->guardWarnings = readGuardWarnings(text);
    data->unreportedSettings = PsqlConnection::mayChangeUnreportedSettings(text);
    for (const QByteArray &word : qAsConst(data->words))
        data->controlsSession = data->controlsSession || controlsSessionWord(word);
    static const QRegularExpression parameter(QStringLiteral("\\$[0-9]"));
    data->holdsParameter = text.contains(parameter);
    data->readsCursors = text.contains(QLatin1String("pg_cursors"), Qt::CaseInsensitive);
    return StatementFacts(data);
}

StatementFacts StatementFacts::of(const QString &text)
{
    KeptFacts &kept = keptFacts;
    const quint64 generation = factsGeneration.load(std::memory_order_relaxed);
    if (kept.generation != generation) {
        kept.facts.clear();
        kept.generation = generation;
    }
    const auto found = kept.facts.constFind(text);
    if (found != kept.facts.constEnd())
        return found.value();
    if (kept.facts.size() >= kKeptFacts)
        kept.facts.clear();
    const StatementFacts facts = analyse(text);
    kept.facts.insert(text, facts);
    return facts;
}

const QString &StatementFacts::text() const
{
    return d->text;
}

const QString &StatementFacts::forLog() const
{
    return d->forLog;
}

bool StatementFacts::isEmpty() const
{
    return d->text.isEmpty();
}

const QVector<QByteArray> &StatementFacts::words() const
{
    return d->words;
}

bool StatementFacts::several() const
{
    return d->several;
}

bool StatementFacts::clientCopy() const
{
    return d->clientCopy;
}

const QString &StatementFacts::unsendableReason() const
{
    return d->unsendableReason;
}

const QStringList &StatementFacts::guardWarnings() const
{
    return d->guardWarnings;
}

bool StatementFacts::mayChangeUnreportedSettings() const
{
    return d->unreportedSettings;
}

bool StatementFacts::controlsSession() const
{
    return d->controlsSession;
}

bool StatementFacts::holdsParameter() const
{
    return d->holdsParameter;
}

bool StatementFacts::readsCursors() const
{
    return d->readsCursors;
}

bool StatementFacts::mayJoinRun() const
{
    return !d->text.isEmpty() && d->words.size() == 1 && !d->several && !d->clientCopy
        && d->unsendableReason.isEmpty() && !d->unreportedSettings && !d->controlsSession
        && !d->holdsParameter && !d->readsCursors;
}

void dropStatementFacts()
{
    factsGeneration.fetch_add(1, std::memory_order_relaxed);
}

quint64 statementReadings()
{
    return keptFacts.readings;
}

} // namespace PsqlQuery
