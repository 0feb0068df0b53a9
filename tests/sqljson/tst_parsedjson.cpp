// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The json column reader against the conversion it replaces (Qt's
// QJsonDocument::fromJson inside "[" and "]", written by the row writer):
// named texts of every kind, texts that are no JSON among them, long runs of
// pseudo-random texts, numbers that keep their digits, repeated names whose
// earlier value Qt's reader would leak (given literally, or judged by
// scalars in their place), the exported conversion, and item texts of json
// and jsonb values read from the real server.
#include "parsedjsoncheck.h"
#include "testsupport.h"

#include <query/resulttext.h>
#include <sqljson/sqljsonconversion.h>

#include <QLocale>

#include <cmath>

namespace {

using PsqlJson::ParsedJson;

// A count of zero or less gives an empty text, so the callers below need no case of their own for
// it.
QByteArray repeated(const QByteArray &piece, int times)
{
    QByteArray text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The innermost array is empty: a depth of 2 gives [[]]. The depth is thus the exact number of
// levels, which the tests at the nesting limits count on.
QByteArray nestedArrays(int depth)
{
    return repeated("[", depth) + repeated("]", depth);
}

// Here the innermost object holds the number 1, since a member needs a value: a depth of 2 gives
// {"a":{"a":1}}.
QByteArray nestedObjects(int depth)
{
    return repeated("{\"a\":", depth) + "1" + repeated("}", depth);
}

// An object of many members whose names repeat with scalar values, so that
// Qt's std::sort decides which of them is kept.
QByteArray manyRepeatedNames(int members, int names)
{
    // The value of a member is its own index, so the value that survives tells which of the equal
    // names was kept. With 5 names the members run n0, n2, n4, n1, n3 and then n0 again with the
    // value 5. The counts of names used below share no factor with 7, so all the names come up.
    QByteArray text = "{";
    for (int i = 0; i < members; ++i)
        text += (i ? ",\"n" : "\"n") + QByteArray::number((i * 7) % names)
            + "\":" + QByteArray::number(i);
    return text + "}";
}

// A name's text as Qt's reader compares names at its loosest (with the byte
// order mark that its QString of a name without escapes lacks).
QString looseName(const QByteArray &name)
{
    // The name is read as a JSON text of its own, quotes included. One that cannot be read, as the
    // lenient generator may write, stands for itself byte by byte, so that it still has a key to
    // be compared by.
    QJsonValue value;
    if (!ParsedJsonCheck::qtRead(name, &value))
        return QString::fromLatin1(name);
    const bool mark = name.startsWith("\"\xef\xbb\xbf") && !name.contains('\\');
    return ParsedJsonCheck::looseName(
        (mark ? QString(QChar(0xfeff)) : QString()) + value.toString());
}

// A small generator of texts: JSON as the server's json type takes it,
// with every kind of string, number and blank, names that repeat (with
// scalar earlier values only: Qt's reader is the reference) in objects
// small and large, and now and then a broken byte. The lenient one also
// writes what Qt's reader took but is no JSON.
class Generator {
public:
    // The seed must not be zero: next() only shifts and combines the state with itself, so a zero
    // state would give zeros for ever, and blanks() would then never end.
    Generator(quint64 seed, bool lenient) : m_state(seed), m_lenient(lenient)
    {
    }

    // Writes one value with blanks around it and then, at times, damages the finished text. The
    // damage does not depend on the lenient flag, so the strict generator gives some texts that
    // are no JSON too.
    QByteArray document()
    {
        QByteArray text;
        blanks(&text);
        value(&text, 0);
        blanks(&text);
        // A broken byte, none that could make two names the same.
        static const char kBroken[] = { '\0', '\xff', ',', ']', '}', ':' };
        // The entries are single chars, so sizeof is their count, the NUL among them. About 1 text
        // in 16 gets such a byte and 1 in 32 is cut below, which makes roughly 1,250 and 625 of
        // 20,000 texts. A letter in this list could turn the name "b" into "a" after value() had
        // kept the two apart.
        if (next() % 16 == 0 && !text.isEmpty())
            text[int(next() % quint64(text.size()))] = kBroken[below(int(sizeof kBroken))];
        // With size() + 1 as the divisor the new length runs from 0 to the full size, so a text
        // may come out empty or whole, and the division holds for an empty text as well.
        if (next() % 32 == 0)
            text.truncate(int(next() % quint64(text.size() + 1)));
        return text;
    }

private:
    // A xorshift generator of 64 bits. The same seed gives the same run of numbers, so the index
    // of a failing text is enough to find that text again, as long as no draw is added, removed or
    // moved in the code that uses it.
    quint64 next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }

    // Gives 0 to n - 1, so n must be at least 1. The slight lean of the remainder towards low
    // numbers does not matter for small n out of 64 bits.
    int below(int n)
    {
        return int(next() % quint64(n));
    }

    // The array's length comes from its type, so a list can grow without a count to keep in step.
    // The pieces are appended as C strings, which end at the first NUL: a raw NUL cannot be one of
    // them, while the six characters of its escape can.
    template<size_t N> const char *pick(const char *const (&pieces)[N])
    {
        return pieces[below(int(N))];
    }

    // Each further blank comes with a chance of 1 in 4, so three calls in four write nothing. The
    // four characters are all the blanks that JSON knows.
    void blanks(QByteArray *text)
    {
        static const char kBlanks[] = { ' ', '\t', '\n', '\r' };
        while (below(4) == 0)
            text->append(kBlanks[below(4)]);
    }

    void string(QByteArray *text)
    {
        static const char *const kPieces[] = { "a", "b", "key", "\\\"", "\\\\", "\\/", "\\b", "\\f",
            "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00e9", "\\u20AC", "\\ud83d\\ude00",
            "\\ud800", "\\udfff", "\\ud800\\ud800", "\\ude00\\ud83d", "\\ud800\\u0041", "\\uffff",
            "\\uFFFF", "\\ufffd", "\\ue000", "\\ue7ff", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
            "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xef\xbf\xbd", "\xee\x80\x80", "\xed\x9f\xbf", " ",
            "\xef\xbb\xbf", "\\ufeff" };
        // A single one of these makes the text no JSON: unknown escapes, raw control characters,
        // an overlong NUL, an encoded surrogate, and a backslash before a character of two bytes.
        static const char *const kLenientPieces[]
            = { "\\x", "\\'", "\t", "\x01", "\xc0\x80", "\xed\xa0\x80", "\\\xc3\xa9" };
        text->append('"');
        const int pieces = below(5);
        for (int i = 0; i < pieces; ++i)
            text->append(m_lenient && below(8) == 0 ? pick(kLenientPieces) : pick(kPieces));
        text->append('"');
    }

    // Of five equal chances one goes to a random double or integer and one to random digits. The
    // rest go to the fixed list, or one of them to the lenient list if the generator is lenient.
    void number(QByteArray *text)
    {
        // Many of these sit at an edge: around 2^53, at the ends of 64 bits, and at both ends of a
        // double's range. Some, such as 1e400 and 2e-324, are valid JSON but have no double that
        // the reader takes, so a text can count as JSON and still be refused.
        static const char *const kNumbers[] = { "0", "-0", "1", "-1", "42", "0.5", "-0.25", "1e3",
            "1E-3", "2.5e+10", "0.1", "1.0", "100", "1e21", "1e-7", "5e-324", "3e-324", "2e-324",
            "1.5e308", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
            "9007199254740991", "-9007199254740992", "9007199254740993", "123456.789",
            "0.30000000000000004", "0e0", "-0.0", "0.000", "1E+2", "1e400", "1e-400",
            "9223372036854775807", "9223372036854775808", "-9223372036854775809",
            "18446744073709551616", "1152921504606846976", "0.12345678901234567",
            "123456789012345678901234567890", "2.50", "1e-320" };
        static const char *const kLenientNumbers[]
            = { ".5", "-.5", "1.", "1.e5", "-", "01", "1e", "00.5", "+1" };
        const int kind = below(5);
        if (kind == 0) {
            // A double's own shortest text, or an integer.
            const quint64 bits = next();
            // The random bits become a double as they are, which spreads the values over all
            // exponents. Infinities and NaN can come up too, and as JSON has no text for them, 7
            // is written instead. In half of the cases an integer takes the place of the double,
            // shifted by 0 to 62 bits so that short and long ones both occur.
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (below(2) == 0)
                d = double(qint64(next()) >> below(63));
            text->append(std::isfinite(d)
                    ? QByteArray::number(d, below(2) ? 'g' : 'e', QLocale::FloatingPointShortest)
                    : QByteArray("7"));
        } else if (kind == 1) {
            // Digits that a double may or may not hold.
            if (below(2))
                text->append('-');
            // The first digit is 1 to 9, because a longer number must not begin with 0 in JSON.
            // The rest brings the number to 30 digits at most, well beyond the 17 that tell any
            // two doubles apart.
            const int digits = 1 + below(30);
            text->append(char('1' + below(9)));
            for (int i = 1; i < digits; ++i)
                text->append(char('0' + below(10)));
            if (below(2)) {
                // The loop counts down to 0 inclusive, so there are 1 to 20 digits after the
                // point. At least one is needed, as "1." is no JSON.
                text->append('.');
                for (int i = below(20); i >= 0; --i)
                    text->append(char('0' + below(10)));
            }
            // The exponent lies between -40 and 39. With up to 30 digits before the point the
            // number stays far inside a double's range, so these numbers test digits and not
            // overflow.
            if (below(3) == 0)
                text->append("e" + QByteArray::number(below(80) - 40));
        } else if (m_lenient && kind == 2) {
            text->append(pick(kLenientNumbers));
        } else {
            text->append(pick(kNumbers));
        }
    }

    // Below five levels of containers the draw is from six cases instead of eight, which leaves
    // words, numbers and strings. That bounds the recursion. The value begins with its own first
    // byte and never with a blank, and the object case relies on this when it looks at a member.
    void value(QByteArray *text, int depth)
    {
        switch (below(depth > 4 ? 6 : 8)) {
        case 0:
            text->append(below(2) ? "true" : below(2) ? "false" : "null");
            break;
        case 1:
        case 2:
            number(text);
            break;
        case 3:
        case 4:
        case 5:
            string(text);
            break;
        case 6: {
            text->append('[');
            blanks(text);
            // Between zero and three elements, with a comma written before each but the first, so
            // no comma is left at the end.
            const int elements = below(4);
            for (int i = 0; i < elements; ++i) {
                if (i)
                    text->append(',');
                blanks(text);
                value(text, depth + 1);
                blanks(text);
            }
            text->append(']');
            break;
        }
        default: {
            text->append('{');
            blanks(text);
            // Now and then beyond 16 members, where Qt's std::sort no longer
            // keeps the order of equal names.
            const int members = below(8) == 0 ? 17 + below(40) : below(5);
            // After a name took an object or an array it does not come again
            // (as any name that Qt's reader might take for it). Beyond 16
            // members, where Qt's reader may keep an earlier value of a name
            // and drop a later one, a name that came takes no object or
            // array either.
            QSet<QString> closed;
            // Holds the names that came with any value, while closed holds those that took an
            // object or an array. Both belong to this one object: a nested object starts with
            // empty sets, as names repeat only within their own object.
            QSet<QString> seen;
            for (int i = 0; i < members; ++i) {
                if (i)
                    text->append(',');
                blanks(text);
                QByteArray name;
                if (below(3) == 0) {
                    // Several entries are one name in two spellings, such as the raw and the
                    // escaped form of U+00E9, so repeats come up that a comparison of bytes would
                    // miss. The literal with the byte order mark is split before its "a", because
                    // a hex escape in C++ runs on over all hex digits and would take the letter
                    // in.
                    static const char *const kNames[] = { "\"a\"", "\"b\"", "\"\"", "\"A\"",
                        "\"\\u00e9\"", "\"\xc3\xa9\"", "\"\\ud800\"", "\"\xf0\x9f\x98\x80\"",
                        "\"\\ud83d\\ude00\"", "\"\\ue000\"", "\"\xee\x80\x80\"", "\"\xef\xbf\xbd\"",
                        "\"\\ufffd\"", "\"\\uffff\"", "\"\xef\xbf\xbf\"",
                        "\"\xef\xbb\xbf"
                        "a\"",
                        "\"\\ufeffa\"" };
                    name = pick(kNames);
                } else {
                    string(&name);
                }
                // The value is made apart and before its name is written, since its kind decides
                // whether the name may stay.
                QByteArray member;
                value(&member, depth + 1);
                const bool container = member.startsWith('[') || member.startsWith('{');
                // After "a":[1] a second "a" at index 1 becomes "#1", whatever its value is. After
                // "a":1 a second "a" with an array stays in a small object, but is renamed in one
                // of more than 16 members. No name or piece in the lists holds a "#" and the index
                // differs from member to member, so the new name cannot repeat.
                if (closed.contains(looseName(name))
                    || (container && members > 16 && seen.contains(looseName(name))))
                    name = "\"#" + QByteArray::number(i) + "\"";
                // This comes after the renaming, so the sets hold the name that is really written.
                if (container)
                    closed.insert(looseName(name));
                seen.insert(looseName(name));
                text->append(name);
                blanks(text);
                text->append(':');
                blanks(text);
                text->append(member);
                blanks(text);
            }
            text->append('}');
        }
        }
    }

    quint64 m_state;
    bool m_lenient;
};

// Gives the text of one row with one column: "j" and [1] become [{"j":[1]}]. Both arguments go
// into a single arg() call, which fills the places in one pass, so a "%1" inside the value stays
// as it is. The column name is not escaped and must need no escaping.
QString itemText(const char *column, const QString &valueText)
{
    return QStringLiteral("[{\"%1\":%2}]").arg(QLatin1String(column), valueText);
}

} // namespace

