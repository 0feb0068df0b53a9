// The console entry as a person runs it: the psql-harness program, whose main
// is the one that libpsql.so exports, pointed at the test server through its
// settings in the environment.
#include "programtest.h"
#include "testsupport.h"

#include <QLibrary>
#include <QProcess>

namespace {

const QString kDatabase = QStringLiteral("psql_harness_test");
const QString kValueLine = QStringLiteral("Val: ");

QStringList valueLines(const QStringList &lines)
{
    QStringList values;
    for (const QString &line : lines) {
        if (line.startsWith(kValueLine))
            values.append(line);
    }
    return values;
}

int firstIndex(const QStringList &lines, const QString &prefix)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).startsWith(prefix))
            return i;
    }
    return -1;
}

using Accept = std::function<bool(const QStringList &)>;

Accept values(int count)
{
    return [count](const QStringList &lines) { return valueLines(lines).size() >= count; };
}

// The harness with the given settings, read until accept holds for its
// output (count values, say); it never ends by itself, so it is still
// running then.
struct HarnessRun {
    QProcess process;
    QStringList lines;
    bool gotValues = false;

    HarnessRun(const QStringList &settings, const Accept &accept, const QStringList &unset = {})
    {
        QProcessEnvironment env = ProgramTest::environment(settings);
        for (const QString &name : unset)
            env.remove(name);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(PSQL_HARNESS_PROGRAM), QStringList());
        if (!process.waitForStarted())
            return;
        gotValues = ProgramTest::readUntil(&process, &lines, accept);
    }

    ~HarnessRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    QString output() const
    {
        return ProgramTest::masked(lines.join(QLatin1Char('\n')));
    }
};

QStringList serverSettings(const QString &database)
{
    TestSupport::ServerSettings settings;
    TestSupport::serverSettings(&settings);
    return { QStringLiteral("PSQL_HARNESS_HOST=") + settings.host,
        QStringLiteral("PSQL_HARNESS_PORT=") + QString::number(settings.port),
        QStringLiteral("PSQL_HARNESS_DATABASE=") + database,
        QStringLiteral("PSQL_HARNESS_USER=") + settings.user,
        QStringLiteral("PSQL_HARNESS_PASSWORD=") + settings.password };
}

const QStringList kAllSettings { QStringLiteral("PSQL_HARNESS_HOST"),
    QStringLiteral("PSQL_HARNESS_PORT"), QStringLiteral("PSQL_HARNESS_DATABASE"),
    QStringLiteral("PSQL_HARNESS_USER"), QStringLiteral("PSQL_HARNESS_PASSWORD"),
    QStringLiteral("PSQL_HARNESS_SSL_CA"), QStringLiteral("PSQL_HARNESS_SSL_CERT"),
    QStringLiteral("PSQL_HARNESS_SSL_KEY") };

} // namespace

class TestHarness : public QObject {
    Q_OBJECT

private slots:
    void libraryExportsMain();
    void printsTheItemTextOfEachRead_data();
    void printsTheItemTextOfEachRead();
    void writesOnceBeforeReading();
    void keepsLoopingWhenTheServerIsUnreachable();
    void defaultsWithoutSettings();
};

void TestHarness::libraryExportsMain()
{
    QLibrary library(QStringLiteral(PSQL_PLUGIN_FILE));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    QVERIFY(library.resolve("main"));
}

void TestHarness::printsTheItemTextOfEachRead_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("expected");

    // The harness's statement is SELECT Column_2 FROM QORTable LIMIT 1; the
    // unquoted names fold to lower case, and the value prints in Qt's
    // debug form of a text, quotes escaped.
    QTest::newRow("text") << QStringLiteral(
        "CREATE TABLE QORTable (Column_1 integer, Column_2 text);"
        "INSERT INTO QORTable VALUES (1, 'harness value');")
                          << QStringLiteral("Val:  \"[{\\\"column_2\\\":\\\"harness value\\\"}]\"");
    QTest::newRow("number") << QStringLiteral(
        "CREATE TABLE QORTable (Column_1 integer, Column_2 integer);"
        "INSERT INTO QORTable VALUES (1, 42);")
                            << QStringLiteral("Val:  \"[{\\\"column_2\\\":42}]\"");
    QTest::newRow("null") << QStringLiteral(
        "CREATE TABLE QORTable (Column_1 integer, Column_2 text);"
        "INSERT INTO QORTable VALUES (1, NULL);")
                          << QStringLiteral("Val:  \"[{\\\"column_2\\\":null}]\"");
    QTest::newRow("no row") << QStringLiteral(
        "CREATE TABLE QORTable (Column_1 integer, Column_2 text);")
                            << QStringLiteral("Val:  \"[{\\\"column_2\\\":\\\"\\\"}]\"");
}

