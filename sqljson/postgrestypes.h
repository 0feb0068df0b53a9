// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// PostgreSQL's types in the families that the value conversions tell apart,
// and each family's way in the three conversions of a value. Internal to
// the library.
//
// The reference is SqlJson::postgresValueToJson (sqljsonconversion.cpp): it
// converts the QVariant that Qt's QPSQL driver made of the server's text,
// and its JSON is what an item text means. The other two are checked
// against it:
// - the driver's value, SqlJson::postgresDriverValue (postgrestext.cpp):
//   what the driver makes of the server's text, against the driver itself
//   (tst_resulttext, driverValues); column mode's plain text is its
//   QVariant::toString(), a bytea's read from the text by
//   SqlJson::byteaPlainText (byteatext.cpp; against the driver's in
//   tst_resulttext, texts and byteaValues, and in tst_byteatext). The
//   reference takes the driver's value as it is, but for the
//   dates and times that the driver misreads (BC, offsets with seconds,
//   SqlJson::postgresMisreadDateTime), whose values it reads itself
//   (tst_datetimetext, serverTexts; tst_resulttext, sameInstant and
//   exactValues);
// - the read path, PsqlJson::PostgresColumn (postgrestext.cpp, used by
//   query/resulttext.cpp): the server's text straight into the item text,
//   against the reference of the driver's values, byte for byte
//   (tst_resulttext: texts, timeZones and catalogTypes, over the statements
//   of tests/query/valuestatements.h, byteaValues, and floatDigits, the
//   float statements under each extra_float_digits; tst_byteatext, over
//   bytea texts that no server sends; tst_localzone, over the transitions
//   of many zones; the postgrestext fuzz target, with the driver's value in
//   place of the driver). The json texts that it writes as they stand
//   (PsqlJson::writeJsonDirectly, parsedjson.h) are also held to the json
//   reader's writing of every text of tst_parsedjson and of the parsedjson
//   fuzz target.
// The reference itself is checked against written-out values in
// tst_sqljsonconversion (postgresValues: as the real driver delivers them),
// and its date-time text in tst_datetimetext.
#ifndef PSQL_POSTGRESTYPES_H
#define PSQL_POSTGRESTYPES_H

#include "postgresoids.h"