Q_DECLARE_METATYPE(QJsonValue)

class TestParsedJson : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order of their declaration. A slot whose name ends in _data
    // is no test: it is called before the slot it is named after and fills the table whose rows
    // that slot then runs through.
    void asQtReadsIt_data();
    void asQtReadsIt();
    void pseudoRandomJson();
    void pseudoRandomTexts();
    void keptDigits_data();
    void keptDigits();
    void writtenDirectly_data();
    void writtenDirectly();
    void repeatedNames_data();
    void repeatedNames();
    void repeatedContainerNames();
    void exportedConversion_data();
    void exportedConversion();
    void throughTheServer_data();
    void throughTheServer();
};

// The column "taken" is what ParsedJson::read() must return. False does not mean that the text is
// no JSON: 1e400 and 1,024 nested arrays are valid JSON, but lie beyond the range of a double and
// the depth that the reader accepts.
void TestParsedJson::asQtReadsIt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("taken");
    const auto add = [](const char *name, const QByteArray &text, bool taken) {
        QTest::newRow(name) << text << taken;
    };

    add("object", R"({"b": [true, false, null], "a": {"y": 1, "x": "s"}, "": {}})", true);
    add("array", R"([1, "two", [], {}, [[3]]])", true);
    add("scalars", "\"just a string\"", true);
    add("true", "true", true);
    add("null", "null", true);
    add("blanks around", " \t\r\n 7 \n", true);
    add("no blanks anywhere", R"({"a":[1,2,{"b":[]}],"c":"d"})", true);
    add("blanks everywhere", "{ \"a\" :\t[ 1 ,\n2 ] ,\r\"b\" : { } }", true);
    add("raw names by code points",
        "{\"z\":1,\"\xc3\xa9\":2,\"\xe2\x82\xac\":3,\"\xf0\x9f\x98\x80\":4,\"\xee\x80\x80\":5,"
        "\"\xef\xbf\xbd\":6,\"A\":7,\"\":8}",
        true);
    add("escaped names by UTF-16 units",
        R"({"\ud83d\ude00":1,"\ue000":2,"\uffff":3,"\ud800":4,"\udbff":5,"\udfff":6,"\u00e9":7})",
        true);
    add("raw and escaped names mixed",
        "{\"\\ud83d\\ude00\":1,\"\xee\x80\x80\":2,\"\\ue000x\":3,\"\xf0\x9f\x98\x80y\":4,"
        "\"\\uffff\":5,\"\xef\xbf\xbf\":6}",
        true);
    add("a lone surrogate name and a raw U+FFFD are one name to Qt",
        "{\"\\ud800\":1,\"\xef\xbf\xbd\":2,\"\\udfff\":3}", true);
    add("byte order marks first in strings",
        "[\"\xef\xbb\xbf"
        "abc\", \"\xef\xbb\xbf\", \"x\xef\xbb\xbf\", \"\xef\xbb\xbf\xef\xbb\xbf"
        "a\", "
        "\"\\ufeffabc\", \"\xef\xbb\xbf"
        "ab\\n\", \"\xef\xbb\xbf\xc3\xa9\"]",
        true);
    add("byte order marks first in names",
        "[{\"\xef\xbb\xbf"
        "a\":1,\"a\":2}, {\"b\":1,\"\xef\xbb\xbf"
        "a\":2}, "
        "{\"\\ufeffa\":1,\"\xef\xbb\xbf"
        "a\":2}, {\"\xef\xbb\xbf"
        "a\":1,\"\\ufeffa\":2}, "
        "{\"\\u0061\":1,\"\xef\xbb\xbf"
        "a\":2}, {\"\xef\xbb\xbf\":1,\"\":2}, "
        "{\"\xef\xbb\xbf\xef\xbb\xbf"
        "a\":1,\"\xef\xbb\xbf"
        "a\":2}]",
        true);
    add("repeated name, scalar earlier values", R"({"a":1,"b":2,"a":"three","a":[4]})", true);
    add("repeated escaped and raw name", "{\"\\u00e9\":1,\"\xc3\xa9\":2}", true);
    // 17 is the first count past the 16 members up to which equal names keep their order; the
    // larger objects go far beyond it.
    add("repeated names among 17 members", manyRepeatedNames(17, 5), true);
    add("repeated names among 40 members", manyRepeatedNames(40, 9), true);
    add("repeated names among 300 members", manyRepeatedNames(300, 31), true);
    add("every escape", R"("\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20ac \uD83D\uDE00")", true);
    add("NUL escape", R"({"a":"x\u0000y"})", true);
    add("lone high surrogate", R"("\ud800")", true);
    add("lone low surrogate", R"("\udc00")", true);
    add("reversed pair", R"("\ude00\ud83d")", true);
    add("two high surrogates, then a pair", R"("\ud800\ud800\udc00x")", true);
    add("high surrogate before another escape", R"("\udbff\u0041\ud800\n")", true);
    add("surrogate name", R"({"\ud800":1,"\udfff":2,"a":3})", true);
    add("lone surrogates beside U+FFFF and U+E000",
        "[\"\\uffff\\ud800\\uFFFF\", \"\xef\xbf\xbf\\udc00\xee\x80\x80\", \"\\ue000\\ue7ff\", "
        "{\"\\uffff\\ue000\":\"\\udfff\xef\xbf\xbf\"}]",
        true);
    add("lone surrogate and an escaped backslash before u",
        R"(["\\ud800", "\\\ud800", "\\\\ud800"])", true);
    add("escape of another character", R"("\x\'\U0041\a")", false);
    add("escape of a control character", "\"\\\t\\\n\"", false);
    add("escape of a byte above ASCII", "\"\\\xff\"", false);
    add("escape of a lead byte, then its continuation", "\"\\\xc3\xa9\"", false);
    // An escape takes exactly four digits, so this is U+1234 followed by the character 5.
    add("five hex digits", R"("\u12345")", true);
    add("three hex digits", R"("\u123")", false);
    add("bad hex digit", R"("\u12g4")", false);
    add("raw control characters", "\"\x01\x1f\t\n\x7f\"", false);
    // The length is given because a QByteArray made from a plain literal would end at the NUL, and
    // the row would then test an unterminated string instead.
    add("raw NUL in a string", QByteArray("\"a\0b\"", 5), false);
    add("NUL outside a string", QByteArray("1\0", 2), false);
    // The first and last code points of each encoded length: U+0080 and U+07FF here, then U+0800
    // and U+FFFF with the two neighbours of the surrogates, U+D7FF and U+E000, then U+10000 and
    // U+10FFFF. The refused rows after them step just over these edges, for example C1 BF, which
    // would be U+007F in two bytes.
    add("two-byte UTF-8", "\"\xc2\x80\xdf\xbf\"", true);
    add("three-byte UTF-8 edges", "\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"", true);
    add("four-byte UTF-8 edges", "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"", true);
    add("overlong two bytes", "\"\xc1\xbf\"", false);
    add("overlong three bytes", "\"\xe0\x9f\xbf\"", false);
    add("overlong four bytes", "\"\xf0\x8f\xbf\xbf\"", false);
    add("encoded surrogate", "\"\xed\xa0\x80\"", false);
    add("beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", false);
    add("lead byte F5", "\"\xf5\x80\x80\x80\"", false);
    add("lone continuation", "\"\x80\"", false);
    add("cut sequence", "\"\xe2\x82\"", false);
    add("UTF-8 outside a string", "\xc3\xa9", false);
    add("byte order mark first",
        "\xef\xbb\xbf"
        "1",
        false);
    add("noncharacters", "\"\xef\xbf\xbe\xef\xb7\x90\"", true);
    add("integers",
        "[0, -0, 1, -1, 2147483648, 9007199254740991, -9007199254740991, 1e2, 1E5, 1e05]", true);
    add("fractions",
        "[0.5, -0.25, 0.1, 1.5e-7, 123456.789, 1e21, 1e-7, 0.000125, 0.30000000000000004]", true);
    add("zeros", "[0.0, -0.0, 0e0, -0e5, 0.000]", true);
    add("double range ends",
        "[5e-324, 3e-324, 2.2250738585072014e-308, 1.7976931348623157e308, "
        "1.7976931348623158e308]",
        true);
    add("integers that round", "[9007199254740992, 18446744073709551616, 1e19]", true);
    add("integers at the ends of 64 bits",
        "[9223372036854775807, -9223372036854775808, 9223372036854775808, "
        "-9223372036854775809, 18446744073709551615]",
        true);
    // 17 digits and 292 zeros make 309 digits, which is 1.7976931348623157e308 written without an
    // exponent.
    add("the largest double as integer digits", "17976931348623157" + repeated("0", 292), true);
    add("lenient numbers", "[.5, -.5, 1., 1.e5, -0., 5.0e-1]", false);
    add("beyond a double", "1e400", false);
    add("beyond a double in an array", "[1, 1e400]", false);
    add("beyond a double by a little", "1.7976931348623159e308", false);
    add("beyond a double as integer digits", "1" + repeated("0", 400), false);
    add("below the smallest double", "1e-400", false);
    add("jsonb's form of a number below the smallest double", "0." + repeated("0", 399) + "1",
        false);
    // The smallest double is about 4.94e-324. 2e-324 is less than half of it and rounds to zero,
    // while 3e-324 above is more than half, rounds up and is taken.
    add("rounds to zero", "2e-324", false);
    add("minus alone", "-", false);
    add("exponent without digits", "1e", false);
    add("exponent sign without digits", "1e+", false);
    add("point alone", ".", false);
    add("point and exponent", ".e5", false);
    add("leading zero", "01", false);
    add("plus sign", "+1", false);
    add("hex", "0x10", false);
    add("two points", "1.5.5", false);
    add("upper-case word", "TRUE", false);
    add("cut word", "tru", false);
    add("word and more", "truex", false);
    add("empty", "", false);
    add("only blanks", " \t ", false);
    add("form feed is no blank",
        "\x0c"
        "1",
        false);
    add("vertical tab is no blank", "1\x0b", false);
    // Between "[" and "]" this becomes [1,2], a good array for Qt's reader. In the same way
    // "1],[2" becomes [1],[2]. The new reader sees the text without the wrapper and must refuse
    // whatever is not exactly one value.
    add("two values", "1,2", false);
    add("two values with blanks", "1 , 2", false);
    add("closing the wrapper early", "1]", false);
    add("two arrays through the wrapper", "1],[2", false);
    add("closing alone", "]", false);
    add("unterminated string", "\"abc", false);
    add("backslash at the end", "\"a\\", false);
    add("lone surrogate escape cut", "\"\\ud80", false);
    add("lone surrogate, unterminated", "\"\\ud800", false);
    add("lone surrogate outside a string", "[\\ud800]", false);
    add("unterminated array", "[1, 2", false);
    add("unterminated object", "{\"a\": 1", false);
    add("comma at the end of an array", "[1,]", false);
    add("comma at the end of an object", "{\"a\":1,}", false);
    add("comma alone", "[,]", false);
    add("name without quotes", "{a:1}", false);
    add("number as a name", "{1:2}", false);
    add("missing colon", "{\"a\" 1}", false);
    add("missing comma", "{\"a\":1 \"b\":2}", false);
    add("value after the end", "[] []", false);
    add("comment", "[1 /* one */]", false);
    add("1,022 levels of arrays", nestedArrays(1022), true);
    // The wrapper's array counts as a level for Qt, whose reader stops beyond 1,024. That leaves
    // 1,023 levels for the text itself, and the new reader keeps the same limit although it has no
    // wrapper.
    add("1,023 levels of arrays", nestedArrays(1023), true);
    add("1,024 levels of arrays", nestedArrays(1024), false);
    add("1,023 levels of objects", nestedObjects(1023), true);
    add("1,024 levels of objects", nestedObjects(1024), false);
    add("5,000 levels", nestedArrays(5000), false);
    // The literal ends each piece with a raw tab, which JSON forbids inside a string. The next row
    // has the escape \t in its place and is taken.
    add("long string", "\"" + repeated("label \\\"0123\\\" \xc3\xa9\\u00e9\t", 2000) + "\"", false);
    add("long string, JSON", "\"" + repeated("label \\\"0123\\\" \xc3\xa9\\u00e9\\t", 2000) + "\"",
        true);
    // 7919 and 3000 have no common factor, so the 3,000 names are all different and come far out
    // of order: k0, k1919, k838 and so on. This tests the sorting of a large object without
    // repeats.
    add(
        "many members",
        [] {
            QByteArray text = "{";
            for (int i = 0; i < 3000; ++i)
                text += (i ? ",\"k" : "\"k") + QByteArray::number((i * 7919) % 3000)
                    + "\":" + QByteArray::number(i);
            return text + "}";
        }(),
        true);
}

void TestParsedJson::asQtReadsIt()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, taken);
    // An empty text means that the comparison found no difference. The column is still checked on
    // its own below, so a row also pins down which texts are taken.
    const QString why = ParsedJsonCheck::mismatch(text);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    ParsedJson json;
    QCOMPARE(json.read(text), taken);
}

