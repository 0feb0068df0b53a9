// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The differential check of the json column reader (PsqlJson::ParsedJson)
// against the conversion it replaces, shared by its test program and its
// fuzz target: the text inside "[" and "]", read by QJsonDocument::fromJson,
// one element being the value, and that value written by the row writer.
//
// The reader takes JSON alone (as the server's json type has it, lone
// surrogate escapes included), where Qt's reader also took some texts that
// are none ("\x", "-.5", raw control characters). So for any input: what
// the reader takes Qt takes, and it is JSON; JSON that Qt takes the reader
// takes. Where both take it, the values must be the same (as Qt's public API
// builds them), JSON type, number type and bits included, and the item
// texts must be the same token for token, except for numbers whose text
// today denotes another number than the one read: there the new text must
// hold the digits of a number of the input that reads as the same double.
#ifndef PSQL_PARSEDJSONCHECK_H
#define PSQL_PARSEDJSONCHECK_H

#include <sqljson/compactjson.h>
#include <sqljson/parsedjson.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cctype>
#include <cstring>

namespace ParsedJsonCheck {

// Qt's reading as the conversion did it; false when it gives no single value.
inline bool qtRead(const QByteArray &utf8, QJsonValue *value)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson("[" + utf8 + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()
        || document.array().size() != 1)
        return false;
    *value = document.array().first();
    return true;
}

// The exported conversion of a json column as it was.
inline QJsonValue qtConversion(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue(QJsonValue::Null);
    const bool isBytes = value.userType() == QMetaType::QByteArray;
    const QString text = isBytes ? QString() : value.toString();
    const QByteArray utf8 = isBytes ? value.toByteArray() : text.toUtf8();
    QJsonValue parsed;
    if (qtRead(utf8, &parsed))
        return parsed;
    return isBytes ? QJsonValue(QString::fromUtf8(utf8.constData(), utf8.size()))
                   : QJsonValue(text);
}

// A value as Qt's public API builds it from its parts: QJsonArray::append
// and QJsonObject::insert keep an integer beyond 2^53 as a double, where
// Qt's reader kept it as an integer.
inline QJsonValue rebuilt(const QJsonValue &value)
{
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue &element : value.toArray())
            array.append(rebuilt(element));
        return array;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QJsonObject copy;
        for (auto it = object.begin(); it != object.end(); ++it)
            copy.insert(it.key(), rebuilt(it.value()));
        return copy;
    }
    return value;
}

// A name as Qt's reader compares names at its loosest: by code points, a
// lone surrogate counting as U+FFFD.
inline QString looseName(QString name)
{
    for (int i = 0; i < name.size(); ++i) {
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            ++i;
        else if (name.at(i).isSurrogate())
            name[i] = QChar(0xfffd);
    }
    return name;
}

// Whether an object of the value has two names that Qt's reader might take
// for one when it reads them again (so that it might leak one's value).
inline bool hasLooseDuplicates(const QJsonValue &value)
{
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray()) {
            if (hasLooseDuplicates(element))
                return true;
        }
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QSet<QString> names;
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString name = looseName(it.key());
            if (names.contains(name) || hasLooseDuplicates(it.value()))
                return true;
            names.insert(name);
        }
    }
    return false;
}

inline QString writtenValue(const QJsonValue &value)
{
    PsqlJson::TextWriter out;
    out.appendValue(value);
    return out.take();
}

inline QString writtenJson(const PsqlJson::ParsedJson &json)
{
    PsqlJson::TextWriter out;
    json.write(&out);
    return out.take();
}

inline QString shown(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact));
}

