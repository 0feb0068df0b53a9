// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "sqllexer.h"

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include <cstring>

// The reading follows the server's lexer: every construct that hides a ";"
// or a keyword from the server must hide it here too, or a copy (or a
// second statement, or a parameter) would slip through. Where this reading
// and the server's could part (a text that the server refuses to lex), the
// server runs nothing, so no copy starts.
namespace PsqlQuery {
namespace {

bool isHorizontalSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

bool isNewline(char c)
{
    return c == '\n' || c == '\r';
}

bool isSpace(char c)
{
    return isHorizontalSpace(c) || isNewline(c);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Every byte of a non-ASCII character counts as a letter, as for the server.
bool isIdentifierStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'
        || static_cast<unsigned char>(c) >= 0x80;
}

bool isIdentifierPart(char c)
{
    return isIdentifierStart(c) || isDigit(c) || c == '$';
}

// A dollar quote's tag takes no "$", unlike an identifier.
bool isTagPart(char c)
{
    return isIdentifierStart(c) || isDigit(c);
}

enum class Quoted {
    Standard, // '' stands for a quote; a backslash is a character
    Escape, // a backslash also takes the next character into the text
    Bits, // B'...' and X'...': the next quote ends it
};

class Reader {
public:
    Reader(const QByteArray &text, bool standardStrings)
        : m_text(text.constData()), m_size(text.size()), m_standardStrings(standardStrings)
    {
    }

    // Reads the whole text once for everything that TextReading holds.
    TextReading reading()
    {
        TextReading found;
        scan(&found, nullptr);
        return found;
    }

    // Where each statement's text begins and ends (byte offsets, the end
    // just after its ";" or its last token), and where the first construct
    // that the text leaves open begins (-1 if none) and what it is.
    struct Spans {
        QVector<QPair<int, int>> statements;
        int unclosedAt = -1;
        const char *unclosedWhat = nullptr;
    };
    Spans spans()
    {
        Spans found;
        scan(nullptr, &found);
        return found;
    }

private:
    enum class Statement { Start, Copy, Other };

    // One pass over the text, for a reading or for a script's spans (one of
    // the two is given): a script's statement goes on past a ";" that a
    // reading splits at.
    void scan(TextReading *reading, Spans *spans);
    // What a token that starts at i would leave open, were it not closed.
    const char *opens(int i) const;

    char at(int i) const
    {
        return i < m_size ? m_text[i] : '\0';
    }
    bool startsWith(int i, const char *what) const
    {
        const int length = int(std::strlen(what));
        return i + length <= m_size && std::memcmp(m_text + i, what, size_t(length)) == 0;
    }
    bool isWord(int begin, int end, const char *word) const
    {
        const int length = int(std::strlen(word));
        return end - begin == length && qstrnicmp(m_text + begin, word, uint(length)) == 0;
    }
    // A quoted identifier's body, as written between its quotes: the name
    // exactly, as the server keeps a quoted name's case.
    bool isQuotedName(int bodyBegin, int tokenEnd, const char *name) const
    {
        const int length = int(std::strlen(name));
        return tokenEnd - bodyBegin == length + 1 && m_text[tokenEnd - 1] == '"'
            && std::memcmp(m_text + bodyBegin, name, size_t(length)) == 0;
    }

    int lineCommentEnd(int i) const;
    int blockCommentEnd(int i) const;
    int quotedEnd(int i, Quoted kind) const;
    int continuation(int i) const;
    int quotedIdentifierEnd(int i) const;
    int dollarQuotedEnd(int bodyStart, int tagStart, int tagLength) const;

