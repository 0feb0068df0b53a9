// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The text of a date-time value: whatever way the conversion writes it, it
// must be QDateTime::toString(Qt::ISODateWithMs) of the value, for every
// Qt::TimeSpec, time zone, year and daylight-saving edge.
#include <sqljson/sqljsonconversion.h>

#include <QDateTime>
#include <QJsonValue>
#include <QTimeZone>
#include <QtTest>

#include <ctime>

namespace {

constexpr int kPostgresTimestamptzOid = 1184;

QVector<QDateTime> dateTimes()
{
    QVector<QDateTime> list;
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
        list << QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate).toLocalTime();
    }
    // Milliseconds across a wide range, from a fixed generator.
    quint64 state = 0x2545f4914f6cdd1dULL;
    for (int i = 0; i < 4000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const qint64 msecs = qint64(state % 700000000000000ULL) - 380000000000000LL;
        list << QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime)
             << QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    }
    list << QDateTime() << QDateTime(QDate(2024, 1, 1), QTime(25, 0));
    return list;
}

void setTimeZone(const QByteArray &zone)
{
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
}

} // namespace

class TestDateTimeText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameAsQt_data();
    void sameAsQt();

private:
    QByteArray m_zone;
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
    QTest::newRow("zone of the machine") << QByteArray();
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("Europe/Berlin (daylight saving)") << QByteArray("Europe/Berlin");
    QTest::newRow("America/New_York") << QByteArray("America/New_York");
    QTest::newRow("America/St_Johns (half hours)") << QByteArray("America/St_Johns");
    QTest::newRow("Asia/Kathmandu (quarter hours)") << QByteArray("Asia/Kathmandu");
    QTest::newRow("Australia/Lord_Howe (half-hour saving)") << QByteArray("Australia/Lord_Howe");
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
        const QJsonValue expected = value.isNull()
            ? QJsonValue(QJsonValue::Null)
            : QJsonValue(dateTime.toString(Qt::ISODateWithMs));
        const QJsonValue postgres = SqlJson::postgresValueToJson(value, kPostgresTimestamptzOid);
        const QJsonValue generic = SqlJson::valueToJson(value, SqlJson::Dialect(7), 0, -1);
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
    QVERIFY(checked > 8000);
}

QTEST_GUILESS_MAIN(TestDateTimeText)
#include "tst_datetimetext.moc"
