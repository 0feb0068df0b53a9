// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// PostgreSQL's built-in type OIDs that the value conversions tell apart;
// postgrestypes.h groups them into families. Internal to the library.
#ifndef PSQL_POSTGRESOIDS_H
#define PSQL_POSTGRESOIDS_H

namespace PostgresOids {

constexpr int kBoolOid = 16;
constexpr int kByteaOid = 17;
constexpr int kInt8Oid = 20;
constexpr int kInt2Oid = 21;
constexpr int kInt4Oid = 23;
constexpr int kRegprocOid = 24;
constexpr int kXidOid = 28;
constexpr int kCidOid = 29;
constexpr int kJsonOid = 114;
constexpr int kFloat4Oid = 700;
constexpr int kFloat8Oid = 701;
constexpr int kAbstimeOid = 702;
constexpr int kReltimeOid = 703;
constexpr int kDateOid = 1082;
constexpr int kTimeOid = 1083;
constexpr int kTimestampOid = 1114;
constexpr int kTimestamptzOid = 1184;
constexpr int kTimetzOid = 1266;
constexpr int kNumericOid = 1700;
// The driver's "OID" type is really void; the real oid (26) is text to it.
constexpr int kVoidOid = 2278;
constexpr int kJsonbOid = 3802;

} // namespace PostgresOids

#endif