// JSON texts: the reader takes each that Qt took, and they agree.
void TestParsedJson::pseudoRandomJson()
{
    Generator generator(0x2545f4914f6cdd1dULL, false);
    int json = 0;
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray text = generator.document();
        const QString why = ParsedJsonCheck::mismatch(text);
        // The text goes into the message percent-encoded, since it may hold control characters or
        // broken UTF-8. It shares one arg() call with the reason: in separate calls a "%22" from
        // the encoding could be taken for a place to fill.
        if (!why.isEmpty())
            QFAIL(
                qPrintable(QStringLiteral("text %1 (%2): %3")
                               .arg(i)
                               .arg(QString::fromLatin1(text.left(300).toPercentEncoding()), why)));
        ParsedJson reader;
        // Both counts add a bool as 0 or 1. They are kept apart because a text can be JSON by the
        // strict check and yet be refused for a number that no double holds.
        json += ParsedJsonCheck::StrictJson::is(text);
        taken += reader.read(text);
    }
    // Most of them are JSON, and most of those Qt took (the others hold a
    // number beyond a double).
    QVERIFY2(json > 17000 && taken > 16000,
        qPrintable(QStringLiteral("%1 JSON, %2 taken").arg(json).arg(taken)));
}

// Texts that Qt's reader took as well as JSON: the reader takes the JSON.
void TestParsedJson::pseudoRandomTexts()
{
    Generator generator(0x9e3779b97f4a7c15ULL, true);
    int json = 0;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray text = generator.document();
        const QString why = ParsedJsonCheck::mismatch(text);
        if (!why.isEmpty())
            QFAIL(
                qPrintable(QStringLiteral("text %1 (%2): %3")
                               .arg(i)
                               .arg(QString::fromLatin1(text.left(300).toPercentEncoding()), why)));
        json += ParsedJsonCheck::StrictJson::is(text);
    }
    // The bounds guard the generator itself. Too few JSON texts would leave the accepting side
    // hardly tested, and too many would mean that the lenient pieces no longer come up.
    QVERIFY2(json > 9000 && json < 17000, qPrintable(QString::number(json)));
}

