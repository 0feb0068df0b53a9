// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The local time zone read from a table instead of the C library: the same
// fields as localtime_r() for every second that the table covers, the same
// item text as the reference (Qt's conversion) for every transition of many
// zones from 1900 to 2100, a zone read again when TZ or its file changes,
// and threads that read it while it changes.
#include <sqljson/compactjson.h>
#include <sqljson/localzone.h>
#include <sqljson/parsedjson.h>
#include <sqljson/postgrestext.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <sys/mount.h>

namespace {

constexpr int kTimestampOid = 1114;
constexpr int kTimestamptzOid = 1184;
constexpr qint64 kDay = 86400;
constexpr qint64 kTime32Last = 2147483647LL;
constexpr qint64 kJuly2021 = 1625140800; // 2021-07-01 12:00:00 UTC
constexpr char kReplacedChild[] = "--replaced-localtime-child";

void setZone(const QByteArray &zone, bool set)
{
    if (set)
        qputenv("TZ", zone);
    else
        qunsetenv("TZ");
    tzset();
}

// Zones whose rules try the table: half-hour and 45-minute offsets,
// southern and negative daylight saving, zones that dropped it or skipped a
// day, an offset with seconds (Monrovia until 1972), POSIX rules, and TZ
// values that name no zone.
struct Zone {
    const char *row;
    QByteArray tz;
    bool set;
    bool table; // whether the table can hold it
};

const QVector<Zone> &zones()
{
    static const QVector<Zone> list = {
        { "unset", QByteArray(), false, true },
        { "empty", QByteArray(""), true, true },
        { "UTC", "UTC", true, true },
        { "Europe/Berlin", "Europe/Berlin", true, true },
        { ":Europe/Amsterdam", ":Europe/Amsterdam", true, true },
        { "Europe/London", "Europe/London", true, true },
        { "Europe/Dublin", "Europe/Dublin", true, true },
        { "Europe/Moscow", "Europe/Moscow", true, true },
        { "Europe/Lisbon", "Europe/Lisbon", true, true },
        { "Europe/Kyiv", "Europe/Kyiv", true, true },
        { "America/New_York", "America/New_York", true, true },
        { "America/Los_Angeles", "America/Los_Angeles", true, true },
        { "America/St_Johns", "America/St_Johns", true, true },
        { "America/Sao_Paulo", "America/Sao_Paulo", true, true },
        { "America/Santiago", "America/Santiago", true, true },
        { "America/Caracas", "America/Caracas", true, true },
        { "America/Havana", "America/Havana", true, true },
        { "America/Nuuk", "America/Nuuk", true, true },
        { "America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires", true, true },
        { "Asia/Kathmandu", "Asia/Kathmandu", true, true },
        { "Asia/Kolkata", "Asia/Kolkata", true, true },
        { "Asia/Colombo", "Asia/Colombo", true, true },
        { "Asia/Dhaka", "Asia/Dhaka", true, true },
        { "Asia/Tehran", "Asia/Tehran", true, true },
        { "Asia/Tokyo", "Asia/Tokyo", true, true },
        { "Asia/Gaza", "Asia/Gaza", true, true },
        { "Asia/Pyongyang", "Asia/Pyongyang", true, true },
        { "Australia/Lord_Howe", "Australia/Lord_Howe", true, true },
        { "Australia/Adelaide", "Australia/Adelaide", true, true },
        { "Australia/Perth", "Australia/Perth", true, true },
        { "Pacific/Chatham", "Pacific/Chatham", true, true },
        { "Pacific/Auckland", "Pacific/Auckland", true, true },
        { "Pacific/Apia", "Pacific/Apia", true, true },
        { "Pacific/Kiritimati", "Pacific/Kiritimati", true, true },
        { "Africa/Monrovia", "Africa/Monrovia", true, true },
        { "Africa/Casablanca", "Africa/Casablanca", true, true },
        { "Antarctica/Troll", "Antarctica/Troll", true, true },
        { "Atlantic/Azores", "Atlantic/Azores", true, true },
        { "Etc/GMT+5", "Etc/GMT+5", true, true },
        { "Etc/GMT-14", "Etc/GMT-14", true, true },
        { "POSIX EST5EDT", "EST5EDT", true, true },
        { "POSIX rule", "CET-1CEST,M3.5.0,M10.5.0/3", true, true },
        { "POSIX southern rule", "<-03>3<-02>,M9.1.6/24,M4.1.6/24", true, true },
        { "POSIX offset only", "<+0530>-5:30", true, true },
        { "no such zone", "Nowhere/Such_Zone", true, true },
        // Leap seconds: the C library's fields are not the offset's.
        { "right/Europe/Berlin", "right/Europe/Berlin", true, false },
    };
    return list;
}

void addZoneRows()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<bool>("set");
    QTest::addColumn<bool>("table");
    for (const Zone &zone : zones())
        QTest::newRow(zone.row) << zone.tz << zone.set << zone.table;
}

