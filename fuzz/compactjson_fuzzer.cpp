// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// libFuzzer target: rows decoded from the fuzz input are written by the direct
// row writer and by QJsonDocument; any difference in the bytes aborts.
#include "compactjsoncheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray diff = CompactJsonCheck::mismatch(CompactJsonCheck::rows(data, size));
    if (!diff.isEmpty()) {
        std::fprintf(stderr, "%s\n", diff.constData());
        std::abort();
    }
    return 0;
}