// A number keeps its own digits if the shortest text of its double would be another number;
// otherwise that shortest text is written. The expected texts also show that blanks go and that
// members come out sorted by name.
void TestParsedJson::keptDigits_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");

    // Doubles of this size lie 2 apart, so 9007199254740993 would be read as its neighbour
    // 9007199254740992.
    QTest::newRow("2^53 + 1") << QByteArray("[9007199254740993]")
                              << QStringLiteral("[9007199254740993]");
    QTest::newRow("30 digits") << QByteArray("123456789012345678901234567890")
                               << QStringLiteral("123456789012345678901234567890");
    QTest::newRow("17 significant digits")
        << QByteArray("0.12345678901234567") << QStringLiteral("0.12345678901234567");
    // The double is exact here, but fewer digits are enough to identify it, so its shortest text
    // ends in 847000 instead of 846976. Comparing the double with the number would thus not be
    // enough; it is the text that has to match.
    QTest::newRow("2^60, which a double holds but today's text does not")
        << QByteArray("1152921504606846976") << QStringLiteral("1152921504606846976");
    QTest::newRow("2^63") << QByteArray("9223372036854775808")
                          << QStringLiteral("9223372036854775808");
    QTest::newRow("int8 maximum") << QByteArray("-9223372036854775807")
                                  << QStringLiteral("-9223372036854775807");
    QTest::newRow("uint64 maximum")
        << QByteArray("18446744073709551615") << QStringLiteral("18446744073709551615");
    QTest::newRow("a 30-digit decimal with an exponent")
        << QByteArray("-1.23456789012345678901234567890E-5")
        << QStringLiteral("-1.23456789012345678901234567890E-5");
    // This is 1.234567e-320. Doubles there are about 5e-324 apart, which leaves some three or four
    // digits, so the rest would be lost. The plain 1e-320 further down survives in its short form
    // and is written that way.
    QTest::newRow("jsonb's form of 1e-320 and more digits")
        << QByteArray("0." + repeated("0", 319) + "1234567")
        << QString::fromLatin1("0." + repeated("0", 319) + "1234567");
    QTest::newRow("in members sorted by name")
        << QByteArray(R"({"b": 12345678901234567890, "a": [0.1, 9007199254740993, 1.0]})")
        << QStringLiteral(R"({"a":[0.1,9007199254740993,1],"b":12345678901234567890})");
    QTest::newRow("a repeated name keeps the last one's digits")
        << QByteArray(R"({"n": 9007199254740993, "n": 9007199254740995})")
        << QStringLiteral(R"({"n":9007199254740995})");
    QTest::newRow("beside a lone surrogate") << QByteArray(R"(["\ud800", 9007199254740993])")
                                             << QStringLiteral(R"(["\ud800",9007199254740993])");
    // Numbers whose double's shortest text is the same number stay as today.
    QTest::newRow("exact ones as today")
        << QByteArray("[1.0, 0.10, 1e21, 100000000000000000000000000000, 9007199254740992, "
                      "-0.0, 5e-324, 0.30000000000000004, 1E+2, 2.50, -0]")
        << QStringLiteral(
               "[1,0.1,1e+21,1e+29,9007199254740992,0,5e-324,0.30000000000000004,100,2.5,0]");
    QTest::newRow("jsonb's form of 1e-320 as today")
        << QByteArray("0." + repeated("0", 319) + "1") << QStringLiteral("1e-320");
    QTest::newRow("the largest double as integer digits") << QByteArray(
        "17976931348623157" + repeated("0", 292)) << QStringLiteral("1.7976931348623157e+308");
}

