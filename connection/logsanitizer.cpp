#include "logsanitizer.h"

#include <QByteArray>
#include <QStringList>

namespace PsqlConnection {
namespace {

const QLatin1String kEmptyPasswordMark("<empty>");
const QLatin1String kRedactedPasswordMark("<redacted>");
const QLatin1String kFirstHiddenKey("PWD");
const QLatin1String kSecondHiddenKey("Password");
const QLatin1String kHiddenValue("=<redacted>");
const QLatin1Char kPartSeparator(';');
const QLatin1Char kKeyValueSeparator('=');

// PostgreSQL cuts a longer database name to this many bytes before it
// quotes the name in its error text.
const int kServerIdentifierMaxBytes = 63;

void hideDatabaseName(QString &text, const QString &databaseName)
{
    if (databaseName.isEmpty())
        return;
    const QString sanitized = sanitizeConnectionStringForLogging(databaseName);
    if (sanitized != databaseName)
        text.replace(databaseName, sanitized);
}

} // namespace

QString sanitizePasswordForLogging(const QString &password)
{
    return password.isEmpty() ? QString(kEmptyPasswordMark) : QString(kRedactedPasswordMark);
}

QString sanitizeConnectionStringForLogging(const QString &text)
{
    QStringList parts = text.split(kPartSeparator, Qt::KeepEmptyParts);
    for (QString &part : parts) {
        const int separator = part.indexOf(kKeyValueSeparator);
        const QString key = (separator < 0 ? part : part.left(separator)).trimmed();
        if (key.compare(kFirstHiddenKey, Qt::CaseInsensitive) == 0
            || key.compare(kSecondHiddenKey, Qt::CaseInsensitive) == 0)
            part = key + kHiddenValue;
    }
    return parts.join(kPartSeparator);
}

// The server repeats the database name in its error text ("database ... does
// not exist"), so a password part inside that name would reach the device's
// last error and the log through the error text too.
QString sanitizeOpenErrorText(const QString &errorText, const QString &databaseName)
{
    QString text = errorText;
    hideDatabaseName(text, databaseName);
    const QByteArray bytes = databaseName.toUtf8();
    if (bytes.size() > kServerIdentifierMaxBytes)
        hideDatabaseName(text, QString::fromUtf8(bytes.left(kServerIdentifierMaxBytes)));
    return text;
}

} // namespace PsqlConnection
