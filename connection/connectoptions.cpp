// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "connectoptions.h"

#include "deviceparameters.h"

#include <QStringList>

namespace PsqlConnection {
namespace {

using namespace PsqlItems;

// libpq waits at least 2 s for an open; an hour is far beyond any network
// that still answers.
constexpr qint64 kMinSeconds = 2;
constexpr qint64 kMaxSeconds = 3600;
// The server's own limit for statement_timeout.
constexpr qint64 kMaxStatementMilliseconds = 2147483647;
// Keepalive probes sent before the connection counts as dead.
constexpr qint64 kKeepaliveCount = 3;
// The server keeps this many bytes of an application name.
constexpr int kMaxApplicationNameLength = 63;
// libpq copies a certificate or key path into a buffer of this size and
// silently cuts a longer one, which would name another file.
constexpr int kMaxSslPathBytes = 1023;

// A whole number in ASCII digits, without sign or blanks, within the range.
bool wholeNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    // More digits than the widest range could hold overflow below.
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 number = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        number = number * 10 + (c.unicode() - '0');
    }
    if (number < min || number > max)
        return false;
    *value = number;
    return true;
}

void addProblem(QVector<SettingProblem> *problems, const QString &key, const QString &value,
    const QString &text)
{
    problems->append(SettingProblem { key, value, text });
}

bool seconds(const QorParameterMap &parameters, const QString &key, const QString &defaultText,
    qint64 *value, QVector<SettingProblem> *problems)
{
    const QString text = parameters.value(key);
    if (wholeNumber(text.isEmpty() ? defaultText : text, kMinSeconds, kMaxSeconds, value))
        return true;
    addProblem(problems, key, text,
        QStringLiteral("%1 must be a whole number of seconds from %2 to %3 (empty: %4)")
            .arg(key)
            .arg(kMinSeconds)
            .arg(kMaxSeconds)
            .arg(defaultText));
    return false;
}

// The application name goes into the connection string inside single
// quotes, in which libpq reads a backslash as an escape and the quote as
// the end, and in which Qt's driver turns every ';' into a blank. What is
// not printable ASCII would not reach the server as it was written.
bool applicationNameAllowed(const QString &name)
{
    if (name.size() > kMaxApplicationNameLength)
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e || c == QLatin1Char(';')
            || c == QLatin1Char('\\') || c == QLatin1Char('\''))
            return false;
    }
    return true;
}

// A file path goes into the connection string inside single quotes, with
// libpq's escapes for the backslash and the quote; Qt's driver turns every
// ';' into a blank and passes the text in the local 8-bit encoding, as
// QFile does for file names. Control characters would split the error
// and log lines that quote the path. A colon in a key path makes libpq
// load an OpenSSL engine, a shared library, instead of reading a file.
bool sslPathAllowed(const QString &path, bool isKey)
{
    for (const QChar c : path) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || c == QLatin1Char(';')
            || (isKey && c == QLatin1Char(':')))
            return false;
    }
    const QByteArray encoded = path.toLocal8Bit();
    return encoded.size() <= kMaxSslPathBytes && QString::fromLocal8Bit(encoded) == path;
}

