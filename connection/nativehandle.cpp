// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "nativehandle.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>

#include <mutex>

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

// The driver's first handle() of each kind registers the handle's type in
// Qt's type registry, under a lock of Qt's that ThreadSanitizer cannot see:
// two threads' first calls would read as a race. The first call is made
// once, before every other.
template<typename Get> QVariant firstCallOnce(std::once_flag *flag, const Get &get)
{
    std::call_once(*flag, [&get] { get(); });
    return get();
}

} // namespace

PGconn *nativeConnection(const QSqlDriver *driver)
{
    static std::once_flag registered;
    return isPostgresDriver(driver)
        ? handleOf<PGconn>(firstCallOnce(&registered, [driver] { return driver->handle(); }))
        : nullptr;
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
    static std::once_flag registered;
    const QSqlResult *result = query.result();
    return handleOf<PGresult>(firstCallOnce(&registered, [result] { return result->handle(); }));
}

} // namespace PsqlConnection
