// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

#include "contenders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>
#include <vector>

namespace Bench {

// The statements travel in the parameter map, one per item, and keep their order: statement i
// becomes the item with id i + 1. batchValues() later returns the results in that same order.
LogList readBatch(const DeviceInstancePlugin &device, const QStringList &statements)
{
    LogList batch;
    batch.device = device;
    for (int i = 0; i < statements.size(); ++i) {
        DataItem entry;
        entry.item.id = i + 1;
        entry.item.deviceId = device.id;
        entry.item.uid = QStringLiteral("bench_%1").arg(i + 1);
        entry.item.name = QStringLiteral("bench item %1").arg(i + 1);
        entry.item.parameters[QStringLiteral("query_default")] = statements.at(i);
        batch.items.append(entry);
    }
    return batch;
}

// Here the statement is the item's value and not a parameter. All entries share one uid built from
// the device id, for example "7_WRITE" for device 7, and differ by item id.
LogList writeBatch(const DeviceInstancePlugin &device, const QStringList &statements)
{
    LogList batch;
    batch.device = device;
    for (int i = 0; i < statements.size(); ++i) {
        DataItem entry;
        entry.item.id = i + 1;
        entry.item.deviceId = device.id;
        entry.item.uid = QString::number(device.id) + QStringLiteral("_WRITE");
        entry.item.name = QStringLiteral("Query write");
        entry.values[QStringLiteral("value")] = statements.at(i);
        batch.items.append(entry);
    }
    return batch;
}

// Builds all batches ahead of use, so a caller can time the cycles without the cost of building or
// copying their input.
QVector<LogList> freshBatches(
    int n, const DeviceInstancePlugin &device, const QStringList &statements, bool write)
{
    QVector<LogList> batches;
    batches.reserve(n);
    for (int i = 0; i < n; ++i) {
        // The device record is deep-copied too: the cycle writes into its
        // parameter map through the inserting subscript.
        DeviceInstancePlugin own = device;
        own.parameters.detach();
        batches.append(write ? writeBatch(own, statements) : readBatch(own, statements));
        // Copying own into the batch can make the two share one map again while own is still
        // alive, so the batch's copy is detached once more.
        batches.last().device.parameters.detach();
    }
    return batches;
}

// An entry without a "value" gives an empty text rather than being skipped, so index i still
// belongs to statement i.
QStringList batchValues(const LogList &batch)
{
    QStringList values;
    for (const DataItem &entry : batch.items)
        values.append(entry.values.value(QStringLiteral("value")));
    return values;
}

QVector<QByteArray> utf8Statements(const QStringList &statements)
{
    QVector<QByteArray> bytes;
    for (const QString &statement : statements)
        bytes.append(statement.toUtf8());
    return bytes;
}

// The sum of the first byte of each value makes the loop touch every field. A row "12", "ab" adds
// 49 + 97 = 146, and an empty or NULL value adds 0. An empty result is thus 0, while -1 means
// failure.
qint64 rawRead(PGconn *connection, const QByteArray &statement, int *rows, QByteArray *lastValue)
{
    PGresult *result = PQexec(connection, statement.constData());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "bench: raw read failed: %s", PQresultErrorMessage(result));
        PQclear(result);
        return -1;
    }
    const int tuples = PQntuples(result);
    const int fields = PQnfields(result);
    qint64 sum = 0;
    for (int r = 0; r < tuples; ++r) {
        for (int c = 0; c < fields; ++c)
            sum += static_cast<unsigned char>(PQgetvalue(result, r, c)[0]);
    }
    // The first row's last field is copied here because PQclear frees the memory PQgetvalue points
    // into.
    if (lastValue)
        *lastValue = tuples > 0 && fields > 0 ? QByteArray(PQgetvalue(result, 0, fields - 1))
                                              : QByteArray();
    PQclear(result);
    if (rows)
        *rows = tuples;
    return sum;
}

