// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "runneroutput.h"

#include "runnerconfig.h"

#include <connection/logsanitizer.h>
#include <query/itemnames.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using PsqlConnection::sanitizeConnectionStringForLogging;
using PsqlConnection::sanitizePasswordForLogging;
using PsqlConnection::sanitizeStatementForLogging;

// The word that the plugin's own log lines show for a hidden password.
const QString kHidden = sanitizePasswordForLogging(QStringLiteral("x"));

// Now, as ISO 8601 with milliseconds and the offset from UTC, "+00:00" for
// UTC too, so that every line sorts and greps alike.
QString now()
{
    // The clock is read once, so the printed time and the offset belong to the same moment even
    // when daylight saving changes between two lines.
    const QDateTime local = QDateTime::currentDateTime();
    const int offset = local.offsetFromUtc();
    // The sign is taken off before the division and put back as a character, so that the hours and
    // minutes both come out positive. An offset of -12600 seconds gives 210 minutes, then 210 / 60
    // = 3 and 210 % 60 = 30, printed as "-03:30".
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1:%2")
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// An address as the listing shows it: without the secrets of a connection
// text or a URI, and without what an entry holds before an "@"
// (user:password@host), which the plugin refuses without quoting it.
QString shownAddress(const QString &address)
{
    // The connection text is sanitized as a whole before it is split. A URI is returned at this
    // stage, since its scheme and user name also stand before the "@", and the masking below would
    // remove them with the rest.
    const QString text = sanitizeConnectionStringForLogging(address);
    if (!text.contains(QLatin1Char('@')) || text.startsWith(QLatin1String("postgres://"))
        || text.startsWith(QLatin1String("postgresql://")))
        return text;
    QStringList entries = text.split(QLatin1Char(','));
    for (QString &entry : entries) {
        // The last "@" counts, because a password may contain one itself: in "u:p@ss@db1"
        // everything before "@db1" is replaced by the hidden word. The "@" stays in place to show
        // that something stood before it, and an entry without one is left as it is.
        const int at = entry.lastIndexOf(QLatin1Char('@'));
        if (at >= 0)
            entry = kHidden + entry.mid(at);
    }
    return entries.join(QLatin1Char(','));
}

// What the listing shows of a parameter's value: a password never, an
// empty one as such; a statement without its PASSWORD constants; any other
// value without the secrets that a connection text may hold.
QString shownParameter(const QString &key, const QString &value)
{
    // The key decides how the value is cleaned, and the secret keys are tested first, so that a
    // password is replaced whole rather than searched for the secrets of a connection text.
    if (RunnerConfig::isSecretParameter(key))
        return sanitizePasswordForLogging(value);
    if (key == PsqlItems::kDeviceStatementKey || key == PsqlItems::kItemStatementKey)
        return sanitizeStatementForLogging(value);
    return sanitizeConnectionStringForLogging(value);
}

// Whether a character is a control character, C0, DEL or C1.
bool isControl(ushort u)
{
    // The upper bound leaves out 0xa0, the no-break space, which is the first character after C1
    // and is shown as it is.
    return u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0);
}

// Values and errors stay on one line each, and reach a terminal as text: a
// backslash, a line break and a tab as their escapes, every other control
// character (an escape sequence's ESC, a bell) as JSON escapes it, \u001b.
QString oneLine(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Doubling the backslash keeps the result unambiguous: a real line break becomes \n, while
        // a backslash followed by the letter n in the text becomes \\n. Without this the two would
        // look the same.
        if (c == QLatin1Char('\\'))
            shown += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            shown += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            shown += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            shown += QLatin1String("\\t");
        else if (isControl(u))
            shown += QString::asprintf("\\u%04x", u);
        else
            shown += c;
    }
    return shown;
}

// Driver errors span lines (statement, caret, code); one line reads better.
// The control characters that are no blank are escaped, as oneLine() does.
QString errorLine(const QString &text)
{
    QString shown = text.simplified();
    // The loop runs backwards because a replacement puts six characters where one stood. That
    // moves just the positions after i, which have been visited already; going forwards, the size
    // taken at the start would no longer fit.
    for (int i = shown.size() - 1; i >= 0; --i) {
        const ushort u = shown.at(i).unicode();
        if (isControl(u))
            shown.replace(i, 1, QString::asprintf("\\u%04x", u));
    }
    return shown;
}

