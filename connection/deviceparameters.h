// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The device parameters that open a connection, as the plugin declares them
// to the host and reads them from a device record.
#ifndef PSQL_DEVICEPARAMETERS_H
#define PSQL_DEVICEPARAMETERS_H

#include <QString>

namespace PsqlItems {

// Not a parameter: the host keeps a device's address apart from them. Its
// refusal names it so.
inline const QString kAddressKey = QStringLiteral("address");
inline const QString kDatabaseKey = QStringLiteral("database");
inline const QString kPortKey = QStringLiteral("port");
inline const QString kUserNameKey = QStringLiteral("username");
inline const QString kPasswordKey = QStringLiteral("password");

// The port that a device without its own "port" parameter gets.
inline const QString kDefaultPort = QStringLiteral("5432");

// Bounds on the waits of a connection (connectoptions.h): seconds for the
// open, seconds for a network that stopped answering, milliseconds for a
// statement (none by default), and the session's name on the server.
inline const QString kConnectTimeoutKey = QStringLiteral("connect_timeout");
inline const QString kNetworkTimeoutKey = QStringLiteral("network_timeout");
inline const QString kStatementTimeoutKey = QStringLiteral("statement_timeout");
inline const QString kApplicationNameKey = QStringLiteral("application_name");
// TLS: libpq's sslmode, and the files of the root certificates that the
// server's certificate must chain to, of the client's certificate and of
// its key.
inline const QString kSslModeKey = QStringLiteral("sslmode");
inline const QString kSslRootCertKey = QStringLiteral("sslrootcert");
inline const QString kSslCertKey = QStringLiteral("sslcert");
inline const QString kSslKeyKey = QStringLiteral("sslkey");

// Which server of the address's hosts a connection takes, in libpq's terms
// (connectoptions.h).
inline const QString kTargetSessionAttrsKey = QStringLiteral("target_session_attrs");
// Whether a cycle may send its statements together in libpq's pipeline
// mode: "on" or "off", for a pooler or server that cannot take it.
inline const QString kPipelineKey = QStringLiteral("pipeline");

inline const QString kDefaultConnectTimeout = QStringLiteral("10");
inline const QString kDefaultNetworkTimeout = QStringLiteral("20");
inline const QString kDefaultApplicationName = QStringLiteral("libpsql");
inline const QString kDefaultSslMode = QStringLiteral("prefer");
inline const QString kDefaultTargetSessionAttrs = QStringLiteral("any");
inline const QString kDefaultPipeline = QStringLiteral("on");

} // namespace PsqlItems

#endif
