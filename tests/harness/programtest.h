// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Helpers for tests that run the project's programs as a person would: a
// database of their own on the test server, a port where nothing listens,
// and runs of a program whose output is read line by line.
#ifndef PSQL_PROGRAMTEST_H
#define PSQL_PROGRAMTEST_H

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace ProgramTest {

// Creates the database name anew on the test server (owned by the test
// role) and runs script in it; an empty text when it worked, the error
// otherwise. A database per test program keeps them apart.
QString createDatabase(const QString &name, const QString &script);

// The environment of this test with the given variables set.
QProcessEnvironment environment(const QStringList &assignments = {});

// The test password replaced, for messages that show program output.
QString masked(QString text);

// A TCP port on 127.0.0.1 on which nothing listens.
int closedPort();

struct Result {
    bool finished = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString out;
    QString err;

    QStringList outLines() const;
    QStringList errLines() const;
    // Exit code and both outputs, masked, for failure messages.
    QString describe() const;
};

// The runner starts every line with the time (ISO 8601, milliseconds and
// offset): the lines without it. A line without such a time is kept whole,
// so that a comparison shows it.
QStringList untimed(const QStringList &lines);
// Whether every line starts with such a time.
bool allTimed(const QStringList &lines, QString *offending);

// Runs the program to its end; a program still running after guardMs (a
// hang, not a measurement) is killed and reported as not finished.
Result run(const QString &program, const QStringList &arguments,
    const QProcessEnvironment &environment, int guardMs = 120000);

// Reads a running program's merged output line by line until accept()
// returns true for the lines so far, the program ends, or guardMs pass.
// Returns whether accept() was satisfied.
bool readUntil(QProcess *process, QStringList *lines,
    const std::function<bool(const QStringList &)> &accept, int guardMs = 60000);

} // namespace ProgramTest

#endif