QString writeOutcomeName(WriteOutcomes::Outcome outcome)
{
    // There is no default label, so a compiler can warn when an outcome is added without a name.
    // Failed leaves the switch and takes the return below it, which also serves a value outside
    // the enumeration.
    switch (outcome) {
    case WriteOutcomes::Outcome::NotRun:
        return QStringLiteral("not run");
    case WriteOutcomes::Outcome::Unknown:
        return QStringLiteral("not known");
    case WriteOutcomes::Outcome::Failed:
        break;
    }
    return QStringLiteral("failed");
}

QJsonValue textOrNull(const QString &text)
{
    // A default QJsonValue is null. The key therefore stays in the object, and a reader can test
    // for null instead of telling an empty message from a missing one.
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// A value on an item's line: an empty one as "", so that it is seen.
QString shownValue(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("\"\"") : oneLine(value);
}

// A cycle's item in JSON says whether its value is from this cycle's read;
// one that is not says why, and what and when its last good read was.
void addStaleness(QJsonObject *item, QHash<QString, StaleItem>::const_iterator found,
    QHash<QString, StaleItem>::const_iterator end)
{
    // Both iterators must come from the same hash, which holds an entry just for items that are
    // not fresh. An item without an entry gets "stale": false and no further fields.
    item->insert(QStringLiteral("stale"), found != end);
    if (found == end)
        return;
    // An entry with an empty notRead is stale although a read was tried, so the value and error
    // that the caller has set stay. Otherwise insert() replaces both, which is why the caller has
    // to set them before this call.
    if (!found->notRead.isEmpty()) {
        // Nothing was read: what the entry holds is no value of this cycle.
        item->insert(QStringLiteral("value"), QJsonValue());
        item->insert(QStringLiteral("error"), textOrNull(found->error));
        item->insert(QStringLiteral("notRead"), found->notRead);
    }
    // A fromCycle of 0 means that there was no good read so far. Both fields are then null but
    // present, so that an empty last value, "", can be told from none at all.
    const bool readBefore = found->fromCycle > 0;
    item->insert(
        QStringLiteral("fromCycle"), readBefore ? QJsonValue(found->fromCycle) : QJsonValue());
    item->insert(
        QStringLiteral("lastValue"), readBefore ? QJsonValue(found->lastValue) : QJsonValue());
}

// A text as the plugin's JSON values hold it, inside a string's quotes.
QString jsonStringBody(const QString &text)
{
    // jsonString() returns the text with its surrounding quotes, one character at each end, so
    // dropping two characters leaves the body. A text a"b comes back as "a\"b" and leaves here as
    // a\"b.
    const QString string = jsonString(text);
    return string.mid(1, string.size() - 2);
}

// A text inside a string constant with escapes (E'...'), as a statement
// may spell it: the backslash escapes of the control characters that have
// one, and a quote as quote is (the other way, doubled, is the caller's).
QString escapeStringBody(const QString &text, QLatin1String quote)
{
    QString body;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            body += QLatin1String("\\\\");
            break;
        case '\'':
            body += quote;
            break;
        case '\b':
            body += QLatin1String("\\b");
            break;
        case '\f':
            body += QLatin1String("\\f");
            break;
        case '\n':
            body += QLatin1String("\\n");
            break;
        case '\r':
            body += QLatin1String("\\r");
            break;
        case '\t':
            body += QLatin1String("\\t");
            break;
        default:
            body += c;
        }
    }
    return body;
}

// The texts in which the plugin's lines may hold a secret: as it is; with
// its tabs as blanks, as libpq repeats a statement's line under an error
// with a position; escaped, as a value's JSON text holds it; and inside a
// statement's string constant, with its quotes doubled, or with escapes.
QStringList pluginForms(const QString &secret)
{
    // Each variant starts from the secret itself, not from the variant before it, since a line
    // holds the text in one spelling at a time.
    QString blanks = secret;
    blanks.replace(QLatin1Char('\t'), QLatin1Char(' '));
    QString doubled = secret;
    doubled.replace(QLatin1Char('\''), QLatin1String("''"));
    // For a secret without quotes, backslashes or control characters these are often the same
    // string six times; the constructor drops the duplicates. The last two differ in how a quote
    // is spelled, doubled or after a backslash, as both are valid in a string constant with
    // escapes.
    return { secret, blanks, jsonStringBody(secret), doubled,
        escapeStringBody(secret, QLatin1String("''")),
        escapeStringBody(secret, QLatin1String("\\'")) };
}

} // namespace

