// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "logcontext.h"

#include <connection/logwords.h>
#include <qorhostcontrol.h>
#include <query/itemnames.h>
#include <query/statementfacts.h>

#include <QRegularExpression>

namespace {

// A pattern that begins with the plugin's words.
QString startingWith(QLatin1String words)
{
    // The words are escaped so that brackets, dots and the like in them match literally, and the
    // caret keeps the pattern from matching further inside a line.
    return QLatin1Char('^') + QRegularExpression::escape(words);
}

// Whether the read cycle runs the device statement of the batch after its
// items, through the read guard.
bool readsDeviceStatement(const LogList &batch)
{
    const QString statement = batch.device.parameters.value(PsqlItems::kDeviceStatementKey);
    if (statement.isEmpty())
        return false;
    // toInt() gives 0 for a missing or non-numeric store type, which the runner's help lists as
    // column mode, so such a device counts as column mode here.
    const int storeType = batch.device.parameters.value(PsqlItems::kStoreTypeKey).toInt();
    if (storeType == PsqlItems::kColumnMode)
        return true;
    if (storeType != PsqlItems::kResultMode)
        return false;
    // In result mode the device statement counts only when the batch holds the item that would
    // take the result.
    for (const DataItem &entry : batch.items) {
        if (entry.item.uid == PsqlItems::deviceResultUid(batch.device.id))
            return true;
    }
    return false;
}

} // namespace

void LogContext::beginInit(const QList<DeviceInstancePlugin> &devices)
{
    end();
    m_phase = Phase::Init;
    m_devices = devices;
    // The count taken now is the baseline: initLine() treats only items added beyond it as news of
    // a device.
    m_itemsAdded = QorHost::addedItems().size();
}

// Works out beforehand, in reading order, which guard warnings the batch can log, so that
// attribute() can match lines that name no item. The device statement's warnings come last because
// it runs after the items.
void LogContext::beginRead(const LogList &batch)
{
    // This must come first: it clears the lists that the loop below fills.
    beginBatch(Phase::Read, batch);
    for (const DataItem &entry : batch.items) {
        m_uids.append(entry.item.uid);
        const PsqlQuery::StatementFacts facts = PsqlQuery::StatementFacts::of(
            entry.item.parameters.value(PsqlItems::kItemStatementKey));
        for (const QString &warning : facts.guardWarnings())
            m_expected.append({ entry.item.uid, warning });
    }
    if (readsDeviceStatement(batch)) {
        const PsqlQuery::StatementFacts facts = PsqlQuery::StatementFacts::of(
            batch.device.parameters.value(PsqlItems::kDeviceStatementKey));
        for (const QString &warning : facts.guardWarnings())
            m_expected.append({ QString(), warning });
    }
}

void LogContext::beginWrite(const LogList &batch)
{
    beginBatch(Phase::Write, batch);
}

void LogContext::beginBatch(Phase phase, const LogList &batch)
{
    end();
    m_phase = phase;
    m_deviceId = batch.device.id;
    m_deviceName = batch.device.name;
    m_known = true;
}

// The refusals go too, so a caller must fetch refusals() before calling this, as readOnce() does.
void LogContext::end()
{
    m_phase = Phase::None;
    m_devices.clear();
    m_known = false;
    m_uids.clear();
    m_announced = 0;
    m_current.clear();
    m_expected.clear();
    m_refusals.clear();
}

QString LogContext::label(const QString &part) const
{
    if (!m_known)
        return QString();
    // The number goes in first and the name last, so a "%1" inside a device name is not taken for
    // a placeholder.
    QString text = QStringLiteral("device %1 \"%2\"").arg(m_deviceId).arg(m_deviceName);
    if (!part.isEmpty())
        text += QStringLiteral(", ") + part;
    return text;
}

