// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Batches for the read and write cycles against the test server.
#ifndef PSQL_QUERYFIXTURE_H
#define PSQL_QUERYFIXTURE_H

#include "testsupport.h"

#include <QSqlDatabase>
#include <QStringList>
#include <QThread>

namespace QueryFixture {

inline DataItem readEntry(
    const QString &uid, const QString &statement, const QString &oldValue = QString())
{
    DataItem entry;
    entry.item.uid = uid;
    entry.item.name = uid;
    entry.item.parameters[QStringLiteral("query_default")] = statement;
    if (!oldValue.isNull())
        entry.values[QStringLiteral("value")] = oldValue;
    return entry;
}

inline DataItem writeEntry(const QString &uid, const QString &statement)
{
    DataItem entry;
    entry.item.uid = uid;
    entry.item.name = uid;
    entry.values[QStringLiteral("value")] = statement;
    return entry;
}

// One write entry per statement, UIDs prefix + its index, each mapped by
// the host so that its error can be read back (mappingError()).
inline QList<DataItem> mappedWrites(const QStringList &statements, const QString &prefix)
{
    QList<DataItem> entries;
    for (int i = 0; i < statements.size(); ++i) {
        entries.append(writeEntry(prefix + QString::number(i), statements.at(i)));
        QorHost::addMapping(prefix + QString::number(i));
    }
    return entries;
}

inline QString mappingError(const QString &prefix, int index)
{
    return QorHost::mapping(prefix + QString::number(index)).lastError;
}

inline LogList batch(const DeviceInstancePlugin &device, const QList<DataItem> &entries)
{
    LogList list;
    list.device = device;
    list.items = entries;
    return list;
}

inline QString value(const LogList &list, int index)
{
    return list.items.at(index).values.value(QStringLiteral("value"));
}

// The plugin's registered connections for a device id, in any thread.
inline QStringList pluginConnections(int deviceId)
{
    const QString prefix = QStringLiteral("psql_%1_").arg(deviceId);
    QStringList names;
    for (const QString &name : QSqlDatabase::connectionNames()) {
        if (name.startsWith(prefix))
            names.append(name);
    }
    return names;
}

inline int adminCount(const QString &statement)
{
    QSqlQuery query(TestSupport::adminConnection());
    if (!query.exec(statement) || !query.next())
        return -1;
    return query.value(0).toInt();
}

// Ends the plugin's sessions of this program, as an administrator would,
// and waits (within bounds) until the server has let them go; an empty text
// when it worked.
inline QString endPluginSessions()
{
    QString error = TestSupport::terminatePluginSessions();
    if (!error.isEmpty())
        return error;
    int left = TestSupport::pluginSessions(&error);
    for (int attempt = 0; left != 0 && attempt < 600; ++attempt) {
        QThread::msleep(50);
        left = TestSupport::pluginSessions(&error);
    }
    if (left != 0)
        return error.isEmpty() ? QStringLiteral("%1 sessions left").arg(left) : error;
    return QString();
}

// Terminates, from a connection of its own, the plugin's server session of
// this program that runs a statement containing marker, as soon as it runs.
// wait() returns whether it did.
class SessionTerminator {
public:
    explicit SessionTerminator(const QString &marker)
        : m_thread(QThread::create([this, marker] { run(marker); }))
    {
        m_thread->start();
    }
    ~SessionTerminator()
    {
        m_thread->wait();
        delete m_thread;
    }
    bool wait()
    {
        m_thread->wait();
        return m_terminated;
    }

private:
    void run(const QString &marker)
    {
        const QString name = QStringLiteral("psql_test_terminator");
        {
            QSqlDatabase db = TestSupport::openServerConnection(name);
            if (db.isOpen()) {
                QSqlQuery query(db);
                for (int attempt = 0; attempt < 500 && !m_terminated; ++attempt) {
                    query.prepare(
                        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                       "WHERE state = 'active' AND application_name = ? "
                                       "AND position(? in query) > 0"));
                    query.addBindValue(TestSupport::applicationName());
                    query.addBindValue(marker);
                    query.exec();
                    m_terminated = query.next() && query.value(0).toBool();
                    if (!m_terminated)
                        QThread::msleep(20);
                }
            }
        }
        QSqlDatabase::removeDatabase(name);
    }

    QThread *m_thread;
    bool m_terminated = false;
};

} // namespace QueryFixture

#endif