QString jsonString(const QString &text)
{
    // The text is wrapped in an array because a QJsonDocument holds an array or an object at its
    // top, not a bare string. The compact format adds no blanks or line break, so exactly one
    // bracket byte is cut at each end: ["a"] is five bytes, and the middle three are "a".
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    // ["..."]
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Prepares the list that scrub() works through. Each secret is expanded to its spellings in the
// plugin's lines, and each of those to its spellings in the runner's own lines, so one secret can
// lead to as many as 18 strings before duplicates are dropped.
RunnerOutput::RunnerOutput(bool json, QStringList secrets) : m_json(json)
{
    // A very short secret would cut letters out of every line; those are
    // still masked wherever the configuration is shown.
    // Each also in the forms that lines show a text in, since every line is
    // scrubbed whole after its values were put on one line.
    for (const QString &secret : secrets) {
        for (const QString &text : pluginForms(secret)) {
            // The plain text matches strings that event() scrubs before they are serialised, the
            // other two match lines that oneLine() or errorLine() has already rewritten. A new way
            // of escaping values for output needs its form added here, or a secret with special
            // characters would no longer be found.
            for (const QString &form : { text, oneLine(text), errorLine(text) }) {
                // The length is tested on each form, not on the secret, so a short secret may
                // still be listed in a longer escaped form: a' has two characters, but a'' has
                // three. The test also keeps the empty string out, which replace() would match at
                // every position.
                if (form.size() >= 3 && !m_secrets.contains(form))
                    m_secrets.append(form);
            }
        }
    }
    // The longest first: one secret may begin another.
    std::stable_sort(m_secrets.begin(), m_secrets.end(),
        [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

// Works on its own copy and replaces the forms in list order, which is why the constructor sorts
// them by length. With "abc" ahead of "abcdef", the longer secret would be cut to the hidden word
// followed by "def", and its end would be shown.
QString RunnerOutput::scrub(QString text) const
{
    for (const QString &secret : m_secrets)
        text.replace(secret, kHidden);
    return text;
}

// Every line is scrubbed whole: a password may also stand in a statement or
// a value.
void RunnerOutput::line(const QString &text)
{
    // The time is put in front after the scrubbing, so a secret made of digits cannot blank out
    // part of the timestamp.
    print(stdout, now() + QLatin1Char(' ') + scrub(text));
}

// Walks a JSON value down to its strings and rebuilds arrays on the way. Object keys are not
// changed, and numbers, booleans and null are returned as they are.
QJsonValue RunnerOutput::scrubbed(const QJsonValue &value) const
{
    if (value.isString())
        return scrub(value.toString());
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue &element : value.toArray())
            array.append(scrubbed(element));
        return array;
    }
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        // Assigning through the iterator changes a value in place. No key is added or removed, so
        // the iterator stays valid throughout the loop.
        for (auto it = object.begin(); it != object.end(); ++it)
            *it = scrubbed(*it);
        return object;
    }
    return value;
}

void RunnerOutput::print(FILE *stream, const QString &text)
{
    // The conversion happens before the stream is locked, so other threads wait just for the
    // output itself. The byte count is passed to fwrite(), so a zero character in the text does
    // not end the line early.
    const QByteArray bytes = text.toUtf8();
    // Whole lines: the plugin also logs from the stop watcher's thread.
    flockfile(stream);
    // Each stdio call locks the stream by itself, but not across calls: without the outer lock,
    // another thread's text could land between this text and its line break. The lock may be taken
    // again by the same thread, so the calls inside it do not block.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fputc('\n', stream);
    // Readers follow the run as it goes, often through a pipe.
    std::fflush(stream);
    // Each path from the lock must reach this call. A return added in between would leave the
    // stream locked, and other threads would wait at their next output.
    funlockfile(stream);
}

void RunnerOutput::event(const QString &name, QJsonObject object)
{
    // Scrubbing comes before serialising, while the strings are still unescaped. The name and the
    // time are added after it, so no secret can alter them, and they replace fields of the same
    // names in the object passed in.
    object = scrubbed(object).toObject();
    object.insert(QStringLiteral("event"), name);
    object.insert(QStringLiteral("time"), now());
    print(stdout, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

QString RunnerOutput::deviceLabel(const DeviceInstancePlugin &device) const
{
    // The id goes in first and the name last, so a "%1" within the name stays as text. The result
    // still holds that name: a caller that builds a longer text with arg() must insert the label
    // last or together with the other texts in one call.
    return QStringLiteral("device %1 \"%2\"").arg(device.id).arg(oneLine(device.name));
}

// Writes to stderr, in JSON mode too, so the plugin's log lines do not mix with the events or
// lines on stdout. This method does not go through line(), so it has to scrub and escape by
// itself.
void RunnerOutput::pluginLog(
    const char *level, const QString &about, const QString &text, bool timed)
{
    // The raw text is scrubbed first and escaped afterwards, the reverse of what the callers of
    // line() do. Both orders work because the list of secrets holds the plain and the escaped
    // forms.
    QString shown = oneLine(scrub(text));
    if (!about.isEmpty())
        shown = oneLine(scrub(about)) + QStringLiteral(": ") + shown;
    shown = QLatin1String(level) + QStringLiteral(": ") + shown;
    print(stderr, timed ? now() + QLatin1Char(' ') + shown : shown);
}

void RunnerOutput::plugin(const QString &file)
{
    // JSON mode writes one event in place of the text and returns, so a report does not appear in
    // both formats. Strings can be handed over unescaped, since event() scrubs them and the
    // serialising escapes them.
    if (m_json) {
        event(QStringLiteral("plugin"), QJsonObject { { QStringLiteral("file"), file } });
        return;
    }
    line(QStringLiteral("plugin: ") + file);
}

void RunnerOutput::device(const DeviceInstancePlugin &device)
{
    QStringList shown;
    QJsonObject parameters;
    for (auto it = device.parameters.constBegin(); it != device.parameters.constEnd(); ++it) {
        // The value is cleaned once, and both formats use this copy, so neither can show more of a
        // secret than the other.
        const QString value = shownParameter(it.key(), it.value());
        parameters.insert(it.key(), value);
        // The device's statement is left out of the key=value list, as it can be long; the text
        // format gives it a line of its own below.
        if (it.key() != PsqlItems::kDeviceStatementKey)
            shown.append(it.key() + QLatin1Char('=') + oneLine(value));
    }
    const QString address = shownAddress(device.address);
    if (m_json) {
        QJsonArray items;
        for (const ItemInstancePlugin &item : device.items) {
            QJsonObject entry { { QStringLiteral("uid"), item.uid },
                { QStringLiteral("name"), item.name } };
            // An item's parameters stand beside its uid and name in one flat object, unlike the
            // device's, which have an object of their own. The text format shows just the
            // statement of an item.
            for (auto it = item.parameters.constBegin(); it != item.parameters.constEnd(); ++it)
                entry.insert(it.key(), shownParameter(it.key(), it.value()));
            items.append(entry);
        }
        event(QStringLiteral("device"),
            QJsonObject { { QStringLiteral("id"), device.id },
                { QStringLiteral("name"), device.name }, { QStringLiteral("address"), address },
                { QStringLiteral("active"), device.active },
                { QStringLiteral("parameters"), parameters }, { QStringLiteral("items"), items } });
        return;
    }
    QString head = deviceLabel(device) + QStringLiteral(" at ") + address;
    if (!device.active)
        head += QStringLiteral(" (inactive: not initialised or read)");
    if (!shown.isEmpty())
        head += QStringLiteral(": ") + shown.join(QLatin1Char(' '));
    line(head);
    // The presence of the key is tested on the device, but the text comes from the cleaned copy in
    // parameters, where PASSWORD constants are already hidden.
    if (device.parameters.contains(PsqlItems::kDeviceStatementKey))
        line(QStringLiteral("  query: ")
            + oneLine(parameters.value(PsqlItems::kDeviceStatementKey).toString()));
    for (const ItemInstancePlugin &item : device.items) {
        // Both texts are given to one arg() call, which fills the places in a single pass. With
        // two calls in a row, a uid that contains "%2" would take the place meant for the name.
        QString text
            = QStringLiteral("  item %1 \"%2\"").arg(oneLine(item.uid), oneLine(item.name));
        if (item.parameters.contains(PsqlItems::kItemStatementKey))
            text += QStringLiteral(": ")
                + oneLine(sanitizeStatementForLogging(
                    item.parameters.value(PsqlItems::kItemStatementKey)));
        line(text);
    }
}

void RunnerOutput::provisioned(const ItemInstancePlugin &item, int times)
{
    if (m_json) {
        event(QStringLiteral("provisioned"),
            QJsonObject { { QStringLiteral("device"), item.deviceId },
                { QStringLiteral("uid"), item.uid }, { QStringLiteral("name"), item.name },
                { QStringLiteral("accessMode"), item.accessMode },
                { QStringLiteral("times"), times } });
        return;
    }
    QString text = QStringLiteral("provisioned %1 \"%2\" for device %3")
                       .arg(oneLine(item.uid), oneLine(item.name), QString::number(item.deviceId));
    // The text mentions the count just when an item was added more than once, while the event
    // carries it in any case.
    if (times > 1)
        text += QStringLiteral(" (added %1 times)").arg(times);
    line(text);
}

void RunnerOutput::warning(const DeviceInstancePlugin &device, const QString &text)
{
    if (m_json) {
        event(QStringLiteral("warning"),
            QJsonObject {
                { QStringLiteral("device"), device.id }, { QStringLiteral("text"), text } });
        return;
    }
    // The text is put on the line as given, without oneLine(), so a caller has to pass a single
    // line.
    line(QStringLiteral("warning: ") + deviceLabel(device) + QStringLiteral(": ") + text);
}

void RunnerOutput::note(const QString &text)
{
    if (m_json) {
        event(QStringLiteral("note"), QJsonObject { { QStringLiteral("text"), text } });
        return;
    }
    line(QStringLiteral("note: ") + text);
}

void RunnerOutput::overrun(int cycle, qint64 tookMsecs, int intervalMsecs)
{
    if (m_json) {
        // The duration is turned into a double, the number type of JSON in Qt, which holds whole
        // milliseconds exactly up to 2^53.
        event(QStringLiteral("overrun"),
            QJsonObject { { QStringLiteral("cycle"), cycle },
                { QStringLiteral("took_ms"), double(tookMsecs) },
                { QStringLiteral("interval_ms"), intervalMsecs } });
        return;
    }
    line(QStringLiteral("warning: cycle %1 took %2 ms, longer than the interval of %3 ms")
             .arg(cycle)
             .arg(tookMsecs)
             .arg(intervalMsecs));
}

// Reports one batch from three sources: the error of the write as a whole, the last error that the
// batch's device carries, and the outcome of the single statements. The text has a head line for
// the batch, followed by a line for each listed failure.
void RunnerOutput::write(const LogList &batch, const QString &error, const WriteOutcomes &outcomes)
{
    const QString &deviceError = batch.device.lastError;
    if (m_json) {
        QJsonArray failures;
        for (const WriteOutcomes::Failure &failure : outcomes.failures)
            failures.append(QJsonObject { { QStringLiteral("statement"), failure.statement },
                { QStringLiteral("outcome"), writeOutcomeName(failure.outcome) },
                { QStringLiteral("error"), failure.error } });
        event(QStringLiteral("write"),
            QJsonObject { { QStringLiteral("device"), batch.device.id },
                { QStringLiteral("statements"), batch.items.size() },
                { QStringLiteral("error"), textOrNull(error) },
                { QStringLiteral("deviceError"), textOrNull(deviceError) },
                { QStringLiteral("written"), outcomes.written },
                { QStringLiteral("failed"), outcomes.failed },
                { QStringLiteral("notRun"), outcomes.notRun },
                { QStringLiteral("unknown"), outcomes.unknown },
                { QStringLiteral("failures"), failures } });
        return;
    }
    // In one pass: a device name may hold a %1 of its own.
    QString text = QStringLiteral("write to %1: %2 statement%3")
                       .arg(deviceLabel(batch.device), QString::number(batch.items.size()),
                           batch.items.size() == 1 ? QString() : QStringLiteral("s"));
    // Both errors must be empty for this remark; a device error alone is enough to leave it out.
    if (error.isEmpty() && deviceError.isEmpty())
        text += QStringLiteral(", no error");
    // When single failures are known, the head line gives the counts and leaves the error to the
    // lines that follow; otherwise this is the one place where the error is shown. Of five
    // statements with the third failing and the rest skipped, it reads ", 2 written, 1 failed, 2
    // not run, 0 not known".
    if (!outcomes.failures.isEmpty())
        text += QStringLiteral(", %1 written, %2 failed, %3 not run, %4 not known")
                    .arg(outcomes.written)
                    .arg(outcomes.failed)
                    .arg(outcomes.notRun)
                    .arg(outcomes.unknown);
    else if (!error.isEmpty())
        text += QStringLiteral(", error: ") + errorLine(error);
    if (!deviceError.isEmpty())
        text += QStringLiteral(", device error: ") + errorLine(deviceError);
    // The head line has to go out before the loop, as the indented lines below refer to it. In
    // those lines a plain failure has no remark, while another outcome is named, as in "statement
    // 4: (not run) ". The error is inserted last, so a "%1" in a server message stays as it is.
    line(text);
    // Each failed statement on a line of its own, the cause first.
    for (const WriteOutcomes::Failure &failure : outcomes.failures)
        line(QStringLiteral("  statement %1: %2%3")
                 .arg(failure.statement)
                 .arg(failure.outcome == WriteOutcomes::Outcome::Failed
                         ? QString()
                         : QStringLiteral("(%1) ").arg(writeOutcomeName(failure.outcome)))
                 .arg(errorLine(failure.error)));
}

// Joins three sources by the item's uid: the batch with values and errors, the refusals, and the
// stale items. An item missing from the refusals was not refused, and one missing from stale was
// read in this cycle.
void RunnerOutput::cycle(int number, const LogList &batch,
    const QHash<QString, QStringList> &refusals, const QHash<QString, StaleItem> &stale)
{
    const QString &deviceError = batch.device.lastError;
    // The empty key stands for the device's own statement. value() returns an empty list for a
    // missing key, and joining that gives an empty text, which both formats take as no refusal.
    const QString deviceRefused = refusals.value(QString()).join(QLatin1Char(' '));
    if (m_json) {
        QJsonArray items;
        for (const DataItem &entry : batch.items) {
            // constFind() tells a missing value from an empty one: the first becomes null, the
            // second "". A plain lookup would return an empty text for both.
            const auto value = entry.values.constFind(PsqlItems::kValueKey);
            QJsonObject item { { QStringLiteral("uid"), entry.item.uid },
                { QStringLiteral("name"), entry.item.name },
                { QStringLiteral("value"),
                    value == entry.values.constEnd() ? QJsonValue() : QJsonValue(*value) },
                { QStringLiteral("error"), textOrNull(entry.item.lastError) },
                { QStringLiteral("refused"),
                    textOrNull(refusals.value(entry.item.uid).join(QLatin1Char(' '))) } };
            // Has to follow the construction of the item, because for an item that was not read it
            // overwrites the "value" and "error" set there.
            addStaleness(&item, stale.constFind(entry.item.uid), stale.constEnd());
            items.append(item);
        }
        event(QStringLiteral("cycle"),
            QJsonObject { { QStringLiteral("cycle"), number },
                { QStringLiteral("device"), batch.device.id },
                { QStringLiteral("name"), batch.device.name },
                { QStringLiteral("error"), textOrNull(deviceError) },
                { QStringLiteral("refused"), textOrNull(deviceRefused) },
                { QStringLiteral("items"), items } });
        return;
    }
    line(QStringLiteral("cycle %1, %2").arg(number).arg(deviceLabel(batch.device)));
    if (!deviceError.isEmpty())
        line(QStringLiteral("  device error: ") + errorLine(deviceError));
    if (!deviceRefused.isEmpty())
        line(QStringLiteral("  device statement refused: ") + deviceRefused);
    // The width is measured on the escaped uid, since that is what gets printed: a tab counts as
    // the two characters of \t. With the uids "a" and "temp" the width is 4, "a" is padded by
    // three blanks, and the equals signs line up.
    int width = 0;
    for (const DataItem &entry : batch.items)
        width = qMax(width, oneLine(entry.item.uid).size());
    for (const DataItem &entry : batch.items) {
        const auto value = entry.values.constFind(PsqlItems::kValueKey);
        const auto notFresh = stale.constFind(entry.item.uid);
        QString text = QStringLiteral("  ") + oneLine(entry.item.uid).leftJustified(width)
            + QStringLiteral(" = ");
        // This test comes before the one for a value, because an entry that was not read may still
        // hold an older value, which must not pass for one of this cycle.
        if (notFresh != stale.constEnd() && !notFresh->notRead.isEmpty())
            text += QStringLiteral("(not read: ") + notFresh->notRead + QLatin1Char(')');
        else if (value == entry.values.constEnd())
            text += QStringLiteral("(no value)");
        else
            text += shownValue(*value);
        const QString &error = entry.item.lastError;
        if (!error.isEmpty())
            text += QStringLiteral("  error: ") + errorLine(error);
        const QStringList refused = refusals.value(entry.item.uid);
        if (!refused.isEmpty())
            text += QStringLiteral("  refused: ") + refused.join(QLatin1Char(' '));
        // An earlier value is shown just when there was a good read, that is from cycle 1 on. The
        // value goes in after the cycle number, so a "%1" inside it is not filled in.
        if (notFresh != stale.constEnd() && notFresh->fromCycle > 0)
            text += QStringLiteral("  last value from cycle %1: %2")
                        .arg(notFresh->fromCycle)
                        .arg(shownValue(notFresh->lastValue));
        line(text);
    }
}

// Reports the check of one item, or of the device itself when uid is empty. The value appears in
// the event alone; the text says whether the check passed, failed or was not run.
void RunnerOutput::checked(const DeviceInstancePlugin &device, const QString &uid,
    const QString &problem, const QString &detail, const QString &notRun, const QJsonValue &value)
{
    // A check that was not run does not count as passed, although it has no problem to report
    // either.
    const bool ok = problem.isEmpty() && notRun.isEmpty();
    if (m_json) {
        QJsonObject object { { QStringLiteral("device"), device.id }, { QStringLiteral("ok"), ok },
            { QStringLiteral("error"), textOrNull(problem) } };
        if (!uid.isEmpty())
            object.insert(QStringLiteral("uid"), uid);
        else
            object.insert(QStringLiteral("name"), device.name);
        if (!notRun.isEmpty())
            object.insert(QStringLiteral("notRun"), notRun);
        if (!detail.isEmpty())
            object.insert(QStringLiteral("detail"), detail);
        // Undefined means that there is no value to report, and the field is left out. A null is a
        // value of its own and is written as null.
        if (!value.isUndefined())
            object.insert(QStringLiteral("value"), value);
        event(QStringLiteral("check"), object);
        return;
    }
    QString text = QStringLiteral("check ")
        + (uid.isEmpty() ? deviceLabel(device) : QStringLiteral("  item ") + oneLine(uid))
        + QStringLiteral(": ");
    // A problem takes precedence over the reason for not running, so the text names one of them;
    // the event can carry both.
    if (!problem.isEmpty())
        text += QStringLiteral("error: ") + errorLine(problem);
    else if (!notRun.isEmpty())
        text += QStringLiteral("not run: ") + notRun;
    else
        text += QStringLiteral("ok");
    if (!detail.isEmpty())
        text += QStringLiteral(" (") + detail + QLatin1Char(')');
    line(text);
}

void RunnerOutput::listedWrite(
    const DeviceInstancePlugin &device, int number, const QString &statement)
{
    // The statement is cleaned before the formats part, so PASSWORD constants are hidden in the
    // event as well as in the line.
    const QString shown = sanitizeStatementForLogging(statement);
    if (m_json) {
        event(QStringLiteral("listed"),
            QJsonObject { { QStringLiteral("device"), device.id },
                { QStringLiteral("write"), number }, { QStringLiteral("statement"), shown } });
        return;
    }
    // The number is filled in first, then the label and the statement in one pass. If the label
    // were inserted alone, a device name containing "%3" would take the statement into itself.
    line(QStringLiteral("check   write %1 to %2: not run: %3")
             .arg(number)
             .arg(deviceLabel(device), oneLine(shown)));
}

void RunnerOutput::checkDone(int devices, int items, int problems)
{
    if (m_json) {
        event(QStringLiteral("checked"),
            QJsonObject { { QStringLiteral("devices"), devices },
                { QStringLiteral("items"), items }, { QStringLiteral("errors"), problems } });
        return;
    }
    // The parts in the plural are chosen for each count by itself, and zero takes the plural: 1, 3
    // and 2 give "checked 1 device and 3 items: 2 errors". With no problems the end reads "no
    // error" instead of a count.
    line(QStringLiteral("checked %1 device%2 and %3 item%4: %5")
             .arg(devices)
             .arg(devices == 1 ? QString() : QStringLiteral("s"))
             .arg(items)
             .arg(items == 1 ? QString() : QStringLiteral("s"))
             .arg(problems == 0 ? QStringLiteral("no error")
                                : QStringLiteral("%1 error%2")
                                      .arg(problems)
                                      .arg(problems == 1 ? QString() : QStringLiteral("s"))));
}

// Goes through the devices once for both formats. Text lines are written inside the loop, while
// JSON entries are collected and go out in one event at the end.
void RunnerOutput::summary(const QVector<DeviceSummary> &devices, int cycles)
{
    QStringList failed;
    QJsonArray failedIds;
    QJsonArray entries;
    for (const DeviceSummary &device : devices) {
        // One cycle with an error is enough to list a device as failed, even if later cycles went
        // well, and so is a write error without any failed read.
        if (device.cyclesWithErrors > 0 || !device.writeError.isEmpty()) {
            failed.append(QStringLiteral("%1 (%2)").arg(device.id).arg(oneLine(device.name)));
            failedIds.append(device.id);
        }
        // A lastErrorCycle of 0 means that no cycle had an error and becomes null, so a reader
        // does not take it for a cycle number.
        if (m_json) {
            entries.append(QJsonObject { { QStringLiteral("id"), device.id },
                { QStringLiteral("name"), device.name },
                { QStringLiteral("cycles"), device.cycles },
                { QStringLiteral("cyclesWithErrors"), device.cyclesWithErrors },
                { QStringLiteral("lastError"), textOrNull(device.lastError) },
                { QStringLiteral("lastErrorCycle"),
                    device.lastErrorCycle > 0 ? QJsonValue(device.lastErrorCycle) : QJsonValue() },
                { QStringLiteral("writeError"), textOrNull(device.writeError) } });
            continue;
        }
        QString text = QStringLiteral("summary: device %1 \"%2\": %3 cycle%4")
                           .arg(QString::number(device.id), oneLine(device.name),
                               QString::number(device.cycles),
                               device.cycles == 1 ? QString() : QStringLiteral("s"));
        // Without read errors there are three cases: no cycle ran, and nothing is claimed; no
        // write failed either, and it says "no error"; or a write failed, and it says "no read
        // error", so as not to contradict the write error added below.
        if (device.cyclesWithErrors == 0)
            text += device.cycles == 0        ? QString()
                : device.writeError.isEmpty() ? QStringLiteral(", no error")
                                              : QStringLiteral(", no read error");
        else
            text += QStringLiteral(", %1 with errors, last error (cycle %2): %3")
                        .arg(device.cyclesWithErrors)
                        .arg(device.lastErrorCycle)
                        .arg(errorLine(device.lastError));
        if (!device.writeError.isEmpty())
            text += QStringLiteral(", writes failed: ") + errorLine(device.writeError);
        line(text);
    }
    // The event carries the list of failed ids even when it is empty, and leaves it to the reader
    // to compare it with the number of cycles. The text draws that conclusion itself in the lines
    // below.
    if (m_json) {
        event(QStringLiteral("summary"),
            QJsonObject { { QStringLiteral("cycles"), cycles },
                { QStringLiteral("devices"), entries }, { QStringLiteral("failed"), failedIds } });
        return;
    }
    // With no finished cycle, no device was seen to work or to fail.
    if (failed.isEmpty() && cycles == 0 && !devices.isEmpty())
        line(QStringLiteral("summary: no cycle finished: no device was read to the end"));
    else if (failed.isEmpty())
        line(QStringLiteral("summary: no device failed"));
    else
        line(QStringLiteral("summary: %1 device%2 failed: %3")
                 .arg(failed.size())
                 .arg(failed.size() == 1 ? QString() : QStringLiteral("s"))
                 .arg(failed.join(QStringLiteral(", "))));
}

// A cancelledCycle of 0 means that no cycle was cut short. The cycles argument does not include a
// cancelled one, so the two numbers can stand side by side.
void RunnerOutput::stopped(
    int cycles, bool interrupted, int exitCode, int cancelledCycle, const QStringList &reasons)
{
    if (m_json) {
        QJsonObject object { { QStringLiteral("cycles"), cycles },
            { QStringLiteral("interrupted"), interrupted },
            { QStringLiteral("exitCode"), exitCode } };
        if (cancelledCycle > 0)
            object.insert(QStringLiteral("cancelledCycle"), cancelledCycle);
        if (!reasons.isEmpty())
            object.insert(QStringLiteral("reasons"), QJsonArray::fromStringList(reasons));
        event(QStringLiteral("stopped"), object);
        return;
    }
    // This part is used just when the run was interrupted. With 3 finished cycles and the fourth
    // cancelled, the line starts "interrupted during cycle 4 (...), after 3 cycles"; without a
    // cancelled cycle it starts "interrupted after 3 cycles".
    const QString during = cancelledCycle > 0
        ? QStringLiteral("during cycle %1 (its statements cancelled, the cycle not counted), ")
              .arg(cancelledCycle)
        : QString();
    QString text = QStringLiteral("%1after %2 cycle%3: plugin stopped")
                       .arg(interrupted ? QStringLiteral("interrupted ") + during : QString())
                       .arg(cycles)
                       .arg(cycles == 1 ? QString() : QStringLiteral("s"));
    // An exit code of 0 is left out of the text but is present in the event. The reasons are
    // appended after the last arg() call, so percent signs in them have no effect.
    if (exitCode != 0)
        text += QStringLiteral(", exit code %1").arg(exitCode);
    for (const QString &reason : reasons)
        text += QStringLiteral(", ") + reason;
    line(text);
}
