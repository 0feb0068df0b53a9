// Arbitrary text through the log sanitisers of the connection code.
//
// The input is split at its first NUL byte into a "key=value;..." text (a
// database name) and the rest. For the connection-text sanitiser, each part
// keeps its place; a PWD or Password part (key trimmed, any case) becomes
// key + "=<redacted>", every other part stays as it is. For the open-error
// sanitiser, an error text that repeats the name as the server does, whole
// or cut to 63 bytes, must keep no hidden value of the name's parts.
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

void checkConnectionText(const QString &text)
{
    const QString output = sanitizeConnectionStringForLogging(text);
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

void checkOpenError(const QString &name, const QString &rest)
{
    const QStringList secrets = hiddenValues(name, rest);
    if (secrets.isEmpty())
        return;
    // The server quotes the name whole, or cut to 63 bytes.
    QByteArray cut = name.toUtf8();
    cut.truncate(63);
    for (const QString &shown : { name, QString::fromUtf8(cut) }) {
        const QString error = rest + kErrorBefore + shown + kErrorAfter;
        const QString output = sanitizeOpenErrorText(error, name);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const int nul = bytes.indexOf('\0');
    const QString name = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    const QString rest = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));
    checkConnectionText(name);
    checkConnectionText(rest);
    checkOpenError(name, rest);
    return 0;
}
