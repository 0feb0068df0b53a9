// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Reading one UTF-8 sequence, for the writers and readers that decode the
// server's bytes themselves. Internal to the library.
#ifndef PSQL_UTF8SEQUENCE_H
#define PSQL_UTF8SEQUENCE_H

#include <QtGlobal>

namespace PsqlJson {

// The length of the well-formed UTF-8 sequence at p that starts with a byte
// beyond ASCII, as RFC 3629 has it (shortest form, no surrogates, at most
// U+10FFFF), with its code point; 0 for anything else.
inline int utf8Sequence(const uchar *p, const uchar *end, uint *codePoint)
{
    const uint b = p[0];
    const qptrdiff left = end - p;
    const auto continuation = [&](int i) { return (p[i] & 0xc0) == 0x80; };
    if (b >= 0xc2 && b <= 0xdf) {
        if (left < 2 || !continuation(1))
            return 0;
        *codePoint = (uint(b & 0x1f) << 6) | (p[1] & 0x3f);
        return 2;
    }
    if (b >= 0xe0 && b <= 0xef) {
        if (left < 3 || !continuation(1) || !continuation(2))
            return 0;
        const uint cp = (uint(b & 0x0f) << 12) | (uint(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))
            return 0;
        *codePoint = cp;
        return 3;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        const uint cp = (uint(b & 0x07) << 18) | (uint(p[1] & 0x3f) << 12)
            | (uint(p[2] & 0x3f) << 6) | (p[3] & 0x3f);
        if (cp < 0x10000 || cp > 0x10ffff)
            return 0;
        *codePoint = cp;
        return 4;
    }
    return 0;
}

} // namespace PsqlJson

#endif
