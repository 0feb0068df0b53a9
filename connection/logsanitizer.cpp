// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "logsanitizer.h"

#include <QByteArray>
#include <QSet>
#include <QVector>

#include <algorithm>

namespace PsqlConnection {
namespace {

const QLatin1String kEmptyPasswordMark("<empty>");
const QLatin1String kRedactedPasswordMark("<redacted>");
const QLatin1String kFirstHiddenKey("PWD");
const QLatin1String kSecondHiddenKey("Password");
const QLatin1String kHiddenValue("=<redacted>");
// libpq's keywords whose values are secrets.
const QLatin1String kPasswordKeywords[]
    = { QLatin1String("password"), QLatin1String("sslpassword") };
const QLatin1String kUriSchemes[]
    = { QLatin1String("postgresql://"), QLatin1String("postgres://") };
const QLatin1String kUriSchemeEnd("://");
const QLatin1Char kPartSeparator(';');
const QLatin1Char kKeyValueSeparator('=');
const QLatin1Char kQuote('\'');
const QLatin1Char kEscape('\\');
const QLatin1Char kUserInfoEnd('@');
const QLatin1Char kUserPasswordSeparator(':');
const QLatin1Char kHostSeparator(',');
const QLatin1Char kEchoQuote('"');

// PostgreSQL cuts a longer database name to this many bytes, even inside a
// character, before it quotes the name in its error text.
const int kServerIdentifierMaxBytes = 63;

// A stretch [start, end) of a text that is shown as `shown` instead.
struct HiddenRange {
    int start = 0;
    int end = 0;
    QString shown;
};

// The blanks of libpq's connection text (isspace in the C locale): they end
// a value without quotes and may stand around the '='.
bool isBlank(QChar c)
{
    const ushort u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r';
}

bool isAsciiWordCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

// Whether `word` (lower case ASCII) stands at `at`, in any letter case.
bool hasWordAt(const QString &text, int at, QLatin1String word)
{
    if (text.size() - at < word.size())
        return false;
    for (int i = 0; i < word.size(); ++i) {
        ushort u = text.at(at + i).unicode();
        if (u >= 'A' && u <= 'Z')
            u += 'a' - 'A';
        if (u != ushort(word.at(i).unicode()))
            return false;
    }
    return true;
}

int skipBlanks(const QString &text, int at)
{
    while (at < text.size() && isBlank(text.at(at)))
        ++at;
    return at;
}

// Where a value beginning at each position ends, read as libpq reads it: a
// backslash keeps the next character in the value; one without quotes ends
// at a blank (libpq's reading of a connection string given as the database
// name, where a ';' is part of the value) or, read as a ';'-part, also at a
// ';' (Qt turns the ';' of connect options into blanks); one in quotes after
// its closing quote; all at the end of the text when nothing ends them.
// Worked out once from the back, so that the values that begin inside other
// values cost no second pass over the text.
class ValueEnds {
public:
    explicit ValueEnds(const QString &text)
        : m_bare(text.size() + 1), m_part(text.size() + 1), m_quoted(text.size() + 1)
    {
        const int size = text.size();
        m_bare[size] = size;
        m_part[size] = size;
        m_quoted[size] = size;
        for (int at = size - 1; at >= 0; --at) {
            const QChar c = text.at(at);
            const int afterEscaped = std::min(at + 2, size);
            if (c == kEscape) {
                m_bare[at] = m_bare[afterEscaped];
                m_part[at] = m_part[afterEscaped];
                m_quoted[at] = m_quoted[afterEscaped];
                continue;
            }
            m_bare[at] = isBlank(c) ? at : m_bare[at + 1];
            m_part[at] = isBlank(c) || c == kPartSeparator ? at : m_part[at + 1];
            m_quoted[at] = c == kQuote ? at + 1 : m_quoted[at + 1];
        }
    }

