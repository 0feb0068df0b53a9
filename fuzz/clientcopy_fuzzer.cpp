// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Arbitrary UTF-8 text through the reading of a statement's facts: copies
// to the client, statements and their first words, parameters, the name
// pg_cursors, the words of unreported settings, unsendable text.
//
// The reading must answer as its rule says. The rule is restated here the
// way the server's lexer states it: at each place the longest of a list of
// patterns wins (the first on a tie), and a literal's body runs to the end
// that its pattern gives. Over the UTF-8 bytes that the driver sends (every
// byte from 0x80 a letter), split at ";" outside literals and comments: a
// statement counts when its first word is COPY and a later word of it is
// STDIN or STDOUT, ASCII letters of any case. Words: [A-Za-z_\x80-\xff] then
// also digits and "$". Literals: '...' ('' a quote), E'...' (a backslash
// takes the next character too), N'...' (as '...'), B'...' and X'...' (the
// next quote ends them), U&'...' (as '...'); a quote, then blanks holding a
// newline (and "--" comments, each to its line's end), then a quote continue
// the same literal. "..." and U&"..." ("" a quote); $tag$...$tag$; "--" to
// the end of the line; "/*" to its matching "*/", nesting. The text counts
// when it does so with '...' read as above, or read as E'...' (the server's
// standard_conforming_strings off). Besides, a text that counts must spell
// both words in ASCII letters. The first word of each statement, of the
// reading with more statements, is what the facts' words() answer. A
// parameter is a "$" and digits token of either reading; pg_cursors (or the
// function pg_cursor) is named by a word (any case) or a quoted name of
// exactly those letters, in either reading. A script splits as the
// standard reading does. The words of unreported settings are found as
// QString's case-insensitive contains() finds them, in the text and in the
// bytes read as UTF-16; and those units are refused as unsendable exactly
// when they hold a NUL or a lone surrogate.
#include <query/sqllexer.h>
#include <query/statementfacts.h>

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

enum class Body { Standard, Escape, Bits, QuotedName, Dollar, Comment, None };

struct Pattern {
    QRegularExpression expression;
    Body body;
    bool skip; // blanks and comments are no token
    bool separator;
    bool word;
    bool parameter;
};

// A pattern; matchedLength() anchors it where a token or a body starts.
QRegularExpression bodyPattern(const char *pattern)
{
    return QRegularExpression(
        QString::fromLatin1(pattern), QRegularExpression::DotMatchesEverythingOption);
}

// Bytes 0x80 to 0xff stand as the Latin-1 characters of the same code.
const char kLetter[] = "A-Za-z_\\x{80}-\\x{ff}";

QString withLetters(const char *pattern)
{
    return QString::fromLatin1(pattern).replace(QLatin1String("LETTER"), QLatin1String(kLetter));
}

QList<Pattern> codePatterns(bool standardStrings)
{
    const Body plain = standardStrings ? Body::Standard : Body::Escape;
    auto pattern = [](const QString &text, Body body, bool skip = false, bool separator = false,
                       bool word = false, bool parameter = false) {
        return Pattern { QRegularExpression(text, QRegularExpression::DotMatchesEverythingOption),
            body, skip, separator, word, parameter };
    };
    return {
        pattern(QStringLiteral("[ \\t\\n\\r\\f\\v]+"), Body::None, true),
        pattern(QStringLiteral("--[^\\n\\r]*"), Body::None, true),
        pattern(QStringLiteral("/\\*"), Body::Comment, true),
        pattern(QStringLiteral(";"), Body::None, false, true),
        pattern(QStringLiteral("[eE]'"), Body::Escape),
        pattern(QStringLiteral("[nN]'"), plain),
        pattern(QStringLiteral("[bBxX]'"), Body::Bits),
        pattern(QStringLiteral("[uU]&'"), Body::Standard),
        pattern(QStringLiteral("'"), plain),
        pattern(QStringLiteral("[uU]&\""), Body::QuotedName),
        pattern(QStringLiteral("\""), Body::QuotedName),
        pattern(withLetters("\\$([LETTER][LETTER0-9]*)?\\$"), Body::Dollar),
        pattern(QStringLiteral("\\$[0-9]+"), Body::None, false, false, false, true),
        pattern(withLetters("[LETTER][LETTER0-9$]*"), Body::None, false, false, true),
        pattern(QStringLiteral("[0-9]+"), Body::None),
        pattern(QStringLiteral("."), Body::None),
    };
}

