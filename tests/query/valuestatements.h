// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Statements whose item text the read path must write byte for byte as the
// driver's values converted one by one give it: every PostgreSQL type of
// the value conversion tests and more, hostile values, NULLs, result shapes,
// and date-times across time zones, daylight-saving changes and the years.
#ifndef PSQL_VALUESTATEMENTS_H
#define PSQL_VALUESTATEMENTS_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include <ctime>

namespace ValueStatements {

// Supplies the queries and time zones for comparing the read path with the driver's own values.
// Four functions each build a new list of labelled statements: types, hostile texts, result shapes
// and date-times. Nothing here runs a query or holds an expected result; both are left to the
// caller. The zone lists belong with the date-times: setClientZone() applies a client zone to the
// whole process, while a server zone is only a name that the caller has to set on its session.
// Apart from the TZ variable and the C library's zone data, no state is kept between calls.
struct Statement {
    // A plain pointer that owns nothing. The lists below fill it with string literals, which live
    // as long as the program, so copies of a Statement stay valid; a pointer into a temporary
    // QByteArray would dangle once the list is returned.
    const char *name;
    // May hold more than one command, as "several statements" does. PostgreSQL accepts that in a
    // simple query but not in a prepared one, so a caller that prepares has to treat that entry
    // separately.
    QString sql;
};

// Reads up to the first NUL, so no statement can contain a zero byte; the JSON text for U+0000
// below is therefore spelled as a backslash escape for the server to parse. In the ordinary
// literals each backslash meant for the server is doubled, while the raw literals, R"(...)", write
// it once. Adjacent literals join without a gap, so a piece that ends between two words needs its
// trailing space.
inline QString sql(const char *text)
{
    // Several statements hold characters outside ASCII, so the literals must reach this call as
    // UTF-8. The ü in 'grüße' is then the two bytes C3 BC and becomes one character. Bytes that
    // are not valid UTF-8 would turn into U+FFFD without an error, and the statement would quietly
    // test another text.
    return QString::fromUtf8(text);
}

// The types of the value conversion tests (tests/sqljson) and the other
// built-in ones, with values at their edges.
inline QVector<Statement> typeStatements()
{
    // The casts matter as much as the values. NULL::int4 gives the column its type, so a NULL is
    // met under each type and not only as text. A cast binds tighter than a minus sign:
    // -32768::int2 would first cast 32768, which is out of range, hence (-32768)::int2. Negative
    // zero is quoted, since an unquoted -0 is an integer and loses its sign. Some values change on
    // the server: 16777217 is 2^24 + 1, which float4 cannot hold, and is stored as 16777216.
    // '24:00:00' is a valid time for PostgreSQL, but not for QTime.
    return {
        { "bool", sql("SELECT true AS a, false AS b, NULL::bool AS c") },
        { "bytea",
            sql("SELECT '\\x48656c6c6f'::bytea AS a, '\\x00ff'::bytea AS b, "
                "'\\x5c783431'::bytea AS c, ''::bytea AS d, NULL::bytea AS e, "
                "decode(repeat('00ff7f80', 100), 'hex') AS f") },
        { "int2",
            sql("SELECT 32767::int2 AS a, (-32768)::int2 AS b, 0::int2 AS c, NULL::int2 AS d") },
        { "int4",
            sql("SELECT 2147483647::int4 AS a, (-2147483648)::int4 AS b, 0 AS c, -1 AS d, "
                "NULL::int4 AS e, 10 AS f") },
        { "int8",
            sql("SELECT 9007199254740991::int8 AS a, (-9007199254740991)::int8 AS b, "
                "9007199254740992::int8 AS c, (-9007199254740992)::int8 AS d, "
                "9223372036854775807::int8 AS e, (-9223372036854775808)::int8 AS f, 0::int8 AS g, "
                "NULL::int8 AS h, 1000000000000000000::int8 AS i, -1::int8 AS j") },
        { "json and jsonb",
            sql("SELECT '{\"a\": [1, \"x\"]}'::json AS a, '42'::json AS b, "
                "'\"\\u00fc\"'::json AS c, NULL::json AS d, '{\"b\": true, \"a\": null}'::jsonb AS "
                "e, "
                "'[1, 2.5, \"x\"]'::jsonb AS f, 'null'::jsonb AS g, NULL::jsonb AS h, "
                "'{\"b\":1,\"a\":[1,2,{\"z\":null}],\"a\":3}'::json AS i, "
                "'\"\\ud83d\\ude00\"'::json AS "
                "j, '1e400'::json AS k, '-0.0'::json AS l, '12345678901234567890'::jsonb AS m, "
                "'  [ 1 , 2 ]  '::json AS n, '{\"n\": 5, \"tag\": \"k5\"}'::jsonb AS o") },
        { "float4",
            sql("SELECT 1.5::float4 AS a, 0.1::float4 AS b, 3.4028235e38::float4 AS c, "
                "'NaN'::float4 AS d, 'Infinity'::float4 AS e, '-Infinity'::float4 AS f, "
                "NULL::float4 AS g, 1e-45::float4 AS h, '-0'::float4 AS i, 16777217::float4 AS "
                "j") },
        { "float8",
            sql("SELECT (-2.5)::float8 AS a, 1.7976931348623157e308::float8 AS b, "
                "5e-324::float8 AS c, 'NaN'::float8 AS d, 'Infinity'::float8 AS e, "
                "'-Infinity'::float8 AS f, NULL::float8 AS g, 1e19::float8 AS h, 2e19::float8 AS "
                "i, "
                "1e21::float8 AS j, '-0'::float8 AS k, 1e-7::float8 AS l, 0.000125::float8 AS m, "
                "100000::float8 AS n, 1/7.0::float8 AS o, 123456789012345680000::float8 AS p, "
                "1e16::float8 AS q, 0.1::float8 AS r, 2.2250738585072014e-308::float8 AS s, "
                "9007199254740993::float8 AS t, 1e15::float8 AS u, 123.456e-300::float8 AS v") },
        { "numeric",
            sql("SELECT 1234567890.12345::numeric AS a, 1234567890.123456::numeric AS b, "
                "123456789012345::numeric AS c, 9007199254740992::numeric AS d, "
                "123456789012345678901234567890::numeric AS e, 1.50::numeric AS f, "
                "(-0.00120)::numeric AS g, 0.1000000000000000::numeric AS h, 'NaN'::numeric AS i, "
                "'Infinity'::numeric AS j, '-Infinity'::numeric AS k, NULL::numeric AS l, "
                "0::numeric AS m, 0.000::numeric AS n, 1E3::numeric AS o, 1e-20::numeric AS p, "
                "(-9007199254740991)::numeric AS q, 9223372036854775807::numeric AS r, "
                "9223372036854775808::numeric AS s, 18446744073709551615::numeric AS t, "
                "18446744073709551616::numeric AS u, 999999999999999.9::numeric AS v, "
                "99999999999999.9::numeric AS w, 0.000001::numeric AS x, 0.0001::numeric AS y, "
                "123456.789::numeric(12,3) AS z, (-0.5)::numeric AS aa, 1e100::numeric AS ab, "
                "10.000000000000000000001::numeric AS ac, -0.000000000000001::numeric AS ad") },
        { "texts",
            sql("SELECT 'grüße'::text AS a, '42'::text AS b, ''::text AS c, NULL::text AS d, "
                "'x'::varchar(3) AS e, 'ab'::char(5) AS f, 'q'::\"char\" AS g, 'nm'::name AS h, "
                "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid AS i, NULL::uuid AS j, "
                "'<a>x</a>'::xml AS k, 'happy'::text AS l") },
        { "dates and times",
            sql("SELECT '2024-03-05'::date AS a, NULL::date AS b, '13:04:05.006'::time AS c, "
                "'13:04:05.006789'::time AS d, NULL::time AS e, "
                "'2024-03-05 13:04:05.006'::timestamp AS f, 'infinity'::timestamp AS g, "
                "NULL::timestamp AS h, '2024-03-05 13:04:05.006+02'::timestamptz AS i, "
                "NULL::timestamptz AS j, '0044-03-15 BC'::date AS k, 'infinity'::date AS l, "
                "'-infinity'::date AS m, '24:00:00'::time AS n, '13:04:05+02'::timetz AS o, "
                "'13:04:05.5+02'::timetz AS p, '13:04:05.123456-03:30'::timetz AS q, "
                "'0001-01-01'::date AS r, '9999-12-31'::date AS s, '10000-01-01'::date AS t, "
                "'2000-02-29'::date AS u, '1 day 02:03:04.5'::interval AS v, "
                "'2024-03-31 02:30:00'::timestamp AS w, '23:59:59.9999'::time AS x, "
                "'23:59:59.99995'::time AS y") },
        { "BC, the year 1 and the year 9999",
            sql("SELECT '0044-03-15 BC'::date AS a, '0001-12-31 BC'::date AS b, "
                "'4714-11-24 BC'::date AS c, '0005-02-29 BC'::date AS d, "
                "timestamp '0044-03-15 12:00:00.5 BC' AS e, timestamp '0001-01-01 00:00:00 BC' AS "
                "f, timestamptz '0044-03-15 12:00:00+00 BC' AS g, "
                "timestamptz '4714-11-24 00:00:00+00 BC' AS h, '0001-01-01'::date AS i, "
                "'9999-12-31'::date AS j, timestamp '0001-01-01 00:00:00' AS k, "
                "timestamp '9999-12-31 23:59:59.999999' AS l, "
                "timestamptz '0001-01-01 00:00:00+00' AS m, "
                "timestamptz '9999-12-31 23:59:59.999999+00' AS n, "
                "timestamptz '0001-01-01 00:00:00.0005+00' AS o, "
                "timestamp '4714-11-24 00:00:00 BC' AS p") },
        { "other built-in types",
            sql("SELECT 12.5::money AS a, '127.0.0.1/24'::inet AS b, '127.0.0.0/8'::cidr AS c, "
                "'08:00:2b:01:02:03'::macaddr AS d, B'1010' AS e, B'10'::varbit AS f, "
                "'(1,2)'::point AS g, '[(0,0),(1,1)]'::lseg AS h, '((0,0),(1,1))'::box AS i, "
                "'((0,0),(1,1),(2,0))'::polygon AS j, '<(0,0),1>'::circle AS k, "
                "'a fat cat'::tsvector AS l, 'fat & cat'::tsquery AS m, '[1,5)'::int4range AS n, "
                "ARRAY[1, NULL, 3] AS o, ARRAY['a\"b', 'c'] AS p, "
                "ARRAY['2024-01-01 00:00:00+00'::timestamptz] AS q, ROW(1, 'x', NULL) AS r, "
                "'pg_class'::regclass AS s, 'boolin'::regproc AS t, '1'::xid AS u, '1'::cid AS v, "
                "'(0,1)'::tid AS w, '0/16B6C50'::pg_lsn AS x, 'boolin'::regproc::oid AS y, "
                "4294967295::oid AS z, '$.a'::jsonpath AS aa, '1 2'::int2vector AS ab, "
                "'4294967295'::xid AS ac, '08:00:2b:01:02:03:04:05'::macaddr8 AS ad, "
                "'{\"(1,2)\"}'::point[] AS ae, '[2024-01-01,2024-02-01)'::daterange AS af") },
    };
}

// Texts and numbers that a writer of JSON gets wrong first.
inline QVector<Statement> hostileStatements()
{
    // One failing cast aborts a whole statement, so texts that only json accepts stand apart from
    // those cast to both types. json keeps its input, spaces and duplicate keys included; jsonb
    // keeps the last duplicate and sorts keys by length first, so "b" comes before "aa". The code
    // points start at 1 because PostgreSQL text cannot hold 0, and end at 55295, just below the
    // surrogates, which chr() rejects. In "many rows with NULLs" the periods 3, 5, 7 and 11 mix
    // the NULLs: row 105 has three, and row 1155 has one in every column but id.
    return {
        { "control characters",
            sql("SELECT string_agg(chr(i), '' ORDER BY i) AS a FROM generate_series(1, 127) i") },
        { "escapes",
            sql("SELECT E'\\x01\\x1f\\t\\n\\r\\b\\f' AS c, 'quote \" and back\\slash /' AS q") },
        { "non-ASCII",
            sql("SELECT 'Größe € 日本' AS u, U&'\\+01F600 \\FFFF \\FEFF' AS astral, "
                "U&'\\FEFFstarts with a mark' AS bom, U&'\\FEFF' AS bom_alone, "
                "U&'\\FFFE\\FDD0\\+10FFFF\\+01FFFE' AS nonchars, U&'\\00A0\\2028\\2029' AS spaces, "
                "U&'\\0080\\07FF\\0800\\FFFD' AS edges") },
        { "long texts",
            sql("SELECT repeat('x', 100000) AS a, repeat('ä\"', 5000) AS b, "
                "repeat(U&'\\+01F600', 3000) AS c") },
        { "json texts",
            sql("SELECT t::json AS a, t::jsonb AS b FROM unnest(ARRAY["
                "'[12345678901234567890, 1.0000000000000000001, 1E+2, 0.1e1, -0, "
                "9007199254740993]', "
                "'[123.4500, 1e-400, 1e308, -1.5E-7, 0.000001, 100000000000000000000]', "
                "'{\"ä\": 1, \"A\": {\"x\": 1}, \"A\": {\"y\": [2]}, \"é\": 0, \"e\\u0301\": 1}', "
                "E'\\t{ \"a\" :\\n [ ] ,\"b\":\"\\\\u00e9\\\\n\\\\/\\\\u001f\"}\\r', "
                "'\"\\ud83d\\ude00 \\uffff\"', U&'\"\\FEFFx\"', U&'{\"\\+01F600\": \"\\FFFF\"}', "
                "repeat('[', 1022) || repeat(']', 1022), repeat('[', 1023) || repeat(']', 1023)"
                "]) t") },
        { "json texts that jsonb refuses",
            sql("SELECT t::json AS a FROM unnest(ARRAY['\"\\u0000\"', '\"\\udc00 \\ud800x\"', "
                "'{\"a\\u0000b\": 2, \"\\ud800\": 3, \"\\uffff\": []}', "
                "'{\"a\":1,\"a\":{\"b\":2},\"a\":[3]}']) t") },
        { "json texts written straight",
            sql(R"(SELECT t::json AS a, t::jsonb AS b FROM unnest(ARRAY[)"
                R"('{"n": 5, "tag": "k5"}', '[]', '{}', '"x"', '42', 'null', '[true, false]', )"
                R"('{"a": {"b": [1, 2.50, -0, 1e5, 1.0, 100.00, 0.0001, 0.00001, -0.0, )"
                R"(123456789012345, 1234567890123456, 12345678901234567890, 0.1234567890123456]}, )"
                R"("c": [], "d": {}}', )"
                R"('{"e": "q\" b\\ \/ \b\f\n\r\t\u0001\u001F\u007f", "u": "\u00e9 € 😀 \uffff"}', )"
                R"('{"b": 1, "aa": 2, "ä": 3, "z": {"y": 1, "x": [{}]}}', )"
                R"('{"größe": "日本", "\u00e4": "a b", "e\u0301": "\ud83d\ude00"}', )"
                R"('"\ufeffmark"', )"
                R"(repeat('{"a": ', 32) || '1' || repeat('}', 32), )"
                R"(repeat('[', 33) || repeat(']', 33)]) t)") },
        { "float texts at the edges of their notations",
            sql("SELECT f::float8 AS d, f::float4 AS r FROM unnest(ARRAY['1e+20', '-1e+20', "
                "'1e19', '2e19', '18446744073709551616', '1e15', '123456789012345', "
                "'1234567890123456', '-0', '0', '1.5e-07', '0.0001', '0.00012', '0.00001', "
                "'1e-5', 'NaN', 'Infinity', '-Infinity', '0.1', '0.30000000000000004', "
                "'0.14285714285714285', '14285.714285714286', '123.456', '-0.5', '100', "
                "'1e30', '1.5e-30', '1e-44', '1e-45', '3.4028235e38', '1.17549435e-38', "
                "'16777217', '0.000123456789012345', '9.99999999999999e-5', "
                "'1.2345678901234567e+22', '1.2345678901234567e+21', '1.4285714285714285e-05', "
                "'9007199254740993.5', '0.0001428571428571429']) f") },
        { "float8 texts near the ends of its range",
            sql("SELECT f::float8 AS d FROM unnest(ARRAY['1e300', '1.5e-300', '1e-310', "
                "'5e-324', '2.2250738585072014e-308', '1.7976931348623157e308', '-1e-300', "
                "'1e-301', '9.999999999999999e299']) f") },
        { "numeric texts with trailing zeros",
            sql("SELECT n::numeric AS a FROM unnest(ARRAY['1.500', '100.000', '0.000100', "
                "'-0.00120', '0.00010', '0.000010', '1000000000000000000.0', "
                "'10000000000000000000.0', '123456789012345.000', '1234567890123456.0', "
                "'-123456789012345.50', '12.3450', '99999999999999.90', '0.0', '-0.000', "
                "'1e300', '1e-300', '1e-400', '-1e-300', '0.1000000000000000000000']) n") },
        { "number-like texts",
            sql("SELECT ' 42'::text AS a, '42 '::text AS b, '-0'::text AS c, '1e5'::text AS d, "
                "'true'::text AS e, 'null'::text AS f, '0x10'::text AS g") },
        { "every code point of a plane",
            sql("SELECT string_agg(chr(i), '' ORDER BY i) AS a FROM generate_series(128, 55295, 7) "
                "i") },
        { "many rows with NULLs",
            sql("SELECT i AS id, CASE WHEN i % 3 = 0 THEN NULL ELSE i * 1.5 END AS x, "
                "CASE WHEN i % 5 = 0 THEN NULL ELSE 'r' || i END AS t, "
                "CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 0 END AS b, "
                "CASE WHEN i % 11 = 0 THEN NULL ELSE i::int8 * 2654435761 END AS big "
                "FROM generate_series(1, 3000) i") },
        { "float8 spread",
            sql("SELECT (i * 1.2345e-5)::float8 AS a, (1 / i::float8) AS b, (i::float8 ^ 7) AS c, "
                "(i::float8 ^ -9) AS d, (i * 1e15)::float8 AS e, (i * 0.1)::float8 AS f "
                "FROM generate_series(1, 3000) i") },
        { "numeric spread",
            sql("SELECT round((i * 3.14159)::numeric % 1000000, 3) AS a, (i / 7.0)::numeric AS b, "
                "(i * 1e-8)::numeric AS c, (i::numeric * 1e10) AS d, "
                "(i::numeric ^ 5)::numeric(40,3) AS e, (-i * 0.0001)::numeric AS f "
                "FROM generate_series(1, 3000) i") },
    };
}

