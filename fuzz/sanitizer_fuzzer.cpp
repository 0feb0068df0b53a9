// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Arbitrary text through the log sanitisers of the connection code.
//
// The input is split at its NUL bytes into up to four pieces. Each piece and
// the whole input go through the connection-text sanitiser; a text that holds
// no "password" (any case) and no "://" has its ';'-parts kept in place, a
// PWD or Password part (key trimmed, any case) becoming key + "=<redacted>".
// For the open-error sanitiser, an error text that repeats the first piece as
// the server repeats a database name, whole or cut to 63 bytes, must keep no
// hidden value of the name's parts.
//
// Then a secret is written into a connection text in one of the forms that
// hide it, chosen by the input's first byte: "password = value" without
// quotes (libpq's backslash escapes), in quotes, in quotes left open at the
// end, a ';'-part, or a URI's password. The second piece is the secret, the
// first and third are what stands before and after it, the fourth is the
// rest of an error text. The secret is framed by a mark that the other
// pieces never hold, so that no mark may come out: of the connection-text
// sanitiser, nor of the open-error sanitiser for an error that repeats the
// text as the server repeats a database name (whole or cut) or as libpq
// repeats an address and each host of its ','-list.
//
// The statement sanitisers: a text without "password" (any case) comes out
// of both as it is. Then the secret is written as the string constant of a
// PASSWORD keyword, in a form that the input's second byte picks ('...',
// E'...', dollar quotes, U&'...', left open, continued on a later line,
// inside another string, with backslash escapes, a comment left open), the
// first and third pieces, without "password", before and after it. No mark
// may come out of the statement sanitiser, nor of the error sanitiser for
// an error that repeats the text as the server and libpq do: the token from
// the constant's start on, and a window of one of its lines as libpq's
// context line shows it.
#include <connection/logsanitizer.h>

#include <QByteArray>
#include <QHash>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace PsqlConnection;

[[noreturn]] void broken(const char *what, const QString &input, const QString &output)
{
    std::fprintf(stderr, "%s\n  input:  [%s]\n  output: [%s]\n", what, input.toUtf8().constData(),
        output.toUtf8().constData());
    std::abort();
}

bool hiddenKey(const QString &key)
{
    return key.compare(QLatin1String("pwd"), Qt::CaseInsensitive) == 0
        || key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0;
}

const QLatin1String kErrorBefore(" FATAL:  database \"");
const QLatin1String kErrorAfter("\" does not exist");
const QLatin1String kHostBefore("could not translate host name \"");
const QLatin1String kHostAfter("\" to address: Name or service not known\n");

// Frames the secret; the pieces around it never hold it.
const QChar kMark(0x2603);

// The values of the name's hidden parts that must never be shown: those
// that the rest of the error text, its fixed words and the name's other
// parts do not show anyway.
QStringList hiddenValues(const QString &name, const QString &rest)
{
    const QString shownAnyway
        = rest + kErrorBefore + kErrorAfter + sanitizeConnectionStringForLogging(name);
    QStringList values;
    for (const QString &part : name.split(QLatin1Char(';'))) {
        const int separator = part.indexOf(QLatin1Char('='));
        if (separator < 0 || !hiddenKey(part.left(separator).trimmed()))
            continue;
        const QString value = part.mid(separator + 1);
        // A short value may well occur by chance in the surrounding text.
        if (value.size() >= 4 && !shownAnyway.contains(value))
            values.append(value);
    }
    return values;
}

