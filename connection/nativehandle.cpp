// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "nativehandle.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>

namespace PsqlConnection {
namespace {

// The driver is told by its own type, never by the handle's type name:
// that name is read from Qt's type registry, which the driver writes to
// while another thread opens a connection.
bool isPostgresDriver(const QSqlDriver *driver)
{
    return driver && driver->dbmsType() == QSqlDriver::PostgreSQL;
}

template<typename Handle> Handle *handleOf(const QVariant &handle)
{
    return handle.isValid() ? *static_cast<Handle *const *>(handle.constData()) : nullptr;
}

} // namespace

PGconn *nativeConnection(const QSqlDriver *driver)
{
    return isPostgresDriver(driver) ? handleOf<PGconn>(driver->handle()) : nullptr;
}

PGconn *nativeConnection(const QSqlDatabase &database)
{
    return nativeConnection(database.driver());
}

PGconn *nativeConnection(const QSqlQuery &query)
{
    return nativeConnection(query.driver());
}

PGresult *nativeResult(const QSqlQuery &query)
{
    if (!isPostgresDriver(query.driver()) || !query.result())
        return nullptr;
    return handleOf<PGresult>(query.result()->handle());
}

} // namespace PsqlConnection
