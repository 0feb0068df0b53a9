// What the query code needs of connection management: telling a lost
// connection from other errors, and marking the calling thread's cached
// connection so that its next request reopens it. Internal to the library.
#ifndef PSQL_CONNECTIONLOSS_H
#define PSQL_CONNECTIONLOSS_H

#include <qorrecords.h>

class QSqlError;

namespace PsqlConnection {

bool isLikelyConnectionError(const QSqlError &error);
void markQtConnectionForReconnect(const DeviceInstancePlugin *device);

} // namespace PsqlConnection

#endif
