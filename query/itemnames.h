// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The names that initialisation, the read and write cycles and the host's
// configuration must agree on: parameter keys (with the device's connection
// parameters), store types, and the UIDs of the items that initialisation
// provisions and the read cycle fills.
#ifndef PSQL_ITEMNAMES_H
#define PSQL_ITEMNAMES_H

#include <connection/deviceparameters.h>

#include <QString>

namespace PsqlItems {

inline const QString kValueKey = QStringLiteral("value");
inline const QString kItemStatementKey = QStringLiteral("query_default");
inline const QString kDeviceStatementKey = QStringLiteral("query");
inline const QString kStoreTypeKey = QStringLiteral("store_type");

// Store types: the device statement fills one item per column from its
// first row, or one item with the text of all rows.
constexpr int kColumnMode = 0;
constexpr int kResultMode = 2;

inline QString writeItemUid(int deviceId)
{
    return QString::number(deviceId) + QStringLiteral("_WRITE");
}

inline QString deviceResultUid(int deviceId)
{
    return QString::number(deviceId) + QStringLiteral("_RESULT");
}

inline QString columnResultUid(int deviceId, const QString &column)
{
    return QString::number(deviceId) + QLatin1Char('_') + column + QStringLiteral("_RESULT");
}

} // namespace PsqlItems

#endif
