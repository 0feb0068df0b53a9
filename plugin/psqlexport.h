/*
 * Marks symbols as exported while the library is built, otherwise as imported.
 */
#ifndef PSQL_EXPORT_H
#define PSQL_EXPORT_H

#include <QtGlobal>

#if defined(PSQL_BUILDING_LIBRARY)
#    define PSQL_EXPORT Q_DECL_EXPORT
#else
#    define PSQL_EXPORT Q_DECL_IMPORT
#endif

#endif