// Sends all statements first and then collects their results in the order sent. Each has a sync of
// its own, so an error in one does not make the server skip those after it. succeeded must not be
// null; lastValues may be.
qint64 rawPipeline(PGconn *connection, const QVector<QByteArray> &statements, int *succeeded,
    QVector<QByteArray> *lastValues)
{
    *succeeded = 0;
    if (lastValues)
        lastValues->clear();
    if (PQenterPipelineMode(connection) != 1) {
        std::fprintf(stderr, "bench: no pipeline mode: %s", PQerrorMessage(connection));
        return -1;
    }
    int sent = 0;
    for (const QByteArray &statement : statements) {
        // The closing 0 asks for results in text format, as PQexec delivers them, so the byte sums
        // are comparable with those of rawRead.
        if (PQsendQueryParams(
                connection, statement.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                != 1
            || PQpipelineSync(connection) != 1) {
            std::fprintf(stderr, "bench: pipeline send failed: %s", PQerrorMessage(connection));
            break;
        }
        // Only a statement whose sync also went out is counted, because the loop below expects
        // exactly one sync for each.
        ++sent;
    }
    qint64 sum = 0;
    for (int i = 0; i < sent; ++i) {
        // The statement's results, then its sync.
        bool ok = false;
        QByteArray last;
        // PQgetResult returns null once a statement's results are used up. The sync that follows
        // is a result of its own without a null after it, so a single further call fetches it.
        while (PGresult *result = PQgetResult(connection)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                ok = true;
                const int tuples = PQntuples(result);
                const int fields = PQnfields(result);
                for (int r = 0; r < tuples; ++r) {
                    for (int c = 0; c < fields; ++c)
                        sum += static_cast<unsigned char>(PQgetvalue(result, r, c)[0]);
                }
                if (tuples > 0 && fields > 0)
                    last = PQgetvalue(result, 0, fields - 1);
            } else {
                std::fprintf(
                    stderr, "bench: pipelined statement failed: %s", PQresultErrorMessage(result));
            }
            PQclear(result);
        }
        PGresult *sync = PQgetResult(connection);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (ok && synced)
            ++*succeeded;
        // A failed statement still adds an empty entry, which keeps the indexes in step with the
        // statements. The list ends early only when sending or a sync failed.
        if (lastValues)
            lastValues->append(last);
        // Without the expected sync, the next result could no longer be matched to its statement,
        // so reading stops.
        if (!synced)
            break;
    }
    // libpq refuses to leave pipeline mode while results are pending. That is only reported here;
    // the sum is still returned, so callers judge success by the succeeded count.
    if (PQexitPipelineMode(connection) != 1)
        std::fprintf(stderr, "bench: pipeline mode not left: %s", PQerrorMessage(connection));
    return sum;
}

bool rawWrite(PGconn *connection, const QByteArray &statement)
{
    PGresult *result = PQexec(connection, statement.constData());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok)
        std::fprintf(stderr, "bench: raw write failed: %s", PQresultErrorMessage(result));
    PQclear(result);
    return ok;
}

namespace {

// The type OIDs of the server's catalog that the hand-written client tells
// apart; every other type is written as a string of its text.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kJsonOid = 114;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kNumericOid = 1700;
constexpr Oid kJsonbOid = 3802;

// The ways a column's text is turned into JSON. rawItemText picks one per column before the rows,
// so the type is not looked up again for each value.
enum class RawWay { Number, Numeric, Bool, Timestamptz, Json, String };

// Numeric is kept apart from the other numbers because its text is padded to the column's scale:
// numeric(12,3) sends 3.1 as "3.100".
RawWay rawWay(Oid type)
{
    switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kFloat4Oid:
    case kFloat8Oid:
        return RawWay::Number;
    case kNumericOid:
        return RawWay::Numeric;
    case kBoolOid:
        return RawWay::Bool;
    case kTimestamptzOid:
        return RawWay::Timestamptz;
    case kJsonOid:
    case kJsonbOid:
        return RawWay::Json;
    default:
        return RawWay::String;
    }
}

const char kHexDigits[] = "0123456789abcdef";