// Result shapes: names and row counts.
inline QVector<Statement> shapeStatements()
{
    // Each entry breaks an assumption about rows and columns. "no rows" still has named, typed
    // columns, while "no columns" returns three rows with nothing in them. In "duplicate names" x
    // is 1 and 3, and y is 'two' and NULL, so an object keyed by name has to settle on one of
    // each. PostgreSQL folds unquoted names to lower case, so "B" and b remain two columns. The
    // four unnamed columns all arrive as ?column?. "several statements" produces two results with
    // different column names, so it matters which of them is read.
    return {
        { "no rows", sql("SELECT 1 AS a, 'x' AS b WHERE false") },
        { "no rows, typed",
            sql("SELECT now() AS t, 1.5::numeric AS n, '{}'::jsonb AS j WHERE false") },
        { "no columns", sql("SELECT FROM generate_series(1, 3)") },
        { "duplicate names", sql("SELECT 1 AS x, 'two' AS y, 3 AS x, NULL AS y") },
        { "non-ASCII names",
            sql("SELECT 1 AS \"größe\", 2 AS U&\"\\+01F600\", 3 AS \"日本\", 4 AS U&\"\\E000\", "
                "5 AS \" \", 6 AS \"B\", 7 AS b") },
        { "names with escapes",
            sql("SELECT 1 AS \"a\"\"b\", 2 AS \"back\\slash\", 3 AS U&\"tab\\0009x\", "
                "4 AS U&\"\\001f\", 5 AS U&\"\\FEFFmark\"") },
        { "unnamed columns", sql("SELECT 1, 2, 'x', now() - now()") },
        { "several statements", sql("SELECT 1 AS first; SELECT 2 AS second") },
    };
}

