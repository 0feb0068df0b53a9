// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The text of a date-time value: whatever way the conversion writes it, it
// must be QDateTime::toString(Qt::ISODateWithMs) of the value, for every
// Qt::TimeSpec, time zone, year and daylight-saving edge; for the years that
// Qt writes no text for (before 1, after 9999) the same text with the
// signed year of ISO 8601. Also the server's own date-time texts into item
// values, offline: the read path and the reference against written-out
// values.
#include <sqljson/compactjson.h>
#include <sqljson/parsedjson.h>
#include <sqljson/postgrestext.h>
#include <sqljson/sqljsonconversion.h>

#include <QDateTime>
#include <QJsonValue>
#include <QTimeZone>
#include <QtTest>

#include <ctime>

namespace {

// PostgreSQL's built-in types have fixed OIDs, and the conversions choose their way of reading a
// value by this number. The tests therefore pass it beside each text or value.
constexpr int kPostgresDateOid = 1082;
constexpr int kPostgresTimestampOid = 1114;
constexpr int kPostgresTimestamptzOid = 1184;

// ISO 8601's year of a QDate: Qt has no year 0, so its years before 1 are
// one less than the astronomers' (1 BC, Qt's -1, is 0000); years before 0
// and after 9999 carry their sign.
QString signedIsoDate(const QDate &date)
{
    // The sign is taken from the shifted year, not from Qt's: Qt's -1 becomes 0 and gives "0000"
    // without a sign, while Qt's -44 becomes -43 and gives "-0043".
    const qint64 year = date.year() < 0 ? qint64(date.year()) + 1 : date.year();
    const QString sign = year < 0 ? QStringLiteral("-")
        : year > 9999             ? QStringLiteral("+")
                                  : QString();
    // The sign is an argument of its own because a field width of four would count it: -43 must
    // give "-0043", with four digits after the sign. The width is a minimum, so year 12345 keeps
    // its five digits.
    return QStringLiteral("%1%2-%3-%4")
        .arg(sign)
        .arg(qAbs(year), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// The text that the conversion must give: Qt's, and where Qt writes none for
// the year, the signed date followed by Qt's text of the same time and zone
// suffix on a day whose year it writes.
QString expectedText(const QDateTime &dateTime)
{
    // Inside the years 1 to 9999 Qt is the reference and its text is returned as it is. An invalid
    // value leaves by the same return, before its date and time are used to build anything.
    const QString qt = dateTime.toString(Qt::ISODateWithMs);
    const int year = dateTime.date().year();
    if (!dateTime.isValid() || (year >= 1 && year <= 9999))
        return qt;
    // This day lends its ten characters "2000-01-01" to Qt's text, and mid(10) cuts them off
    // again, which leaves the time and the suffix. For 44 BC, 12:00 at +05:45, Qt writes
    // "2000-01-01T12:00:00.000+05:45"; what stays is "T12:00:00.000+05:45", put after
    // "-0043-03-15".
    const QDate day(2000, 1, 1);
    QDateTime written;
    switch (dateTime.timeSpec()) {
    case Qt::LocalTime:
        written = QDateTime(day, dateTime.time());
        break;
    case Qt::UTC:
        written = QDateTime(day, dateTime.time(), Qt::UTC);
        break;
    // A zoned value is rebuilt with the offset that it has on its own date. Using the zone itself
    // would give its offset on 2000-01-01, which can differ: Berlin's local mean time is 00:53:28
    // ahead of UTC, its winter time in 2000 a full hour.
    case Qt::OffsetFromUTC:
    case Qt::TimeZone:
        written = QDateTime(day, dateTime.time(), Qt::OffsetFromUTC, dateTime.offsetFromUtc());
        break;
    }
    return signedIsoDate(dateTime.date()) + written.toString(Qt::ISODateWithMs).mid(10);
}

// The list is built anew on each call, since its local values depend on the TZ in force at that
// moment. Call it after setTimeZone(); a list kept from an earlier zone would test the wrong
// offsets.
QVector<QDateTime> dateTimes()
{
    QVector<QDateTime> list;
    // The first six dates are clock changes of 2024: Europe's, North America's and southern
    // Australia's, in pairs. With the times below they reach gaps and folds, for example 02:30 on
    // 31 March, which Berlin's clocks skip. The later dates sit around 1970, the 32-bit end in
    // 2038 and both ends of the years that Qt writes. The null date is combined with each time
    // too.
    const QVector<QDate> dates {
        QDate(2024, 3, 31),
        QDate(2024, 10, 27),
        QDate(2024, 3, 10),
        QDate(2024, 11, 3),
        QDate(2024, 4, 7),
        QDate(2024, 10, 6),
        QDate(1970, 1, 1),
        QDate(1969, 12, 31),
        QDate(2000, 2, 29),
        QDate(1, 1, 1),
        QDate(9999, 12, 31),
        QDate(10000, 1, 1),
        QDate(-1, 12, 31),
        QDate(-4713, 1, 2),
        QDate(1900, 1, 1),
        QDate(2038, 1, 19),
        QDate(1582, 10, 15),
        QDate(12345, 6, 7),
        QDate(999, 9, 9),
        QDate(),
    };
    const QVector<QTime> times {
        QTime(0, 0),
        QTime(2, 30),
        QTime(1, 59, 59, 999),
        QTime(3, 0, 0, 1),
        QTime(23, 59, 59, 999),
        QTime(12, 34, 56, 7),
        QTime(0, 0, 0, 500),
        QTime(),
    };
    for (const QDate &date : dates) {
        for (const QTime &time : times) {
            // Each pair of date and time gives six values, one for each way a date-time can carry
            // its zone. The second offset has seconds, -03:30:07, which the ISO text cuts to
            // -03:30. The last value comes from UTC, so it is an existing local time and can lie
            // in either pass of a fold, where the first one is built from wall-clock fields and
            // may name a skipped time.
            list << QDateTime(date, time) << QDateTime(date, time, Qt::UTC)
                 << QDateTime(date, time, Qt::OffsetFromUTC, 5 * 3600 + 45 * 60)
                 << QDateTime(date, time, Qt::OffsetFromUTC, -(3 * 3600 + 30 * 60 + 7))
                 << QDateTime(date, time, QTimeZone(QByteArrayLiteral("Europe/Berlin")))
                 << QDateTime(date, time, Qt::UTC).toLocalTime();
        }
    }
    // As the PostgreSQL driver makes them: parsed with an offset, then local.
    for (const char *text : { "2024-01-01T00:00:01.25+00:00", "2024-03-31T01:30:00.125+00:00",
             "2024-10-27T00:59:59.999+00:00", "1999-12-31T23:59:59+05:30",
             "0001-01-01T00:00:00+00:00", "9999-12-31T23:59:59.999-12:00" }) {
        // The offset is used up in the conversion to local time and does not show in the text:
        // 23:59:59+05:30 is 18:29:59 UTC, which is then written in the host's zone.
        list << QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toLocalTime();
    }
    // Milliseconds across a wide range, from a fixed generator.
    quint64 state = 0x2545f4914f6cdd1dULL;
    // A xorshift generator, whose state must not be zero, or it would stay zero. The remainder
    // less 380000000000000 spans from about 12,000 years before 1970 to about 10,100 years after
    // it, so the values cross both year 1 and year 9999.
    for (int i = 0; i < 4000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const qint64 msecs = qint64(state % 700000000000000ULL) - 380000000000000LL;
        list << QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime)
             << QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    }
    // The first is a null date-time and must become JSON null. The second has an invalid time on a
    // valid date, which QDateTime turns into midnight, so it still has a text.
    list << QDateTime() << QDateTime(QDate(2024, 1, 1), QTime(25, 0));
    return list;
}

// A null array removes TZ, which selects the system's zone; an empty array that is not null would
// set TZ to an empty string, which is a different setting. tzset() makes the C library take up the
// change, as localtime_r() need not look at TZ by itself. The environment belongs to the whole
// process, so no other thread may be reading it meanwhile.
void setTimeZone(const QByteArray &zone)
{
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
}

} // namespace

// sameAsQt() and serverTexts() set TZ for each row. signedYears() does not and runs under whatever
// zone is in force; its local rows are made from wall-clock fields and their text has no offset.
class TestDateTimeText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameAsQt_data();
    void sameAsQt();
    void signedYears_data();
    void signedYears();
    void serverTexts_data();
    void serverTexts();

private:
    QByteArray m_zone;
    // Kept apart from the value so that a TZ that was not set at the start is removed again at the
    // end, rather than left behind as an empty variable.
    bool m_hadZone = false;
};

