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

// The driver's first handle() of each kind registers the handle's type in
// Qt's type registry, under a lock of Qt's that ThreadSanitizer cannot see:
// two threads' first calls would read as a race. The first call is made
// once, before every other, as the static of each caller's instance is
// made: later calls, one for each row that the driver reads, pass it at the
// cost of a check, where std::call_once sets thread-local state each time.
template<typename Get> QVariant firstCallOnce(const Get &get)
{
    static const bool made = [&get] {
        get();
        return true;
    }();
    Q_UNUSED(made)
    return get();
}

} // namespace

PGconn *nativeConnection(const QSqlDriver *driver)
{
    return isPostgresDriver(driver)
        ? handleOf<PGconn>(firstCallOnce([driver] { return driver->handle(); }))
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
    const QSqlResult *result = query.result();
    return handleOf<PGresult>(firstCallOnce([result] { return result->handle(); }));
}

} // namespace PsqlConnection
