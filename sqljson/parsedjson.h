// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The value of a json or jsonb column, read from its text without
// QJsonDocument::fromJson: Qt 5.15's reader leaks the earlier value of a
// repeated key when that value is an object or an array, and keeps no
// number's digits. Internal to the library.
//
// The text is read by nlohmann/json's SAX parser, which takes JSON as
// RFC 8259 has it (a text without a backslash is first read by a short
// reader of its own, which gives the parser's events for the common forms
// and leaves every other text to the parser); besides, escapes of lone surrogates are taken, as the
// server's json type keeps them and Qt's reader took them. What it takes is
// made into what Qt's reader made of it, given the text inside "[" and "]"
// as the conversion always gave it: the same strings, numbers (refused where
// Qt refused them), limit of nesting, and objects with Qt's order of names
// and its choice among the values of a repeated name. The differential
// tests (tests/sqljson/tst_parsedjson.cpp, fuzz/) hold it to that. Besides,
// every number keeps the text it was read from.
#ifndef PSQL_PARSEDJSON_H
#define PSQL_PARSEDJSON_H

#include <QByteArray>
#include <QJsonValue>
#include <QVariant>

#include <vector>

namespace PsqlJson {

class TextWriter;

class ParsedJson {
public:
    // Reads the column's value: its bytes, or else the UTF-8 of its text.
    // False when that is not exactly one JSON value, surrounded by nothing
    // but blanks, or one that Qt's reader refused (nested deeper than 1,023
    // levels, a number beyond a double's range); the column's value is then
    // its text as a string.
    bool read(const QVariant &value);
    bool read(const QByteArray &utf8);
    // The same, always by the parser: for the tests, which hold the common
    // texts that read() reads without it to the parser's reading.
    bool readWithParser(const QByteArray &utf8);

    // The value as Qt's public API builds it: numbers as doubles, or as
    // 64-bit integers where their text is an integer that fits (QJsonArray
    // and QJsonObject keep one beyond 2^53 as a double).
    QJsonValue toJsonValue() const;

    // The compact text, as TextWriter::appendValue writes what Qt's reader
    // made of the text, except that a number whose text today would be
    // another number is written with the digits it was read from.
    void write(TextWriter *out) const;

private:
    struct Reader;

    enum Kind : unsigned char { Null, False, True, Number, String, Array, Object };
    struct Node {
        Kind kind;
        bool integer; // a number whose text is an integer that a qint64 holds
        int begin; // String: first unit; Number: first byte; Array, Object: first member
        int size; // units, bytes or members
        qint64 integerValue;
        double number;
    };
    struct Member {
        int node;
        int keyBegin; // units of the name, objects only
        int keySize;
        bool keyEscaped; // the name's text had an escape
        bool keyMark; // a byte order mark stood first (see addUtf8())
    };
    struct Open {
        int node;
        int firstPending;
        bool object;
        int keyBegin; // the name of the member whose value comes next
        int keySize;
        bool keyEscaped;
        bool keyMark;
    };

    bool read(const QByteArray &utf8, bool plainFirst);
    void clear();
    int addNode(Kind kind);
    bool addNumber(const char *text, int size);
    bool escaped();
    bool addUtf8(const char *utf8, size_t size, bool escaped);
    bool addValue(int node);
    int closeContainer();
    int compareKeys(const Member &a, const Member &b) const;
    QString units(int begin, int size) const;

    QJsonValue valueAt(int node) const;
    void writeAt(TextWriter *out, int node) const;
    void writeNumber(TextWriter *out, const Node &node) const;

    QByteArray m_numbers; // the text of every number
    std::vector<Node> m_nodes;
    std::vector<Member> m_members; // of every container, each one's in a row
    std::vector<ushort> m_units; // UTF-16 of every string and name
    std::vector<Member> m_pending; // members of the containers still open
    std::vector<Open> m_open;
    std::vector<bool> m_escaped; // per string of the text, in its order
    QByteArray m_rewritten;
    int m_strings = 0; // strings and names read so far
    bool m_marked = false; // lone surrogates stand as marks in the strings
    int m_root = -1;
};

// The text that ParsedJson::read() and write() make of a JSON text, written
// straight from it for the texts whose parts write() writes as they stand:
// the blanks outside strings dropped (the server's jsonb has them after
// its commas and colons), each object's names already in the order that
// write() gives them (ascending, none repeated, none with an escape or a
// leading byte order mark), numbers that are integers of up to 15 digits or
// plain decimals of up to 15 significant digits that write() writes as
// they are (trailing zeros of the fraction dropped, as write() drops
// them), strings of well-formed UTF-8 whose escapes stand for no
// surrogate, at most 32 levels deep. False, with nothing written, for any
// other text, which is left to read() and write().
bool writeJsonDirectly(const char *utf8, int size, TextWriter *out);

} // namespace PsqlJson

#endif