    // The end of a value without quotes that begins at `at`.
    int bare(int at) const
    {
        return m_bare[at];
    }
    // The same, for a value of a form that begins a ';'-part.
    int part(int at) const
    {
        return m_part[at];
    }
    // The end, closing quote included, of a value whose opening quote
    // stands just before `at`.
    int quoted(int at) const
    {
        return m_quoted[at];
    }

private:
    QVector<int> m_bare;
    QVector<int> m_part;
    QVector<int> m_quoted;
};

// A "password = value" form (or another secret keyword's) whose keyword
// starts at `at`, in any letter case, with or without blanks around '='.
// A keyword inside a longer word is none.
bool keywordFormAt(const QString &text, int at, const ValueEnds &ends, HiddenRange *form)
{
    if (at > 0 && isAsciiWordCharacter(text.at(at - 1)))
        return false;
    for (const QLatin1String &keyword : kPasswordKeywords) {
        if (!hasWordAt(text, at, keyword))
            continue;
        int pos = skipBlanks(text, at + keyword.size());
        if (pos >= text.size() || text.at(pos) != kKeyValueSeparator)
            return false;
        pos = skipBlanks(text, pos + 1);
        const bool quoted = pos < text.size() && text.at(pos) == kQuote;
        int before = at - 1;
        while (before >= 0 && isBlank(text.at(before)))
            --before;
        const bool beginsPart = before >= 0 && text.at(before) == kPartSeparator;
        form->start = at;
        form->end = quoted ? ends.quoted(pos + 1) : beginsPart ? ends.part(pos) : ends.bare(pos);
        form->shown = text.mid(at, keyword.size()) + kHiddenValue;
        return true;
    }
    return false;
}

// The password of a "postgresql://user:password@host..." URI whose scheme
// starts at `at`: from the first ':' after the scheme to the last '@' before
// the URI ends at a blank, so that a '@', ':' or '/' that was not
// %-encoded stays hidden too. *uriEnd is set wherever a URI starts.
bool uriPasswordAt(const QString &text, int at, HiddenRange *form, int *uriEnd)
{
    int schemeEnd = -1;
    for (const QLatin1String &scheme : kUriSchemes) {
        if (hasWordAt(text, at, scheme)) {
            schemeEnd = at + scheme.size();
            break;
        }
    }
    if (schemeEnd < 0)
        return false;
    int end = schemeEnd;
    int userInfoEnd = -1;
    int separator = -1;
    for (; end < text.size() && !isBlank(text.at(end)); ++end) {
        if (text.at(end) == kUserInfoEnd)
            userInfoEnd = end;
        else if (separator < 0 && text.at(end) == kUserPasswordSeparator)
            separator = end;
    }
    *uriEnd = end;
    if (userInfoEnd < 0 || separator < 0 || separator > userInfoEnd)
        return false;
    form->start = separator + 1;
    form->end = userInfoEnd;
    form->shown = kRedactedPasswordMark;
    return true;
}

// Sorted by start, the longer first where two start together; one that
// begins inside another merges with it and shows as that one.
QVector<HiddenRange> merged(QVector<HiddenRange> ranges)
{
    std::stable_sort(ranges.begin(), ranges.end(), [](const HiddenRange &a, const HiddenRange &b) {
        return a.start < b.start || (a.start == b.start && a.end > b.end);
    });
    QVector<HiddenRange> result;
    for (const HiddenRange &range : qAsConst(ranges)) {
        if (!result.isEmpty() && range.start < result.last().end)
            result.last().end = std::max(result.last().end, range.end);
        else
            result.append(range);
    }
    return result;
}

// The keyword forms and URI passwords of the text, merged where they
// overlap, so that a value that its neighbour's quotes would cut short stays
// hidden to its own end.
QVector<HiddenRange> secretForms(const QString &text)
{
    QVector<HiddenRange> found;
    const bool keywords = text.contains(kPasswordKeywords[0], Qt::CaseInsensitive);
    if (!keywords && !text.contains(kUriSchemeEnd))
        return found;
    const ValueEnds ends(keywords ? text : QString());
    int uriEnd = 0;
    for (int at = 0; at < text.size(); ++at) {
        HiddenRange form;
        if (keywords && keywordFormAt(text, at, ends, &form))
            found.append(form);
        // A scheme inside a URI that was read already lies before its '@'
        // or holds none: it hides nothing more.
        if (at >= uriEnd && uriPasswordAt(text, at, &form, &uriEnd))
            found.append(form);
    }
    return merged(found);
}

bool isHiddenKey(const QString &key)
{
    return key.compare(kFirstHiddenKey, Qt::CaseInsensitive) == 0
        || key.compare(kSecondHiddenKey, Qt::CaseInsensitive) == 0;
}

// The ';'-parts of the text whose key is a hidden one, each shown as its key
// alone, and the given forms of the other parts. A part runs over the forms,
// so that a ';' inside one ends none.
QVector<HiddenRange> partRanges(const QString &text, const QVector<HiddenRange> &forms)
{
    QVector<HiddenRange> ranges;
    int nextForm = 0;
    int partStart = 0;
    while (partStart <= text.size()) {
        int partEnd = partStart;
        const int firstForm = nextForm;
        while (partEnd < text.size()) {
            if (nextForm < forms.size() && forms.at(nextForm).start <= partEnd)
                partEnd = std::max(partEnd, forms.at(nextForm++).end);
            else if (text.at(partEnd) == kPartSeparator)
                break;
            else
                ++partEnd;
        }
        const QStringRef part = text.midRef(partStart, partEnd - partStart);
        const int separator = part.indexOf(kKeyValueSeparator);
        const QString key = (separator < 0 ? part : part.left(separator)).trimmed().toString();
        if (isHiddenKey(key)) {
            ranges.append({ partStart, partEnd, key + kHiddenValue });
        } else {
            for (int i = firstForm; i < nextForm; ++i)
                ranges.append(forms.at(i));
        }
        partStart = partEnd + 1;
    }
    return ranges;
}

// Every stretch of the text that the log must not show, in order and not
// overlapping: what the text holds read with libpq's forms, and the hidden
// parts of the text split at every ';' (as it was read before those forms
// were known), so that whatever either reading takes for a secret is hidden.
QVector<HiddenRange> hiddenRanges(const QString &text)
{
    const QVector<HiddenRange> forms = secretForms(text);
    if (forms.isEmpty())
        return partRanges(text, forms);
    return merged(partRanges(text, forms) + partRanges(text, QVector<HiddenRange>()));
}

// Whether position `at` lies inside a hidden stretch; *range is set to it.
bool hiddenAt(const QVector<HiddenRange> &ranges, int at, const HiddenRange **range)
{
    for (const HiddenRange &candidate : ranges) {
        if (candidate.start <= at && at < candidate.end) {
            *range = &candidate;
            return true;
        }
    }
    return false;
}

// The stretch [from, to) of the text as the log may show it. A hidden
// stretch that begins before it shows as the mark alone.
QString sanitizedSlice(const QString &text, const QVector<HiddenRange> &ranges, int from, int to)
{
    QString shown;
    int at = from;
    for (const HiddenRange &range : ranges) {
        if (range.end <= from || range.start >= to)
            continue;
        if (range.start > at)
            shown += text.midRef(at, range.start - at);
        shown += range.start >= from ? range.shown : QString(kRedactedPasswordMark);
        at = std::min(range.end, to);
    }
    if (at < to)
        shown += text.midRef(at, to - at);
    return shown;
}

// A text that an error may repeat, and what the log shows for it.
struct Echo {
    QString text;
    QString shown;
};

// A quoted echo is looked for only right after a double quote: a host of
// the list may be as short as a few characters of a hidden value, which
// would otherwise be hidden wherever they happen to occur.
void addEcho(QVector<Echo> &echoes, const QString &text, const QString &shown, bool quoted)
{
    if (text.isEmpty() || shown == text)
        return;
    if (quoted)
        echoes.append({ kEchoQuote + text, kEchoQuote + shown });
    else
        echoes.append({ text, shown });
}

// Qt hands the connection values to libpq in the local 8-bit encoding and
// reads the error back from it, so a character that the encoding cannot hold
// (a lone surrogate even in UTF-8) comes back as '?'.
QString asEchoed(const QString &text)
{
    return QString::fromLocal8Bit(text.toLocal8Bit());
}

// The database name as the server repeats it: whole, or cut to its
// identifier length, where a character cut in two comes back as U+FFFD.
void addDatabaseEchoes(QVector<Echo> &echoes, const QString &name)
{
    const QString echoed = asEchoed(name);
    const QVector<HiddenRange> ranges = hiddenRanges(echoed);
    if (ranges.isEmpty() && echoed == name)
        return;
    if (echoed != name)
        addEcho(echoes, name, sanitizeConnectionStringForLogging(name), false);
    addEcho(echoes, echoed, sanitizedSlice(echoed, ranges, 0, echoed.size()), false);

    const QByteArray bytes = echoed.toLocal8Bit();
    if (bytes.size() <= kServerIdentifierMaxBytes)
        return;
    const QString cut = QString::fromLocal8Bit(bytes.left(kServerIdentifierMaxBytes));
    int kept = 0;
    while (kept < cut.size() && kept < echoed.size() && cut.at(kept) == echoed.at(kept))
        ++kept;
    QString shown = sanitizedSlice(echoed, ranges, 0, kept);
    const QString tail = cut.mid(kept);
    const HiddenRange *range = nullptr;
    if (hiddenAt(ranges, kept, &range)) {
        if (range->start == kept)
            shown += range->shown;
    } else if (tail.count(QChar(QChar::ReplacementCharacter)) == tail.size()) {
        shown += tail;
    } else {
        shown += sanitizedSlice(cut, hiddenRanges(cut), kept, cut.size());
    }
    addEcho(echoes, cut, shown, false);
}

// The address as libpq repeats it in double quotes: whole, and each host of
// its ','-list ("could not translate host name ...", "connection to server
// at ...", a socket folder's path).
void addHostEchoes(QVector<Echo> &echoes, const QString &hostName)
{
    const QVector<HiddenRange> ranges = hiddenRanges(hostName);
    if (ranges.isEmpty())
        return;
    addEcho(echoes, hostName, sanitizedSlice(hostName, ranges, 0, hostName.size()), true);
    for (int from = 0; from <= hostName.size();) {
        int to = hostName.indexOf(kHostSeparator, from);
        if (to < 0)
            to = hostName.size();
        addEcho(echoes, hostName.mid(from, to - from), sanitizedSlice(hostName, ranges, from, to),
            true);
        from = to + 1;
    }
}

// What a statement's password constants are read as. The server's lexer
// reads the text once; the log cannot know which earlier statement of the
// session switched standard_conforming_strings, nor whether the constant
// stands inside another string that a function runs, so every reading that
// a constant's text allows is tried and the longest is hidden.
//
// It keeps a reader of its own: the query layer's SQL lexer
// (query/sqllexer.h) lies above this layer, and the log must hide the
// constants of any text it is handed (an error's, a statement cut short, one
// that no cycle runs), not only of statements as the server would read them.

const QLatin1String kPasswordKeyword("password");
const QLatin1String kCutMark("...");
const QLatin1Char kDollar('$');
const QLatin1Char kAmpersand('&');

// A character that continues an SQL word: the keyword must stand alone.
bool isSqlWordCharacter(QChar c)
{
    return isAsciiWordCharacter(c) || c == kDollar || c.unicode() >= 0x80;
}

bool isLineEnd(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool hasPairAt(const QString &text, int at, char first, char second)
{
    return at + 1 < text.size() && text.at(at) == QLatin1Char(first)
        && text.at(at + 1) == QLatin1Char(second);
}

// What stands between a keyword and its next token: blanks, "--" comments
// to the end of their line and "/* */" comments, which nest.
struct Gap {
    int end = 0;
    bool newline = false;
    int openComment = -1; // where a comment begins that nothing closes
};

// Reads the constants of one text. Where a line ends is remembered, so that
// a line comment that several keywords are followed by is read once.
class ConstantReader {
public:
    explicit ConstantReader(const QString &text) : m_text(text), m_size(text.size())
    {
    }

    // The constants after each PASSWORD keyword, in order and apart. A
    // keyword inside a constant found already is part of it; one inside a
    // comment that follows an earlier keyword is read without comments, so
    // that each stretch of the text is read once. A comment after the
    // keyword that nothing closes hides the rest of the text.
    QVector<HiddenRange> ranges()
    {
        QVector<HiddenRange> found;
        int covered = 0;
        int gapEnd = 0;
        for (int at = m_text.indexOf(kPasswordKeyword, 0, Qt::CaseInsensitive); at >= 0; at
             = m_text.indexOf(kPasswordKeyword, std::max(at + 1, covered), Qt::CaseInsensitive)) {
            const int after = at + kPasswordKeyword.size();
            if (!hasWordAt(m_text, at, kPasswordKeyword)
                || (at > 0 && isSqlWordCharacter(m_text.at(at - 1)))
                || (after < m_size && isSqlWordCharacter(m_text.at(after))))
                continue;
            int start = after;
            if (after >= gapEnd) {
                const Gap gap = gapAt(after, true);
                if (gap.openComment >= 0) {
                    found.append({ gap.openComment, m_size, kRedactedPasswordMark });
                    break;
                }
                gapEnd = gap.end;
                start = gap.end;
            } else {
                start = skipBlanks(m_text, after);
            }
            const int end = constantEnd(start);
            if (end < 0)
                continue;
            found.append({ start, end, kRedactedPasswordMark });
            covered = end;
        }
        return found;
    }

private:
    // The first line end at or after `at`, or the text's size.
    int lineEnd(int at)
    {
        if (m_lineFrom >= 0 && at >= m_lineFrom && at <= m_lineEnd)
            return m_lineEnd;
        int end = at;
        while (end < m_size && !isLineEnd(m_text.at(end))) {
            if (end == m_lineFrom) {
                end = m_lineEnd;
                break;
            }
            ++end;
        }
        m_lineFrom = at;
        m_lineEnd = end;
        return end;
    }

    // With `comments` "/* */" comments too; between the parts of a
    // continued constant the server allows blanks and "--" comments only.
    Gap gapAt(int at, bool comments)
    {
        Gap gap;
        while (at < m_size) {
            const QChar c = m_text.at(at);
            if (isBlank(c)) {
                gap.newline = gap.newline || isLineEnd(c);
                ++at;
            } else if (hasPairAt(m_text, at, '-', '-')) {
                at = lineEnd(at);
            } else if (comments && hasPairAt(m_text, at, '/', '*')) {
                const int start = at;
                int depth = 0;
                do {
                    if (hasPairAt(m_text, at, '/', '*')) {
                        ++depth;
                        at += 2;
                    } else if (hasPairAt(m_text, at, '*', '/')) {
                        --depth;
                        at += 2;
                    } else {
                        ++at;
                    }
                } while (depth > 0 && at < m_size);
                if (depth > 0) {
                    gap.openComment = start;
                    gap.end = m_size;
                    return gap;
                }
            } else {
                break;
            }
        }
        gap.end = at;
        return gap;
    }

    // The end of a quoted body that begins at `at`, after an opening run of
    // `opening` quotes: a run of quotes closes it when its length modulo
    // twice the opening is at least the opening, so that one level ('...')
    // ends at an odd run and a constant written inside another string
    // (''...'') at a run of two or three, the longer runs being quotes
    // inside. With backslash escapes a backslash keeps the next character.
    // The text's size when nothing closes it.
    int quotedEnd(int at, int opening, bool backslash) const
    {
        while (at < m_size) {
            const QChar c = m_text.at(at);
            if (backslash && c == kEscape) {
                at += 2;
            } else if (c != kQuote) {
                ++at;
            } else {
                int run = 0;
                while (at < m_size && m_text.at(at) == kQuote) {
                    ++run;
                    ++at;
                }
                if (run % (2 * opening) >= opening)
                    return at;
            }
        }
        return m_size;
    }

    // A one-level constant whose opening quote stands just before `at`,
    // with the parts that continue it after a line break ('a' newline 'b'
    // is "ab").
    int continuedEnd(int at, bool backslash)
    {
        int end = quotedEnd(at, 1, backslash);
        for (;;) {
            const Gap gap = gapAt(end, false);
            if (!gap.newline || gap.end >= m_size || m_text.at(gap.end) != kQuote)
                return end;
            end = quotedEnd(gap.end + 1, 1, backslash);
        }
    }

    // A quoted constant whose first quote stands at `quote`: read with and
    // without backslash escapes, or with them only (E'...'), and as one
    // written inside another string when it opens with doubled quotes.
    int quotedConstantEnd(int quote, bool escapesOnly)
    {
        int end = continuedEnd(quote + 1, true);
        if (!escapesOnly)
            end = std::max(end, continuedEnd(quote + 1, false));
        int opening = 0;
        while (quote + opening < m_size && m_text.at(quote + opening) == kQuote)
            ++opening;
        if (opening % 2 == 0)
            end = std::max(end, quotedEnd(quote + opening, opening, false));
        return end;
    }

    // $$...$$ or $tag$...$tag$ at `at`; -1 when no tag begins there (a
    // parameter such as $1).
    int dollarConstantEnd(int at) const
    {
        const auto inTag = [](QChar c) { return isAsciiWordCharacter(c) || c.unicode() >= 0x80; };
        int tagEnd = at + 1;
        if (tagEnd < m_size && m_text.at(tagEnd) != kDollar) {
            const QChar first = m_text.at(tagEnd);
            if (!inTag(first) || (first >= QLatin1Char('0') && first <= QLatin1Char('9')))
                return -1;
            while (tagEnd < m_size && inTag(m_text.at(tagEnd)))
                ++tagEnd;
        }
        if (tagEnd >= m_size || m_text.at(tagEnd) != kDollar)
            return -1;
        const QStringRef tag = m_text.midRef(at, tagEnd + 1 - at);
        const int close = m_text.indexOf(tag, tagEnd + 1);
        return close < 0 ? m_size : close + tag.size();
    }

    // The end of the string constant that begins at `at`, or -1 when none
    // does: '...', a prefixed one (E, N, B, X, U&), a dollar-quoted one, or
    // one inside an escaped string (\'...\').
    int constantEnd(int at)
    {
        if (at >= m_size)
            return -1;
        const QChar c = m_text.at(at);
        const ushort lower = c.unicode() | 0x20;
        if (c == kQuote)
            return quotedConstantEnd(at, false);
        if (c == kDollar)
            return dollarConstantEnd(at);
        if (c == kEscape && at + 1 < m_size && m_text.at(at + 1) == kQuote) {
            const int close = m_text.indexOf(QLatin1String("\\'"), at + 2);
            return close < 0 ? m_size : close + 2;
        }
        if (at + 1 < m_size && m_text.at(at + 1) == kQuote
            && (lower == 'e' || lower == 'n' || lower == 'b' || lower == 'x'))
            return quotedConstantEnd(at + 1, lower == 'e');
        if (lower == 'u' && at + 2 < m_size && m_text.at(at + 1) == kAmpersand
            && m_text.at(at + 2) == kQuote)
            return quotedConstantEnd(at + 2, false);
        return -1;
    }

    const QString &m_text;
    const int m_size;
    // A stretch [m_lineFrom, m_lineEnd) known to hold no line end, m_lineEnd
    // being one or the text's end.
    int m_lineFrom = -1;
    int m_lineEnd = -1;
};

QVector<HiddenRange> statementRanges(const QString &text)
{
    return ConstantReader(text).ranges();
}

// Marks the characters of `hidden` from `into` on that show the
// statement's stretch [at, at + length) where it is hidden.
void markHidden(
    const QVector<HiddenRange> &ranges, int at, int length, QVector<bool> *hidden, int into)
{
    const auto first = std::upper_bound(ranges.begin(), ranges.end(), at,
        [](int position, const HiddenRange &range) { return position < range.end; });
    for (auto range = first; range != ranges.end() && range->start < at + length; ++range) {
        const int from = std::max(range->start, at);
        const int to = std::min(range->end, at + length);
        for (int i = from; i < to; ++i)
            (*hidden)[into + i - at] = true;
    }
}

// Where the statement's line begins in a context line that libpq writes
// under an error with a position: "LINE 3: " and its translations, a word,
// the line's number and a colon (with a blank before it in some languages).
int excerptStart(const QStringRef &line)
{
    const int size = line.size();
    int at = 0;
    while (at < size && !isBlank(line.at(at)))
        ++at;
    if (at == 0 || at > 16)
        return -1;
    while (at < size && line.at(at) == QLatin1Char(' '))
        ++at;
    const int digits = at;
    while (at < size && line.at(at) >= QLatin1Char('0') && line.at(at) <= QLatin1Char('9'))
        ++at;
    if (at == digits)
        return -1;
    if (at < size && line.at(at) == QLatin1Char(' '))
        ++at;
    if (at >= size || line.at(at) != QLatin1Char(':'))
        return -1;
    ++at;
    if (at < size && line.at(at) == QLatin1Char(' '))
        ++at;
    return at;
}

// The characters of a context line's excerpt that show a hidden stretch:
// libpq cuts a long line to a window, marks each cut with "...", and shows
// tabs as blanks (`shown` is the statement so). Every place where the
// excerpt, with or without its cut marks, occurs in the statement counts;
// an excerpt that occurs nowhere is hidden whole.
void markExcerpt(const QString &errorText, int from, int to, const QString &shown,
    const QVector<HiddenRange> &ranges, QVector<bool> *hidden)
{
    const QStringRef excerpt = errorText.midRef(from, to - from);
    const int lead = excerpt.startsWith(kCutMark) ? kCutMark.size() : 0;
    const int trail = excerpt.endsWith(kCutMark) ? kCutMark.size() : 0;
    bool found = false;
    for (int cutLead = 0;; cutLead = lead) {
        for (int cutTrail = 0;; cutTrail = trail) {
            const int length = excerpt.size() - cutLead - cutTrail;
            const QStringRef body = excerpt.mid(cutLead, std::max(length, 0));
            for (int at = length > 0 ? shown.indexOf(body) : -1; at >= 0;
                 at = shown.indexOf(body, at + 1)) {
                found = true;
                markHidden(ranges, at, length, hidden, from + cutLead);
            }
            if (cutTrail == trail)
                break;
        }
        if (cutLead == lead)
            break;
    }
    if (!found)
        std::fill(hidden->begin() + from, hidden->begin() + to, true);
}

// Every stretch of the error text that repeats a hidden constant from its
// beginning, as far as it repeats it: the token where the parser stopped,
// which for a constant left open is the rest of the text. The first four
// characters (a shorter constant whole) must be there; the quote and three
// characters of the secret seldom come about by chance. One pass over the
// error text: of the constants in order, the longest repetition at a place
// is that of one of the two next to where the rest of the text would stand.
void markEchoes(const QString &errorText, const QString &statement,
    const QVector<HiddenRange> &ranges, QVector<bool> *hidden)
{
    constexpr int kEchoStart = 4;
    QVector<QStringRef> constants;
    QSet<QString> shortConstants;
    for (const HiddenRange &range : ranges) {
        const QStringRef constant = statement.midRef(range.start, range.end - range.start);
        if (constant.size() >= kEchoStart)
            constants.append(constant);
        else if (!constant.isEmpty())
            shortConstants.insert(constant.toString());
    }
    const auto before = [](const QStringRef &a, const QStringRef &b) { return a.compare(b) < 0; };
    std::sort(constants.begin(), constants.end(), before);
    constants.erase(std::unique(constants.begin(), constants.end()), constants.end());
    const auto repeated = [](const QStringRef &text, const QStringRef &constant) {
        const int most = std::min(text.size(), constant.size());
        int length = 0;
        while (length < most && text.at(length) == constant.at(length))
            ++length;
        return length;
    };

    const int size = errorText.size();
    for (int at = 0; at < size;) {
        const QStringRef rest = errorText.midRef(at);
        int echoed = 0;
        const auto next = std::lower_bound(constants.begin(), constants.end(), rest, before);
        if (next != constants.end())
            echoed = repeated(rest, *next);
        if (next != constants.begin())
            echoed = std::max(echoed, repeated(rest, *(next - 1)));
        if (echoed < kEchoStart) {
            echoed = 0;
            for (int length = kEchoStart - 1; length > 0 && echoed == 0; --length) {
                if (length <= rest.size() && shortConstants.contains(rest.left(length).toString()))
                    echoed = length;
            }
        }
        if (echoed == 0) {
            ++at;
            continue;
        }
        std::fill(hidden->begin() + at, hidden->begin() + at + echoed, true);
        at += echoed;
    }
}

// The text with each run of hidden characters shown as the mark.
QString withHiddenRuns(const QString &text, const QVector<bool> &hidden)
{
    QString shown;
    shown.reserve(text.size());
    for (int at = 0; at < text.size();) {
        if (!hidden.at(at)) {
            shown += text.at(at++);
            continue;
        }
        shown += kRedactedPasswordMark;
        while (at < text.size() && hidden.at(at))
            ++at;
    }
    return shown;
}

} // namespace

QString sanitizePasswordForLogging(const QString &password)
{
    return password.isEmpty() ? QString(kEmptyPasswordMark) : QString(kRedactedPasswordMark);
}

QString sanitizeConnectionStringForLogging(const QString &text)
{
    const QVector<HiddenRange> ranges = hiddenRanges(text);
    if (ranges.isEmpty())
        return text;
    return sanitizedSlice(text, ranges, 0, text.size());
}

// The server repeats the database name in its error text ("database ... does
// not exist"), whole or cut; libpq repeats each host of the address's
// ','-list in double quotes. A hidden value inside them would reach the
// device's last error and the log through the error text too.
QString sanitizeOpenErrorText(
    const QString &errorText, const QString &databaseName, const QString &hostName)
{
    QVector<Echo> echoes;
    addDatabaseEchoes(echoes, databaseName);
    addHostEchoes(echoes, hostName);
    const QString echoedHost = asEchoed(hostName);
    if (echoedHost != hostName)
        addHostEchoes(echoes, echoedHost);
    if (echoes.isEmpty())
        return errorText;

    // The longest first, so that a shorter one never cuts into a longer one
    // that holds it.
    std::stable_sort(echoes.begin(), echoes.end(),
        [](const Echo &a, const Echo &b) { return a.text.size() > b.text.size(); });
    QString text = errorText;
    for (const Echo &echo : qAsConst(echoes))
        text.replace(echo.text, echo.shown);
    return text;
}

QString sanitizeStatementForLogging(const QString &statement)
{
    if (!statement.contains(kPasswordKeyword, Qt::CaseInsensitive))
        return statement;
    const QVector<HiddenRange> ranges = statementRanges(statement);
    if (ranges.isEmpty())
        return statement;
    return sanitizedSlice(statement, ranges, 0, statement.size());
}

// The server and libpq repeat parts of the statement in an error: the
// token where the parser stopped (a constant, or the rest of the text from
// an open one), the line of the error position, and a statement that a
// function ran for it.
QString sanitizeStatementErrorText(const QString &errorText, const QString &statement)
{
    if (errorText.isEmpty() || !statement.contains(kPasswordKeyword, Qt::CaseInsensitive))
        return errorText;
    const QVector<HiddenRange> ranges = statementRanges(statement);
    if (ranges.isEmpty())
        return errorText;

    QString shown = statement;
    shown.replace(QLatin1Char('\t'), QLatin1Char(' '));
    QVector<bool> hidden(errorText.size(), false);
    for (int from = 0; from < errorText.size();) {
        int to = from;
        while (to < errorText.size() && !isLineEnd(errorText.at(to)))
            ++to;
        const int start = excerptStart(errorText.midRef(from, to - from));
        if (start >= 0)
            markExcerpt(errorText, from + start, to, shown, ranges, &hidden);
        from = to + 1;
    }
    markEchoes(errorText, statement, ranges, &hidden);
    return sanitizeStatementForLogging(withHiddenRuns(errorText, hidden));
}

} // namespace PsqlConnection