void TestDateTimeText::initTestCase()
{
    m_hadZone = qEnvironmentVariableIsSet("TZ");
    m_zone = qgetenv("TZ");
}

void TestDateTimeText::cleanupTestCase()
{
    setTimeZone(m_hadZone ? m_zone : QByteArray());
}

void TestDateTimeText::sameAsQt_data()
{
    QTest::addColumn<QByteArray>("zone");
    // The null array removes TZ, so this row takes the system's configured zone even when the test
    // was started with a TZ of its own.
    QTest::newRow("zone of the machine") << QByteArray();
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("Europe/Berlin (daylight saving)") << QByteArray("Europe/Berlin");
    QTest::newRow("America/New_York") << QByteArray("America/New_York");
    QTest::newRow("America/St_Johns (half hours)") << QByteArray("America/St_Johns");
    QTest::newRow("Asia/Kathmandu (quarter hours)") << QByteArray("Asia/Kathmandu");
    QTest::newRow("Australia/Lord_Howe (half-hour saving)") << QByteArray("Australia/Lord_Howe");
    // POSIX counts offsets westward, so CET-1 is one hour ahead of UTC. Summer time runs from the
    // last Sunday of March, at the default 02:00, to the last Sunday of October at 03:00.
    QTest::newRow("a POSIX rule") << QByteArray("CET-1CEST,M3.5.0,M10.5.0/3");
}

