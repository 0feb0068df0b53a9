// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// What the cycles need to know of a statement's text, worked out once: its
// statements and their first words, whether it copies to or from the
// client, whether the driver can send it, the read guard's verdict, and
// whether it may go into a pipeline with others. The same statements come
// back every cycle, so a thread keeps the facts of the texts it saw (a
// bounded number, dropped at teardown). Internal to the library.
#ifndef PSQL_STATEMENTFACTS_H
#define PSQL_STATEMENTFACTS_H

#include <QByteArray>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <QVector>

namespace PsqlQuery {

class StatementFacts {
public:
    // The facts of the text, from the calling thread's keep or worked out
    // now.
    static StatementFacts of(const QString &text);
    // Worked out now, and not kept: one pass of the lexer (sqllexer.h) per
    // reading of the text.
    static StatementFacts analyse(const QString &text);

    StatementFacts();
    ~StatementFacts();
    StatementFacts(const StatementFacts &other);
    StatementFacts &operator=(const StatementFacts &other);

    const QString &text() const;
    bool isEmpty() const;
    // The text as log lines and records show it (statementForLog()).
    const QString &forLog() const;

    // The first word of each statement, in lower case (empty for one that
    // starts with anything else); of the text's two readings (with
    // standard_conforming_strings on and off) the one with more statements.
    const QVector<QByteArray> &words() const;
    // More than one statement under either reading: the server answers with
    // one result per statement.
    bool several() const;
    // A statement starts a copy to or from the client: its first word is
    // COPY and it names STDIN or STDOUT after it, under either reading. Qt's
    // driver does not serve the copy that the server then starts: it loops
    // in the calling thread while its memory grows, so the cycles must never
    // run one.
    bool clientCopy() const;
    // Why the driver cannot send the text as it stands, or empty: it hands
    // libpq a C string, which ends at a NUL, and writes a lone surrogate as
    // "?".
    const QString &unsendableReason() const;
    // The read guard's warnings, in order; none when it passes.
    const QStringList &guardWarnings() const;
    bool passesGuard() const
    {
        return guardWarnings().isEmpty();
    }
    // It may change a session setting that the server does not report (the
    // float digits, the bytea form): those are asked for after it. Broad on
    // purpose: the text spells, anywhere and in any case, a word of SET,
    // set_config(), RESET or DISCARD that could.
    bool mayChangeUnreportedSettings() const;
    // A statement's first word controls the transaction or the session
    // (BEGIN, COMMIT, SET, LISTEN, DO, CALL, ...).
    bool controlsSession() const;
    // It holds a parameter ($1) as a token of either reading, not inside a
    // literal, comment or name: sent with the extended protocol, which a
    // pipeline uses, it would fail otherwise than alone.
    bool holdsParameter() const;
    // It reads the session's cursors, of which a pipelined statement's
    // portal is one: it names pg_cursors, or pg_cursor() that the view
    // reads, as a word (any case) or as a quoted identifier.
    bool readsCursors() const;

    // Whether it may go into a pipeline with others: one statement that
    // runs there as it runs alone.
    bool mayJoinRun() const;

private:
    struct Data;
    explicit StatementFacts(Data *data);
    QSharedDataPointer<Data> d;
};

// Drops every thread's kept facts (at teardown): a thread finds its keep
// empty at its next look-up.
void dropStatementFacts();

// How often the calling thread has read a text for its facts: tests count
// with it that a statement is read once, not once per cycle.
quint64 statementReadings();

} // namespace PsqlQuery

#endif
