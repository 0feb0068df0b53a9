// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The outcome of an executed statement as the read and write cycles judge
// it, and the one place that records and logs a statement's error.
// Internal to the library.
#ifndef PSQL_QUERYOUTCOME_H
#define PSQL_QUERYOUTCOME_H

#include <qorrecords.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVector>

#include <vector>

class PluginInterface;
class QSqlQuery;

namespace PsqlQuery {

class StatementFacts;

// Where a statement's error is recorded: on the device record, on an item
// record (a read), or on the host's mapping of a batch entry (a write). The
// device is always known: a lost connection is its error too, and an error
// of its own statement is recorded on it (recordStatementError()).
class ErrorTarget {
public:
    static ErrorTarget device(DeviceInstancePlugin *device)
    {
        return ErrorTarget(device, nullptr, nullptr);
    }
    static ErrorTarget item(DeviceInstancePlugin *device, ItemInstancePlugin *item)
    {
        return ErrorTarget(device, item, nullptr);
    }
    static ErrorTarget entry(DeviceInstancePlugin *device, DataItem *entry)
    {
        return ErrorTarget(device, nullptr, entry);
    }
    // As the plugin class's members take them: either record may be null.
    static ErrorTarget ofRecords(
        DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry)
    {
        return ErrorTarget(device, item, entry);
    }

    DeviceInstancePlugin *deviceRecord() const
    {
        return m_device;
    }
    ItemInstancePlugin *itemRecord() const
    {
        return m_item;
    }
    DataItem *batchEntry() const
    {
        return m_entry;
    }

private:
    ErrorTarget(DeviceInstancePlugin *device, ItemInstancePlugin *item, DataItem *entry)
        : m_device(device), m_item(item), m_entry(entry)
    {
    }

    DeviceInstancePlugin *m_device;
    ItemInstancePlugin *m_item;
    DataItem *m_entry;
};

// An error to record and what it says of the connection. The plugin's own
// errors carry that in their kind; an error of the server or the driver is
// judged by its text (connectionloss.h).
struct RecordedError {
    enum class Kind {
        Reported, // the server's or the driver's
        ConnectionLost, // the plugin's own: the connection is gone
        ConnectionKept, // the plugin's own: the statement did not run, the connection is fine
    };

    RecordedError(QSqlError error = QSqlError(), Kind kind = Kind::Reported)
        : error(std::move(error)), kind(kind)
    {
    }
    bool connectionLost() const;

