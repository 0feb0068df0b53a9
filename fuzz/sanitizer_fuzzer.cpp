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
#include <connection/logsanitizer.h>

#include <QByteArray>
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

    if (size > 0) {
        // The first byte picks the form; the pieces start after it.
        pieces[0] = QString::fromUtf8(bytes.mid(1).split('\0').value(0));
        checkSecretForms(static_cast<unsigned char>(bytes.at(0)), pieces);
    }
    return 0;
}