// Copies stretches without special characters in one go; run marks the first byte not yet written.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
void appendJsonString(std::string *out, const char *text, size_t length)
{
    out->push_back('"');
    const char *run = text;
    const char *const end = text + length;
    for (const char *p = text; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Writes what was collected before the special character, then moves run past it so that
        // only its escape is written.
        out->append(run, size_t(p - run));
        run = p + 1;
        switch (c) {
        case '"':
            out->append("\\\"", 2);
            break;
        case '\\':
            out->append("\\\\", 2);
            break;
        case '\b':
            out->append("\\b", 2);
            break;
        case '\f':
            out->append("\\f", 2);
            break;
        case '\n':
            out->append("\\n", 2);
            break;
        case '\r':
            out->append("\\r", 2);
            break;
        case '\t':
            out->append("\\t", 2);
            break;
        default: {
            const char escape[6] = { '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf] };
            out->append(escape, 6);
        }
        }
    }
    out->append(run, size_t(end - run));
    out->push_back('"');
}

// A numeric's text without the zeros that end its fraction, and without the
// point when nothing is left after it: the number's shortest form.
void appendNumeric(std::string *out, const char *text, size_t length)
{
    // Zeros are dropped only when there is a point, since those of "100" count. "3.100" becomes
    // "3.1" and "5.000" becomes "5".
    if (std::memchr(text, '.', length)) {
        while (length > 0 && text[length - 1] == '0')
            --length;
        if (length > 0 && text[length - 1] == '.')
            --length;
    }
    out->append(text, length);
}

// The text with the blanks outside its strings left out.
void appendCompactJson(std::string *out, const char *text, size_t length)
{
    bool inString = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            out->push_back(c);
            // The character after a backslash is copied along with it, so an escaped quote is not
            // taken for the end of the string.
            if (c == '\\' && i + 1 < length)
                out->push_back(text[++i]);
            else if (c == '"')
                inString = false;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out->push_back(c);
            inString = c == '"';
        }
    }
}

// Writes value only when all n characters are digits. It stops at the first other character, so on
// text ending in a zero byte it does not read past that byte.
bool digitsAt(const char *p, int n, int *value)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

// Fills from the right and pads with zeros: 7 in three digits is "007". Digits that do not fit are
// dropped.
void putDigits(char *at, int number, int digits)
{
    for (int i = digits - 1; i >= 0; --i, number /= 10)
        at[i] = char('0' + number % 10);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long daysFromCivil(int year, int month, int day)
{
    // Years are counted from March, which puts the leap day at the end and keeps the month lengths
    // before it the same in every year.
    const int y = year - (month <= 2 ? 1 : 0);
    // The shift by 399 makes the division round down for negative years too; plain integer
    // division would round towards zero.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yearOfEra = y - era * 400;
    // The fraction gives the days before a month counted from March: March is 0 and gives 0, April
    // is 1 and gives 155 / 5 = 31.
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // A cycle of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself the sum is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097LL + dayOfEra - 719468;
}

// The server's "YYYY-MM-DD HH:MM:SS[.fraction]+HH[:MM[:SS]]" as the local
// time "YYYY-MM-DDTHH:MM:SS.mmm", the milliseconds rounded from four digits
// of the fraction; false for any other text.
bool appendLocalTime(std::string *out, const char *text, size_t length)
{
    int year, month, day, hour, minute, second;
    // The shortest accepted text is 19 characters of date and time plus three of offset. The
    // length is tested first because the checks after it read fixed positions. Texts such as
    // "infinity" fail here.
    if (length < 22 || !digitsAt(text, 4, &year) || text[4] != '-' || !digitsAt(text + 5, 2, &month)
        || text[7] != '-' || !digitsAt(text + 8, 2, &day) || text[10] != ' '
        || !digitsAt(text + 11, 2, &hour) || text[13] != ':' || !digitsAt(text + 14, 2, &minute)
        || text[16] != ':' || !digitsAt(text + 17, 2, &second))
        return false;
    size_t at = 19;
    int msec = 0;
    if (text[at] == '.') {
        int fraction = 0;
        int used = 0;
        for (++at; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
            if (used < 4) {
                fraction = fraction * 10 + (text[at] - '0');
                ++used;
            }
        }
        for (; used < 4; ++used)
            fraction *= 10;
        // ".1235" gives (1235 + 5) / 10 = 124. ".9996" would give 1000, which needs four digits
        // and a carry into the seconds, so it is held at 999.
        msec = std::min((fraction + 5) / 10, 999);
    }
    int offsetHours = 0, offsetMinutes = 0, offsetSeconds = 0;
    if (at + 3 > length || (text[at] != '+' && text[at] != '-')
        || !digitsAt(text + at + 1, 2, &offsetHours))
        return false;
    const int sign = text[at] == '+' ? 1 : -1;
    size_t rest = at + 3;
    // With rest inside the text, a cut-off offset ends at the zero byte that libpq puts after each
    // value, and digitsAt stops there.
    if (rest < length && (text[rest] != ':' || !digitsAt(text + rest + 1, 2, &offsetMinutes)))
        return false;
    // Without minutes, rest is already at the end of the text, so moving it on also skips the
    // check for seconds.
    rest += 3;
    if (rest < length && (text[rest] != ':' || !digitsAt(text + rest + 1, 2, &offsetSeconds)))
        return false;
    // The offset is how far the server's text is ahead of UTC, so it is subtracted: midnight at
    // +02 is 22:00 UTC of the day before. The sign covers the minutes and seconds of the offset as
    // well.
    const time_t utc = time_t(daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60
        + second - sign * (offsetHours * 3600 + offsetMinutes * 60 + offsetSeconds));
    std::tm local;
    if (!localtime_r(&utc, &local))
        return false;
    // A template with both quotes and the separators in place; the zeros are overwritten below. It
    // has no terminating zero, so it is appended by its size.
    char written[25] = { '"', 0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0,
        '.', 0, 0, 0, '"' };
    putDigits(written + 1, local.tm_year + 1900, 4);
    putDigits(written + 6, local.tm_mon + 1, 2);
    putDigits(written + 9, local.tm_mday, 2);
    putDigits(written + 12, local.tm_hour, 2);
    putDigits(written + 15, local.tm_min, 2);
    putDigits(written + 18, local.tm_sec, 2);
    putDigits(written + 21, msec, 3);
    out->append(written, sizeof written);
    return true;
}

const char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The string is grown once to the exact final size and then filled through a pointer. base64Size
// must therefore match what the loop and the tail write, or the pointer would leave the string.
void appendBase64(std::string *out, const unsigned char *bytes, size_t length)
{
    const size_t start = out->size();
    out->resize(start + size_t(base64Size(qint64(length))));
    char *p = &(*out)[start];
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
        *p++ = kBase64Digits[v >> 18];
        *p++ = kBase64Digits[(v >> 12) & 0x3f];
        *p++ = kBase64Digits[(v >> 6) & 0x3f];
        *p++ = kBase64Digits[v & 0x3f];
    }
    // One byte left over gives two digits and "==", two bytes give three digits and "=". The
    // missing low bits count as zero.
    if (i < length) {
        const bool two = i + 1 < length;
        const unsigned v = unsigned(bytes[i]) << 16 | (two ? unsigned(bytes[i + 1]) << 8 : 0u);
        *p++ = kBase64Digits[v >> 18];
        *p++ = kBase64Digits[(v >> 12) & 0x3f];
        *p++ = two ? kBase64Digits[(v >> 6) & 0x3f] : '=';
        *p++ = '=';
    }
}