// Date-time values to be read under each time zone: daylight-saving
// changes of the zones of the tests, the edges of 1970 and 2038, the years
// 1 to 9999, BC dates, infinity, and fractions that round.
inline QVector<Statement> dateTimeStatements()
{
    // Casting a timestamptz to timestamp, date or time uses the session's TimeZone, so those
    // columns change with the server zone although the instants do not. The generated dates are
    // valid in any year because the day never exceeds 28: y = 2024 gives 2024-09-09 08:44:22.4. A
    // negative year means BC. The odd steps keep minutes, seconds and fractions moving; around
    // each of the eight changes, 60.5 s steps over six hours give 358 rows. In "fractions that
    // round", 999500 microseconds become 12:00:01.000 when rounded to milliseconds, but
    // 12:00:00.999 when cut off.
    return {
        { "year 2024 in steps of 37 minutes",
            sql("SELECT t AS tz, t::timestamp AS ts, t::date AS d, t::time AS tm, "
                "t::timetz AS ttz FROM generate_series(timestamptz '2024-01-01 "
                "00:00:00.123456+00', "
                "timestamptz '2025-01-01 00:00:00+00', interval '37 min 13.0001 s') t") },
        { "around the changes of 2024 minute by minute",
            sql("SELECT t AS tz, t::timestamp AS ts FROM (SELECT generate_series(c - interval '3 "
                "hours', c + interval '3 hours', interval '1 min 0.5 s') AS t FROM unnest(ARRAY["
                "timestamptz '2024-03-10 07:00:00+00', '2024-11-03 06:00:00+00', "
                "'2024-03-31 01:00:00+00', '2024-10-27 01:00:00+00', '2024-04-06 15:00:00+00', "
                "'2024-10-05 15:30:00+00', '2024-03-10 05:30:00+00', '2024-11-03 04:30:00+00']) c) "
                "s") },
        { "the edges of 1970 and 2038",
            sql("SELECT t AS tz, t::timestamp AS ts FROM (SELECT generate_series(c - interval '4 "
                "days', c + interval '4 days', interval '1 h 1 min 1.001 s') AS t FROM "
                "unnest(ARRAY["
                "timestamptz '1970-01-01 00:00:00+00', '2038-01-19 03:14:07+00', "
                "'2037-12-31 23:59:59+00']) c) s") },
        { "the years 1 to 9999",
            sql("SELECT make_timestamptz(y, 1 + y % 12, 1 + y % 28, y % 24, y % 60, (y % 600) / "
                "10.0, "
                "'UTC') AS tz, make_timestamp(y, 1 + y % 12, 1 + y % 28, y % 24, y % 60, "
                "(y % 600) / 10.0) AS ts, make_date(y, 1 + y % 12, 1 + y % 28) AS d "
                "FROM generate_series(1, 9999, 7) y") },
        { "BC and infinity",
            sql("SELECT timestamptz '0044-03-15 12:00:00+00 BC' AS a, "
                "timestamptz '4713-01-01 00:00:00+00 BC' AS b, 'infinity'::timestamptz AS c, "
                "'-infinity'::timestamptz AS d, timestamp '0001-01-01 00:00:00 BC' AS e, "
                "date '0001-12-31 BC' AS f, 'infinity'::timestamp AS g, "
                "timestamptz '294276-12-31 23:59:59+00' AS h, timestamptz '10000-01-01 "
                "00:00:00+00' "
                "AS i, timestamptz '9999-12-31 23:59:59.999999+00' AS j, "
                "timestamptz '0001-01-01 00:00:00+00' AS k") },
        { "fractions that round",
            sql("SELECT timestamptz '2024-06-01 12:00:00+00' + f * interval '1 microsecond' AS tz, "
                "timestamp '2024-06-01 12:00:00' + f * interval '1 microsecond' AS ts, "
                "time '12:00:00' + f * interval '1 microsecond' AS tm FROM unnest(ARRAY[0, 1, 499, "
                "500, 501, 999, 1000, 1499, 1500, 123456, 499999, 500000, 999499, 999500, 999949, "
                "999950, 999999]) f") },
        { "old zone offsets",
            sql("SELECT t AS tz FROM generate_series(timestamptz '1850-01-01 00:00:00+00', "
                "timestamptz '1990-01-01 00:00:00+00', interval '97 days 3 hours 17 min') t") },
        { "sentinels and local mean times",
            sql("SELECT t AS tz, t::timestamp AS ts, t::date AS d FROM unnest(ARRAY["
                "timestamptz '0001-01-01 00:00:00+00', '0001-01-01 00:00:00.9996+00', "
                "'1850-01-01 00:00:00+00', '1883-11-18 16:59:59.5+00', "
                "'1883-11-18 17:00:00+00', '1892-01-01 00:00:00+00', '1893-04-01 00:00:00+00', "
                "'1900-01-01 00:00:00+00', '1937-06-30 23:59:59.999+00', "
                "'1970-01-04 00:00:00+00', '1972-01-06 12:34:56.789+00', "
                "'1972-01-07 00:44:29+00', '0044-03-15 12:00:00+00 BC', "
                "'9999-12-31 23:59:59.999999+00', '9999-12-31 12:00:00+00']) t") },
        { "BC years",
            sql("SELECT make_date(-y, 1 + y % 12, 1 + y % 28) AS d, make_timestamp(-y, 1 + y % "
                "12, 1 + y % 28, y % 24, y % 60, (y % 600) / 10.0) AS ts, make_timestamptz(-y, "
                "1 + y % 12, 1 + y % 28, y % 24, y % 60, (y % 600) / 10.0, 'UTC') AS tz "
                "FROM generate_series(1, 4713, 7) y") },
    };
}