    QSqlError error;
    Kind kind;
};

// The query's own error; for a non-empty statement that never became active
// although the driver reports no error (it refuses to run statements once
// the server has ended the session), an error of the plugin's own that says
// so and counts as a lost connection.
RecordedError failureOf(const QSqlQuery &query);
QSqlError statementError(const QSqlQuery &query);

// What the outcome check and the error records read of an executed
// statement's query.
struct StatementOutcome {
    QSqlError error; // statementError()
    RecordedError::Kind errorKind = RecordedError::Kind::Reported;
    QString statement; // QSqlQuery::lastQuery()
    QString executed; // QSqlQuery::executedQuery()
    int columns = 0; // QSqlQuery::record().count()
    int rowsAffected = -1; // QSqlQuery::numRowsAffected()
    // The results that ended a transaction (readLaterResults()), in order:
    // the statement of the text that each answered, counted from 0, and
    // whether its tag was COMMIT (else ROLLBACK). Empty for the usual
    // statement, so that it costs nothing.
    struct TransactionEnd {
        int statement;
        bool committed;
    };
    QVector<TransactionEnd> transactionEnds;
};
StatementOutcome outcomeOf(const QSqlQuery &query);
// The outcome of a non-empty statement on a connection that is no longer
// open, as outcomeOf() finds it when the driver refuses to run it.
StatementOutcome notConnectedOutcome(const QString &statement);

// Handles an error and an empty outcome of a read and moves to the first
// row; false when the result must not be stored.
bool processQuery(QSqlQuery *query, const ErrorTarget &target, PluginInterface &host);
// The same for an outcome taken from a query that is gone.
bool processOutcome(
    const StatementOutcome &outcome, const ErrorTarget &target, PluginInterface &host);
// Logs the query's error and records its text where the target says; marks
// the connection on a lost one (answer true).
bool handleQueryError(QSqlQuery *query, const ErrorTarget &target, PluginInterface &host);
// The same for an error that no query holds: a statement that did not run,
// or whose effect was undone.
bool recordStatementError(const RecordedError &error, const QString &statement,
    const ErrorTarget &target, PluginInterface &host);

// The text of an error of the entry's statement on its host mapping, if the
// host maps the entry: text + " Query: " + statement.
void recordOnMapping(
    DataItem *entry, const QString &text, const QString &statement, PluginInterface &host);

// The error of recordOnMapping()'s text: without its " Query: " and the
// statement, when it ends so.
QString mappingError(const QString &mappingText, const QString &statement);

// What a write's recorded error says of its statement: it failed and did not
// take effect (a transaction's that was not committed among them), it was
// not sent to the server, or whether it took effect is unknown, as its
// connection was lost while it ran.
enum class WriteFailure { Failed, NotRun, Unknown };
WriteFailure writeFailureOf(const QString &error);

// The error of a statement that a cycle did not run because the device's
// connections were torn down meanwhile.
RecordedError tornDownError();

// The error of a statement that a cycle does not run because it would copy
// to or from the client (StatementFacts::clientCopy()).
QSqlError clientCopyError();
// True when the statement would copy to or from the client: it then gets
// clientCopyError() as recordStatementError() records and logs an error,
// with a warning, and the cycle must not run it.
bool refuseClientCopy(
    const StatementFacts &statement, const ErrorTarget &target, PluginInterface &host);

// True when the driver cannot send the statement as it is: it holds a NUL
// character, at which the text would end, or a lone surrogate, which has no
// UTF-8 form. It then gets an error that says so, with a warning, and the
// cycle must not run it.
bool refuseUnsendable(
    const StatementFacts &statement, const ErrorTarget &target, PluginInterface &host);

// How a statement that ran ended, as the transaction watch reads it.
struct StatementEnd {
    bool failed = false; // its error is recorded
    int number = 0; // its place in the cycle, counted from 1
    QString error; // the recorded error of a failed one, when it has one of its own
    QVector<StatementOutcome::TransactionEnd> transactionEnds; // the outcome's
};

// The transactions of a cycle's statements. Which statement left the
// session inside a transaction block: at the cycle's end such a transaction
// is rolled back and that statement gets the error, so that no later
// statement of the thread's session runs unseen inside it. And which writes
// ran inside a transaction: when it ends without a commit (a COMMIT that the
// server answers with ROLLBACK, a failed COMMIT, a lost connection, the
// cycle's end), each of them gets an error, as none took effect; when a
// write of the batch failed inside it first, that error names it and its
// error, the cause, which the host would otherwise see only on that write.
class TransactionWatch {
public:
    TransactionWatch(const QSqlDatabase &database, DeviceInstancePlugin *device)
        : m_database(database), m_target(ErrorTarget::device(device))
    {
    }
    // Answers false when the statement, though it reported no error, asked
    // for a commit that the server refused: its error is then recorded.
    // Every result of a text of several statements is judged: a COMMIT or
    // END that the server answered ROLLBACK anywhere in it, and a COMMIT that
    // took, after which the writes before it have landed. words are the
    // first words of the text's statements (StatementFacts::words()).
    bool afterStatement(const QString &statement, const QVector<QByteArray> &words,
        const ErrorTarget &target, const StatementEnd &end, PluginInterface &host);
    void endOfCycle(PluginInterface &host);

private:
    struct Member {
        QString statement;
        ErrorTarget target;
    };
    void undone(const QString &text, PluginInterface &host);
    void noteCause(const StatementEnd &end, const ErrorTarget &target);
    // start, then joint and the cause when it is known, else unknown; then
    // that its statements did not take effect.
    QString withCause(
        const QString &start, const QString &joint, const QString &unknown = QString()) const;

    const QSqlDatabase &m_database;
    bool m_inside = false;
    bool m_openerFailed = false;
    QString m_statement;
    ErrorTarget m_target;
    std::vector<Member> m_members; // writes reported written inside it
    QString m_cause; // "statement K failed: <error>": its first failed write
};

} // namespace PsqlQuery

#endif
