// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The guide's tables of parameter keys (docs/configuration.md) against the
// keys that the loaded plugin declares to the host, so that a key added to
// the plugin, or renamed, cannot go missing from the guide and from the man
// page, which is made of the guide's summary table.
#include "testsupport.h"

#include <qorhostcontrol.h>
#include <qorinterface.h>
#include <query/itemnames.h>

#include <QFile>
#include <QPluginLoader>
#include <QRegularExpression>

namespace {

// The parameter lists of initPlugin(): items' second, devices' third.
constexpr int kItemList = 1;
constexpr int kDeviceList = 2;

const QString kSummaryStart = QStringLiteral("<!-- parameter-summary -->");
const QString kSummaryEnd = QStringLiteral("<!-- /parameter-summary -->");
const QString kDetailsHeading = QStringLiteral("## Device parameters");

QStringList guideLines()
{
    QFile file(QStringLiteral(PSQL_GUIDE_FILE));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

// The keys of the summary table whose "of" column is the given text:
// rows "| `key` | of | meaning |" between the table's marks.
QStringList summaryKeys(const QStringList &lines, const QString &of)
{
    static const QRegularExpression row(QStringLiteral("^\\| `([a-z_]+)` \\| ([^|]+) \\| .+ \\|$"));
    QStringList keys;
    const int start = lines.indexOf(kSummaryStart);
    const int end = lines.indexOf(kSummaryEnd);
    for (int i = start + 1; start >= 0 && i < end; ++i) {
        const QRegularExpressionMatch match = row.match(lines.at(i));
        if (match.hasMatch() && match.captured(2) == of)
            keys.append(match.captured(1));
    }
    return keys;
}

// The keys of the first cells of the table under the detailed heading; a
// cell may name several (`sslrootcert`, `sslcert`, `sslkey`).
QStringList detailKeys(const QStringList &lines)
{
    static const QRegularExpression key(QStringLiteral("`([a-z_]+)`"));
    QStringList keys;
    int i = lines.indexOf(kDetailsHeading);
    if (i < 0)
        return keys;
    while (++i < lines.size() && !lines.at(i).startsWith(QLatin1Char('|'))) { }
    for (i += 2; i < lines.size() && lines.at(i).startsWith(QLatin1Char('|')); ++i) {
        const QString firstCell = lines.at(i).section(QLatin1Char('|'), 1, 1);
        QRegularExpressionMatchIterator it = key.globalMatch(firstCell);
        while (it.hasNext())
            keys.append(it.next().captured(1));
    }
    return keys;
}

} // namespace

class TestGuideKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void tableHoldsDeclaredKeys_data();
    void tableHoldsDeclaredKeys();

private:
    QStringList m_declared[3];
};

void TestGuideKeys::initTestCase()
{
    QPluginLoader loader(QStringLiteral(PSQL_PLUGIN_FILE));
    QORInterface *plugin = qobject_cast<QORInterface *>(loader.instance());
    QVERIFY2(plugin, qPrintable(loader.errorString()));
    // Without devices init() declares the plugin and opens nothing.
    QorHost::reset();
    plugin->init();
    const QList<QorHost::PluginDeclaration> declarations = QorHost::declarations();
    QCOMPARE(declarations.size(), 1);
    // The host keeps a declared column's name in its first text.
    for (int list : { kItemList, kDeviceList }) {
        for (const DatabaseColumnStructure &column : declarations.first().lists[list])
            m_declared[list].append(column.hostText1);
    }
    plugin->stopPlugin();
    QorHost::reset();
    QVERIFY(!m_declared[kDeviceList].isEmpty());
    QVERIFY2(!guideLines().isEmpty(), PSQL_GUIDE_FILE " cannot be read");
}

void TestGuideKeys::tableHoldsDeclaredKeys_data()
{
    QTest::addColumn<QStringList>("inGuide");
    QTest::addColumn<QStringList>("expected");
    const QStringList lines = guideLines();
    QTest::newRow("summary, device keys")
        << summaryKeys(lines, QStringLiteral("device")) << m_declared[kDeviceList];
    QTest::newRow("summary, item keys")
        << summaryKeys(lines, QStringLiteral("item")) << m_declared[kItemList];
    QTest::newRow("summary, the host's device keys")
        << summaryKeys(lines, QStringLiteral("device, the host's"))
        << QStringList { PsqlItems::kStoreTypeKey, PsqlItems::kDeviceStatementKey };
    QTest::newRow("details, device keys") << detailKeys(lines) << m_declared[kDeviceList];
}

void TestGuideKeys::tableHoldsDeclaredKeys()
{
    QFETCH(QStringList, inGuide);
    QFETCH(QStringList, expected);
    // Each once, in the guide's own order.
    inGuide.sort();
    expected.sort();
    QVERIFY2(inGuide == expected,
        qPrintable(
            QStringLiteral("the guide lists %1; the plugin declares %2")
                .arg(inGuide.join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")))));
}

PSQL_TEST_MAIN(TestGuideKeys)

#include "tst_guidekeys.moc"
