// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// libFuzzer target: the json column reader against Qt's reading of the same
// text, as tests/sqljson/tst_parsedjson.cpp compares them
// (parsedjsoncheck.h): what the reader takes must be JSON that Qt takes,
// JSON that Qt takes the reader must take, and both must give the same
// value and item text but for numbers that today's text would change, which
// keep their digits. Any difference aborts.
//
// Qt 5.15's reader leaks the earlier value of a repeated key when that value
// is an object or an array, so the leak check is paused around it alone.
#include "parsedjsoncheck.h"

#include <cstdio>
#include <cstdlib>

#include <sanitizer/lsan_interface.h>

namespace {

struct LeakCheckPause {
    LeakCheckPause()
    {
        __lsan_disable();
    }
    ~LeakCheckPause()
    {
        __lsan_enable();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const QString why = ParsedJsonCheck::mismatch<LeakCheckPause>(input);
    if (!why.isEmpty()) {
        std::fprintf(stderr, "%s\n", why.toUtf8().constData());
        std::abort();
    }
    return 0;
}
