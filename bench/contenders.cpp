// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "contenders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <cstdio>

namespace Bench {

LogList readBatch(const DeviceInstancePlugin &device, const QStringList &statements)
{
    LogList batch;
    batch.device = device;
    for (int i = 0; i < statements.size(); ++i) {
        DataItem entry;
        entry.item.id = i + 1;
        entry.item.deviceId = device.id;
        entry.item.uid = QStringLiteral("bench_%1").arg(i + 1);
        entry.item.name = QStringLiteral("bench item %1").arg(i + 1);
        entry.item.parameters[QStringLiteral("query_default")] = statements.at(i);
        batch.items.append(entry);
    }
    return batch;
}

LogList writeBatch(const DeviceInstancePlugin &device, const QStringList &statements)
{
    LogList batch;
    batch.device = device;
    for (int i = 0; i < statements.size(); ++i) {
        DataItem entry;
        entry.item.id = i + 1;
        entry.item.deviceId = device.id;
        entry.item.uid = QString::number(device.id) + QStringLiteral("_WRITE");
        entry.item.name = QStringLiteral("Query write");
        entry.values[QStringLiteral("value")] = statements.at(i);
        batch.items.append(entry);
    }
    return batch;
}

QVector<LogList> freshBatches(
    int n, const DeviceInstancePlugin &device, const QStringList &statements, bool write)
{
    QVector<LogList> batches;
    batches.reserve(n);
    for (int i = 0; i < n; ++i) {
        // The device record is deep-copied too: the cycle writes into its
        // parameter map through the inserting subscript.
        DeviceInstancePlugin own = device;
        own.parameters.detach();
        batches.append(write ? writeBatch(own, statements) : readBatch(own, statements));
        batches.last().device.parameters.detach();
    }
    return batches;
}

QStringList batchValues(const LogList &batch)
{
    QStringList values;
    for (const DataItem &entry : batch.items)
        values.append(entry.values.value(QStringLiteral("value")));
    return values;
}

QVector<QByteArray> utf8Statements(const QStringList &statements)
{
    QVector<QByteArray> bytes;
    for (const QString &statement : statements)
        bytes.append(statement.toUtf8());
    return bytes;
}

qint64 rawRead(PGconn *connection, const QByteArray &statement, int *rows, QByteArray *lastValue)
{
    PGresult *result = PQexec(connection, statement.constData());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "bench: raw read failed: %s", PQresultErrorMessage(result));
        PQclear(result);
        return -1;
    }
    const int tuples = PQntuples(result);
    const int fields = PQnfields(result);
    qint64 sum = 0;
    for (int r = 0; r < tuples; ++r) {
        for (int c = 0; c < fields; ++c)
            sum += static_cast<unsigned char>(PQgetvalue(result, r, c)[0]);
    }
    if (lastValue)
        *lastValue = tuples > 0 && fields > 0 ? QByteArray(PQgetvalue(result, 0, fields - 1))
                                              : QByteArray();
    PQclear(result);
    if (rows)
        *rows = tuples;
    return sum;
}

qint64 rawPipeline(PGconn *connection, const QVector<QByteArray> &statements, int *succeeded,
    QVector<QByteArray> *lastValues)
{
    *succeeded = 0;
    if (lastValues)
        lastValues->clear();
    if (PQenterPipelineMode(connection) != 1) {
        std::fprintf(stderr, "bench: no pipeline mode: %s", PQerrorMessage(connection));
        return -1;
    }
    int sent = 0;
    for (const QByteArray &statement : statements) {
        if (PQsendQueryParams(
                connection, statement.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                != 1
            || PQpipelineSync(connection) != 1) {
            std::fprintf(stderr, "bench: pipeline send failed: %s", PQerrorMessage(connection));
            break;
        }
        ++sent;
    }
    qint64 sum = 0;
    for (int i = 0; i < sent; ++i) {
        // The statement's results, then its sync.
        bool ok = false;
        QByteArray last;
        while (PGresult *result = PQgetResult(connection)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                ok = true;
                const int tuples = PQntuples(result);
                const int fields = PQnfields(result);
                for (int r = 0; r < tuples; ++r) {
                    for (int c = 0; c < fields; ++c)
                        sum += static_cast<unsigned char>(PQgetvalue(result, r, c)[0]);
                }
                if (tuples > 0 && fields > 0)
                    last = PQgetvalue(result, 0, fields - 1);
            } else {
                std::fprintf(
                    stderr, "bench: pipelined statement failed: %s", PQresultErrorMessage(result));
            }
            PQclear(result);
        }
        PGresult *sync = PQgetResult(connection);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (ok && synced)
            ++*succeeded;
        if (lastValues)
            lastValues->append(last);
        if (!synced)
            break;
    }
    if (PQexitPipelineMode(connection) != 1)
        std::fprintf(stderr, "bench: pipeline mode not left: %s", PQerrorMessage(connection));
    return sum;
}

