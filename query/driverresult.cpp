#include "driverresult.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>

#include <atomic>

namespace PsqlQuery {
namespace {

// Whether the handle holds the named pointer type. The driver registers
// the type on its first handle; its number is kept once known, as looking
// up a type's name takes a lock.
bool holds(const QVariant &handle, const char *typeName, std::atomic<int> *known)
{
    const int type = handle.userType();
    const int number = known->load(std::memory_order_relaxed);
    if (number != QMetaType::UnknownType)
        return type == number;
    if (!handle.isValid() || qstrcmp(handle.typeName(), typeName) != 0)
        return false;
    known->store(type, std::memory_order_relaxed);
    return true;
}

std::atomic<int> resultType { QMetaType::UnknownType };
std::atomic<int> connectionType { QMetaType::UnknownType };

} // namespace

PGresult *driverResult(const QSqlQuery &query)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (!holds(handle, "PGresult*", &resultType))
        return nullptr;
    return *static_cast<PGresult *const *>(handle.constData());
}

PGconn *driverConnection(const QSqlQuery &query)
{
    const QSqlDriver *driver = query.driver();
    const QVariant handle = driver ? driver->handle() : QVariant();
    if (!holds(handle, "PGconn*", &connectionType))
        return nullptr;
    return *static_cast<PGconn *const *>(handle.constData());
}

int resultColumnCount(const QSqlQuery &query)
{
    // The driver's record is empty unless the query is an active select,
    // and else has one field per column of the result it holds.
    if (!query.isActive() || !query.isSelect())
        return 0;
    if (const PGresult *result = driverResult(query))
        return PQnfields(result);
    return query.record().count();
}

} // namespace PsqlQuery