// The member name of a column, quoted, with its colon.
std::string memberName(const char *name)
{
    std::string written;
    appendJsonString(&written, name, std::strlen(name));
    written.push_back(':');
    return written;
}

// A result that is not null belongs to the caller, who must call PQclear on it. A failed one is
// reported and cleared here.
PGresult *rowsOf(PGconn *connection, const QByteArray &statement)
{
    PGresult *result = PQexec(connection, statement.constData());
    if (PQresultStatus(result) == PGRES_TUPLES_OK)
        return result;
    std::fprintf(stderr, "bench: raw text read failed: %s", PQresultErrorMessage(result));
    PQclear(result);
    return nullptr;
}

} // namespace

// Writes the result as a JSON array with one object per row and returns its size in bytes. When
// the query fails it returns -1 and leaves text as it was.
qint64 rawItemText(PGconn *connection, const QByteArray &statement, std::string *text)
{
    PGresult *result = rowsOf(connection, statement);
    if (!result)
        return -1;
    const int tuples = PQntuples(result);
    const int fields = PQnfields(result);
    // The members in the order of their names, as the item text has them.
    std::vector<int> order(size_t(fields), 0);
    std::iota(order.begin(), order.end(), 0);
    // Sorting column numbers instead of columns keeps the way back to the result: names and ways
    // are indexed by sorted position m, and order[m] is the column to read. For id, big, amount
    // the order becomes amount, big, id.
    std::sort(order.begin(), order.end(),
        [&](int a, int b) { return std::strcmp(PQfname(result, a), PQfname(result, b)) < 0; });
    std::vector<std::string> names;
    std::vector<RawWay> ways;
    for (int c : order) {
        names.push_back(memberName(PQfname(result, c)));
        ways.push_back(rawWay(PQftype(result, c)));
    }
    std::string &out = *text;
    out.clear();
    out.push_back('[');
    for (int r = 0; r < tuples; ++r) {
        if (r > 0)
            out.push_back(',');
        out.push_back('{');
        for (int m = 0; m < fields; ++m) {
            if (m > 0)
                out.push_back(',');
            out.append(names[size_t(m)]);
            const int c = order[size_t(m)];
            // PQgetvalue gives empty text for a NULL as well, so without this check a NULL label
            // would be written as "".
            if (PQgetisnull(result, r, c)) {
                out.append("null", 4);
                continue;
            }
            const char *value = PQgetvalue(result, r, c);
            const size_t length = size_t(PQgetlength(result, r, c));
            switch (ways[size_t(m)]) {
            case RawWay::Number:
                out.append(value, length);
                break;
            case RawWay::Numeric:
                appendNumeric(&out, value, length);
                break;
            case RawWay::Bool:
                if (value[0] == 't')
                    out.append("true", 4);
                else
                    out.append("false", 5);
                break;
            case RawWay::Timestamptz:
                // appendLocalTime appends nothing unless it succeeds, so the fallback can write
                // the server's text as an ordinary string.
                if (!appendLocalTime(&out, value, length))
                    appendJsonString(&out, value, length);
                break;
            case RawWay::Json:
                appendCompactJson(&out, value, length);
                break;
            case RawWay::String:
                appendJsonString(&out, value, length);
                break;
            }
        }
        out.push_back('}');
    }
    out.push_back(']');
    PQclear(result);
    return qint64(out.size());
}