void TestDateTimeText::sameAsQt()
{
    QFETCH(QByteArray, zone);
    setTimeZone(zone);
    int checked = 0;
    for (const QDateTime &dateTime : dateTimes()) {
        // A null value (an invalid date-time is one) is JSON null before any
        // text is written.
        const QVariant value(dateTime);
        const QJsonValue expected
            = value.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(expectedText(dateTime));
        const QJsonValue postgres = SqlJson::postgresValueToJson(value, kPostgresTimestamptzOid);
        const QJsonValue generic = SqlJson::valueToJson(value, SqlJson::Dialect(7), 0, -1);
        // QJsonValue compares the type as well as the content, so null and an empty string differ.
        // Both would print as "", which is why the message gives the types too.
        if (postgres != expected || generic != expected) {
            QFAIL(qPrintable(QStringLiteral(
                "%1 (Qt::TimeSpec %2, msecs %3, null %4): expected \"%5\" (type %6), "
                "the conversion gives \"%7\" (type %8)")
                                 .arg(dateTime.toString(Qt::ISODateWithMs))
                                 .arg(int(dateTime.timeSpec()))
                                 .arg(dateTime.toMSecsSinceEpoch())
                                 .arg(value.isNull())
                                 .arg(expected.toString())
                                 .arg(int(expected.type()))
                                 .arg(postgres.toString())
                                 .arg(int(postgres.type()))));
        }
        ++checked;
    }
    // The list holds 20 dates by 8 times by 6 forms, which is 960, then 6 parsed texts, 8000
    // generated values and 2 special ones: 8968 in all. The bound catches a list that has shrunk
    // and would let the test pass with little checked.
    QVERIFY(checked > 8000);
}