namespace PostgresTypes {

// The value type that the driver gives a type, and so what it makes of the
// text (postgresDriverValue).
enum class DriverValue {
    Bool, // true for a text that begins with 't'
    LongLong, // qlonglong below zero, else qulonglong
    Int, // C's atoi
    Double, // Qt's reading of a C-locale number
    Numeric, // a Double whose value is its text, under high precision
    Date,
    Time,
    DateTime, // ISO date-time, then in local time
    ByteArray, // PQunescapeBytea
    String // UTF-8
};

// The reference's conversion of the driver's value (sqljsonconversion.cpp).
enum class Reference {
    Boolean, // postgresBooleanToJson
    Integer, // integerToJson
    FloatingPoint, // floatingPointToJson
    Numeric, // numericToJson
    Json, // parsedJsonToJson
    Binary, // binaryToJson, which also takes \x hex text
    ByQtType // variantValueToJson: by the value's Qt type alone
};

// The read path's way with the server's text (PsqlJson::PostgresColumn).
// Every way but Text leaves a text that it does not know to the driver's
// value and the reference.
enum class TextWay {
    Bool,
    Int4, // an integer within 32 bits, as it is
    Int8, // an integer within 64 bits, beyond 2^53 - 1 as a string
    Float, // as it stands where that is the double's text, else the double
    Numeric, // a number, as it stands but for trailing zeros where that is it
    Timestamptz, // the instant in the local time zone
    Timestamp, // a local time, written as it stands unless the zone skips it
    Date,
    Json, // the text read as JSON, or as it stands where that is the same
    Bytea, // the server's hex or escape text, as the Base64 of its bytes
    Text, // a JSON string of the UTF-8 text
    Other // always through the driver's value and the reference
};

struct TypeFamily {
    DriverValue driverValue;
    Reference reference;
    TextWay textWay;
};

// The family of a type OID: the one place that picks a value's way. The
// names quoted at each family are the statements of
// tests/query/valuestatements.h that tst_resulttext reads for it: its read
// path against the reference (texts), its driver's value against the driver
// (driverValues). Where the read path takes the driver's value (Other), its
// pair with the reference is the same code, and the checks that count are
// those of the driver's value and of the reference.
constexpr TypeFamily typeFamily(int oid)
{
    using namespace PostgresOids;
    switch (oid) {
    // "bool", "many rows with NULLs".
    case kBoolOid:
        return { DriverValue::Bool, Reference::Boolean, TextWay::Bool };
    // "int2", "int4".
    case kInt2Oid:
    case kInt4Oid:
        return { DriverValue::Int, Reference::Integer, TextWay::Int4 };
    // The driver's other int types: "other built-in types" (regproc, xid,
    // cid); void (pg_sleep's result, say) by the postgrestext fuzz target
    // alone.
    case kRegprocOid:
    case kXidOid:
    case kCidOid:
    case kVoidOid:
        return { DriverValue::Int, Reference::ByQtType, TextWay::Int4 };
    // "int8", "many rows with NULLs".
    case kInt8Oid:
        return { DriverValue::LongLong, Reference::Integer, TextWay::Int8 };
    // "float4", "float8", "float8 spread".
    case kFloat4Oid:
    case kFloat8Oid:
        return { DriverValue::Double, Reference::FloatingPoint, TextWay::Float };
    // "numeric", "numeric spread", "many rows with NULLs".
    case kNumericOid:
        return { DriverValue::Numeric, Reference::Numeric, TextWay::Numeric };
    // "dates and times", "BC, the year 1 and the year 9999", "the years 1
    // to 9999", "BC and infinity", "BC years", and timeZones.
    case kDateOid:
        return { DriverValue::Date, Reference::ByQtType, TextWay::Date };
    // Types of servers before 12, which the driver reads as dates: by the
    // postgrestext fuzz target alone.
    case kAbstimeOid:
    case kReltimeOid:
        return { DriverValue::Date, Reference::ByQtType, TextWay::Other };
    // "dates and times", "fractions that round".
    case kTimeOid:
    case kTimetzOid:
        return { DriverValue::Time, Reference::ByQtType, TextWay::Other };
    // The date-time statements, also under every client and server time
    // zone (timeZones); BC values and the years 1 and 9999 (exactValues);
    // both edges of every gap and fold of many zones (tst_localzone).
    case kTimestampOid:
        return { DriverValue::DateTime, Reference::ByQtType, TextWay::Timestamp };
    // The date-time statements under every client and server time zone
    // (timeZones), and against the instant that they are (sameInstant);
    // every transition of many zones from 1900 to 2100 (tst_localzone).
    case kTimestamptzOid:
        return { DriverValue::DateTime, Reference::ByQtType, TextWay::Timestamptz };
    // "json and jsonb", "json texts", "json texts that jsonb refuses"; the
    // json reader against Qt's in tst_parsedjson.
    case kJsonOid:
    case kJsonbOid:
        return { DriverValue::String, Reference::Json, TextWay::Json };
    // "bytea", and byteaValues: both of the server's forms (bytea_output
    // hex and escape), under Base64's padding and beyond one block of the
    // read; the texts that the server does not write in tst_byteatext and
    // by the postgrestext fuzz target.
    case kByteaOid:
        return { DriverValue::ByteArray, Reference::Binary, TextWay::Bytea };
    // Text-like and every other type: text, varchar, bpchar, name, char,
    // uuid, bit, varbit, the real oid, interval, money, arrays, enums,
    // ranges. "texts", "other built-in types", the hostile statements and
    // catalogTypes.
    default:
        return { DriverValue::String, Reference::ByQtType, TextWay::Text };
    }
}

// json and jsonb, whose text the reference reads as JSON.
constexpr bool isJsonType(int oid)
{
    return typeFamily(oid).reference == Reference::Json;
}

} // namespace PostgresTypes

#endif