// Gives the same shape as rawItemText for a result of one row and one column, with the bytes as
// base64. Any other shape, or a NULL, is an error.
qint64 rawByteaText(PGconn *connection, const QByteArray &statement, std::string *text)
{
    PGresult *result = rowsOf(connection, statement);
    if (!result)
        return -1;
    if (PQntuples(result) != 1 || PQnfields(result) != 1 || PQgetisnull(result, 0, 0)) {
        std::fprintf(stderr, "bench: raw bytea read: no single value\n");
        PQclear(result);
        return -1;
    }
    size_t length = 0;
    // Turns the server's text form back into bytes in a buffer of libpq's own, which PQfreemem
    // releases. The length is needed because the bytes may contain zeros.
    unsigned char *bytes = PQunescapeBytea(
        reinterpret_cast<const unsigned char *>(PQgetvalue(result, 0, 0)), &length);
    std::string &out = *text;
    out.clear();
    const std::string name = memberName(PQfname(result, 0));
    // The 6 covers "[{", the two quotes around the value and "}]", so the string is allocated at
    // most once.
    out.reserve(name.size() + size_t(base64Size(qint64(length))) + 6);
    out.append("[{", 2);
    out.append(name);
    out.push_back('"');
    appendBase64(&out, bytes, length);
    out.push_back('"');
    out.append("}]", 2);
    PQfreemem(bytes);
    PQclear(result);
    return qint64(out.size());
}

// Each started group of three bytes takes four characters: 3 bytes give 4, 4 bytes give 8, and 0
// give 0.
qint64 base64Size(qint64 bytes)
{
    return (bytes + 2) / 3 * 4;
}

// Expects the single row that serverJsonStatement produces. The return value is the length plus
// the first byte, so "[1]" gives 3 + 91 = 94. It is a value to consume and not a size; -1 means
// failure.
qint64 serverJsonRead(PGconn *connection, const QByteArray &statement, QByteArray *text)
{
    PGresult *result = PQexec(connection, statement.constData());
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
        std::fprintf(stderr, "bench: server JSON read failed: %s", PQresultErrorMessage(result));
        PQclear(result);
        return -1;
    }
    const char *value = PQgetvalue(result, 0, 0);
    const qint64 length = PQgetlength(result, 0, 0);
    qint64 sum = length + static_cast<unsigned char>(value[0]);
    if (text)
        *text = QByteArray(value, int(length));
    PQclear(result);
    return sum;
}

// A failed open() is not reported here, so callers check isOpen() and then errorText(). The
// connection name must be unique, because Qt replaces an existing connection of the same name.
DriverReader::DriverReader(const ServerSettings &settings, const QString &connectionName)
    : m_name(connectionName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setDatabaseName(settings.database);
    db.setUserName(settings.user);
    db.setPassword(settings.password);
    db.setNumericalPrecisionPolicy(QSql::HighPrecision);
    db.open();
}