// The same JSON types throughout, numbers held the same way (a 64-bit
// integer or a double) with the same bits, strings with the same UTF-16
// units, members with the same names in the same order.
inline bool sameValue(const QJsonValue &a, const QJsonValue &b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case QJsonValue::Double: {
        const QVariant x = a.toVariant();
        const QVariant y = b.toVariant();
        if (x.userType() != y.userType())
            return false;
        if (x.userType() == QMetaType::LongLong)
            return x.toLongLong() == y.toLongLong();
        const double dx = a.toDouble();
        const double dy = b.toDouble();
        return std::memcmp(&dx, &dy, sizeof dx) == 0;
    }
    case QJsonValue::String:
        return a.toString() == b.toString();
    case QJsonValue::Bool:
        return a.toBool() == b.toBool();
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!sameValue(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.begin(), jt = y.begin(); it != x.end(); ++it, ++jt) {
            if (!sameValue(it.value(), jt.value()))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

// Whether a text is one JSON value as RFC 8259 has it, with blanks around
// it, where an escape may also stand for a lone surrogate (the server's json
// type takes those). Written apart from the reader, as the judge of what it
// must take.
class StrictJson {
public:
    static bool is(const QByteArray &text)
    {
        StrictJson json(text);
        json.blanks();
        if (!json.value())
            return false;
        json.blanks();
        return json.m_p == json.m_end;
    }

private:
    explicit StrictJson(const QByteArray &text)
        : m_p(reinterpret_cast<const uchar *>(text.constData())), m_end(m_p + text.size())
    {
    }

    bool at(char c) const
    {
        return m_p < m_end && *m_p == uchar(c);
    }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++m_p;
        return true;
    }
    bool digit() const
    {
        return m_p < m_end && *m_p >= '0' && *m_p <= '9';
    }
    void blanks()
    {
        while (at(' ') || at('\t') || at('\n') || at('\r'))
            ++m_p;
    }
    bool word(const char *text)
    {
        for (; *text; ++text) {
            if (!take(*text))
                return false;
        }
        return true;
    }

    bool value()
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '{':
            return object();
        case '[':
            return array();
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }

    bool object()
    {
        take('{');
        blanks();
        if (take('}'))
            return true;
        for (;;) {
            blanks();
            if (!string())
                return false;
            blanks();
            if (!take(':'))
                return false;
            blanks();
            if (!value())
                return false;
            blanks();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
        }
    }

    bool array()
    {
        take('[');
        blanks();
        if (take(']'))
            return true;
        for (;;) {
            blanks();
            if (!value())
                return false;
            blanks();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
        }
    }

    bool string()
    {
        if (!take('"'))
            return false;
        while (m_p < m_end) {
            const uchar c = *m_p++;
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (m_p == m_end)
                    return false;
                const uchar e = *m_p++;
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (m_p == m_end || !std::isxdigit(*m_p++))
                            return false;
                    }
                } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
                    return false;
                }
                continue;
            }
            if (c >= 0x80 && !utf8(c))
                return false;
        }
        return false;
    }

    // The rest of a UTF-8 sequence whose lead byte was c: shortest form, no
    // surrogate, nothing beyond U+10FFFF.
    bool utf8(uchar c)
    {
        int more;
        uchar low = 0x80, high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0)
                low = 0xa0;
            if (c == 0xed)
                high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0)
                low = 0x90;
            if (c == 0xf4)
                high = 0x8f;
        } else {
            return false;
        }
        for (int i = 0; i < more; ++i, low = 0x80, high = 0xbf) {
            if (m_p == m_end || *m_p < low || *m_p > high)
                return false;
            ++m_p;
        }
        return true;
    }

    bool number()
    {
        take('-');
        if (!take('0')) {
            if (!digit())
                return false;
            while (digit())
                ++m_p;
        }
        if (take('.')) {
            if (!digit())
                return false;
            while (digit())
                ++m_p;
        }
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digit())
                return false;
            while (digit())
                ++m_p;
        }
        return true;
    }

    const uchar *m_p;
    const uchar *const m_end;
};

inline bool startsNumber(QChar c)
{
    return c == QLatin1Char('-') || c.isDigit();
}

inline bool inNumber(QChar c)
{
    return c.isDigit() || QStringLiteral("+-.eE").contains(c);
}