bool rawWrite(PGconn *connection, const QByteArray &statement)
{
    PGresult *result = PQexec(connection, statement.constData());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok)
        std::fprintf(stderr, "bench: raw write failed: %s", PQresultErrorMessage(result));
    PQclear(result);
    return ok;
}

qint64 serverJsonRead(PGconn *connection, const QByteArray &statement, QByteArray *text)
{
    PGresult *result = PQexec(connection, statement.constData());
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
        std::fprintf(stderr, "bench: server JSON read failed: %s", PQresultErrorMessage(result));
        PQclear(result);
        return -1;
    }
    const char *value = PQgetvalue(result, 0, 0);
    const qint64 length = PQgetlength(result, 0, 0);
    qint64 sum = length + static_cast<unsigned char>(value[0]);
    if (text)
        *text = QByteArray(value, int(length));
    PQclear(result);
    return sum;
}

DriverReader::DriverReader(const ServerSettings &settings, const QString &connectionName)
    : m_name(connectionName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(settings.database);
    db.setUserName(settings.user);
    db.setPassword(settings.password);
    db.setNumericalPrecisionPolicy(QSql::HighPrecision);
    db.open();
}

DriverReader::~DriverReader()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

bool DriverReader::isOpen() const
{
    return QSqlDatabase::database(m_name, false).isOpen();
}

QString DriverReader::errorText() const
{
    return QSqlDatabase::database(m_name, false).lastError().text();
}

qint64 DriverReader::read(const QString &statement, int *rows, bool values)
{
    // Constructed like the plugin's queries: buffered, not forward-only.
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(statement)) {
        std::fprintf(
            stderr, "bench: driver read failed: %s\n", qPrintable(query.lastError().text()));
        return -1;
    }
    const int columns = values ? query.record().count() : 0;
    qint64 sum = 0;
    int count = 0;
    while (query.next()) {
        for (int c = 0; c < columns; ++c)
            sum += query.value(c).userType();
        ++count;
    }
    if (rows)
        *rows = count;
    return sum;
}

namespace {

QString pythonProgram()
{
    // Debian's interpreter, which Debian's psycopg belongs to.
    const QString chosen = qEnvironmentVariable("PSQL_BENCH_PYTHON");
    return chosen.isEmpty() ? QStringLiteral("/usr/bin/python3") : chosen;
}

const QString kPsycopgClient = QStringLiteral(PSQL_BENCH_PSYCOPG_CLIENT);

} // namespace

PsycopgClient::PsycopgClient()
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(pythonProgram(), { kPsycopgClient });
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start ") + pythonProgram();
        return;
    }
    // Its greeting may arrive in more than one piece.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(30000)) {
            m_process.waitForFinished(5000);
            m_error = QStringLiteral("psycopg client did not start (python3-psycopg installed?)");
            return;
        }
    }
    const QJsonObject hello = QJsonDocument::fromJson(m_process.readLine()).object();
    m_ready = hello.value(QStringLiteral("ready")).toBool();
    if (!m_ready)
        m_error = QStringLiteral("psycopg client did not answer");
}

PsycopgClient::~PsycopgClient()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

PsycopgClient::Answer PsycopgClient::read(const QStringList &statements, int reps)
{
    Answer answer;
    if (!m_ready)
        return answer;
    QJsonObject request;
    request.insert(QStringLiteral("statements"), QJsonArray::fromStringList(statements));
    request.insert(QStringLiteral("reps"), reps);
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(600000)) {
            m_ready = false;
            m_error = QStringLiteral("psycopg client stopped answering");
            return answer;
        }
    }
    const QJsonObject reply = QJsonDocument::fromJson(m_process.readLine()).object();
    answer.seconds = reply.value(QStringLiteral("seconds")).toDouble(-1);
    answer.rows = reply.value(QStringLiteral("rows")).toInt(-1);
    answer.columns = reply.value(QStringLiteral("columns")).toInt(-1);
    answer.bytes = qint64(reply.value(QStringLiteral("bytes")).toDouble(-1));
    return answer;
}

bool PsycopgClient::memory(const QString &statement, qint64 *peak, qint64 *textBytes)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(pythonProgram(), { kPsycopgClient, QStringLiteral("--memory"), statement });
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return false;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 3 || fields[0] != "memory")
        return false;
    *peak = fields[1].toLongLong();
    *textBytes = fields[2].toLongLong();
    return true;
}

} // namespace Bench
