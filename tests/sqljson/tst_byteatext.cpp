// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// bytea texts into item values, offline: the read path's column
// (PsqlJson::PostgresColumn, which reads the server's hex and escape forms
// itself, a block at a time) against the reference (the driver's value,
// converted by SqlJson::postgresValueToJson), byte for byte, and column
// mode's plain text against the driver's value's. The values sit around
// Base64's padding and the read's blocks; the texts include those that the
// server never writes (upper-case hex, odd digits, other escapes), which
// PQunescapeBytea reads in ways of its own and so take the reference's way.
// The server's own texts of both forms are read in tst_resulttext.
#include <sqljson/byteatext.h>
#include <sqljson/compactjson.h>
#include <sqljson/parsedjson.h>
#include <sqljson/postgresoids.h>
#include <sqljson/postgrestext.h>

#include <QtTest>

namespace {

using PostgresOids::kByteaOid;

// The read's block is 768 bytes.
constexpr int kBlock = 768;

// The hex form, as the server writes it with bytea_output = hex.
QByteArray hexText(const QByteArray &bytes)
{
    return QByteArray("\\x") + bytes.toHex();
}

// The escape form, as the server writes it with bytea_output = escape (as
// the driver's connections have it): a backslash doubled, the bytes outside
// printable ASCII as three octal digits.
QByteArray escapeText(const QByteArray &bytes)
{
    QByteArray text;
    for (const char c : bytes) {
        const uchar b = uchar(c);
        if (b == '\\')
            text += "\\\\";
        else if (b < 0x20 || b > 0x7e)
            text += '\\' + QByteArray::number(b, 8).rightJustified(3, '0');
        else
            text += c;
    }
    return text;
}

QByteArray allBytes()
{
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    return bytes;
}

// Bytes without a pattern, the same in every run.
QByteArray scrambledBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    quint32 state = 0x2545f491u;
    for (int i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

} // namespace

class TestByteaText : public QObject {
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
};

void TestByteaText::texts_data()
{
    QTest::addColumn<QByteArray>("text");
    // Whether the read path writes the value itself rather than through the
    // reference: the server's two forms.
    QTest::addColumn<bool>("direct");

    const QVector<QPair<const char *, QByteArray>> values {
        { "empty", QByteArray() },
        { "1 byte", QByteArray("\xfb", 1) },
        { "2 bytes", QByteArray("\x00\xff", 2) },
        { "3 bytes", QByteArray("\\x4", 3) },
        { "4 bytes", QByteArray("\xde\xad\xbe\xef", 4) },
        { "bytes 00 to ff", allBytes() },
        { "one block", scrambledBytes(kBlock) },
        { "one block and a byte", scrambledBytes(kBlock + 1) },
        { "two blocks and two bytes", scrambledBytes(2 * kBlock + 2) },
        { "many blocks", scrambledBytes(20000) },
        // Column mode's plain text: UTF-8 up to the first zero byte.
        { "UTF-8 text", QByteArray("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80") },
        { "a byte order mark first",
            QByteArray("\xef\xbb\xbf"
                       "abc") },
        { "UTF-8 that is not", QByteArray("a\xc3(\xed\xa0\x80\xff") },
        { "a zero byte after a block of text", QByteArray(kBlock + 10, 'a') + '\0' + "rest" },
        { "text over three blocks", QByteArray(3 * kBlock + 5, 'z') },
        { "backslashes and quotes", QByteArray("\\\\x41 \"q\" \\") },
    };
    for (const auto &value : values) {
        QTest::addRow("hex: %s", value.first) << hexText(value.second) << true;
        QTest::addRow("escape: %s", value.first) << escapeText(value.second) << true;
    }
    // The server writes lower-case digits; PQunescapeBytea reads both.
    QTest::newRow("hex: upper-case digits") << QByteArray("\\xDEADBEEF00FF") << true;
    QTest::newRow("hex: mixed case beyond a block")
        << QByteArray("\\x") + QByteArray(kBlock + 7, 'A') + QByteArray(kBlock + 7, 'b') << true;
    // Bytes that the server would escape, as they are.
    QTest::newRow("escape: bytes beyond ASCII unescaped") << QByteArray("\xc3\xa9\x7f\x01") << true;

    // Texts that the server does not write: the reference's way.
    QTest::newRow("hex: an odd digit") << QByteArray("\\x414") << false;
    QTest::newRow("hex: one digit") << QByteArray("\\x4") << false;
    QTest::newRow("hex: no digit") << QByteArray("\\xg1") << false;
    QTest::newRow("hex: a blank between bytes") << QByteArray("\\x41 42") << false;
    QTest::newRow("hex: a bad digit two blocks on")
        << QByteArray("\\x") + QByteArray(4 * kBlock + 2, 'f') + "0z" << false;
    QTest::newRow("hex: a NUL within the length") << QByteArray("\\x41\0"
                                                                "042",
        8) << false;
    QTest::newRow("escape: upper-case X") << QByteArray("\\X4142") << false;
    QTest::newRow("escape: a backslash at the end") << QByteArray("ab\\") << false;
    QTest::newRow("escape: an unknown escape") << QByteArray("a\\9b") << false;
    QTest::newRow("escape: octal beyond a byte") << QByteArray("\\400") << false;
    QTest::newRow("escape: two octal digits") << QByteArray("\\38x") << false;
    QTest::newRow("escape: a bad escape two blocks on")
        << QByteArray(2 * kBlock + 1, 'q') + "\\q" << false;
    QTest::newRow("escape: a NUL within the length") << QByteArray("ab\0cd", 5) << false;
}

void TestByteaText::texts()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, direct);

    PsqlJson::TextWriter alone;
    QCOMPARE(PsqlJson::appendByteaBase64(&alone, text.constData(), text.size()), direct);
    if (!direct)
        QCOMPARE(alone.size(), 0);

    // Within a row, after what was written before the value.
    const char before[] = "[{\"a\":1,\"v\":";
    PsqlJson::ResultState state;
    PsqlJson::TextWriter read;
    read.appendAscii(before, int(sizeof before) - 1);
    PsqlJson::PostgresColumn(kByteaOid).appendValue(&read, text.constData(), text.size(), &state);
    PsqlJson::TextWriter reference;
    reference.appendAscii(before, int(sizeof before) - 1);
    PsqlJson::ParsedJson json;
    PsqlJson::appendDriverValue(&reference, kByteaOid, text.constData(), &json);
    QCOMPARE(read.take(), reference.take());

    // libpq's text is NUL-terminated: the driver reads up to the NUL.
    const QString plain = SqlJson::byteaPlainText(text.constData());
    const QString driver
        = SqlJson::postgresDriverValue(kByteaOid, text.constData(), true).toString();
    QCOMPARE(plain, driver);
    QCOMPARE(plain.isNull(), driver.isNull());
}

QTEST_GUILESS_MAIN(TestByteaText)
#include "tst_byteatext.moc"
