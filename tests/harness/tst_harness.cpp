// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The console entry as a person runs it: the psql-harness program, whose main
// is the one that libpsql.so exports, pointed at the test server through its
// settings in the environment.
#include "programtest.h"
#include "testsupport.h"

#include <QLibrary>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// libpq's own settings from the environment, which would change where the
// harness connects (PGHOSTADDR the test sets itself).
const QStringList kLibpqSettings { QStringLiteral("PGHOST"), QStringLiteral("PGPORT"),
    QStringLiteral("PGSERVICE"), QStringLiteral("PGSERVICEFILE") };

// The harness's default port.
constexpr int kDefaultPort = 3306;

// Binds a loopback port without listening, so that connections to it are
// refused while the object lives; a port that is taken already is left as
// it is.
class RefusedLoopbackPort {
public:
    explicit RefusedLoopbackPort(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        if (m_fd >= 0
            && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RefusedLoopbackPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isHeld() const
    {
        return m_fd >= 0;
    }

private:
    Q_DISABLE_COPY(RefusedLoopbackPort)
    int m_fd;
};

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
    // account, which the plugin's log lines show. The built-in host name is
    // never looked up: libpq takes a numeric address from PGHOSTADDR and
    // keeps the name for its messages, so the connection goes to the
    // default port on loopback, held bound here without listening so that
    // it is refused.
    RefusedLoopbackPort held(kDefaultPort);
    const QStringList settings { QStringLiteral("PGHOSTADDR=127.0.0.1") };
    const QString failedLine = QStringLiteral("Failed to open database!");
    HarnessRun run(
        settings, [&](const QStringList &lines) { return !lines.filter(failedLine).isEmpty(); },
        kAllSettings + kLibpqSettings);
    QVERIFY2(run.gotValues, qPrintable(run.output()));
    const QString parameters
        = run.lines.filter(QStringLiteral("Setting PSQL parameters.")).value(0);
    QVERIFY2(parameters.endsWith(
                 QStringLiteral("Host: qor-testdb, Username: qortest Password: <redacted>")),
        qPrintable(run.output()));
    const QString failed = run.lines.filter(failedLine).first();
    // The address in the driver's text is the one libpq connected to.
    QVERIFY2(failed.startsWith(QStringLiteral("debug: Failed to open database! Host: qor-testdb "
                                              "Database: testdb Error: connection to server at "
                                              "\"127.0.0.1\", port %1 failed: ")
                                   .arg(kDefaultPort)),
        qPrintable(failed));
    if (held.isHeld())
        QVERIFY2(failed.contains(QStringLiteral("Connection refused")), qPrintable(failed));
    QVERIFY2(!run.lines.join(QLatin1Char('\n')).contains(QStringLiteral("qorpass")),
        qPrintable(run.output()));
}

PSQL_TEST_MAIN(TestHarness)
#include "tst_harness.moc"