QString quotedValue(QString value)
{
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

// The TLS keywords of the device's parameters; an empty parameter leaves
// libpq's default (its environment variable, else its own) in force.
void sslOptions(
    const QorParameterMap &parameters, QString *options, QVector<SettingProblem> *problems)
{
    static const QStringList modes { QStringLiteral("disable"), QStringLiteral("allow"),
        QStringLiteral("prefer"), QStringLiteral("require"), QStringLiteral("verify-ca"),
        QStringLiteral("verify-full") };
    const QString mode = parameters.value(kSslModeKey);
    if (!mode.isEmpty() && !modes.contains(mode))
        addProblem(problems, kSslModeKey, mode,
            QStringLiteral("%1 must be one of %2 (empty: PGSSLMODE, else %3)")
                .arg(kSslModeKey, modes.join(QStringLiteral(", ")), kDefaultSslMode));
    else if (!mode.isEmpty())
        *options += QStringLiteral(";sslmode=") + mode;
    for (const QString &key : { kSslRootCertKey, kSslCertKey, kSslKeyKey }) {
        const QString path = parameters.value(key);
        const bool isKey = key == kSslKeyKey;
        if (!sslPathAllowed(path, isKey)) {
            addProblem(problems, key, path,
                QStringLiteral(
                    "%1 must be a file path of at most %2 bytes in the host's encoding, without ; "
                    "%3or control characters (empty: libpq's default)")
                    .arg(key)
                    .arg(kMaxSslPathBytes)
                    .arg(isKey ? QStringLiteral(": ") : QString()));
            continue;
        }
        if (!path.isEmpty())
            *options += QLatin1Char(';') + key + QLatin1Char('=') + quotedValue(path);
    }
}

// libpq's values, which it compares exactly.
bool targetSessionAttrsAllowed(const QString &value)
{
    static const char *const allowed[]
        = { "any", "read-write", "read-only", "primary", "standby", "prefer-standby" };
    if (value.isEmpty())
        return true;
    for (const char *text : allowed) {
        if (value == QLatin1String(text))
            return true;
    }
    return false;
}

// Exactly "on" or "off", as the other enumerated parameters are compared;
// empty: on.
bool pipelineSetting(const QString &value, bool *pipeline)
{
    if (value.isEmpty() || value == QLatin1String("on")) {
        *pipeline = true;
        return true;
    }
    if (value == QLatin1String("off")) {
        *pipeline = false;
        return true;
    }
    return false;
}

// Every rule of the connect settings, each value judged whatever the
// others are; settings is filled in only when no value is refused.
void judgeSettings(
    const QorParameterMap &parameters, ConnectSettings *settings, QVector<SettingProblem> *problems)
{
    const int before = problems->size();
    qint64 connectTimeout = 0;
    qint64 networkTimeout = 0;
    seconds(parameters, kConnectTimeoutKey, kDefaultConnectTimeout, &connectTimeout, problems);
    seconds(parameters, kNetworkTimeoutKey, kDefaultNetworkTimeout, &networkTimeout, problems);

    qint64 statementTimeout = 0;
    const QString statementText = parameters.value(kStatementTimeoutKey);
    if (!statementText.isEmpty()
        && !wholeNumber(statementText, 0, kMaxStatementMilliseconds, &statementTimeout))
        addProblem(problems, kStatementTimeoutKey, statementText,
            QStringLiteral("%1 must be a whole number of milliseconds from 0 to %2 "
                           "(0 or empty: none)")
                .arg(kStatementTimeoutKey)
                .arg(kMaxStatementMilliseconds));

    const QString applicationName = parameters.value(kApplicationNameKey);
    if (!applicationNameAllowed(applicationName))
        addProblem(problems, kApplicationNameKey, applicationName,
            QStringLiteral("%1 may hold at most %2 printable ASCII characters other than "
                           "; \\ and ' (empty: %3)")
                .arg(kApplicationNameKey)
                .arg(kMaxApplicationNameLength)
                .arg(kDefaultApplicationName));

    const QString targetSessionAttrs = parameters.value(kTargetSessionAttrsKey);
    if (!targetSessionAttrsAllowed(targetSessionAttrs))
        addProblem(problems, kTargetSessionAttrsKey, targetSessionAttrs,
            QStringLiteral("%1 must be one of any, read-write, read-only, primary, standby, "
                           "prefer-standby (empty: %2)")
                .arg(kTargetSessionAttrsKey, kDefaultTargetSessionAttrs));

    bool pipeline = true;
    const QString pipelineText = parameters.value(kPipelineKey);
    if (!pipelineSetting(pipelineText, &pipeline))
        addProblem(problems, kPipelineKey, pipelineText,
            QStringLiteral("%1 must be one of on, off (empty: %2)")
                .arg(kPipelineKey, kDefaultPipeline));

    QString sslAdded;
    sslOptions(parameters, &sslAdded, problems);

    if (problems->size() > before)
        return;

    // A dead network shows as unanswered keepalive probes while the session
    // waits, and as unacknowledged data while it sends; both end the
    // connection after about the network timeout.
    const qint64 keepaliveIdle = qMax<qint64>(1, networkTimeout / 2);
    const qint64 keepaliveInterval = qMax<qint64>(1, networkTimeout / 4);
    QString options = QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=%2;"
                                     "keepalives_interval=%3;keepalives_count=%4;"
                                     "tcp_user_timeout=%5;")
                          .arg(connectTimeout)
                          .arg(keepaliveIdle)
                          .arg(keepaliveInterval)
                          .arg(kKeepaliveCount)
                          .arg(networkTimeout * 1000);
    // Without a name of the device's own, a PGAPPNAME of the host's
    // environment still names the session, as for any libpq client.
    if (applicationName.isEmpty())
        options += QStringLiteral("fallback_application_name=") + kDefaultApplicationName;
    else
        options += QStringLiteral("application_name='") + applicationName + QLatin1Char('\'');
    if (statementTimeout > 0)
        options
            += QStringLiteral(";options=-cstatement_timeout=") + QString::number(statementTimeout);
    options += sslAdded;
    // Empty: libpq's own default (PGTARGETSESSIONATTRS, else any).
    if (!targetSessionAttrs.isEmpty())
        options += QStringLiteral(";target_session_attrs=") + targetSessionAttrs;

    settings->options = options;
    settings->connectTimeout = std::chrono::seconds(connectTimeout);
    settings->statementDeadline = statementTimeout > 0
        ? std::chrono::milliseconds(statementTimeout + networkTimeout * 1000)
        : std::chrono::milliseconds(0);
    settings->pipeline = pipeline;
}

} // namespace

QVector<SettingProblem> deviceSettings(
    const DeviceInstancePlugin &device, ConnectSettings *settings, HostSettings *hosts)
{
    QVector<SettingProblem> problems;
    judgeSettings(device.parameters, settings, &problems);
    int port = -1;
    QString error;
    const QString portText = device.parameters.value(kPortKey);
    if (!devicePort(portText, &port, &error))
        addProblem(&problems, kPortKey, portText, error);
    // A refused port leaves the address judged with none: its own faults
    // are the same with any port.
    if (!hostSettings(device.address, port, hosts, &error))
        addProblem(&problems, kAddressKey, device.address, error);
    return problems;
}

QVector<SettingProblem> parameterProblems(const DeviceInstancePlugin &device)
{
    ConnectSettings settings;
    HostSettings hosts;
    return deviceSettings(device, &settings, &hosts);
}

QString refusalText(const QVector<SettingProblem> &problems)
{
    QStringList texts;
    for (const SettingProblem &problem : problems)
        texts.append(problem.text);
    return texts.join(QStringLiteral("; "));
}

} // namespace PsqlConnection
