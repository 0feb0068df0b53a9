// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The largest integer that JSON carries exactly. Internal to the library.
#ifndef PSQL_SAFEINTEGER_H
#define PSQL_SAFEINTEGER_H

#include <QtGlobal>

namespace SqlJson {

// 2^53 - 1: a double, and so every JSON reader, holds each integer up to it
// in size exactly and apart from its neighbours. The conversions write an
// integer beyond it as its text.
constexpr qint64 kMaxSafeJsonInteger = 9007199254740991LL;

} // namespace SqlJson

#endif