// Dates and date-times of the years that Qt writes no text for, each
// written out, for the PostgreSQL conversion and the generic one alike.
void TestDateTimeText::signedYears_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");
    // The expected texts are literals rather than results of expectedText(), so an error in that
    // helper's year arithmetic cannot hide here.
    const auto add = [](const char *name, const QVariant &value, const char *expected) {
        QTest::newRow(name) << value << QString::fromLatin1(expected);
    };
    add("date, year 1", QDate(1, 1, 1), "0001-01-01");
    add("date, year 9999", QDate(9999, 12, 31), "9999-12-31");
    add("date, 1 BC", QDate(-1, 12, 31), "0000-12-31");
    add("date, 2 BC", QDate(-2, 1, 1), "-0001-01-01");
    add("date, 44 BC", QDate(-44, 3, 15), "-0043-03-15");
    // 1 BC is year 0 in ISO 8601's count, which divides by 400, so it has a 29 February.
    add("date, leap day of 1 BC", QDate(-1, 2, 29), "0000-02-29");
    add("date, 4714 BC", QDate(-4714, 11, 24), "-4713-11-24");
    // This row and the next are the edge between four and five digits below zero: 10000 BC is
    // -9999, and 10001 BC is -10000.
    add("date, 10000 BC", QDate(-10000, 6, 1), "-9999-06-01");
    add("date, 10001 BC", QDate(-10001, 6, 1), "-10000-06-01");
    add("date, year 10000", QDate(10000, 1, 1), "+10000-01-01");
    add("date, year 123456", QDate(123456, 7, 8), "+123456-07-08");
    add("local, 44 BC", QDateTime(QDate(-44, 3, 15), QTime(12, 0, 0, 500)),
        "-0043-03-15T12:00:00.500");
    add("local, 1 BC", QDateTime(QDate(-1, 12, 31), QTime(19, 0)), "0000-12-31T19:00:00.000");
    add("local, year 10000", QDateTime(QDate(10000, 1, 1), QTime(0, 59, 59, 999)),
        "+10000-01-01T00:59:59.999");
    add("UTC, 44 BC", QDateTime(QDate(-44, 3, 15), QTime(12, 0), Qt::UTC),
        "-0043-03-15T12:00:00.000Z");
    add("offset, 44 BC", QDateTime(QDate(-44, 3, 15), QTime(12, 0), Qt::OffsetFromUTC, 20700),
        "-0043-03-15T12:00:00.000+05:45");
    // The offset of -17762 seconds is -04:56:02. The suffix has room for hours and minutes, so the
    // two seconds are cut off and the time of day stays as given.
    add("offset with seconds, 44 BC",
        QDateTime(QDate(-44, 3, 15), QTime(7, 3, 58), Qt::OffsetFromUTC, -17762),
        "-0043-03-15T07:03:58.000-04:56");
    add("offset, year 10000", QDateTime(QDate(10000, 1, 1), QTime(5, 30), Qt::OffsetFromUTC, 19800),
        "+10000-01-01T05:30:00.000+05:30");
}

void TestDateTimeText::signedYears()
{
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    // The PostgreSQL conversion needs an OID that matches the value's kind; the generic one below
    // gets the value without it.
    const int oid
        = value.userType() == QMetaType::QDate ? kPostgresDateOid : kPostgresTimestamptzOid;
    const QJsonValue postgres = SqlJson::postgresValueToJson(value, oid);
    const QJsonValue generic = SqlJson::valueToJson(value, SqlJson::Dialect(7), 0, -1);
    QVERIFY2(postgres == QJsonValue(expected),
        qPrintable(QStringLiteral("PostgreSQL conversion: \"%1\"").arg(postgres.toString())));
    QVERIFY2(generic == QJsonValue(expected),
        qPrintable(QStringLiteral("generic conversion: \"%1\"").arg(generic.toString())));
}

