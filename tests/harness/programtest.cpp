// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "programtest.h"

#include "testsupport.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ProgramTest {

// Gives an empty text on success, else the text of the first step that failed, after which the
// later steps are skipped. The name goes into the statements without quotes but to the driver as
// it is, so it has to be a plain lower-case identifier.
QString createDatabase(const QString &name, const QString &script)
{
    // The server's notice that there was nothing to drop is no news.
    QString error = TestSupport::adminExec(QStringLiteral("SET client_min_messages = warning"));
    // FORCE ends sessions still open in the old database, which would otherwise make the drop
    // fail.
    if (error.isEmpty())
        error = TestSupport::adminExec(
            QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    if (error.isEmpty())
        error = TestSupport::adminExec(QStringLiteral("CREATE DATABASE %1").arg(name));
    if (!error.isEmpty())
        return error;

    TestSupport::ServerSettings settings;
    TestSupport::serverSettings(&settings);
    const QString connection = QStringLiteral("psql_test_create_") + name;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setDatabaseName(name);
        db.setUserName(settings.user);
        db.setPassword(settings.password);
        db.setConnectOptions(
            QStringLiteral("application_name=") + TestSupport::fixtureApplicationName());
        if (!db.open()) {
            error = TestSupport::describe(db.lastError());
        } else {
            // The driver sends a text of several statements in one go.
            QSqlQuery query(db);
            // A setting lasts for its session, so the one made through adminExec() does not reach
            // this new connection.
            query.exec(QStringLiteral("SET client_min_messages = warning"));
            if (!script.isEmpty() && !query.exec(script))
                error = TestSupport::describe(query.lastError());
        }
        db.close();
    }
    // The block above has ended the life of db and its query; while either lived, Qt would warn
    // that the connection is still in use.
    QSqlDatabase::removeDatabase(connection);
    return error;
}

QProcessEnvironment environment(const QStringList &assignments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &assignment : assignments) {
        // Only the first '=' splits, so "A=b=c" sets A to "b=c"; an entry has to hold one.
        const int equals = assignment.indexOf(QLatin1Char('='));
        env.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    return env;
}

QString masked(QString text)
{
    TestSupport::ServerSettings settings;
    // An empty password is passed over, since replace() would match an empty text at every
    // position.
    if (TestSupport::serverSettings(&settings) && !settings.password.isEmpty())
        text.replace(settings.password, QStringLiteral("<secret>"));
    return text;
}

int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() then reads back; 1 stays the
    // answer when a call fails.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    int port = 1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // Bound but never listening: connections to it are refused.
    ::close(fd);
    return port;
}

static QStringList splitLines(const QString &text)
{
    // "a\n\n" splits into "a", "" and "": only the last goes, so a blank line the program printed
    // is kept, and an empty text gives no lines.
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

namespace {

const QRegularExpression &timePrefix()
{
    // Matches "2026-01-02T03:04:05.678+01:00 " with its closing blank, 30 characters; an offset
    // written as Z does not match.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )"));
    return form;
}

} // namespace

QStringList untimed(const QStringList &lines)
{
    QStringList result;
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = timePrefix().match(line);
        // A line without the prefix stays whole, so the result has as many lines as the input.
        result.append(match.hasMatch() ? line.mid(match.capturedLength()) : line);
    }
    return result;
}

bool allTimed(const QStringList &lines, QString *offending)
{
    for (const QString &line : lines) {
        if (!timePrefix().match(line).hasMatch()) {
            *offending = masked(line);
            return false;
        }
    }
    return true;
}

QStringList Result::outLines() const
{
    return splitLines(out);
}

QStringList Result::errLines() const
{
    return splitLines(err);
}

QString Result::describe() const
{
    // out and err go in through one arg() call, so a "%5" in the program's output is not taken for
    // a place marker.
    return masked(
        QStringLiteral("finished %1, exit code %2%3\n--- stdout:\n%4--- stderr:\n%5")
            .arg(finished ? QStringLiteral("yes") : QStringLiteral("no"))
            .arg(exitCode)
            .arg(exitStatus == QProcess::CrashExit ? QStringLiteral(" (crashed)") : QString())
            .arg(out, err));
}

// guardMs limits the start and the run separately, so a call may wait about twice that long.
Result run(const QString &program, const QStringList &arguments,
    const QProcessEnvironment &environment, int guardMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(guardMs)) {
        result.err = process.errorString();
        return result;
    }
    // A program that reads its standard input gets the end of it at once instead of waiting until
    // the guard runs out.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(guardMs);
    if (!result.finished) {
        process.kill();
        // Waiting for the killed process to end lets its exit status and the output so far be
        // collected below.
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Appends to lines without clearing them, so accept also sees what earlier calls read. Lines after
// the accepted one stay in the process's buffer for the next call.
bool readUntil(QProcess *process, QStringList *lines,
    const std::function<bool(const QStringList &)> &accept, int guardMs)
{
    QDeadlineTimer guard(guardMs);
    for (;;) {
        while (process->canReadLine()) {
            QByteArray line = process->readLine();
            if (line.endsWith('\n'))
                line.chop(1);
            lines->append(QString::fromUtf8(line));
            if (accept(*lines))
                return true;
        }
        // Tested only after the buffer is drained, so complete lines of a program that has already
        // ended still count.
        if (process->state() == QProcess::NotRunning || guard.hasExpired())
            return false;
        process->waitForReadyRead(int(qMin<qint64>(guard.remainingTime(), 1000)));
    }
}

} // namespace ProgramTest
