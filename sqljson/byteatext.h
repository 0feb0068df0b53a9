// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// A bytea value as the server sends it in its text format, read without
// holding its bytes whole: straight into the item text as the JSON string
// of its bytes' Base64, which is what the reference writes for the driver's
// value (PQunescapeBytea's bytes, then QByteArray::toBase64()), and into
// column mode's plain text. The text is read a block of a few hundred bytes
// at a time. Internal to the library.
#ifndef PSQL_BYTEATEXT_H
#define PSQL_BYTEATEXT_H

#include <QString>

namespace PsqlJson {

class TextWriter;

// Appends the JSON string of the Base64 of the bytes that a bytea text of
// length bytes stands for, in either form that the server writes: hex ("\x",
// then two hex digits a byte) or escape (a byte as it is, a backslash as two,
// any byte as a backslash and three octal digits). The string's room is made
// once. False, with nothing appended, for any other text (an odd number of
// digits, blanks, other escapes, a NUL), whose bytes PQunescapeBytea reads
// in ways of its own, and for a string longer than the text can hold.
bool appendByteaBase64(TextWriter *out, const char *text, int length);

} // namespace PsqlJson

namespace SqlJson {

// What QVariant::toString() makes of the driver's value of a non-null bytea
// text (NUL-terminated, as libpq hands it out): the UTF-8 of its bytes up to
// the first zero byte, read only that far.
QString byteaPlainText(const char *text);

} // namespace SqlJson

#endif