// The server's texts (DateStyle ISO, as the driver sets it) under the host's
// zone: the item value, as the read path writes it and as the reference
// writes it from the item value, and the plain text of column mode, which
// is the driver's own value's (QVariant::toString()) and stays so. A
// session TimeZone with old rules writes their local mean time, with an
// offset of seconds; BC values carry " BC". The item value must be the
// instant whatever the offset, and the signed year of ISO 8601.
void TestDateTimeText::serverTexts_data()
{
    // The item column holds JSON text, so strings carry their quotes and null stands without them.
    // An empty plain column means that the driver's value gives no text.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("oid");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("plain");
    const auto add = [](const char *name, const char *zone, int oid, const char *text,
                         const char *item, const char *plain) {
        QTest::newRow(name) << QByteArray(zone) << oid << QByteArray(text)
                            << QString::fromLatin1(item) << QString::fromLatin1(plain);
    };
    const int tz = kPostgresTimestamptzOid;
    const int ts = kPostgresTimestampOid;
    const int date = kPostgresDateOid;

    // The sentinel 0001-01-01 00:00+00 and other instants of local mean times.
    add("year 1 sentinel, session UTC", "UTC", tz, "0001-01-01 00:00:00+00",
        "\"0001-01-01T00:00:00.000\"", "0001-01-01T00:00:00.000");
    add("year 1 sentinel, session Europe/Berlin", "UTC", tz, "0001-01-01 00:53:28+00:53:28",
        "\"0001-01-01T00:00:00.000\"", "");
    // Tracing the offset: 19:03:58 plus 04:56:02 is exactly 24:00:00, so the last evening of 1 BC
    // in New York is midnight UTC on the first day of year 1. The era has to be applied before the
    // offset carries the date across.
    add("year 1 sentinel, session America/New_York (1 BC there)", "UTC", tz,
        "0001-12-31 19:03:58-04:56:02 BC", "\"0001-01-01T00:00:00.000\"", "");
    add("Europe/Berlin 1892", "UTC", tz, "1892-01-01 00:53:28+00:53:28",
        "\"1892-01-01T00:00:00.000\"", "");
    add("Europe/Amsterdam 1900", "UTC", tz, "1900-01-01 00:19:32+00:19:32",
        "\"1900-01-01T00:00:00.000\"", "");
    add("America/New_York 1850, negative without daylight saving", "UTC", tz,
        "1849-12-31 19:03:58-04:56:02", "\"1850-01-01T00:00:00.000\"", "");
    add("America/St_Johns 1900", "UTC", tz, "1899-12-31 20:29:08-03:30:52",
        "\"1900-01-01T00:00:00.000\"", "");
    add("Africa/Monrovia 1970, negative in the read path's range", "UTC", tz,
        "1970-01-03 23:15:30-00:44:30", "\"1970-01-04T00:00:00.000\"", "");
    add("Africa/Monrovia 1972, with a fraction", "UTC", tz, "1972-01-06 23:15:30.1235-00:44:30",
        "\"1972-01-07T00:00:00.124\"", "");
    // The millisecond is rounded but may not carry into the next second: .9996 gives .999 here,
    // while .1235 in the row above gives .124.
    add("Europe/Berlin 1892, a fraction that stays in its second", "UTC", tz,
        "1892-01-01 00:53:28.9996+00:53:28", "\"1892-01-01T00:00:00.999\"", "");
    add("year 1 sentinel in Berlin's time, host in Berlin", "Europe/Berlin", tz,
        "0001-01-01 00:53:28+00:53:28", "\"0001-01-01T01:00:00.000\"", "");
    add("year 1 sentinel, host in Berlin", "Europe/Berlin", tz, "0001-01-01 00:00:00+00",
        "\"0001-01-01T01:00:00.000\"", "0001-01-01T01:00:00.000");
    // For an instant this old, the host's side is expected at the zone's standard offset, -05:00,
    // and not at the local mean time that the server's text uses. Midnight UTC thus becomes 19:00,
    // not 19:03:58; the Berlin rows expect 01:00 in the same way.
    add("year 1 sentinel, host in New York (1 BC there)", "America/New_York", tz,
        "0001-01-01 00:00:00+00", "\"0000-12-31T19:00:00.000\"", "");
    add("year 1 sentinel in New York's time, host in New York", "America/New_York", tz,
        "0001-12-31 19:03:58-04:56:02 BC", "\"0000-12-31T19:00:00.000\"", "");
    add("Africa/Monrovia 1970, host in New York", "America/New_York", tz,
        "1970-01-03 23:15:30-00:44:30", "\"1970-01-03T19:00:00.000\"", "");
    add("Europe/Amsterdam 1900, host in Kathmandu", "Asia/Kathmandu", tz,
        "1900-01-01 00:19:32+00:19:32", "\"1900-01-01T05:45:00.000\"", "");

    // The years 1 and 9999, and BC.
    add("timestamptz, year 9999", "UTC", tz, "9999-12-31 23:59:59.999999+00",
        "\"9999-12-31T23:59:59.999\"", "9999-12-31T23:59:59.999");
    // The year may change on either side of the conversion. Here the host's extra hour moves 9999
    // into +10000; two rows on, the server's +01 is taken off and brings 10000 back to 9999.
    add("timestamptz, year 9999, host in Berlin (10000 there)", "Europe/Berlin", tz,
        "9999-12-31 23:59:59.999999+00", "\"+10000-01-01T00:59:59.999\"", "");
    add("timestamptz, year 9999, session Europe/Berlin (10000 there)", "UTC", tz,
        "10000-01-01 00:59:59.999999+01", "\"9999-12-31T23:59:59.999\"", "");
    add("timestamptz, year 10000", "UTC", tz, "10000-01-01 00:00:00+00",
        "\"+10000-01-01T00:00:00.000\"", "");
    add("timestamptz, the latest", "UTC", tz, "294276-12-31 23:59:59.999999+00",
        "\"+294276-12-31T23:59:59.999\"", "");
    add("timestamptz, 44 BC", "UTC", tz, "0044-03-15 12:00:00+00 BC",
        "\"-0043-03-15T12:00:00.000\"", "");
    add("timestamptz, 44 BC in Berlin's time", "UTC", tz, "0044-03-15 12:53:28+00:53:28 BC",
        "\"-0043-03-15T12:00:00.000\"", "");
    add("timestamptz, 44 BC, host in Berlin", "Europe/Berlin", tz, "0044-03-15 12:00:00+00 BC",
        "\"-0043-03-15T13:00:00.000\"", "");
    add("timestamptz, the earliest", "UTC", tz, "4714-11-24 00:00:00+00 BC",
        "\"-4713-11-24T00:00:00.000\"", "");
    add("timestamp, year 1", "UTC", ts, "0001-01-01 00:00:00", "\"0001-01-01T00:00:00.000\"",
        "0001-01-01T00:00:00.000");
    add("timestamp, year 9999", "Europe/Berlin", ts, "9999-12-31 23:59:59.9996",
        "\"9999-12-31T23:59:59.999\"", "9999-12-31T23:59:59.999");
    // The plain text has no era: 1 BC reads as 0001 there, while the item has 0000. The two
    // columns differ by design, so one cannot be derived from the other.
    add("timestamp, 1 BC", "UTC", ts, "0001-01-01 00:00:00 BC", "\"0000-01-01T00:00:00.000\"",
        "0001-01-01T00:00:00.000");
    add("timestamp, 44 BC, host in New York", "America/New_York", ts, "0044-03-15 12:00:00.5 BC",
        "\"-0043-03-15T12:00:00.500\"", "");
    add("timestamp, the earliest", "UTC", ts, "4714-11-24 00:00:00 BC",
        "\"-4713-11-24T00:00:00.000\"", "4714-11-24T00:00:00.000");
    add("date, year 1", "UTC", date, "0001-01-01", "\"0001-01-01\"", "0001-01-01");
    add("date, year 9999", "UTC", date, "9999-12-31", "\"9999-12-31\"", "9999-12-31");
    add("date, 1 BC", "UTC", date, "0001-12-31 BC", "\"0000-12-31\"", "0001-12-31");
    add("date, 44 BC", "UTC", date, "0044-03-15 BC", "\"-0043-03-15\"", "0044-03-15");
    // The year -4 is a leap year, but year 5 without its era has no 29 February, so the plain text
    // is empty where the item has a date.
    add("date, leap day of 5 BC", "UTC", date, "0005-02-29 BC", "\"-0004-02-29\"", "");
    add("date, the earliest", "UTC", date, "4714-11-24 BC", "\"-4713-11-24\"", "4714-11-24");

    // What the driver cannot read stays null, as before.
    add("date, year 10000", "UTC", date, "10000-01-01", "null", "");
    add("date, infinity", "UTC", date, "infinity", "null", "");
    add("timestamptz, -infinity", "UTC", tz, "-infinity", "null", "");
    // Unlike timestamptz, where year 10000 is expected as a signed year, a timestamp of that year
    // is expected to be null.
    add("timestamp, year 10000", "UTC", ts, "10000-01-01 00:00:00", "null", "");
}