// The zones that the tests read under: on the client (TZ) and, for the
// offsets in the server's text, the session's TimeZone.
inline QVector<QByteArray> clientZones()
{
    // The zones differ in kind. Asia/Kathmandu is at +05:45, America/St_Johns has a half-hour
    // offset with daylight saving, and Australia/Lord_Howe moves its clocks by only 30 minutes, so
    // code that assumes whole hours fails on them. The last entry stands for no TZ at all, and its
    // results depend on the machine's own zone; expected values for it have to be computed at run
    // time, not written down.
    return { "UTC", "Europe/Berlin", "America/New_York", "Asia/Kathmandu", "Australia/Lord_Howe",
        "America/St_Johns", QByteArray() /* unset */ };
}

// These names are for the session, not for setClientZone(). The server prints a timestamptz with
// the offset of its TimeZone: 2024-06-01 12:00 UTC reads 17:45:00+05:45 under Asia/Kathmandu and
// 09:30:00-02:30 under America/St_Johns. There is no unset entry, since a session always has some
// TimeZone.
inline QVector<QByteArray> serverZones()
{
    // Africa/Monrovia brings offsets with seconds into the server's text. It stood at -00:44:30
    // until January 1972, so the value 1972-01-07 00:44:29+00 in the date-time statements is
    // printed as 1972-01-06 23:59:59-00:44:30, one second before the zone changed. A parser that
    // expects only hours and minutes after the sign fails there.
    return { "UTC", "Asia/Kathmandu", "America/St_Johns", "Europe/Amsterdam", "Australia/Lord_Howe",
        "Europe/Berlin", "America/New_York", "Africa/Monrovia" };
}

// Sets the process's TZ (unset for an empty name) and has the C library
// read it, as a host started under it would.
inline void setClientZone(const QByteArray &zone)
{
    // Unset and empty are different to the C library: without TZ it uses the system's zone, while
    // an empty TZ means UTC. A null and an empty QByteArray both take this branch. The environment
    // belongs to the whole process, so call this while no other thread reads it or converts local
    // times.
    if (zone.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    // Has to follow the change, because the C library keeps the zone it has already loaded and
    // localtime_r() need not look at TZ again. The former value is not saved; a caller that wants
    // it back must read TZ before the first call.
    tzset();
}

} // namespace ValueStatements

#endif
