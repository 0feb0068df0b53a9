// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// scripts/demo, the README's main command, run on the server of the test run
// (--reuse-server) with the programs of this build (--no-build), for a few
// cycles: the host runner on the sample configuration, and the console entry.
#include "programtest.h"
#include "testsupport.h"

namespace {

const QString kDatabase = QStringLiteral("psql_demo_test");

ProgramTest::Result runDemo(const QStringList &arguments, const QStringList &unset = {})
{
    QProcessEnvironment env
        = ProgramTest::environment({ QStringLiteral("PSQL_DEMO_DATABASE=") + kDatabase });
    for (const QString &name : unset)
        env.remove(name);
    return ProgramTest::run(QStringLiteral(PSQL_DEMO_SCRIPT),
        QStringList { QStringLiteral("--no-build"), QStringLiteral("--build-dir"),
            QStringLiteral(PSQL_BUILD_DIR) }
            + arguments,
        env);
}

} // namespace

class TestDemo : public QObject {
    Q_OBJECT

private slots:
    void help();
    void badArguments_data();
    void badArguments();
    void runnerOnTheSampleConfiguration();
    void consoleEntry();

private:
    void checkNoSecret(const ProgramTest::Result &result);
};

void TestDemo::checkNoSecret(const ProgramTest::Result &result)
{
    TestSupport::ServerSettings settings;
    if (!TestSupport::serverSettings(&settings))
        return;
    QVERIFY2(!result.out.contains(settings.password) && !result.err.contains(settings.password),
        "the demo printed the password");
}

void TestDemo::help()
{
    const ProgramTest::Result result = runDemo({ QStringLiteral("--help") });
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    for (const char *text : { "--cycles", "--harness", "--reuse-server", "--no-build",
             "--build-dir", "PSQL_DEMO_DATABASE" })
        QVERIFY2(result.out.contains(QLatin1String(text)), text);
}

void TestDemo::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("unset");
    QTest::addColumn<QString>("message");

    QTest::newRow("cycles a word")
        << QStringList { QStringLiteral("--cycles"), QStringLiteral("few") } << QStringList()
        << QStringLiteral("demo: --cycles needs a whole number");
    QTest::newRow("cycles without a value")
        << QStringList { QStringLiteral("--cycles") } << QStringList()
        << QStringLiteral("demo: --cycles needs a number");
    QTest::newRow("unknown argument") << QStringList { QStringLiteral("--bogus") } << QStringList()
                                      << QStringLiteral("demo: unknown argument --bogus");
    QTest::newRow("no server to reuse")
        << QStringList { QStringLiteral("--reuse-server") }
        << QStringList { QStringLiteral("PSQL_TEST_PORT") }
        << QStringLiteral("demo: --reuse-server needs PSQL_TEST_HOST");
}

void TestDemo::badArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, unset);
    QFETCH(QString, message);
    const ProgramTest::Result result = runDemo(arguments, unset);
    QVERIFY2(result.finished, qPrintable(result.describe()));
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.describe()));
}

void TestDemo::runnerOnTheSampleConfiguration()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    const ProgramTest::Result result = runDemo(
        { QStringLiteral("--reuse-server"), QStringLiteral("--cycles"), QStringLiteral("2") });
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    checkNoSecret(result);
    QString untimedLine;
    QVERIFY2(ProgramTest::allTimed(result.outLines(), &untimedLine), qPrintable(untimedLine));
    const QStringList lines = ProgramTest::untimed(result.outLines());
    const QString all = ProgramTest::masked(lines.join(QLatin1Char('\n')));
    for (const QString &expected :
        { QStringLiteral("provisioned 1_WRITE \"Query write\" for device 1"),
            QStringLiteral("provisioned 1_speed_RESULT \"speed\" for device 1"),
            QStringLiteral("provisioned 2_RESULT \"SQL device result\" for device 2"),
            QStringLiteral("write to device 2 \"Line 1 events\": 2 statements, no error"),
            QStringLiteral("cycle 2, device 1 \"Line 1 status\""),
            QStringLiteral("  1_greeting       = [{\"column_2\":\"Hello from PostgreSQL\"}]"),
            QStringLiteral("  1_events         = [{\"events\":3}]"),
            QStringLiteral("  1_speed_RESULT   = 13.25"),
            QStringLiteral("  1_running_RESULT = true"),
            QStringLiteral("cycle 2, device 2 \"Line 1 events\""),
            QStringLiteral(
                "  2_RESULT = [{\"id\":1,\"message\":\"started\"},{\"id\":2,\"message\":\"speed "
                "set to "
                "12.50\"},{\"id\":3,\"message\":\"speed set to 13.25\"}]"),
            QStringLiteral("after 2 cycles: plugin stopped") })
        QVERIFY2(
            lines.contains(expected), qPrintable(expected + QStringLiteral("\nnot in:\n") + all));
    QVERIFY2(result.err.contains(QStringLiteral("scripts/demo --harness")),
        qPrintable(result.describe()));
}

void TestDemo::consoleEntry()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    const ProgramTest::Result result = runDemo({ QStringLiteral("--reuse-server"),
        QStringLiteral("--harness"), QStringLiteral("--cycles"), QStringLiteral("3") });
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.describe()));
    checkNoSecret(result);
    const QStringList values = result.outLines().filter(QStringLiteral("Val: "));
    QCOMPARE(values.size(), 3);
    for (const QString &line : values)
        QCOMPARE(
            line, QStringLiteral("Val:  \"[{\\\"column_2\\\":\\\"Hello from PostgreSQL\\\"}]\""));
    QVERIFY2(result.outLines().filter(QStringLiteral("debug: ")).isEmpty(),
        qPrintable(result.describe()));
}

PSQL_TEST_MAIN(TestDemo)
#include "tst_demo.moc"