// The rule for the ';'-parts, which holds as it is for a text without the
// other forms.
void checkConnectionText(const QString &text)
{
    const QString output = sanitizeConnectionStringForLogging(text);
    if (text.contains(QLatin1String("password"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("://")))
        return;
    const QStringList in = text.split(QLatin1Char(';'));
    const QStringList out = output.split(QLatin1Char(';'));
    if (in.size() != out.size())
        broken("number of parts changed", text, output);
    for (int i = 0; i < in.size(); ++i) {
        const int separator = in[i].indexOf(QLatin1Char('='));
        const QString key = (separator < 0 ? in[i] : in[i].left(separator)).trimmed();
        const QString expected = hiddenKey(key) ? key + QLatin1String("=<redacted>") : in[i];
        if (out[i] != expected)
            broken("part not sanitised as the rule says", text, output);
    }
}

QString serverCut(const QString &name)
{
    QByteArray cut = name.toLocal8Bit();
    cut.truncate(63);
    return QString::fromLocal8Bit(cut);
}

void checkOpenError(const QString &name, const QString &rest)
{
    const QStringList secrets = hiddenValues(name, rest);
    if (secrets.isEmpty())
        return;
    for (const QString &shown : { name, serverCut(name) }) {
        const QString error = rest + kErrorBefore + shown + kErrorAfter;
        const QString output = sanitizeOpenErrorText(error, name, QString());
        // What a correct sanitiser leaves: the name in its sanitised form. A
        // value may also arise across the quote around the name by chance,
        // so the output may hold a value no more often than that text does.
        const QString expected
            = rest + kErrorBefore + sanitizeConnectionStringForLogging(shown) + kErrorAfter;
        for (const QString &secret : secrets) {
            if (shown.contains(secret) && output.count(secret) > expected.count(secret))
                broken("open error shows a hidden value", error, output);
        }
    }
}

QString withoutMark(QString text)
{
    return text.remove(kMark);
}

bool isAsciiWordCharacter(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool isBlank(QChar c)
{
    const ushort u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r';
}

// The secret as libpq reads it back from a value without quotes. A ';'
// ends the value only where the form begins a ';'-part.
QString escapedBare(const QString &secret, bool endsAtSemicolon)
{
    QString written;
    for (const QChar c : secret) {
        if (c == QLatin1Char('\\') || (endsAtSemicolon && c == QLatin1Char(';'))
            || c == QLatin1Char('\'') || isBlank(c))
            written += QLatin1Char('\\');
        written += c;
    }
    return written;
}

// The secret as libpq reads it back from a value in quotes.
QString escapedQuoted(const QString &secret)
{
    QString written;
    for (const QChar c : secret) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\''))
            written += QLatin1Char('\\');
        written += c;
    }
    return written;
}

const char *const kKeywords[]
    = { "password", "PASSWORD", "PassWord", "sslpassword", "SSLPassword" };
const char *const kPartKeys[] = { "PWD", "pwd", "Password", "pAsSwOrD", " Password " };
const char *const kBefore[] = { " ", "\t", ";", "\n" };
const char *const kAfter[] = { " ", ";", "\r", "" };

// The text with the secret in the form that `selector` picks.
QString secretText(unsigned selector, const QString &before, QString secret, const QString &after)
{
    const unsigned form = selector % 5;
    const unsigned variant = (selector / 5) % 5;
    const bool blanks = (selector / 25) % 2;
    const QLatin1String separatorBefore(kBefore[(selector / 50) % 4]);
    QString text = before;
    const bool needsSeparator = !before.isEmpty() && isAsciiWordCharacter(before.back());
    QString separatorAfter = QLatin1String(kAfter[(selector / 50) % 4]);
    const QString equals = blanks ? QStringLiteral(" = ") : QStringLiteral("=");
    bool beginsPart = false;
    switch (form) {
    case 0:
    case 1:
    case 2:
        if (needsSeparator || (selector / 50) % 4 != 0)
            text += separatorBefore;
        {
            // Whether the form begins a ';'-part: a ';' before it, blanks between.
            int last = text.size() - 1;
            while (last >= 0 && isBlank(text.at(last)))
                --last;
            beginsPart = last >= 0 && text.at(last) == QLatin1Char(';');
        }
        text += QLatin1String(kKeywords[variant]) + equals;
        if (form == 0) {
            text += escapedBare(secret, beginsPart);
            if (separatorAfter.isEmpty() && !after.isEmpty())
                separatorAfter = QStringLiteral(" ");
            return text + separatorAfter + after;
        }
        text += QLatin1Char('\'') + escapedQuoted(secret);
        if (form == 2)
            return text; // open to the end
        return text + QLatin1Char('\'') + separatorAfter + after;
    case 3:
        // A ';'-part ends at the next ';'.
        secret.remove(QLatin1Char(';'));
        if (!before.isEmpty())
            text += QLatin1Char(';');
        text += QLatin1String(kPartKeys[variant]) + equals + secret;
        return after.isEmpty() ? text : text + QLatin1Char(';') + after;
    default:
        // A URI ends at a blank.
        for (QChar &c : secret) {
            if (isBlank(c))
                c = QLatin1Char('_');
        }
        if (needsSeparator)
            text += QLatin1Char(' ');
        text += (variant % 2 ? QStringLiteral("postgres://qortest:")
                             : QStringLiteral("postgresql://qortest:"))
            + secret + QStringLiteral("@127.0.0.1/qortestdb");
        return after.isEmpty() ? text : text + QLatin1Char(' ') + after;
    }
}