const QRegularExpression kStandardBody = bodyPattern("(?:[^']++|'')*+'");
const QRegularExpression kEscapeBody = bodyPattern("(?:[^'\\\\]++|''|\\\\.)*+'");
const QRegularExpression kBitsBody = bodyPattern("[^']*+'");
const QRegularExpression kQuotedNameBody = bodyPattern("(?:[^\"]++|\"\")*+\"");
// A comment after the newline runs to the end of its line, as the server's
// lexer takes the longest: a quote inside it continues nothing.
const QRegularExpression kContinuation = bodyPattern(
    "(?:[ \\t\\f\\v]|--[^\\n\\r]*)*[\\n\\r](?:[ \\t\\n\\r\\f\\v]|--[^\\n\\r]*[\\n\\r])*'");
const QRegularExpression kCommentMark = bodyPattern("/\\*|\\*/");

int matchedLength(const QRegularExpression &expression, const QString &text, int at)
{
    const QRegularExpressionMatch match = expression.match(
        text, at, QRegularExpression::NormalMatch, QRegularExpression::AnchoredMatchOption);
    return match.hasMatch() ? match.capturedLength() : -1;
}

// Where the body that starts at "at" ends.
int bodyEnd(Body body, const QString &text, int at, const QString &opening)
{
    switch (body) {
    case Body::Standard:
    case Body::Escape:
    case Body::Bits: {
        const QRegularExpression &expression = body == Body::Standard ? kStandardBody
            : body == Body::Escape                                    ? kEscapeBody
                                                                      : kBitsBody;
        for (;;) {
            const int length = matchedLength(expression, text, at);
            if (length < 0)
                return text.size();
            at += length;
            const int continued = matchedLength(kContinuation, text, at);
            if (continued < 0)
                return at;
            at += continued;
        }
    }
    case Body::QuotedName: {
        const int length = matchedLength(kQuotedNameBody, text, at);
        return length < 0 ? text.size() : at + length;
    }
    case Body::Dollar: {
        const int found = text.indexOf(opening, at);
        return found < 0 ? text.size() : found + opening.size();
    }
    case Body::Comment: {
        int depth = 1;
        QRegularExpressionMatchIterator marks = kCommentMark.globalMatch(text, at);
        while (marks.hasNext()) {
            const QRegularExpressionMatch mark = marks.next();
            depth += mark.captured() == QLatin1String("/*") ? 1 : -1;
            if (depth == 0)
                return mark.capturedEnd();
        }
        return text.size();
    }
    case Body::None:
        break;
    }
    return at;
}

// What a reading finds besides a copy and the words.
struct Tokens {
    bool parameter = false;
    bool cursors = false;
};

// Whether a statement counts, and each statement's first word (lower case,
// empty when it starts with anything else).
bool countsUnder(
    const QList<Pattern> &patterns, const QString &text, QList<QByteArray> *words, Tokens *tokens)
{
    enum { Start, Copy, Other } statement = Start;
    bool counts = false;
    int at = 0;
    while (at < text.size()) {
        const Pattern *best = nullptr;
        int bestLength = 0;
        for (const Pattern &pattern : patterns) {
            const int length = matchedLength(pattern.expression, text, at);
            if (length > bestLength) {
                best = &pattern;
                bestLength = length;
            }
        }
        if (!best)
            std::abort(); // "." matches every character
        const QString token = text.mid(at, bestLength);
        const int bodyStart = at + bestLength;
        at = bodyEnd(best->body, text, bodyStart, token);
        if (best->skip)
            continue;
        tokens->parameter = tokens->parameter || best->parameter;
        for (const QLatin1String cursors :
            { QLatin1String("pg_cursors"), QLatin1String("pg_cursor") })
            tokens->cursors = tokens->cursors
                || (best->word && token.compare(cursors, Qt::CaseInsensitive) == 0)
                || (best->body == Body::QuotedName
                    && text.mid(bodyStart, at - bodyStart) == cursors + QLatin1Char('"'));
        if (best->separator) {
            statement = Start;
            continue;
        }
        const bool copy
            = best->word && token.compare(QLatin1String("copy"), Qt::CaseInsensitive) == 0;
        const bool stream = best->word
            && (token.compare(QLatin1String("stdin"), Qt::CaseInsensitive) == 0
                || token.compare(QLatin1String("stdout"), Qt::CaseInsensitive) == 0);
        if (statement == Start) {
            statement = copy ? Copy : Other;
            words->append(best->word ? token.toLatin1().toLower() : QByteArray());
        } else if (statement == Copy && stream) {
            counts = true;
        }
    }
    return counts;
}

bool spellsBothWords(const QByteArray &bytes)
{
    const QByteArray lower = bytes.toLower();
    return lower.contains("copy") && (lower.contains("stdin") || lower.contains("stdout"));
}