void TestHarness::printsTheItemTextOfEachRead()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QFETCH(QString, script);
    QFETCH(QString, expected);
    const QString error = ProgramTest::createDatabase(kDatabase, script);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    HarnessRun run(serverSettings(kDatabase), values(3));
    QVERIFY2(run.gotValues, qPrintable(run.output()));
    QCOMPARE(run.process.state(), QProcess::Running);
    for (const QString &line : valueLines(run.lines))
        QCOMPARE(line, expected);
    QVERIFY2(!run.lines.join(QLatin1Char('\n')).contains(settings.password),
        "the harness printed the password");
}

void TestHarness::writesOnceBeforeReading()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    const QString error = ProgramTest::createDatabase(kDatabase,
        QStringLiteral("CREATE TABLE QORTable (Column_1 integer, Column_2 text);"
                       "INSERT INTO QORTable VALUES (1, 'x');"));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    HarnessRun run(serverSettings(kDatabase), values(3));
    QVERIFY2(run.gotValues, qPrintable(run.output()));
    // The host stand-in echoes the plugin's log lines: one write cycle (of an
    // empty statement, which runs nothing), then only read cycles.
    const QString written = QStringLiteral("debug: Writing done to ");
    QCOMPARE(run.lines.filter(written).size(), 1);
    const int write = firstIndex(run.lines, written);
    const int read = firstIndex(run.lines, QStringLiteral("debug: Read SQL"));
    QVERIFY2(read > write, qPrintable(run.output()));
    QVERIFY2(firstIndex(run.lines, kValueLine) > read, qPrintable(run.output()));
    QVERIFY2(run.lines.filter(QStringLiteral("Error query")).isEmpty(), qPrintable(run.output()));
}

void TestHarness::keepsLoopingWhenTheServerIsUnreachable()
{
    const QStringList settings { QStringLiteral("PSQL_HARNESS_HOST=127.0.0.1"),
        QStringLiteral("PSQL_HARNESS_PORT=") + QString::number(ProgramTest::closedPort()) };
    HarnessRun run(settings, values(5));
    QVERIFY2(run.gotValues, qPrintable(run.output()));
    QCOMPARE(run.process.state(), QProcess::Running);
    // No read succeeded, so the value entry is there (the inserting look-up
    // adds it) but empty.
    for (const QString &line : valueLines(run.lines))
        QCOMPARE(line, QStringLiteral("Val:  \"\""));
    QVERIFY2(run.lines.filter(QStringLiteral("Failed to open database")).size() >= 5,
        qPrintable(run.output()));
}

void TestHarness::defaultsWithoutSettings()
{
    // Without settings the harness aims at its built-in test server and
    // account; the parameters line shows host and user, never the password.
    const QString parametersLine = QStringLiteral("Setting PSQL parameters.");
    HarnessRun run(
        {}, [&](const QStringList &lines) { return !lines.filter(parametersLine).isEmpty(); },
        kAllSettings);
    QVERIFY2(run.gotValues, qPrintable(run.output()));
    const QStringList parameters = run.lines.filter(parametersLine);
    QVERIFY2(parameters.first().contains(
                 QStringLiteral("Host: qor-testdb, Username: qortest Password: <redacted>")),
        qPrintable(parameters.first()));
    QVERIFY2(!run.lines.join(QLatin1Char('\n')).contains(QStringLiteral("qorpass")),
        qPrintable(run.output()));
}

PSQL_TEST_MAIN(TestHarness)
#include "tst_harness.moc"