void TestParsedJson::keptDigits()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    ParsedJson json;
    QVERIFY(json.read(text));
    QCOMPARE(ParsedJsonCheck::writtenJson(json), expected);
    const QString why = ParsedJsonCheck::mismatch(text);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

// Texts written straight into the item text (writeJsonDirectly()), the
// server's jsonb first, and texts that it must leave to the reader: where it
// takes one, it writes what the reader writes (the check compares them for
// every text of these tests).
void TestParsedJson::writtenDirectly_data()
{
    // The column "direct" is the result expected of writeJsonDirectly(). False covers two kinds of
    // text: broken ones, and good JSON such as [1e5] or [-0] that has to go through ParsedJson.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("direct");

    const auto add = [](const char *name, const QByteArray &text, bool direct) {
        QTest::newRow(name) << text << direct;
    };
    add("jsonb's object", R"({"n": 5, "tag": "k5"})", true);
    add("nested", R"({"a": [1, {"b": null, "c": [true, false]}], "d": {}, "e": []})", true);
    add("empty object", "{}", true);
    add("empty array with blanks", " [ ] ", true);
    add("a string alone", R"("x")", true);
    add("a number alone", "42", true);
    add("blanks everywhere", "\t{ \"a\" :\n[ 1 ,\r\n2 ] , \"b\" : { } } ", true);
    add("escapes as written", R"(["q\"b\\s", "\b\f\n\r\t", "\u001f\u0001"])", true);
    add("escapes written otherwise",
        R"(["\/", "\u0041\u00e9\u20ac\uffff", "\u0008\u000a\u0022\u005c", "\u001F", "\u007f"])",
        true);
    add("NUL escape", R"({"a": "x\u0000y"})", true);
    add("non-ASCII names and strings",
        "{\"Gr\xc3\xb6\xc3\x9f"
        "e\": \"\xe6\x97\xa5 \xf0\x9f\x98\x80\", "
        "\"\xc3\xa4\": 1, \"\xef\xbf\xbf\": 2}",
        true);
    // None of these has more than 15 significant digits, and any decimal of up to 15 digits comes
    // back unchanged from a double. With 16 that no longer holds for all numbers, and the rows
    // with 16 digits below are refused.
    add("jsonb's numbers",
        "[1.0, 1.50, 100.00, -2.5, 0.0001, 0.5, 123456789012345, "
        "-123456789012345, 12345678901234.5, 0, 10.250]",
        true);
    add("32 levels", nestedArrays(32), true);
    add("32 levels of objects", nestedObjects(31), true);

    // jsonb stores shorter names first, so "b" comes before "aa", whereas the item text sorts by
    // the characters and needs "aa" first. Members in such an order cannot be written as they
    // come.
    add("names in jsonb's order, shorter first", R"({"b": 1, "aa": 2})", false);
    add("a repeated name", R"({"a": 1, "a": 2})", false);
    add("a name with an escape", R"({"a\"b": 1})", false);
    add("a name beyond ASCII after a shorter one", "{\"\xc3\xa4\": 1, \"b\": 2}", false);
    add("a string that begins with a byte order mark", "[\"\xef\xbb\xbfx\"]", false);
    add("a name that begins with a byte order mark", "{\"\xef\xbb\xbfx\": 1}", false);
    add("a lone surrogate", R"(["\ud800"])", false);
    add("a surrogate pair", R"(["\ud83d\ude00"])", false);
    add("minus zero", "[-0]", false);
    add("zero with a fraction", "[0.0]", false);
    add("minus zero with a fraction", "[-0.0]", false);
    add("an exponent", "[1e5]", false);
    add("a capital exponent", "[1E+2]", false);
    add("16 digits", "[1234567890123456]", false);
    add("16 significant digits", "[0.1234567890123456]", false);
    add("a big integer", "[12345678901234567890]", false);
    add("four zeros after the point", "[0.00001]", false);
    add("33 levels", nestedArrays(33), false);
    add("a missing value", R"({"a": })", false);
    add("a trailing comma", "[1,]", false);
    add("a leading zero", "01", false);
    add("half a word", "tru", false);
    add("nothing", "", false);
    add("broken UTF-8", "[\"\xc3(\"]", false);
    add("a raw control character", "[\"a\tb\"]", false);
    add("an unknown escape", R"(["\x"])", false);
}

