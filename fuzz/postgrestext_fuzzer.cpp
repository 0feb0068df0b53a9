// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Arbitrary server text for a column type, read the way of the read path
// (PsqlJson::PostgresColumn, straight from the text) and the reference way
// (the QPSQL driver's value, read as JSON for json and jsonb and otherwise
// converted by SqlJson::postgresValueToJson, as postgresDriverValue and
// appendDriverValue reproduce them): the two item texts must be the same,
// byte for byte, under each of the tests' time zones.
//
// Input: one byte chooses the type, one the client's time zone, and the
// rest, up to a NUL byte (libpq's text of a value has none), is the value.
#include <sqljson/compactjson.h>
#include <sqljson/postgrestext.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Every kind of column of the read path, the driver's other types, and a
// type it hands out as text.
const int kOids[] = { 16, 17, 20, 21, 23, 24, 28, 29, 2278, 114, 3802, 700, 701, 1700, 1082, 1083,
    1114, 1184, 1266, 702, 703, 25, 1043, 2950, 26 };

const char *const kZones[] = { "UTC", "Europe/Berlin", "America/New_York", "Asia/Kathmandu",
    "Australia/Lord_Howe", "America/St_Johns", nullptr };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int oid = kOids[data[0] % (sizeof kOids / sizeof kOids[0])];
    const char *zone = kZones[data[1] % (sizeof kZones / sizeof kZones[0])];
    const char *begin = reinterpret_cast<const char *>(data + 2);
    const size_t length = strnlen(begin, size - 2);
    const QByteArray text(begin, int(length)); // NUL-terminated, as libpq's

    if (zone)
        setenv("TZ", zone, 1);
    else
        unsetenv("TZ");
    PsqlJson::ResultState state;
    state.zone.refresh();

    PsqlJson::TextWriter read;
    PsqlJson::PostgresColumn(oid).appendValue(&read, text.constData(), text.size(), &state);
    PsqlJson::TextWriter reference;
    PsqlJson::ParsedJson json;
    PsqlJson::appendDriverValue(&reference, oid, text.constData(), &json);
    const QString a = read.take();
    const QString b = reference.take();
    if (a != b) {
        std::fprintf(stderr, "type %d, zone %s, text \"%s\":\n  read:      %s\n  reference: %s\n",
            oid, zone ? zone : "(unset)", text.constData(), a.toUtf8().constData(),
            b.toUtf8().constData());
        std::abort();
    }
    return 0;
}
