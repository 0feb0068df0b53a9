// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "sessionsettings.h"

namespace PsqlConnection {
namespace {

// The server reports these to the client whenever they change, so a look
// at libpq's copy costs nothing.
const char *const kClientEncoding = "client_encoding";
const char *const kDateStyle = "DateStyle";
const char *const kIntervalStyle = "IntervalStyle";
// These it does not report: they must be asked for.
const char *const kExtraFloatDigits = "extra_float_digits";
const char *const kByteaOutput = "bytea_output";

QByteArray reported(PGconn *connection, const char *name)
{
    const char *value = PQparameterStatus(connection, name);
    return value ? QByteArray(value) : QByteArray();
}

// The unreported settings, read by one statement; false when it failed.
bool readUnreported(PGconn *connection, QByteArray *floatDigits, QByteArray *byteaOutput)
{
    PGresult *result = PQexec(connection,
        "SELECT current_setting('extra_float_digits'), current_setting('bytea_output')");
    const bool read = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
    if (read) {
        *floatDigits = PQgetvalue(result, 0, 0);
        *byteaOutput = PQgetvalue(result, 0, 1);
    }
    PQclear(result);
    return read;
}

} // namespace

std::shared_ptr<const SessionBaseline> sessionBaselineFor(PGconn *connection)
{
    if (!connection || PQstatus(connection) != CONNECTION_OK)
        return nullptr;
    auto baseline = std::make_shared<SessionBaseline>();
    baseline->clientEncoding = reported(connection, kClientEncoding);
    baseline->dateStyle = reported(connection, kDateStyle);
    baseline->intervalStyle = reported(connection, kIntervalStyle);
    if (!readUnreported(connection, &baseline->extraFloatDigits, &baseline->byteaOutput))
        return nullptr;
    return baseline;
}

QStringList changedSettings(PGconn *connection, const SessionBaseline &baseline, bool askUnreported)
{
    QStringList changed;
    const auto check = [&](const char *name, const char *now, const QByteArray &then) {
        if (qstrcmp(now ? now : "", then.constData()) != 0)
            changed.append(QLatin1String(name));
    };
    // Compared where libpq keeps them: after every statement, without a copy.
    check(kClientEncoding, PQparameterStatus(connection, kClientEncoding), baseline.clientEncoding);
    check(kDateStyle, PQparameterStatus(connection, kDateStyle), baseline.dateStyle);
    check(kIntervalStyle, PQparameterStatus(connection, kIntervalStyle), baseline.intervalStyle);
    // In a failed transaction nothing can be asked; its end undoes what
    // changed inside it.
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    if (askUnreported && (status == PQTRANS_IDLE || status == PQTRANS_INTRANS)) {
        QByteArray floatDigits;
        QByteArray byteaOutput;
        if (readUnreported(connection, &floatDigits, &byteaOutput)) {
            check(kExtraFloatDigits, floatDigits.constData(), baseline.extraFloatDigits);
            check(kByteaOutput, byteaOutput.constData(), baseline.byteaOutput);
        }
    }
    return changed;
}

bool restoreSettings(PGconn *connection, const SessionBaseline &baseline, const QStringList &names)
{
    QByteArray statement;
    const auto add = [&](const char *name, const QByteArray &value) {
        if (!names.contains(QLatin1String(name)))
            return;
        // The values are the server's own, as it reported them: quoted as a
        // literal, they read back the same.
        QByteArray quoted = value;
        quoted.replace('\'', "''");
        statement += "SET " + QByteArray(name) + " TO '" + quoted + "';";
    };
    add(kClientEncoding, baseline.clientEncoding);
    add(kDateStyle, baseline.dateStyle);
    add(kIntervalStyle, baseline.intervalStyle);
    add(kExtraFloatDigits, baseline.extraFloatDigits);
    add(kByteaOutput, baseline.byteaOutput);
    if (statement.isEmpty())
        return true;
    PGresult *result = PQexec(connection, statement.constData());
    const bool restored = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return restored;
}

} // namespace PsqlConnection