void TestParsedJson::writtenDirectly()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, direct);
    const QString why = ParsedJsonCheck::mismatch(text);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // After other text, which a refused one leaves as it was.
    PsqlJson::TextWriter out;
    // The prefix makes a partly undone write visible. For [1,] the fault shows only after the 1
    // has been passed, and the result must still be exactly "[0," as before the call.
    out.appendAscii("[0,", 3);
    QCOMPARE(PsqlJson::writeJsonDirectly(text.constData(), text.size(), &out), direct);
    ParsedJson json;
    // The reader runs only for rows marked direct. Should it refuse a text that was written
    // directly, the expected text stays at the bare prefix and the comparison below fails.
    const QString expected = direct && json.read(text)
        ? QStringLiteral("[0,") + ParsedJsonCheck::writtenJson(json)
        : QStringLiteral("[0,");
    QCOMPARE(out.take(), expected);
}

// Repeated names whose earlier value is an object or an array: Qt's reader
// leaks those, so the expected values are given here.
void TestParsedJson::repeatedNames_data()
{
    // The same result is given twice, as a value and as text, because the two come from different
    // methods: toJsonValue() and the writer. The text also fixes the order of the members and the
    // digits of the numbers.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QJsonValue>("expected");
    QTest::addColumn<QString>("expectedText");

    QTest::newRow("object, then a number")
        << QByteArray(R"({"a": {"x": 1}, "a": 2})") << QJsonValue(QJsonObject { { "a", 2 } })
        << QStringLiteral(R"({"a":2})");
    QTest::newRow("array, object, array")
        << QByteArray(R"({"a": [1], "b": true, "a": {"c": [2]}, "a": [3, {"d": null}]})")
        << QJsonValue(
               QJsonObject { { "a", QJsonArray { 3, QJsonObject { { "d", QJsonValue::Null } } } },
                   { "b", true } })
        << QStringLiteral(R"({"a":[3,{"d":null}],"b":true})");
    QTest::newRow("nested inside an array")
        << QByteArray(R"([{"k": [[1, 2]], "k": [9007199254740993]}, {"k": {}, "k": {}}])")
        << QJsonValue(
               QJsonArray { QJsonObject { { "k", QJsonArray { qint64(9007199254740993LL) } } },
                   QJsonObject { { "k", QJsonObject() } } })
        << QStringLiteral(R"([{"k":[9007199254740993]},{"k":{}}])");
    // The whole first "a" is dropped, together with the repeat inside it. Within the second, [3]
    // replaces {"c":1}, which leaves {"a":{"b":[3]}}.
    QTest::newRow("repeated inside the repeated")
        << QByteArray(R"({"a": {"b": [1], "b": [2]}, "a": {"b": {"c": 1}, "b": [3]}})")
        << QJsonValue(QJsonObject { { "a", QJsonObject { { "b", QJsonArray { 3 } } } } })
        << QStringLiteral(R"({"a":{"b":[3]}})");
    // Four members make two names: the escaped and the raw U+00E9 are one, so [2] wins, and the
    // lone surrogate counts as U+FFFD, so 3 replaces the empty object.
    QTest::newRow("escaped and raw forms of one name")
        << QByteArray("{\"\\u00e9\": [1], \"\xc3\xa9\": [2], \"\\ud800\": {}, \"\xef\xbf\xbd\": 3}")
        << QJsonValue(QJsonObject { { QString::fromUtf8("\xc3\xa9"), QJsonArray { 2 } },
               { QString::fromUtf8("\xef\xbf\xbd"), 3 } })
        << QString::fromUtf8("{\"\xc3\xa9\":[2],\"\xef\xbf\xbd\":3}");
}

void TestParsedJson::repeatedNames()
{
    QFETCH(QByteArray, text);
    QFETCH(QJsonValue, expected);
    QFETCH(QString, expectedText);
    ParsedJson json;
    QVERIFY(json.read(text));
    const QJsonValue value = json.toJsonValue();
    QVERIFY2(ParsedJsonCheck::sameValue(value, expected),
        qPrintable(ParsedJsonCheck::shown(value) + QStringLiteral(" != ")
            + ParsedJsonCheck::shown(expected)));
    QCOMPARE(ParsedJsonCheck::writtenJson(json), expectedText);
    const QJsonValue exported = SqlJson::postgresValueToJson(QString::fromUtf8(text), 114);
    QVERIFY2(ParsedJsonCheck::sameValue(exported, expected),
        qPrintable(ParsedJsonCheck::shown(exported)));
}

