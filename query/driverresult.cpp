#include "driverresult.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>

#include <atomic>
#include <limits>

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

namespace {

// The driver's count of affected rows, read by QByteArray::toInt(): 0 for
// an empty text and for one beyond an int; libpq's count is digits.
int affectedRows(const QSqlQuery &query, const PGresult *result)
{
    const char *text = PQcmdTuples(const_cast<PGresult *>(result));
    qint64 count = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || count > std::numeric_limits<int>::max())
            return query.numRowsAffected();
        count = count * 10 + (*p - '0');
    }
    return count > std::numeric_limits<int>::max() ? 0 : int(count);
}

} // namespace

void resultSize(const QSqlQuery &query, int *columns, int *rowsAffected)
{
    if (!query.isActive()) {
        *columns = 0;
        *rowsAffected = -1;
        return;
    }
    const PGresult *result = driverResult(query);
    if (!result) {
        *columns = query.record().count();
        *rowsAffected = query.numRowsAffected();
        return;
    }
    // The driver's record is empty unless the query is a select, and else
    // has one field per column of the result it holds.
    *columns = query.isSelect() ? PQnfields(result) : 0;
    *rowsAffected = affectedRows(query, result);
}

} // namespace PsqlQuery