void TestDateTimeText::serverTexts()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, oid);
    QFETCH(QByteArray, text);
    QFETCH(QString, item);
    QFETCH(QString, plain);
    setTimeZone(zone);

    PsqlJson::ResultState state;
    // The zone has to be refreshed after TZ was set, since the read path takes local times from
    // this state.
    state.zone.refresh();
    PsqlJson::TextWriter read;
    PsqlJson::PostgresColumn(oid).appendValue(&read, text.constData(), text.size(), &state);
    PsqlJson::TextWriter reference;
    PsqlJson::ParsedJson json;
    PsqlJson::appendDriverValue(&reference, oid, text.constData(), &json);
    const QString readText = read.take();
    const QString referenceText = reference.take();
    // Each path is held against the written-out value rather than against the other, so an error
    // common to both is still found.
    QVERIFY2(readText == item, qPrintable(QStringLiteral("read path: %1").arg(readText)));
    QVERIFY2(referenceText == item, qPrintable(QStringLiteral("reference: %1").arg(referenceText)));
    // Comparing strings with == treats a null QString as equal to an empty one, so an empty plain
    // column accepts either.
    const QString plainText = SqlJson::postgresDriverValue(oid, text.constData(), true).toString();
    QVERIFY2(plainText == plain, qPrintable(QStringLiteral("plain text: %1").arg(plainText)));
}

QTEST_GUILESS_MAIN(TestDateTimeText)
#include "tst_datetimetext.moc"