// The zone's transitions from 1900 to 2100 as Qt's own reader of the zone
// files tells them; for a TZ that Qt does not know, those found by asking
// the C library every day of the 32-bit time_t.
std::vector<qint64> transitions(const QByteArray &tz, bool set)
{
    std::vector<qint64> times;
    QByteArray id = tz.startsWith(':') ? tz.mid(1) : tz;
    const QTimeZone zone = set ? QTimeZone(id) : QTimeZone::systemTimeZone();
    if (zone.isValid()) {
        const QDateTime from(QDate(1900, 1, 1), QTime(0, 0), Qt::UTC);
        const QDateTime to(QDate(2100, 12, 31), QTime(0, 0), Qt::UTC);
        for (const QTimeZone::OffsetData &data : zone.transitions(from, to))
            times.push_back(data.atUtc.toSecsSinceEpoch());
        return times;
    }
    long previous = 0;
    for (qint64 t = -kDay; t < kTime32Last; t += kDay) {
        const time_t seconds = time_t(t);
        std::tm local;
        localtime_r(&seconds, &local);
        if (t > -kDay && local.tm_gmtoff != previous)
            times.push_back(t);
        previous = local.tm_gmtoff;
    }
    return times;
}

bool sameFields(const std::tm &a, const std::tm &b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday
        && a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

QString fields(const std::tm &tm)
{
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The server's text of the UTC second written at an offset, with a fraction.
QByteArray serverText(qint64 utc, int offset, const char *fraction)
{
    const QDateTime wall = QDateTime::fromSecsSinceEpoch(utc + offset, Qt::UTC);
    QByteArray text = wall.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1() + fraction;
    const int magnitude = qAbs(offset);
    text += offset < 0 ? '-' : '+';
    text += QByteArray::number(magnitude / 3600).rightJustified(2, '0');
    if (magnitude % 3600) {
        text += ':' + QByteArray::number(magnitude / 60 % 60).rightJustified(2, '0');
        if (magnitude % 60)
            text += ':' + QByteArray::number(magnitude % 60).rightJustified(2, '0');
    }
    return text;
}

// The server's text of a timestamp: the local second's fields.
QByteArray localText(qint64 local, const char *fraction)
{
    return QDateTime::fromSecsSinceEpoch(local, Qt::UTC)
               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
               .toLatin1()
        + fraction;
}

long libraryOffset(qint64 utc)
{
    const time_t seconds = time_t(utc);
    std::tm local;
    localtime_r(&seconds, &local);
    return local.tm_gmtoff;
}

QString readPath(int oid, const QByteArray &text, PsqlJson::ResultState *state)
{
    PsqlJson::TextWriter out;
    PsqlJson::PostgresColumn(oid).appendValue(&out, text.constData(), text.size(), state);
    return out.take();
}

QString reference(int oid, const QByteArray &text)
{
    PsqlJson::TextWriter out;
    PsqlJson::ParsedJson json;
    PsqlJson::appendDriverValue(&out, oid, text.constData(), &json);
    return out.take();
}

// The local time that the table gives a second, as text.
QString tableTime(qint64 utc)
{
    PsqlJson::LocalTimeZone zone;
    zone.refresh();
    std::tm local;
    if (!zone.localTime(utc, &local))
        return QString();
    return fields(local);
}

bool copyZoneFile(const QString &zone, const QString &to)
{
    QFile from(QStringLiteral("/usr/share/zoneinfo/") + zone);
    QFile target(to + QStringLiteral(".new"));
    if (!from.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        return false;
    if (target.write(from.readAll()) < 0)
        return false;
    target.close();
    // Replaced as a package replaces it: a new file renamed over the old.
    return std::rename(qPrintable(target.fileName()), qPrintable(to)) == 0;
}

} // namespace

class TestLocalZone : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();

    void sameAsLibrary_data();
    void sameAsLibrary();
    void sameItemText_data();
    void sameItemText();
    void zoneChanges();
    void replacedLocaltime();

private:
    bool m_zoneSet = qEnvironmentVariableIsSet("TZ");
    QByteArray m_zone = qgetenv("TZ");
};

void TestLocalZone::init()
{
    if (!QFile::exists(QStringLiteral("/usr/share/zoneinfo/Europe/Berlin")))
        QSKIP("the system's zone files (tzdata) are not installed");
}

void TestLocalZone::cleanupTestCase()
{
    setZone(m_zone, m_zoneSet);
}

void TestLocalZone::sameAsLibrary_data()
{
    addZoneRows();
}

// Every transition that the table covers, a second either side, and every
// fifth hour: the fields of localtime_r().
void TestLocalZone::sameAsLibrary()
{
    QFETCH(QByteArray, tz);
    QFETCH(bool, set);
    QFETCH(bool, table);
    setZone(tz, set);
    PsqlJson::LocalTimeZone zone;
    zone.refresh();
    QCOMPARE(zone.hasTable(), table);

    std::vector<qint64> instants;
    for (qint64 t = -3 * kDay; t <= kTime32Last + 3 * kDay; t += 5 * 3600 + 7)
        instants.push_back(t);
    for (const qint64 t : transitions(tz, set)) {
        if (t >= -3 * kDay && t <= kTime32Last + 3 * kDay) {
            for (qint64 d = -1; d <= 1; ++d)
                instants.push_back(t + d);
        }
    }
    int wrong = 0;
    for (const qint64 t : instants) {
        const time_t seconds = time_t(t);
        std::tm expected;
        std::tm got;
        QVERIFY(localtime_r(&seconds, &expected));
        QVERIFY(zone.localTime(t, &got));
        if (!sameFields(got, expected) && ++wrong <= 5)
            qWarning("at %lld: %s, the C library %s", t, qPrintable(fields(got)),
                qPrintable(fields(expected)));
    }
    QCOMPARE(wrong, 0);
}

void TestLocalZone::sameItemText_data()
{
    addZoneRows();
}

// The item text at every transition from 1900 to 2100 and a second either
// side: of timestamptz values, written at several server offsets and with
// fractions that round; of timestamp values, the local times on both edges
// of each gap and fold and amid them; and of the years 1 and 9999. The
// reference's, byte for byte; and column mode's plain text, the driver's.
void TestLocalZone::sameItemText()
{
    QFETCH(QByteArray, tz);
    QFETCH(bool, set);
    setZone(tz, set);
    PsqlJson::ResultState state;
    state.zone.refresh();

    QVector<QPair<int, QByteArray>> texts;
    for (const char *text :
        { "0001-01-01 00:00:00+00", "0001-01-01 12:30:00.5+05:45", "0001-01-01 00:53:28+00:53:28",
            "9999-12-31 23:59:59.999+00", "9999-12-31 12:00:00-03:30", "1970-01-01 00:00:00+00",
            "2038-01-19 03:14:07+00", "2038-01-19 03:14:08+00" })
        texts.append({ kTimestamptzOid, text });
    for (const char *text : { "0001-01-01 00:00:00", "9999-12-31 23:59:59.999999",
             "1970-01-01 00:00:00", "2038-01-19 03:14:07", "2021-03-28 02:30:00" })
        texts.append({ kTimestampOid, text });
    const char *fractions[] = { "", ".000001", ".9995", ".1234" };
    const int offsets[] = { 0, 5 * 3600 + 45 * 60, -(3 * 3600 + 30 * 60), 53 * 60 + 28 };
    int k = 0;
    for (const qint64 t : transitions(tz, set)) {
        const long before = libraryOffset(t - 1);
        const long after = libraryOffset(t);
        for (qint64 d = -1; d <= 1; ++d, ++k) {
            texts.append({ kTimestamptzOid, serverText(t + d, offsets[k % 4], fractions[k % 4]) });
            texts.append({ kTimestampOid, localText(t + d + before, fractions[k % 4]) });
            texts.append({ kTimestampOid, localText(t + d + after, fractions[(k + 1) % 4]) });
        }
        texts.append({ kTimestampOid, localText(t + (before + after) / 2, "") });
    }
    int wrong = 0;
    for (const auto &text : texts) {
        const QString got = readPath(text.first, text.second, &state);
        const QString expected = reference(text.first, text.second);
        if (got != expected && ++wrong <= 5)
            qWarning("%s: %s, the reference %s", text.second.constData(), qPrintable(got),
                qPrintable(expected));
        // Column mode's plain text: the driver's value's.
        const QString plain = PsqlJson::plainText(text.first, text.second.constData(), state.zone);
        const QString driver
            = SqlJson::postgresDriverValue(text.first, text.second.constData(), true).toString();
        if (plain != driver && ++wrong <= 5)
            qWarning("%s: plain %s, the driver's %s", text.second.constData(), qPrintable(plain),
                qPrintable(driver));
    }
    QCOMPARE(wrong, 0);
}

// A changed TZ is seen at the next refresh, and nothing is read again while
// it stays the same, a zone file that TZ names included: the C library does
// not read that again either.
void TestLocalZone::zoneChanges()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("localtime"));
    QVERIFY(copyZoneFile(QStringLiteral("Europe/Berlin"), file));

    setZone("Asia/Tokyo", true);
    QCOMPARE(tableTime(kJuly2021), QStringLiteral("2021-07-01 21:00:00"));
    setZone(":" + file.toLocal8Bit(), true);
    QCOMPARE(tableTime(kJuly2021), QStringLiteral("2021-07-01 14:00:00"));
    const quint64 reads = PsqlJson::zoneTableReads();
    QVERIFY(copyZoneFile(QStringLiteral("America/New_York"), file));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500)
        QCOMPARE(tableTime(kJuly2021), QStringLiteral("2021-07-01 14:00:00"));
    QCOMPARE(PsqlJson::zoneTableReads(), reads);
    const time_t seconds = time_t(kJuly2021);
    std::tm local;
    QVERIFY(localtime_r(&seconds, &local));
    QCOMPARE(fields(local), QStringLiteral("2021-07-01 14:00:00"));

    setZone(QByteArray(), false);
    QVERIFY(localtime_r(&seconds, &local));
    QCOMPARE(tableTime(kJuly2021), fields(local));
    QCOMPARE(PsqlJson::zoneTableReads(), reads + 1);
}