void LogContext::initLine(const QString &text)
{
    // init adds each active device's write item before it opens it.
    const QList<ItemInstancePlugin> added = QorHost::addedItems();
    if (added.size() > m_itemsAdded) {
        m_itemsAdded = added.size();
        knowDevice(added.last().deviceId);
    }
    // An open names its connection "psql_<device id>_..." first; a device
    // whose column items are provisioned is let go by id at the end.
    static const QRegularExpression connection(
        QStringLiteral("^(?:%1|%2)psql_(-?\\d+)_")
            .arg(QRegularExpression::escape(PsqlLog::kAddingConnection),
                QRegularExpression::escape(PsqlLog::kUsingConnection)));
    const QRegularExpressionMatch opened = connection.match(text);
    if (opened.hasMatch())
        knowDevice(opened.captured(1).toInt());
    // An open refused before any connection names its device's id.
    static const QRegularExpression refused(startingWith(PsqlLog::kOpenFailedDevice)
        + QStringLiteral(".* \\((-?\\d+)\\)")
        + QRegularExpression::escape(PsqlLog::kOpenFailedError));
    // The greedy ".*" passes over brackets in the device name: for "Line (2) (5)" followed by the
    // error words, the id captured is 5.
    const QRegularExpressionMatch failed = refused.match(text);
    if (failed.hasMatch())
        knowDevice(failed.captured(1).toInt());
}

void LogContext::knowDevice(int id)
{
    // An id that is not among the devices leaves the label empty instead of keeping the previous
    // device's.
    m_known = false;
    for (const DeviceInstancePlugin &device : qAsConst(m_devices)) {
        if (device.id == id) {
            m_deviceId = device.id;
            m_deviceName = device.name;
            m_known = true;
        }
    }
}

QString LogContext::attribute(const QString &text)
{
    switch (m_phase) {
    case Phase::None:
        return QString();
    case Phase::Init: {
        // init's last line is about all devices.
        if (text == PsqlLog::kInitDone)
            m_known = false;
        else
            initLine(text);
        // The device's provisioning ends with its connections removed.
        static const QRegularExpression removing(
            startingWith(PsqlLog::kRemovingConnections) + QStringLiteral(".* \\((-?\\d+)\\)$"));
        const QRegularExpressionMatch removed = removing.match(text);
        if (removed.hasMatch())
            knowDevice(removed.captured(1).toInt());
        // The label is made before m_known is cleared, so the removal line still names its device
        // while the lines after it do not inherit it.
        const QString about = label();
        if (removed.hasMatch())
            m_known = false;
        return about;
    }
    case Phase::Write:
        if (text.startsWith(PsqlLog::kWriteQuery))
            ++m_announced;
        // The batch's last line is about all its statements.
        if (text.startsWith(PsqlLog::kWritingDone))
            m_announced = 0;
        // Lines after the second announcement are labelled "write 2" until the third; before the
        // first one the label is the device alone.
        return label(m_announced > 0 ? QStringLiteral("write %1").arg(m_announced) : QString());
    case Phase::Read:
        break;
    }

    // The UID comes from the item's position in the batch, not from the line's text. An
    // announcement beyond the last item falls through to the checks below.
    if (text.startsWith(PsqlLog::kReadingItem) && m_announced < m_uids.size()) {
        m_current = m_uids.at(m_announced++);
        return label(QStringLiteral("item ") + m_current);
    }
    if (text.startsWith(PsqlLog::kDoneReadingItem)) {
        const QString done = label(QStringLiteral("item ") + m_current);
        m_current.clear();
        return done;
    }
    // A guard warning is the next one expected; a refused item logs
    // nothing after its last one.
    for (int i = 0; i < m_expected.size(); ++i) {
        if (m_expected.at(i).second != text)
            continue;
        const QString uid = m_expected.at(i).first;
        // Warnings before the matched one are dropped as well, since reading has moved past them:
        // with W1 of item a and W2 of item b expected, a line W2 removes both and is filed under
        // b.
        m_expected.erase(m_expected.begin(), m_expected.begin() + i + 1);
        m_refusals[uid].append(text);
        // Judged after the erase: an item with two warnings stays current after the first and is
        // let go after the second.
        const bool more = !m_expected.isEmpty() && m_expected.first().first == uid;
        const QString about = uid.isEmpty() ? label() : label(QStringLiteral("item ") + uid);
        if (!more && uid == m_current)
            m_current.clear();
        return about;
    }
    return label(m_current.isEmpty() ? QString() : QStringLiteral("item ") + m_current);
}
