// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#ifndef QOR_EXPORT_H
#define QOR_EXPORT_H

#include <QtGlobal>

#if defined(QOR_BUILDING_HOST)
#    define QOR_EXPORT Q_DECL_EXPORT
#else
#    define QOR_EXPORT Q_DECL_IMPORT
#endif

#endif