void checkNoMark(const char *what, const QString &input, const QString &output)
{
    if (output.contains(kMark))
        broken(what, input, output);
}

void checkSecretForms(unsigned selector, const QStringList &pieces)
{
    const QString before = withoutMark(pieces.value(0));
    const QString secret = kMark + pieces.value(1) + kMark;
    const QString after = withoutMark(pieces.value(2));
    const QString rest = withoutMark(pieces.value(3));
    const QString text = secretText(selector, before, secret, after);

    checkNoMark(
        "connection text shows a hidden value", text, sanitizeConnectionStringForLogging(text));

    for (const QString &shown : { text, serverCut(text) }) {
        const QString error = rest + kErrorBefore + shown + kErrorAfter;
        checkNoMark("open error shows a hidden value of the name", error,
            sanitizeOpenErrorText(error, text, QString()));
    }

    // libpq tries each host of the list and names each in its error.
    QString error = rest + kHostBefore + text + kHostAfter;
    for (const QString &host : text.split(QLatin1Char(',')))
        error += kHostBefore + host + kHostAfter;
    checkNoMark("open error shows a hidden value of the address", error,
        sanitizeOpenErrorText(error, QString(), text));
}

QString withoutPassword(QString text)
{
    while (text.contains(QLatin1String("password"), Qt::CaseInsensitive))
        text.remove(QLatin1String("password"), Qt::CaseInsensitive);
    return text;
}

bool isSqlWordCharacter(QChar c)
{
    return isAsciiWordCharacter(c) || c == QLatin1Char('$') || c.unicode() >= 0x80;
}

void checkStatementText(const QString &text, const QString &error)
{
    if (text.contains(QLatin1String("password"), Qt::CaseInsensitive))
        return;
    const QString output = sanitizeStatementForLogging(text);
    if (output != text)
        broken("statement without a password changed", text, output);
    const QString errorOutput = sanitizeStatementErrorText(error, text);
    if (errorOutput != error)
        broken("error of a statement without a password changed", error, errorOutput);
}

QString doubledQuotes(QString text)
{
    return text.replace(QLatin1Char('\''), QLatin1String("''"));
}

QString backslashEscaped(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return text.replace(QLatin1Char('\''), QLatin1String("\\'"));
}

const char *const kStatementKeywords[]
    = { "PASSWORD", "password", "PassWord", "ENCRYPTED PASSWORD", "WITH PASSWORD" };
const char *const kStatementGaps[] = { " ", "\t", "\n", " /* c /* d */ */ ", " -- c\n", "" };

// The constant that holds the secret, in the form that `form` picks; *open
// when nothing may follow it.
QString statementConstant(unsigned form, QString secret, bool *open)
{
    *open = false;
    switch (form % 12) {
    case 0:
        return QLatin1Char('\'') + doubledQuotes(secret) + QLatin1Char('\'');
    case 1:
        return QStringLiteral("E'") + backslashEscaped(secret) + QLatin1Char('\'');
    case 2:
        return QStringLiteral("$$") + secret.replace(QLatin1Char('$'), QLatin1Char('_'))
            + QStringLiteral("$$");
    case 3:
        return QStringLiteral("$pw$") + secret.replace(QLatin1Char('$'), QLatin1Char('_'))
            + QStringLiteral("$pw$");
    case 4:
        return QStringLiteral("U&'") + doubledQuotes(secret) + QLatin1Char('\'');
    case 5:
        *open = true;
        return QLatin1Char('\'') + doubledQuotes(secret);
    case 6: {
        const int half = secret.size() / 2;
        return QLatin1Char('\'') + doubledQuotes(secret.left(half)) + QStringLiteral("'\n  '")
            + doubledQuotes(secret.mid(half)) + QLatin1Char('\'');
    }
    case 7:
        // Inside another string, where each quote is doubled once more.
        return QStringLiteral("''") + secret.replace(QLatin1Char('\''), QLatin1String("''''"))
            + QStringLiteral("''");
    case 8:
        // Inside an escaped string.
        return QStringLiteral("\\'") + secret.remove(QLatin1Char('\\')) + QStringLiteral("\\'");
    case 9:
        return QLatin1Char('\'') + backslashEscaped(secret) + QLatin1Char('\'');
    case 10:
        *open = true;
        return QStringLiteral("$$") + secret.replace(QLatin1Char('$'), QLatin1Char('_'));
    default:
        *open = true;
        return QStringLiteral("/* ") + secret.remove(QLatin1Char('*'));
    }
}