bool spellsSettingWord(const QString &text)
{
    for (const char *word :
        { "extra_float_digits", "bytea_output", "reset", "discard", "set_config" }) {
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

const QList<Pattern> *standardPatterns = nullptr;
const QList<Pattern> *escapePatterns = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    standardPatterns = new QList<Pattern>(codePatterns(true));
    escapePatterns = new QList<Pattern>(codePatterns(false));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString statement = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QByteArray bytes = statement.toUtf8();
    const QString text = QString::fromLatin1(bytes.constData(), bytes.size());
    const PsqlQuery::StatementFacts facts = PsqlQuery::StatementFacts::analyse(statement);
    const bool detected = facts.clientCopy();
    QList<QByteArray> standardWords;
    QList<QByteArray> escapeWords;
    Tokens standardTokens;
    Tokens escapeTokens;
    const bool standard = countsUnder(*standardPatterns, text, &standardWords, &standardTokens);
    const bool escape = countsUnder(*escapePatterns, text, &escapeWords, &escapeTokens);
    if (detected != (standard || escape) || (detected && !spellsBothWords(bytes))) {
        std::fprintf(stderr,
            "detection answered %d, the rule says %d with standard strings and %d with escape "
            "strings: [%s]\n",
            int(detected), int(standard), int(escape), bytes.constData());
        std::abort();
    }
    // The statements' first words: of the two readings, the one with more.
    const QList<QByteArray> &expected
        = escapeWords.size() > standardWords.size() ? escapeWords : standardWords;
    const QVector<QByteArray> &words = facts.words();
    if (QList<QByteArray>(words.begin(), words.end()) != expected
        || facts.several() != (expected.size() > 1)) {
        std::fprintf(stderr, "statement words: %d found, the rule reads %d: [%s]\n",
            int(words.size()), int(expected.size()), bytes.constData());
        std::abort();
    }
    if (facts.holdsParameter() != (standardTokens.parameter || escapeTokens.parameter)
        || facts.readsCursors() != (standardTokens.cursors || escapeTokens.cursors)) {
        std::fprintf(stderr,
            "parameter %d and pg_cursors %d found, the rule reads %d and %d: [%s]\n",
            int(facts.holdsParameter()), int(facts.readsCursors()),
            int(standardTokens.parameter || escapeTokens.parameter),
            int(standardTokens.cursors || escapeTokens.cursors), bytes.constData());
        std::abort();
    }
    if (facts.mayChangeUnreportedSettings() != spellsSettingWord(statement)) {
        std::fprintf(stderr, "unreported settings answered %d: [%s]\n",
            int(facts.mayChangeUnreportedSettings()), bytes.constData());
        std::abort();
    }
    // A script's statements: each a piece of the text as written, in order,
    // that starts with its first token and is cut nowhere inside a quote;
    // without parentheses and BEGIN ATOMIC bodies, which join statements,
    // one per first word of the standard reading.
    const PsqlQuery::ScriptStatements script = PsqlQuery::splitStatements(statement);
    const bool joins = bytes.contains('(') || bytes.toLower().contains("atomic");
    int from = 0;
    for (int i = 0; i < script.statements.size(); ++i) {
        const QString &piece = script.statements.at(i);
        const int at = statement.indexOf(piece, from);
        const bool wordMatches = joins
            || (i < standardWords.size()
                && (standardWords.at(i).isEmpty()
                    || piece.toUtf8().toLower().startsWith(standardWords.at(i))));
        if (piece.isEmpty() || at < 0 || piece.at(0).isSpace() || !wordMatches) {
            std::fprintf(stderr, "statement %d of the script is not as written: [%s]\n", i,
                bytes.constData());
            std::abort();
        }
        from = at + piece.size();
    }
    if (joins ? script.statements.size() > standardWords.size()
              : script.statements.size() != standardWords.size()) {
        std::fprintf(stderr, "script: %d statements, the rule reads %d: [%s]\n",
            int(script.statements.size()), int(standardWords.size()), bytes.constData());
        std::abort();
    }
    // The same bytes as UTF-16: a text that the driver cannot send holds a
    // NUL or a surrogate without its partner.
    const QString units = QString::fromUtf16(
        reinterpret_cast<const char16_t *>(data), int(size / sizeof(char16_t)));
    bool unsendable = false;
    for (int i = 0; i < units.size() && !unsendable; ++i) {
        const QChar c = units.at(i);
        if (c.isHighSurrogate() && i + 1 < units.size() && units.at(i + 1).isLowSurrogate())
            ++i;
        else
            unsendable = c.unicode() == 0 || c.isSurrogate();
    }
    const PsqlQuery::StatementFacts unitFacts = PsqlQuery::StatementFacts::analyse(units);
    if (unitFacts.unsendableReason().isEmpty() == unsendable) {
        std::fprintf(stderr, "unsendable text not told: %d units\n", int(units.size()));
        std::abort();
    }
    if (unitFacts.mayChangeUnreportedSettings() != spellsSettingWord(units)) {
        std::fprintf(stderr, "unreported settings in UTF-16 answered %d: %d units\n",
            int(unitFacts.mayChangeUnreportedSettings()), int(units.size()));
        std::abort();
    }
    return 0;
}