    const char *m_text;
    int m_size;
    bool m_standardStrings;
    // Set when a construct ran to the end of the text without its close.
    mutable bool m_ranOut = false;
};

// From "--" to the end of the line; the newline is whitespace after it.
int Reader::lineCommentEnd(int i) const
{
    while (i < m_size && !isNewline(m_text[i]))
        ++i;
    return i;
}

// From "/*" to its matching "*/"; comments nest.
int Reader::blockCommentEnd(int i) const
{
    int depth = 0;
    while (i < m_size) {
        if (startsWith(i, "/*")) {
            ++depth;
            i += 2;
        } else if (startsWith(i, "*/")) {
            i += 2;
            if (--depth == 0)
                return i;
        } else {
            ++i;
        }
    }
    m_ranOut = true;
    return m_size;
}

// After the opening quote, to just after the closing one. A quote followed
// by whitespace holding a newline and another quote continues the same
// literal, read the same way (E'a'<newline>'\'' is one escaped text).
int Reader::quotedEnd(int i, Quoted kind) const
{
    while (i < m_size) {
        const char c = m_text[i];
        if (c == '\\' && kind == Quoted::Escape) {
            i += 2;
        } else if (c == '\'') {
            if (kind != Quoted::Bits && at(i + 1) == '\'') {
                i += 2;
                continue;
            }
            const int next = continuation(i + 1);
            if (next < 0)
                return i + 1;
            i = next;
        } else {
            ++i;
        }
    }
    m_ranOut = true;
    return m_size;
}

// Just after the quote that continues a literal ending at i, or -1.
int Reader::continuation(int i) const
{
    bool newline = false;
    while (i < m_size) {
        const char c = m_text[i];
        if (isHorizontalSpace(c)) {
            ++i;
        } else if (isNewline(c)) {
            newline = true;
            ++i;
        } else if (startsWith(i, "--")) {
            i = lineCommentEnd(i);
        } else {
            break;
        }
    }
    return newline && at(i) == '\'' ? i + 1 : -1;
}

// After the opening double quote; "" stands for a double quote.
int Reader::quotedIdentifierEnd(int i) const
{
    while (i < m_size) {
        if (m_text[i] == '"') {
            if (at(i + 1) != '"')
                return i + 1;
            ++i;
        }
        ++i;
    }
    m_ranOut = true;
    return m_size;
}

// To just after the first repetition of the opening tag ("$tag$").
int Reader::dollarQuotedEnd(int bodyStart, int tagStart, int tagLength) const
{
    for (int i = bodyStart; i + tagLength <= m_size; ++i) {
        if (m_text[i] == '$' && std::memcmp(m_text + i, m_text + tagStart, size_t(tagLength)) == 0)
            return i + tagLength;
    }
    m_ranOut = true;
    return m_size;
}

const char *Reader::opens(int i) const
{
    const char c = m_text[i];
    const char lower = char(c | 0x20);
    if (c == '"' || (lower == 'u' && at(i + 1) == '&' && at(i + 2) == '"'))
        return "a quoted identifier";
    if (c == '$')
        return "a dollar-quoted string";
    if (c == '/')
        return "a block comment";
    return "a quoted string";
}

void Reader::scan(TextReading *reading, Spans *spans)
{
    const Quoted plain = m_standardStrings ? Quoted::Standard : Quoted::Escape;
    Statement statement = Statement::Start;
    int statementStart = 0;
    int tokenEnd = 0;
    // A script's statement goes on past a ";" inside parentheses (CREATE
    // RULE ... DO ALSO (INSERT ...; INSERT ...)) and inside a BEGIN ATOMIC
    // body up to its END, as the server's grammar takes them.
    int parentheses = 0;
    int parenthesisAt = -1;
    bool atomic = false;
    int atomicAt = -1;
    int cases = 0; // CASE ... END inside the body
    int beginAt = -1; // the word BEGIN just before, not a statement's first
    m_ranOut = false;
    const auto noteUnclosed = [this, spans](int start) {
        if (spans && m_ranOut && spans->unclosedAt < 0) {
            spans->unclosedAt = start;
            spans->unclosedWhat = opens(start);
        }
    };
    int i = 0;
    while (i < m_size) {
        const char c = m_text[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (startsWith(i, "--")) {
            i = lineCommentEnd(i);
            continue;
        }
        if (startsWith(i, "/*")) {
            const int start = i;
            i = blockCommentEnd(i);
            noteUnclosed(start);
            continue;
        }
        if (c == ';' && spans && (parentheses > 0 || atomic)) {
            ++i;
            continue;
        }
        if (c == ';') {
            if (spans && statement != Statement::Start)
                spans->statements.append({ statementStart, i + 1 });
            statement = Statement::Start;
            ++i;
            continue;
        }

        // One token: a word, or anything else.
        const int tokenStart = i;
        int wordEnd = -1;
        int quotedNameAt = -1; // where a quoted identifier's body begins
        const char lower = char(c | 0x20);
        const char next = at(i + 1);
        if (c == '\'') {
            i = quotedEnd(i + 1, plain);
        } else if (c == '"') {
            quotedNameAt = i + 1;
            i = quotedIdentifierEnd(i + 1);
        } else if (lower == 'e' && next == '\'') {
            i = quotedEnd(i + 2, Quoted::Escape);
        } else if (lower == 'n' && next == '\'') {
            i = quotedEnd(i + 2, plain);
        } else if ((lower == 'b' || lower == 'x') && next == '\'') {
            i = quotedEnd(i + 2, Quoted::Bits);
        } else if (lower == 'u' && next == '&' && at(i + 2) == '\'') {
            // Its backslashes begin Unicode escapes, never a quote.
            i = quotedEnd(i + 3, Quoted::Standard);
        } else if (lower == 'u' && next == '&' && at(i + 2) == '"') {
            quotedNameAt = i + 3;
            i = quotedIdentifierEnd(i + 3);
        } else if (isIdentifierStart(c)) {
            wordEnd = i + 1;
            while (wordEnd < m_size && isIdentifierPart(m_text[wordEnd]))
                ++wordEnd;
        } else if (c == '$' && (next == '$' || isIdentifierStart(next))) {
            int tagEnd = i + 1;
            while (tagEnd < m_size && isTagPart(m_text[tagEnd]))
                ++tagEnd;
            if (at(tagEnd) == '$')
                i = dollarQuotedEnd(tagEnd + 1, i, tagEnd + 1 - i);
            else
                ++i; // a lone "$"; the letters after it are a word
        } else if (c == '$' || isDigit(c)) {
            // A number or a parameter ($1); letters after it are a word.
            if (reading && c == '$' && isDigit(next))
                reading->parameter = true;
            ++i;
            while (i < m_size && isDigit(m_text[i]))
                ++i;
        } else {
            ++i; // an operator or a punctuation character
        }
        noteUnclosed(tokenStart);
        tokenEnd = qMax(i, wordEnd);

        if (spans) {
            const bool begin = wordEnd >= 0 && statement != Statement::Start
                && isWord(tokenStart, wordEnd, "begin");
            if (c == '(' && wordEnd < 0 && parentheses++ == 0)
                parenthesisAt = tokenStart;
            else if (c == ')' && wordEnd < 0 && parentheses > 0)
                --parentheses;
            else if (beginAt >= 0 && wordEnd >= 0 && isWord(tokenStart, wordEnd, "atomic")) {
                atomic = true;
                atomicAt = beginAt;
                cases = 0;
            } else if (atomic && wordEnd >= 0 && isWord(tokenStart, wordEnd, "case")) {
                ++cases;
            } else if (atomic && wordEnd >= 0 && isWord(tokenStart, wordEnd, "end")) {
                if (cases > 0)
                    --cases;
                else
                    atomic = false;
            }
            beginAt = begin ? tokenStart : -1;
        }

        if (statement == Statement::Start) {
            statementStart = tokenStart;
            statement
                = wordEnd >= 0 && isWord(i, wordEnd, "copy") ? Statement::Copy : Statement::Other;
            if (reading)
                reading->words.append(
                    wordEnd >= 0 ? QByteArray(m_text + i, wordEnd - i).toLower() : QByteArray());
        } else if (reading && statement == Statement::Copy && wordEnd >= 0
            && (isWord(i, wordEnd, "stdout") || isWord(i, wordEnd, "stdin"))) {
            reading->clientCopy = true;
        }
        // The view, and the function that it reads.
        if (reading
            && (wordEnd >= 0 ? isWord(i, wordEnd, "pg_cursors") || isWord(i, wordEnd, "pg_cursor")
                             : quotedNameAt >= 0
                        && (isQuotedName(quotedNameAt, i, "pg_cursors")
                            || isQuotedName(quotedNameAt, i, "pg_cursor"))))
            reading->namesCursors = true;
        if (wordEnd >= 0)
            i = wordEnd;
    }
    if (spans && statement != Statement::Start)
        spans->statements.append({ statementStart, qMin(tokenEnd, m_size) });
    if (spans && spans->unclosedAt < 0 && (parentheses > 0 || atomic)) {
        spans->unclosedAt = parentheses > 0 ? parenthesisAt : atomicAt;
        spans->unclosedWhat = parentheses > 0 ? "a parenthesis" : "a BEGIN ATOMIC body";
    }
}

} // namespace

TextReading readText(const QByteArray &text, bool standardStrings)
{
    return Reader(text, standardStrings).reading();
}

ScriptStatements splitStatements(const QString &text)
{
    // Split as bytes: every boundary is an ASCII character, so each piece is
    // whole UTF-8 and converts back to exactly the characters written.
    const QByteArray bytes = text.toUtf8();
    const Reader::Spans spans = Reader(bytes, true).spans();
    ScriptStatements result;
    for (const QPair<int, int> &span : spans.statements)
        result.statements.append(
            QString::fromUtf8(bytes.constData() + span.first, span.second - span.first));
    if (spans.unclosedAt >= 0) {
        result.unclosedAt = QString::fromUtf8(bytes.constData(), spans.unclosedAt).size();
        result.unclosedWhat = QLatin1String(spans.unclosedWhat);
    }
    return result;
}

} // namespace PsqlQuery