// Objects whose names repeat with objects and arrays as values, up to 60
// members: which value is kept must be the one that Qt's reader keeps of
// the same object with each value replaced by its member's number, a scalar
// that it does not leak.
void TestParsedJson::repeatedContainerNames()
{
    // The same generator as in the class above, with its state held here and changed through the
    // reference in the lambda. The fixed seed, which must not be zero, makes the rounds the same
    // in each run.
    quint64 state = 0x853c49e6748fea9bULL;
    const auto below = [&state](int n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return int(state % quint64(n));
    };
    // Nine spellings of six names: the last six entries are three characters, each in an escaped
    // and a raw form.
    static const char *const kNames[] = { "\"a\"", "\"b\"", "\"c\"", "\"\\u00e9\"", "\"\xc3\xa9\"",
        "\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\"", "\"\xee\x80\x80\"", "\"\\ue000\"" };
    for (int round = 0; round < 2000; ++round) {
        // Gives 2 to 60 members, and so objects on both sides of the 16 beyond which equal names
        // may change their order. With six names, repeats are certain from seven members on.
        const int members = 2 + below(59);
        QByteArray text = "{";
        QByteArray placeholders = "{";
        QStringList values;
        for (int i = 0; i < members; ++i) {
            const QByteArray name = kNames[below(int(sizeof kNames / sizeof *kNames))];
            // The value carries its member's number, as [3] or {"m":3}, so no two values are equal
            // and a wrong choice shows in the text.
            const QByteArray value = below(2) ? "[" + QByteArray::number(i) + "]"
                                              : "{\"m\":" + QByteArray::number(i) + "}";
            text += (i ? "," : "") + name + ":" + value;
            placeholders += (i ? "," : "") + name + ":" + QByteArray::number(i);
            values.append(QString::fromLatin1(value).remove(QLatin1Char(' ')));
        }
        text += "}";
        placeholders += "}";
        QJsonValue kept;
        // Take {"a":[0],"b":{"m":1},"a":[2]}. Its placeholder text is {"a":0,"b":1,"a":2}, of
        // which Qt keeps 2 for "a" and 1 for "b". These numbers are the indexes into the list of
        // values, so the expected text becomes {"a":[2],"b":{"m":1}}. Names and their order must
        // be the same in both texts, or the sort could choose differently.
        QVERIFY(ParsedJsonCheck::qtRead(placeholders, &kept));
        QString expected = QStringLiteral("{");
        // The object is held in a variable, because toObject() returns a new one at each call and
        // begin() and end() must come from the same object.
        const QJsonObject object = kept.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it != object.begin())
                expected += QLatin1Char(',');
            PsqlJson::TextWriter name;
            name.appendString(it.key());
            expected += name.take() + QLatin1Char(':') + values.at(it.value().toInt());
        }
        expected += QLatin1Char('}');
        ParsedJson json;
        QVERIFY(json.read(text));
        const QString actual = ParsedJsonCheck::writtenJson(json);
        QVERIFY2(actual == expected,
            qPrintable(QString::fromUtf8(text) + QStringLiteral(": ") + actual
                + QStringLiteral(" != ") + expected));
    }
}

// The exported conversion of json, jsonb and MySQL JSON columns against the
// one it replaces, for text and for bytes.
void TestParsedJson::exportedConversion_data()
{
    // The rows give no expected value: the test computes it with the old conversion. Beside texts
    // and bytes there are plain numbers, a bool, a null string and an invalid variant, since a
    // caller can pass any QVariant. An empty string and a null one are separate rows because
    // QVariant tells them apart.
    QTest::addColumn<QVariant>("value");
    const auto add = [](const char *name, const QVariant &value) { QTest::newRow(name) << value; };
    add("object text", QStringLiteral(R"({"b": 1, "a": [1, "x"]})"));
    add("object bytes", QByteArray(R"({"b": 1, "a": [1, "x"]})"));
    add("bare number", QStringLiteral("42"));
    add("big integer", QStringLiteral("9007199254740993"));
    add("big integer in an array", QStringLiteral("[9007199254740993]"));
    add("30 digits", QStringLiteral("123456789012345678901234567890"));
    add("string with a lone surrogate", QStringLiteral(R"("\ud800")"));
    add("text with a lone surrogate", QString(QChar(0xd800)));
    add("blanks", QStringLiteral("  "));
    add("empty text", QString(""));
    add("empty bytes", QByteArray(""));
    add("invalid", QStringLiteral("{\"a\":"));
    add("invalid bytes", QByteArray("{\xff"));
    add("bytes with NUL, invalid", QByteArray("{\0}", 3));
    add("several values", QStringLiteral("1,2"));
    add("int", QVariant(5));
    add("double", QVariant(2.5));
    add("bool", QVariant(true));
    add("beyond a double", QStringLiteral("1e400"));
    add("deeper than Qt's reader", QString::fromLatin1(nestedArrays(1024)));
    add("null text", QVariant(QVariant::String));
    add("invalid variant", QVariant());
}

void TestParsedJson::exportedConversion()
{
    QFETCH(QVariant, value);
    const QJsonValue expected = ParsedJsonCheck::rebuilt(ParsedJsonCheck::qtConversion(value));
    // 114 and 3802 are PostgreSQL's type numbers for json and jsonb. One expected value serves for
    // both, so the conversion must not treat the two types differently.
    for (const int oid : { 114, 3802 }) {
        const QJsonValue actual = SqlJson::postgresValueToJson(value, oid);
        QVERIFY2(ParsedJsonCheck::sameValue(actual, expected),
            qPrintable(QStringLiteral("type %1: %2 instead of %3")
                           .arg(oid)
                           .arg(ParsedJsonCheck::shown(actual), ParsedJsonCheck::shown(expected))));
    }
    if (value.userType() != QMetaType::Bool) {
        const QJsonValue mysql = SqlJson::mysqlValueToJson(value, 245, -1);
        QVERIFY2(
            ParsedJsonCheck::sameValue(mysql, expected), qPrintable(ParsedJsonCheck::shown(mysql)));
    }
}