void checkStatementForms(unsigned selector, uint hash, const QStringList &pieces)
{
    const QString before = withoutPassword(withoutMark(pieces.value(0)));
    const QString secret = kMark + withoutMark(pieces.value(1)) + kMark;
    const QString after = withoutPassword(withoutMark(pieces.value(2)));
    const QString rest = withoutMark(pieces.value(3));

    const unsigned form = selector % 12;
    bool open = false;
    const QString constant = statementConstant(form, secret, &open);
    QString text = before;
    if (!text.isEmpty() && isSqlWordCharacter(text.back()))
        text += QLatin1Char(' ');
    text += QLatin1String(kStatementKeywords[(selector / 12) % 5]);
    // A prefixed or dollar-quoted constant must stand apart from the word.
    const bool quoteFirst
        = constant.startsWith(QLatin1Char('\'')) || constant.startsWith(QLatin1Char('\\'));
    const unsigned gap = (hash >> 3) % 6;
    text += QLatin1String(kStatementGaps[form == 11 ? 0 : (gap == 5 && !quoteFirst) ? 0 : gap]);
    const int constantStart = text.size();
    text += constant;
    if (!open)
        text += QLatin1Char(' ') + after;

    checkNoMark("statement shows a hidden constant", text, sanitizeStatementForLogging(text));

    // The token from the constant's start on, at least the constant.
    const int tokenLength = constant.size()
        + int((hash >> 8) % uint(text.size() - constantStart - constant.size() + 1));
    QString error = rest + QStringLiteral("ERROR:  syntax error at or near \"")
        + text.mid(constantStart, tokenLength) + QStringLiteral("\"\n");

    // A window of one line as libpq shows it: tabs as blanks, "..." at cuts.
    QString shown = text;
    shown.replace(QLatin1Char('\t'), QLatin1Char(' '));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = shown.split(QLatin1Char('\n'));
    const QString line = lines.at(int((hash >> 16) % uint(lines.size())));
    const int from = int((hash >> 20) % uint(line.size() + 1));
    const int to = from + int((hash >> 24) % uint(line.size() - from + 1));
    static const char *const contextWords[] = { "LINE 1: ", "ZEILE 2: ", "LIGNE 3 : " };
    error += QLatin1String(contextWords[hash % 3]) + (from > 0 ? QStringLiteral("...") : QString())
        + line.mid(from, to - from) + (to < line.size() ? QStringLiteral("...") : QString())
        + QStringLiteral("\n        ^\n(42601) QPSQL: Unable to create query");
    checkNoMark(
        "statement error shows a hidden constant", error, sanitizeStatementErrorText(error, text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString whole = QString::fromUtf8(bytes);
    QStringList pieces;
    for (const QByteArray &piece : bytes.split('\0'))
        pieces.append(QString::fromUtf8(piece));

    checkConnectionText(whole);
    for (const QString &piece : qAsConst(pieces))
        checkConnectionText(piece);
    checkOpenError(pieces.value(0), pieces.mid(1).join(QLatin1Char('\0')));
    checkStatementText(whole, pieces.value(pieces.size() - 1));
    for (const QString &piece : qAsConst(pieces))
        checkStatementText(piece, whole);

    if (size > 0) {
        // The first byte picks the form; the pieces start after it.
        pieces[0] = QString::fromUtf8(bytes.mid(1).split('\0').value(0));
        checkSecretForms(static_cast<unsigned char>(bytes.at(0)), pieces);
        const unsigned statementSelector = size > 1 ? static_cast<unsigned char>(bytes.at(1)) : 0;
        checkStatementForms(statementSelector, qHash(bytes), pieces);
    }
    return 0;
}
