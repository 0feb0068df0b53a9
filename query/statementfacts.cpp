// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "statementfacts.h"

#include "readstatementguard.h"
#include "sqllexer.h"

#include <connection/logsanitizer.h>

#include <QHash>

#include <atomic>

namespace PsqlQuery {

struct StatementFacts::Data : QSharedData {
    QString text;
    QString forLog;
    QVector<QByteArray> words;
    QString unsendableReason;
    QStringList guardWarnings;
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

// A statement that spells one of these, in any case, may change a setting
// that the server does not report: SET and set_config() name the setting;
// RESET ALL and DISCARD ALL set every one back to the session's default.
// Spelled anywhere, in a string or a comment too: asking once too often
// costs a round trip, missing a change costs wrong values.
const char *const kUnreportedSettingsWords[]
    = { "extra_float_digits", "bytea_output", "reset", "discard", "set_config" };

// A UTF-16 unit case-folded as QString's case-insensitive search folds it:
// beyond ASCII only U+017F and U+212A fold into ASCII letters ("s", "k").
uint folded(ushort unit)
{
    if (unit < 0x80)
        return unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit;
    return QChar::toCaseFolded(uint(unit));
}

bool spellsUnreportedSettingAt(const QChar *at, int left)
{
    const uint first = folded(at->unicode());
    for (const char *word : kUnreportedSettingsWords) {
        if (first != uchar(word[0]))
            continue;
        int i = 1;
        while (word[i] && i < left && folded(at[i].unicode()) == uchar(word[i]))
            ++i;
        if (!word[i])
            return true;
    }
    return false;
}

// What the text's UTF-16 units tell before any UTF-8 form exists: why the
// driver cannot send it (it hands libpq a C string, which ends at a NUL, and
// writes a lone surrogate as "?"), and whether it spells an unreported
// setting's word.
struct UnitFacts {
    QString unsendableReason;
    bool unreportedSettings = false;
};

UnitFacts readUnits(const QString &text)
{
    UnitFacts found;
    const QChar *const units = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        if (!found.unreportedSettings)
            found.unreportedSettings = spellsUnreportedSettingAt(units + i, size - i);
        if (!found.unsendableReason.isEmpty())
            continue;
        const QChar c = units[i];
        if (c.unicode() == 0) {
            found.unsendableReason
                = QStringLiteral("it holds a NUL character (U+0000), at which the text sent to "
                                 "the server would end");
        } else if (c.isHighSurrogate() && i + 1 < size && units[i + 1].isLowSurrogate()) {
            ++i; // a low surrogate starts no word
        } else if (c.isSurrogate()) {
            found.unsendableReason
                = QStringLiteral("it holds a lone surrogate (U+%1), which has no UTF-8 form")
                      .arg(QString::number(c.unicode(), 16).toUpper());
        }
    }
    return found;
}

// The facts that a thread kept, valid while their generation is the
// current one.
constexpr int kKeptFacts = 512;
// And at most so many characters of them: a text longer than the largest
// kept is worked out at each ask.
constexpr qsizetype kKeptCharacters = 4 * 1024 * 1024;
constexpr qsizetype kLargestKept = 256 * 1024;
std::atomic<quint64> factsGeneration { 1 };

struct KeptFacts {
    QHash<QString, StatementFacts> facts;
    qsizetype characters = 0;
    quint64 generation = 0;
    quint64 readings = 0;
};
thread_local KeptFacts keptFacts;

} // namespace

// Those of the empty text, shared: a statement is planned with them before
// its own are set.
StatementFacts::StatementFacts()
{
    static const QSharedDataPointer<Data> empty(new Data);
    d = empty;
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
    const UnitFacts units = readUnits(text);
    data->unsendableReason = units.unsendableReason;
    data->unreportedSettings = units.unreportedSettings;
    // The guard is no reading of SQL: it looks at the raw text's parts.
    data->guardWarnings = readGuardWarnings(text);

    // The bytes that the driver sends, as Qt writes them, read once as the
    // server reads them with standard_conforming_strings on, and once with
    // it off, as an earlier statement of the session may have switched it.
    // Off, only a backslash in '...' reads otherwise: without one the second
    // reading would find what the first did.
    const QByteArray bytes = text.toUtf8();
    TextReading reading = readText(bytes, true);
    if (bytes.contains('\\')) {
        TextReading escaped = readText(bytes, false);
        // The reading with more statements is the one to be prepared for;
        // what either reading finds counts.
        if (escaped.words.size() > reading.words.size())
            reading.words = std::move(escaped.words);
        reading.clientCopy = reading.clientCopy || escaped.clientCopy;
        reading.parameter = reading.parameter || escaped.parameter;
        reading.namesCursors = reading.namesCursors || escaped.namesCursors;
    }
    data->words = std::move(reading.words);
    data->clientCopy = reading.clientCopy;
    data->holdsParameter = reading.parameter;
    data->readsCursors = reading.namesCursors;
    for (const QByteArray &word : qAsConst(data->words))
        data->controlsSession = data->controlsSession || controlsSessionWord(word);
    return StatementFacts(data);
}

StatementFacts StatementFacts::of(const QString &text)
{
    KeptFacts &kept = keptFacts;
    const quint64 generation = factsGeneration.load(std::memory_order_relaxed);
    if (kept.generation != generation) {
        kept.facts.clear();
        kept.characters = 0;
        kept.generation = generation;
    }
    const auto found = kept.facts.constFind(text);
    if (found != kept.facts.constEnd())
        return found.value();
    const StatementFacts facts = analyse(text);
    if (text.size() > kLargestKept)
        return facts;
    if (kept.facts.size() >= kKeptFacts || kept.characters + text.size() > kKeptCharacters) {
        kept.facts.clear();
        kept.characters = 0;
    }
    kept.facts.insert(text, facts);
    kept.characters += text.size();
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
    return d->words.size() > 1;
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
    return d->words.size() == 1 && !d->clientCopy && d->unsendableReason.isEmpty()
        && !d->unreportedSettings && !d->controlsSession && !d->holdsParameter && !d->readsCursors;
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