// The item text of a json and of a jsonb value that the server sends. An
// empty expected text stands for the item text that the conversion it
// replaces gave for the same value (written from Qt's reading of it);
// "refused" for a text that the server refuses as that type.
void TestParsedJson::throughTheServer_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("jsonb");
    const QString same;
    const QString refused = QStringLiteral("refused");
    const auto add = [](const char *name, const QString &text, const QString &json,
                         const QString &jsonb) { QTest::newRow(name) << text << json << jsonb; };

    add("object", QStringLiteral(R"({"b": [true, false, null], "a": {"y": 1, "x": "s"}, "": {}})"),
        same, same);
    add("blanks everywhere", QStringLiteral("\t{ \"a\" :\n[ 1 ,\r\n2 ] , \"b\" : { } } "), same,
        same);
    add("scalars", QStringLiteral(R"(["s", 1, -0, 0.0, true, null, ""])"), same, same);
    add("bare values", QStringLiteral("  \"bare\"  "), same, same);
    add("escapes",
        QStringLiteral(R"("\" \\ \/ \b \f \n \r \t \u0001 \u001f \u00e9 \u20ac \uD83D\uDE00")"),
        same, same);
    add("non-ASCII text", QStringLiteral("{\"Größe\": \"日本 😀 עברית \u2028 \uffff\"}"), same,
        same);
    // json keeps the text as it was sent and takes this escape, while jsonb decodes strings when
    // it stores them and cannot hold a NUL. Lone surrogates below are refused by jsonb for a like
    // reason: they are no character that it could store.
    add("NUL escape", QStringLiteral(R"({"a": "x\u0000y"})"), same, refused);
    add("lone surrogates", QStringLiteral(R"(["\ud800", "\udc00", "\ude00\ud83d", {"\udbff": 1}])"),
        same, refused);
    add("lone surrogates beside U+FFFF",
        QStringLiteral("[\"\\uffff\\ud800\\uFFFF\", \"\uffff\\udc00\ue000\", \"\\ue000\"]"), same,
        refused);
    add("byte order marks first in strings and names",
        QStringLiteral(
            "[\"\ufeffabc\", \"x\ufeff\", \"\\ufeffa\", {\"\ufeffa\": 1, \"a\": 2, \"b\": 3}]"),
        same, same);
    add("names in Qt's order",
        QStringLiteral("{\"z\": 1, \"é\": 2, \"😀\": 3, \"\ue000\": 4, \"\\ud83d\\ude00x\": 5, "
                       "\"\\ue000x\": 6, \"A\": 7, \"\": 8}"),
        same, same);
    add("repeated names with scalar values", QString::fromLatin1(manyRepeatedNames(40, 9)), same,
        same);
    add("exact numbers",
        QStringLiteral("[0, -0, 1.0, 0.10, 1E+2, 1e21, 5e-324, 9007199254740992, "
                       "0.30000000000000004, 2.50, 1e-320, 1.7976931348623157e308]"),
        same, same);
    // The server takes such a number in both types, as jsonb holds numbers as numeric and not as
    // doubles. A value that no double can hold thus does reach the client, and the item text must
    // then match the old conversion.
    add("numbers beyond a double", QStringLiteral(R"({"a": 1e400})"), same, same);
    add("numbers below a double", QStringLiteral(R"({"a": 1e-400})"), same, same);
    add("1,022 levels", QString::fromLatin1(nestedArrays(1022)), same, same);
    add("1,023 levels", QString::fromLatin1(nestedArrays(1023)), same, same);
    add("1,024 levels", QString::fromLatin1(nestedArrays(1024)), same, same);
    add("5,000 levels", QString::fromLatin1(nestedObjects(5000)), same, same);
    add("long string", QStringLiteral("\"%1\"").arg(QString(100000, QChar(0x00e9))), same, same);

    // Numbers whose text today would be another number keep their digits.
    add("2^53 + 1", QStringLiteral("[9007199254740993]"), QStringLiteral("[9007199254740993]"),
        QStringLiteral("[9007199254740993]"));
    add("30 digits", QStringLiteral(R"({"n": 123456789012345678901234567890})"),
        QStringLiteral(R"({"n":123456789012345678901234567890})"),
        QStringLiteral(R"({"n":123456789012345678901234567890})"));
    add("17 significant digits", QStringLiteral("0.12345678901234567"),
        QStringLiteral("0.12345678901234567"), QStringLiteral("0.12345678901234567"));
    // json returns the number as it was written, but jsonb writes a numeric without an exponent
    // and keeps its last zero. The digits are therefore the same in both columns and the form is
    // not.
    add("a 30-digit decimal with an exponent",
        QStringLiteral("[-1.23456789012345678901234567890E-5]"),
        QStringLiteral("[-1.23456789012345678901234567890E-5]"),
        QStringLiteral("[-0.0000123456789012345678901234567890]"));
    add("exact and not, in members",
        QStringLiteral(R"({"b": 12345678901234567890, "a": [0.1, 9007199254740993, 1.0]})"),
        QStringLiteral(R"({"a":[0.1,9007199254740993,1],"b":12345678901234567890})"),
        QStringLiteral(R"({"a":[0.1,9007199254740993,1],"b":12345678901234567890})"));

    // Repeated names whose earlier value is an object or an array; jsonb
    // keeps the last of them itself.
    add("repeated names with objects and arrays",
        QStringLiteral(R"({"a": [1], "b": true, "a": {"c": [2]}, "a": [3, {"d": null}]})"),
        QStringLiteral(R"({"a":[3,{"d":null}],"b":true})"), same);
    add("repeated names, nested",
        QStringLiteral(R"([{"k": [[1, 2]], "k": [9007199254740993]}, {"k": {}, "k": {"x": 1}}])"),
        QStringLiteral(R"([{"k":[9007199254740993]},{"k":{"x":1}}])"),
        QStringLiteral(R"([{"k":[9007199254740993]},{"k":{"x":1}}])"));
}

void TestParsedJson::throughTheServer()
{
    TestSupport::ServerSettings settings;
    PSQL_REQUIRE_SERVER(settings);
    QFETCH(QString, text);
    QFETCH(QString, json);
    QFETCH(QString, jsonb);
    QSqlDatabase db = TestSupport::adminConnection();
    QVERIFY2(db.isOpen(), qPrintable(TestSupport::describe(db.lastError())));
    const struct {
        const char *type;
        QString expected;
    } kinds[] = { { "json", json }, { "jsonb", jsonb } };
    for (const auto &kind : kinds) {
        // Read as the plugin's connections read.
        QSqlQuery query(db);
        query.setNumericalPrecisionPolicy(QSql::HighPrecision);
        // The type's name has to be part of the statement, as a bound value cannot stand for it.
        // The text itself is bound, so its quotes and backslashes reach the server unchanged, and
        // the server does the cast.
        QVERIFY(query.prepare(QStringLiteral("SELECT ?::%1 AS j").arg(QLatin1String(kind.type))));
        query.addBindValue(text);
        if (kind.expected == QLatin1String("refused")) {
            QVERIFY2(!query.exec(), kind.type);
            continue;
        }
        QVERIFY2(query.exec(), qPrintable(TestSupport::describe(query.lastError())));
        // Puts the query on its single row, which value(0) below needs before it can give the
        // server's text to the old conversion.
        QVERIFY(query.next());
        const QString expected = kind.expected.isEmpty()
            ? itemText(
                "j", ParsedJsonCheck::writtenValue(ParsedJsonCheck::qtConversion(query.value(0))))
            : itemText("j", kind.expected);
        // The column is called "j" in the statement, and itemText() above uses the same name. Long
        // values are cut to 400 characters in the message, but the comparison covers the whole
        // text.
        const QString actual = PsqlQuery::toJson(&query);
        QVERIFY2(actual == expected,
            qPrintable(QStringLiteral("%1: %2 != %3")
                           .arg(QLatin1String(kind.type), actual.left(400), expected.left(400))));
    }
}

PSQL_TEST_MAIN(TestParsedJson)
#include "tst_parsedjson.moc"