DriverReader::~DriverReader()
{
    {
        // The inner block ends this handle's life before removeDatabase, which expects no handle
        // to the connection to be left. The false keeps the lookup from opening a closed
        // connection.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

bool DriverReader::isOpen() const
{
    return QSqlDatabase::database(m_name, false).isOpen();
}

QString DriverReader::errorText() const
{
    return QSqlDatabase::database(m_name, false).lastError().text();
}

qint64 DriverReader::read(const QString &statement, int *rows, bool values)
{
    // Constructed like the plugin's queries: buffered, not forward-only.
    QSqlQuery query(QSqlDatabase::database(m_name, false));
    query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(statement)) {
        std::fprintf(
            stderr, "bench: driver read failed: %s\n", qPrintable(query.lastError().text()));
        return -1;
    }
    // With values false the column count is 0, so the rows are only stepped through and no
    // QVariant is made. Otherwise the type numbers are summed so that each fetched value is used.
    const int columns = values ? query.record().count() : 0;
    qint64 sum = 0;
    int count = 0;
    while (query.next()) {
        for (int c = 0; c < columns; ++c)
            sum += query.value(c).userType();
        ++count;
    }
    if (rows)
        *rows = count;
    return sum;
}

namespace {

QString pythonProgram()
{
    // Debian's interpreter, which Debian's psycopg belongs to.
    const QString chosen = qEnvironmentVariable("PSQL_BENCH_PYTHON");
    return chosen.isEmpty() ? QStringLiteral("/usr/bin/python3") : chosen;
}

const QString kPsycopgClient = QStringLiteral(PSQL_BENCH_PSYCOPG_CLIENT);

} // namespace

PsycopgClient::PsycopgClient()
{
    // The child's error output goes straight to this process's own, which leaves standard output
    // to the JSON lines alone.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(pythonProgram(), { kPsycopgClient });
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start ") + pythonProgram();
        return;
    }
    // Its greeting may arrive in more than one piece.
    while (!m_process.canReadLine()) {
        // The 30 seconds apply to each wait for more data, not to the greeting as a whole.
        if (!m_process.waitForReadyRead(30000)) {
            m_process.waitForFinished(5000);
            m_error = QStringLiteral("psycopg client did not start (python3-psycopg installed?)");
            return;
        }
    }
    const QJsonObject hello = QJsonDocument::fromJson(m_process.readLine()).object();
    m_ready = hello.value(QStringLiteral("ready")).toBool();
    if (!m_ready)
        m_error = QStringLiteral("psycopg client did not answer");
}

PsycopgClient::~PsycopgClient()
{
    // Closing its input tells the child that no more requests come. It has 10 seconds to end by
    // itself before it is killed, and the last wait collects the killed process.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

PsycopgClient::Answer PsycopgClient::read(const QStringList &statements, int reps)
{
    Answer answer;
    if (!m_ready)
        return answer;
    QJsonObject request;
    request.insert(QStringLiteral("statements"), QJsonArray::fromStringList(statements));
    request.insert(QStringLiteral("reps"), reps);
    // Compact JSON contains no line breaks, so the added newline marks the end of the request. The
    // reply is read as one line too.
    m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(600000)) {
            // After a timeout the client is not used again; otherwise a late reply could be taken
            // for the answer to the next request.
            m_ready = false;
            m_error = QStringLiteral("psycopg client stopped answering");
            return answer;
        }
    }
    const QJsonObject reply = QJsonDocument::fromJson(m_process.readLine()).object();
    // A field missing from the reply becomes -1, which cannot be confused with a real result of 0.
    answer.seconds = reply.value(QStringLiteral("seconds")).toDouble(-1);
    answer.rows = reply.value(QStringLiteral("rows")).toInt(-1);
    answer.columns = reply.value(QStringLiteral("columns")).toInt(-1);
    // JSON numbers are held as doubles here, so the byte count is read as one; toInt would not
    // accept sizes beyond the range of int.
    answer.bytes = qint64(reply.value(QStringLiteral("bytes")).toDouble(-1));
    return answer;
}

// Runs one statement in a process of its own, so earlier reads through the long-lived client
// cannot raise the peak. Both outputs are written only on success.
bool PsycopgClient::memory(const QString &statement, qint64 *peak, qint64 *textBytes)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(pythonProgram(), { kPsycopgClient, QStringLiteral("--memory"), statement });
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return false;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    // The expected output is one line such as "memory 52428800 1024": the word, the peak and the
    // text size, separated by single blanks.
    if (fields.size() != 3 || fields[0] != "memory")
        return false;
    *peak = fields[1].toLongLong();
    *textBytes = fields[2].toLongLong();
    return true;
}

} // namespace Bench
