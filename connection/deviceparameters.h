// The device parameters that open a connection, as the plugin declares them
// to the host and reads them from a device record.
#ifndef PSQL_DEVICEPARAMETERS_H
#define PSQL_DEVICEPARAMETERS_H

#include <QString>

namespace PsqlItems {

inline const QString kDatabaseKey = QStringLiteral("database");
inline const QString kPortKey = QStringLiteral("port");
inline const QString kUserNameKey = QStringLiteral("username");
inline const QString kPasswordKey = QStringLiteral("password");

// The port that a device without its own "port" parameter gets.
inline const QString kDefaultPort = QStringLiteral("5432");

} // namespace PsqlItems

#endif