// The tokens of a JSON text that a reader took: strings (a backslash takes
// the character after it along), numbers, words and single characters.
// Blanks are left out.
inline QStringList tokens(const QString &text)
{
    QStringList list;
    for (int i = 0; i < text.size();) {
        const QChar c = text.at(i);
        int end = i + 1;
        if (c == QLatin1Char('"')) {
            while (end < text.size() && text.at(end) != QLatin1Char('"'))
                end += text.at(end) == QLatin1Char('\\') ? 2 : 1;
            end = qMin(end + 1, text.size());
        } else if (startsNumber(c)) {
            while (end < text.size() && inNumber(text.at(end)))
                ++end;
        } else if (c.isLetter()) {
            while (end < text.size() && text.at(end).isLetter())
                ++end;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')
            || c == QLatin1Char('\r')) {
            i = end;
            continue;
        }
        list.append(text.mid(i, end - i));
        i = end;
    }
    return list;
}

// The number that a number's text denotes, as "<sign><digits>e<exponent>"
// with digits neither starting nor ending in 0 (value 0.<digits> x
// 10^exponent), or "0".
inline QString denoted(const QString &number)
{
    QString mantissa = number;
    qlonglong exponent = 0;
    const int e = mantissa.indexOf(QLatin1Char('e'), 0, Qt::CaseInsensitive);
    if (e >= 0) {
        exponent = mantissa.mid(e + 1).toLongLong();
        mantissa.truncate(e);
    }
    QString sign;
    if (mantissa.startsWith(QLatin1Char('-'))) {
        sign = QStringLiteral("-");
        mantissa.remove(0, 1);
    }
    int point = mantissa.indexOf(QLatin1Char('.'));
    if (point < 0)
        point = mantissa.size();
    else
        mantissa.remove(point, 1);
    while (mantissa.startsWith(QLatin1Char('0'))) {
        mantissa.remove(0, 1);
        --point;
    }
    while (mantissa.endsWith(QLatin1Char('0')))
        mantissa.chop(1);
    if (mantissa.isEmpty())
        return QStringLiteral("0");
    return sign + mantissa + QLatin1Char('e') + QString::number(point + exponent);
}

inline double qtDouble(const QString &number)
{
    QJsonValue value;
    return qtRead(number.toUtf8(), &value) ? value.toDouble() : -1.0;
}

// Empty when the reader's text keeps the row writer's text of Qt's value,
// but for numbers that it keeps as they were read; otherwise why not.
inline QString textMismatch(const QByteArray &input, const QString &expected, const QString &actual)
{
    const QStringList want = tokens(expected);
    const QStringList got = tokens(actual);
    if (want.size() != got.size())
        return QStringLiteral("%1 tokens instead of %2").arg(got.size()).arg(want.size());
    QSet<QString> read;
    for (const QString &token : tokens(QString::fromLatin1(input))) {
        if (startsNumber(token.at(0)))
            read.insert(token);
    }
    for (int i = 0; i < want.size(); ++i) {
        const QString &w = want.at(i);
        const QString &g = got.at(i);
        if (w == g)
            continue;
        if (!startsNumber(w.at(0)) || !startsNumber(g.at(0)))
            return QStringLiteral("token %1: %2 instead of %3").arg(i).arg(g, w);
        if (denoted(w) == denoted(g))
            return QStringLiteral("number %1 written as %2 though today's %1 is the same number")
                .arg(w, g);
        if (qtDouble(w) != qtDouble(g))
            return QStringLiteral("number %1 instead of %2 reads as another double").arg(g, w);
        if (!read.contains(g))
            return QStringLiteral("number %1 is no number of the input").arg(g);
    }
    return QString();
}

// No guard around Qt's reading.
struct NoGuard { };