// With TZ unset, a replaced /etc/localtime is seen within a second. The
// file is replaced in a mount namespace of a child process of this test,
// which binds one zone file over it and then another.
void TestLocalZone::replacedLocaltime()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral("unshare"),
        { QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
            QCoreApplication::applicationFilePath(), QString::fromLatin1(kReplacedChild) });
    if (!child.waitForStarted(10000))
        QSKIP("unshare(1) does not start");
    QVERIFY(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    if (!out.contains("started"))
        QSKIP("no mount namespace can be made here");
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
        qPrintable(QStringLiteral("the child ended with %1").arg(child.exitCode())));
}

namespace {

// The child of replacedLocaltime(), in its own mount namespace: Berlin's
// rules bound over /etc/localtime, then New York's; the table must follow
// within a second or two. Then threads that refresh and convert while the
// file changes three times more: each sees one zone or the other, never a
// torn table, and the table follows each change. 0 when all went well.
int replacedLocaltimeChild()
{
    const auto bind = [](const char *zone) {
        const QByteArray from = QByteArray("/usr/share/zoneinfo/") + zone;
        return ::mount(from.constData(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0;
    };
    const QString berlin = QStringLiteral("2021-07-01 14:00:00");
    const QString newYork = QStringLiteral("2021-07-01 08:00:00");
    if (!bind("Europe/Berlin"))
        return 2;
    std::printf("started\n");
    std::fflush(stdout);
    setZone(QByteArray(), false);
    if (tableTime(kJuly2021) != berlin)
        return 3;
    const quint64 reads = PsqlJson::zoneTableReads();
    if (!bind("America/New_York"))
        return 4;
    const auto waitFor = [](const std::function<bool()> &done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 5000)
                return false;
            QThread::msleep(5);
        }
        return true;
    };
    if (!waitFor([&] { return tableTime(kJuly2021) == newYork; }))
        return 5;
    if (PsqlJson::zoneTableReads() != reads + 1)
        return 6;

    std::atomic<bool> stop { false };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const QString text = tableTime(kJuly2021);
                if (text != berlin && text != newYork)
                    ++wrong;
            }
        });
    }
    int failed = 0;
    for (int i = 0; i < 3 && !failed; ++i) {
        const bool toBerlin = i % 2 == 0;
        if (!bind(toBerlin ? "Europe/Berlin" : "America/New_York"))
            failed = 7;
        else if (!waitFor([&] { return tableTime(kJuly2021) == (toBerlin ? berlin : newYork); }))
            failed = 8;
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    if (failed)
        return failed;
    if (wrong.load() != 0)
        return 9;
    // Both zones' tables were kept: neither was read again.
    return PsqlJson::zoneTableReads() == reads + 1 && tableTime(kJuly2021) == berlin ? 0 : 10;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], kReplacedChild) == 0)
        return replacedLocaltimeChild();
    QCoreApplication app(argc, argv);
    TestLocalZone test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_localzone.moc"
