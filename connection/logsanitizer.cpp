#include "logsanitizer.h"

#include <QByteArray>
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

} // namespace PsqlConnection