// Empty when the reader agrees with Qt's reading of the text, or why not.
// Qt's reader leaks on repeated names whose earlier value is an object or an
// array: the fuzz target pauses the leak check around it with a Guard.
template<typename Guard = NoGuard>
QString mismatchOf(const QByteArray &input, QString *written, bool *rereadable = nullptr)
{
    QJsonValue qtValue;
    bool qtTakes;
    {
        [[maybe_unused]] const Guard guard;
        qtTakes = qtRead(input, &qtValue);
    }
    const bool isJson = StrictJson::is(input);
    PsqlJson::ParsedJson json;
    const bool takes = json.read(input);
    // The common texts that the reader reads without the parser, as the
    // parser reads them.
    PsqlJson::ParsedJson byParser;
    if (byParser.readWithParser(input) != takes)
        return takes ? QStringLiteral("taken, though the parser refuses it")
                     : QStringLiteral("refused, though the parser takes it");
    if (takes && writtenJson(byParser) != writtenJson(json))
        return QStringLiteral("text %1, by the parser %2")
            .arg(writtenJson(json).left(300), writtenJson(byParser).left(300));
    if (takes && !sameValue(byParser.toJsonValue(), json.toJsonValue()))
        return QStringLiteral("value %1, by the parser %2")
            .arg(shown(json.toJsonValue()), shown(byParser.toJsonValue()));
    if (takes && !qtTakes)
        return QStringLiteral("taken, though Qt refuses it");
    if (takes && !isJson)
        return QStringLiteral("taken, though it is no JSON");
    if (!takes && qtTakes && isJson)
        return QStringLiteral("refused, though it is JSON that Qt takes as %1").arg(shown(qtValue));
    // The texts written straight from the input, as the reader writes them.
    PsqlJson::TextWriter direct;
    const int before = direct.size();
    if (PsqlJson::writeJsonDirectly(input.constData(), input.size(), &direct)) {
        const QString directly = direct.take();
        if (!takes)
            return QStringLiteral("written directly as %1, though the reader refuses it")
                .arg(directly.left(300));
        if (directly != writtenJson(json))
            return QStringLiteral("written directly as %1, by the reader as %2")
                .arg(directly.left(300), writtenJson(json).left(300));
    } else if (direct.size() != before) {
        return QStringLiteral("not written directly, yet %1 units left in the text")
            .arg(direct.size() - before);
    }
    if (!takes)
        return QString();
    const QJsonValue value = json.toJsonValue();
    const QJsonValue expectedValue = rebuilt(qtValue);
    if (!sameValue(value, expectedValue))
        return QStringLiteral("value %1 (%2) instead of %3 (%4)")
            .arg(shown(value), QString::fromLatin1(value.toVariant().typeName()),
                shown(expectedValue), QString::fromLatin1(expectedValue.toVariant().typeName()));
    const QString expected = writtenValue(qtValue);
    *written = writtenJson(json);
    if (rereadable)
        *rereadable = !hasLooseDuplicates(qtValue);
    const QString why = textMismatch(input, expected, *written);
    if (!why.isEmpty())
        return QStringLiteral("text %1 instead of %2: %3")
            .arg(written->left(300), expected.left(300), why);
    return QString();
}

// The same for the text, and then for the text that the reader wrote of it,
// which must be JSON that the reader takes and, unless two of its names may
// be one to Qt's reader, JSON on which both agree. (That need not read back
// as itself: Qt's reader ordered names by whether they had escapes, and the
// writer escapes other characters than the text did.)
template<typename Guard = NoGuard> QString mismatch(const QByteArray &input)
{
    QString written;
    bool rereadable = false;
    const QString why = mismatchOf<Guard>(input, &written, &rereadable);
    if (!why.isEmpty() || written.isNull())
        return why;
    const QByteArray again = written.toUtf8();
    PsqlJson::ParsedJson json;
    if (!StrictJson::is(again) || !json.read(again))
        return QStringLiteral("text %1 is no JSON that the reader takes").arg(written.left(300));
    if (!rereadable)
        return QString();
    QString rewritten;
    const QString whyAgain = mismatchOf<Guard>(again, &rewritten);
    if (!whyAgain.isEmpty())
        return QStringLiteral("text %1 as input: %2").arg(written.left(300), whyAgain);
    return QString();
}

} // namespace ParsedJsonCheck

#endif
