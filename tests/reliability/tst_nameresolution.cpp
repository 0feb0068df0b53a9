// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Opens by host name while the name server is slow or silent. libpq's own
// connect timeout starts only after its look-up of the name, which glibc
// gives 5 s a try, twice, before it gives up on a silent server: the open
// of a device must still end at about its connect_timeout for each host,
// with an error that names the host that was not resolved, and go on to
// the next host of a list. A name that answers within the bound, a name
// that does not exist and a name with several addresses behave as they
// did.
//
// Runs in a network namespace of its own beside a cluster of its own
// (own-network --resolver and scripts/with-postgres, see CMakeLists.txt):
// /etc/resolv.conf there names only the namespace's loopback, where the
// test runs the name server itself. Without root it skips as a whole.
#include "blockedcycle.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace BlockedCycle;
using namespace CycleCheck;
using namespace QueryFixture;

namespace {

// The name server's address inside the namespace, as own-network writes it
// into the namespace's /etc/resolv.conf.
const QLatin1String kNameServer("127.0.0.1");

// Far beyond any open below, and far within the minute that the glibc
// resolver alone takes for a list of silent names.
constexpr std::chrono::seconds kBound(90);

// What the name server does with the queries for one name.
struct Answer {
    int delayMs = 0; // -1: never answers
    bool exists = true; // false: "no such name"
    QVector<QByteArray> ipv4; // 4 bytes each, in the order given
    QVector<QByteArray> ipv6; // 16 bytes each
};

QByteArray ipv4(const char *text)
{
    QByteArray bytes(4, '\0');
    inet_pton(AF_INET, text, bytes.data());
    return bytes;
}

QByteArray ipv6(const char *text)
{
    QByteArray bytes(16, '\0');
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

void appendShort(QByteArray *packet, int value)
{
    packet->append(char((value >> 8) & 0xff));
    packet->append(char(value & 0xff));
}

// A DNS name server for UDP queries of A and AAAA records, on port 53 of
// the namespace's loopback, answering as the test sets each name. It runs
// on a thread of its own, so that it answers while the test's own thread
// waits for a cycle; replies wait in a queue until their delay has passed.
class NameServer {
public:
    ~NameServer()
    {
        stop();
    }

    // An empty text when it listens.
    QString start()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            return QStringLiteral("socket: ") + qt_error_string(errno);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, kNameServer.data(), &address.sin_addr);
        if (::bind(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return QStringLiteral("bind %1:53: %2").arg(kNameServer, qt_error_string(errno));
        m_stopping = false;
        m_thread = std::thread([this] { run(); });
        return QString();
    }

    void stop()
    {
        if (m_thread.joinable()) {
            m_stopping = true;
            m_thread.join();
        }
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    void set(const QString &name, const Answer &answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.insert(name.toLatin1(), answer);
    }

    int queries(const QString &name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries.value(name.toLatin1());
    }

private:
    struct Reply {
        QElapsedTimer since;
        int delayMs = 0;
        QByteArray packet;
        sockaddr_in peer {};
    };

    void run()
    {
        QVector<Reply> waiting;
        while (!m_stopping) {
            int timeout = 20;
            for (const Reply &reply : qAsConst(waiting))
                timeout = qBound(0, int(reply.delayMs - reply.since.elapsed()), timeout);
            pollfd descriptor { m_socket, POLLIN, 0 };
            if (::poll(&descriptor, 1, timeout) > 0 && (descriptor.revents & POLLIN)) {
                char buffer[512];
                Reply reply;
                socklen_t length = sizeof reply.peer;
                const ssize_t size = ::recvfrom(m_socket, buffer, sizeof buffer, 0,
                    reinterpret_cast<sockaddr *>(&reply.peer), &length);
                if (size > 0 && answer(QByteArray(buffer, int(size)), &reply)) {
                    reply.since.start();
                    waiting.append(reply);
                }
            }
            for (int i = 0; i < waiting.size();) {
                const Reply &reply = waiting.at(i);
                if (reply.since.elapsed() < reply.delayMs) {
                    ++i;
                    continue;
                }
                ::sendto(m_socket, reply.packet.constData(), size_t(reply.packet.size()), 0,
                    reinterpret_cast<const sockaddr *>(&reply.peer), sizeof reply.peer);
                waiting.remove(i);
            }
        }
    }

    // The reply to a query and its delay; false when none is sent.
    bool answer(const QByteArray &query, Reply *reply)
    {
        if (query.size() < 17 || query.at(4) != 0 || query.at(5) != 1)
            return false;
        QByteArray name;
        int at = 12;
        while (at < query.size() && query.at(at) != 0) {
            const int length = quint8(query.at(at));
            if (length > 63 || at + 1 + length >= query.size())
                return false;
            if (!name.isEmpty())
                name.append('.');
            name.append(query.mid(at + 1, length).toLower());
            at += 1 + length;
        }
        if (at + 5 > query.size())
            return false;
        const int type = (quint8(query.at(at + 1)) << 8) | quint8(query.at(at + 2));
        const int questionEnd = at + 5;

        Answer known;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_queries[name];
            const auto found = m_answers.constFind(name);
            if (found == m_answers.constEnd())
                known.exists = false;
            else
                known = found.value();
        }
        if (known.delayMs < 0)
            return false;

        const QVector<QByteArray> &records = type == 1 ? known.ipv4
            : type == 28                               ? known.ipv6
                                                       : QVector<QByteArray>();
        QByteArray packet = query.left(2);
        // A response, authoritative, recursion desired as asked, available;
        // "no such name" or no error.
        packet.append(char(0x84 | (query.at(2) & 0x01)));
        packet.append(char(known.exists ? 0x80 : 0x83));
        appendShort(&packet, 1);
        appendShort(&packet, known.exists ? records.size() : 0);
        appendShort(&packet, 0);
        appendShort(&packet, 0);
        packet.append(query.mid(12, questionEnd - 12));
        if (known.exists) {
            for (const QByteArray &record : records) {
                // The name as the question's, type, class IN, 60 s.
                packet.append(char(0xc0));
                packet.append(char(12));
                appendShort(&packet, type);
                appendShort(&packet, 1);
                appendShort(&packet, 0);
                appendShort(&packet, 60);
                appendShort(&packet, record.size());
                packet.append(record);
            }
        }
        reply->packet = packet;
        reply->delayMs = known.delayMs;
        return true;
    }

    int m_socket = -1;
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QHash<QByteArray, Answer> m_answers;
    QHash<QByteArray, int> m_queries;
};

// The addresses that the resolver gives for a name, in its order.
QStringList resolvedAddresses(const QString &name)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    QStringList addresses;
    if (getaddrinfo(name.toLatin1().constData(), nullptr, &hints, &result) != 0)
        return addresses;
    for (const addrinfo *entry = result; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(
                entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST)
            == 0)
            addresses.append(QString::fromLatin1(text));
    }
    freeaddrinfo(result);
    return addresses;
}

// The inode of the process's network namespace, as own-network gives it.
QString networkNamespace()
{
    struct stat status;
    if (::stat("/proc/self/ns/net", &status) != 0)
        return QString();
    return QString::number(quint64(status.st_ino));
}

// Every name server that /etc/resolv.conf lists.
QStringList nameServers()
{
    QFile file(QStringLiteral("/etc/resolv.conf"));
    QStringList servers;
    if (!file.open(QIODevice::ReadOnly))
        return servers;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words.first() == "nameserver")
            servers.append(QString::fromLatin1(words.at(1)));
    }
    return servers;
}

int hostCount(const QString &address)
{
    return address.count(QLatin1Char(',')) + 1;
}

} // namespace

class TestNameResolution : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void openByName_data();
    void openByName();
    void nameServerAnswersAgain();
    void opensAtOnceShareALookUp();

private:
    SQL m_plugin;
    TestSupport::ServerSettings m_settings;
    NameServer m_nameServer;
};

void TestNameResolution::initTestCase()
{
    const QString missing = qEnvironmentVariable("PSQL_TEST_OWN_NETWORK_MISSING");
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no network of its own: ") + missing));
    // The name server binds port 53 and answers every name it is asked: only
    // inside a namespace of the test's own, whose lookups go nowhere else.
    const QString own = qEnvironmentVariable("PSQL_TEST_OWN_NETWORK");
    if (own.isEmpty() || networkNamespace() != own
        || qEnvironmentVariable("PSQL_TEST_OWN_RESOLVER") != kNameServer)
        QSKIP("not inside a network namespace with a name server of its own: run it through "
              "ctest (own-network --resolver)");
    QCOMPARE(nameServers(), QStringList { kNameServer });
    PSQL_REQUIRE_SERVER(m_settings);
    QCOMPARE(m_settings.host, QStringLiteral("127.0.0.1"));

    const QString started = m_nameServer.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    Answer at127;
    at127.ipv4 = { ipv4("127.0.0.1") };
    m_nameServer.set(QStringLiteral("probe.libpsql.test"), at127);
    m_nameServer.set(QStringLiteral("fast.libpsql.test"), at127);
    Answer slow = at127;
    slow.delayMs = 1000;
    m_nameServer.set(QStringLiteral("slow.libpsql.test"), slow);
    Answer silent;
    silent.delayMs = -1;
    for (const char *name :
        { "silent.libpsql.test", "silent-2.libpsql.test", "silent-3.libpsql.test" })
        m_nameServer.set(QLatin1String(name), silent);
    // The server listens on 127.0.0.1 only: ::1 refuses at once.
    Answer dual = at127;
    dual.ipv6 = { ipv6("::1") };
    m_nameServer.set(QStringLiteral("dual.libpsql.test"), dual);
    // "missing.libpsql.test" is not set: no such name.

    // Lookups reach this name server and no other (no nscd, no other
    // source of host names before DNS).
    QCOMPARE(resolvedAddresses(QStringLiteral("probe.libpsql.test")),
        QStringList { QStringLiteral("127.0.0.1") });
    QVERIFY(m_nameServer.queries(QStringLiteral("probe.libpsql.test")) > 0);
}

void TestNameResolution::init()
{
    QorHost::reset();
}

void TestNameResolution::cleanup()
{
    m_plugin.stopPlugin();
}

void TestNameResolution::cleanupTestCase()
{
    m_nameServer.stop();
}

void TestNameResolution::openByName_data()
{
    QTest::addColumn<int>("id"); // the device's
    QTest::addColumn<QString>("address"); // %1: the server's port
    QTest::addColumn<QString>("connectTimeout");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("errors"); // what the device's error holds
    // The open ends before this many seconds. The bound lies between what
    // the open takes and what the resolver alone would take for the names
    // (10 s for each silent one).
    QTest::addColumn<int>("endsWithin");

    const QString notResolved = QStringLiteral("could not translate host name \"%1\" to address: "
                                               "not resolved within connect_timeout (2 seconds)");
    QTest::newRow("one silent name")
        << 901 << "silent.libpsql.test"
        << "2" << false << QStringList { notResolved.arg("silent.libpsql.test") } << 6;
    QTest::newRow("three silent names")
        << 902 << "silent.libpsql.test,silent-2.libpsql.test,silent-3.libpsql.test"
        << "2" << false
        << QStringList { notResolved.arg("silent.libpsql.test"),
               notResolved.arg("silent-2.libpsql.test"), notResolved.arg("silent-3.libpsql.test") }
        << 15;
    QTest::newRow("a silent name, then one that answers")
        << 903 << "silent.libpsql.test,fast.libpsql.test"
        << "2" << true << QStringList() << 6;
    // The ports of a list follow their hosts when one is left out.
    QTest::newRow("a silent name with its own port, then one with the server's")
        << 904 << "silent.libpsql.test:1,fast.libpsql.test:%1"
        << "2" << true << QStringList() << 6;
    QTest::newRow("a name that answers within the bound") << 905 << "slow.libpsql.test"
                                                          << "2" << true << QStringList() << 6;
    QTest::newRow("a name that does not exist")
        << 906 << "missing.libpsql.test"
        << "2" << false
        << QStringList { "could not translate host name \"missing.libpsql.test\" to address: "
                         "Name or service not known" }
        << 6;
    // The error names the server by its name and address, as libpq does
    // when it looks the name up itself.
    QTest::newRow("a name whose server refuses")
        << 909 << "fast.libpsql.test:1"
        << "2" << false
        << QStringList { "connection to server at \"fast.libpsql.test\" (127.0.0.1), port 1 "
                         "failed: Connection refused" }
        << 6;
    QTest::newRow("a name whose two addresses refuse")
        << 910 << "dual.libpsql.test:1"
        << "2" << false
        << QStringList { "connection to server at \"dual.libpsql.test\" (::1), port 1 failed: "
                         "Connection refused",
               "connection to server at \"dual.libpsql.test\" (127.0.0.1), port 1 failed: "
               "Connection refused" }
        << 6;
    // libpq tries every address of a name: ::1 refuses, 127.0.0.1 answers.
    QTest::newRow("a name whose first address refuses") << 907 << "dual.libpsql.test"
                                                        << "2" << true << QStringList() << 6;
    QTest::newRow("a refused name, then one whose first address refuses, own ports")
        << 908 << "fast.libpsql.test:1,dual.libpsql.test:%1"
        << "2" << true << QStringList() << 6;
}

// A device that has no connection yet reads a batch; its open looks the
// names of its address up.
void TestNameResolution::openByName()
{
    QFETCH(int, id);
    QFETCH(QString, address);
    QFETCH(QString, connectTimeout);
    QFETCH(bool, opens);
    QFETCH(QStringList, errors);
    QFETCH(int, endsWithin);

    if (address.contains(QStringLiteral("dual."))) {
        const QStringList order = resolvedAddresses(QStringLiteral("dual.libpsql.test"));
        if (order.value(0) != QStringLiteral("::1"))
            QSKIP(qPrintable(QStringLiteral("the resolver orders ::1 after 127.0.0.1 here: ")
                + order.join(QLatin1Char(' '))));
    }

    DeviceInstancePlugin device = TestSupport::serverDevice(id, QStringLiteral("dns%1").arg(id));
    device.address = address.contains(QLatin1String("%1")) ? address.arg(m_settings.port) : address;
    device.parameters[QStringLiteral("connect_timeout")] = connectTimeout;
    const int tag = id * 10;
    CycleThread thread;
    LogList reads = batch(device, readEntries(tag, 2));
    std::future<void> pending;
    const qint64 elapsed = thread.run([&] { m_plugin.readData(&reads); }, kBound, &pending);
    if (elapsed < 0)
        pending.wait();
    qInfo("open of %s (%d host(s)), connect_timeout %s: ended after %.1f s",
        qPrintable(device.address), hostCount(address), qPrintable(connectTimeout),
        elapsed / 1000.0);
    QVERIFY2(elapsed >= 0, "the open did not end within its bound");
    QVERIFY2(elapsed < endsWithin * 1000,
        qPrintable(QStringLiteral("the open took %1 ms").arg(elapsed)));
    QCOMPARE(QorHost::logTexts(QorHost::LogLevel::Warning), QStringList());

    const Outcome outcome = judgeRead(reads, tag);
    if (opens) {
        QVERIFY2(outcome.allCorrect(),
            qPrintable(outcome.describe() + QStringLiteral("; ") + reads.device.lastError));
        return;
    }
    QVERIFY2(outcome.wrong == 0 && outcome.correct == 0, qPrintable(outcome.describe()));
    const QString &error = reads.device.lastError;
    qInfo("error: %s", qPrintable(error.simplified()));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to open database: ")), qPrintable(error));
    for (const QString &part : errors)
        QVERIFY2(error.contains(part), qPrintable(error));
}

// The name server is silent for one open and answers the next: that open
// asks it afresh instead of waiting on the look-up that went unanswered
// (glibc's next try of which comes only 5 s after the first).
void TestNameResolution::nameServerAnswersAgain()
{
    const QString name = QStringLiteral("flaky.libpsql.test");
    Answer silent;
    silent.delayMs = -1;
    m_nameServer.set(name, silent);
    DeviceInstancePlugin device = TestSupport::serverDevice(921, QStringLiteral("dns921"));
    device.address = name;
    device.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("2");
    CycleThread thread;
    LogList first = batch(device, readEntries(9210, 2));
    const qint64 failed = thread.run([&] { m_plugin.readData(&first); }, kBound);
    QVERIFY2(failed >= 0, "the open did not end within its bound");
    const Outcome unresolved = judgeRead(first, 9210);
    QVERIFY2(unresolved.wrong == 0 && unresolved.correct == 0, qPrintable(unresolved.describe()));

    Answer answers;
    answers.ipv4 = { ipv4("127.0.0.1") };
    m_nameServer.set(name, answers);
    LogList next = batch(device, readEntries(9211, 2));
    const qint64 elapsed = thread.run([&] { m_plugin.readData(&next); }, kBound);
    qInfo("silent name server: failed after %.1f s; answering again: read after %.1f s",
        failed / 1000.0, elapsed / 1000.0);
    QVERIFY2(elapsed >= 0, "the open did not end within its bound");
    const Outcome recovered = judgeRead(next, 9211);
    QVERIFY2(recovered.allCorrect(),
        qPrintable(recovered.describe() + QStringLiteral("; ") + next.device.lastError));
}

// Devices that open by one name at once, each on a thread of its own, wait
// for one look-up of it: the name server is asked as often as for a single
// look-up, not once per open.
void TestNameResolution::opensAtOnceShareALookUp()
{
    // What one look-up asks (A and AAAA), counted on a name of its own.
    Answer at127;
    at127.ipv4 = { ipv4("127.0.0.1") };
    m_nameServer.set(QStringLiteral("counted.libpsql.test"), at127);
    QCOMPARE(resolvedAddresses(QStringLiteral("counted.libpsql.test")),
        QStringList { QStringLiteral("127.0.0.1") });
    const int perLookUp = m_nameServer.queries(QStringLiteral("counted.libpsql.test"));
    QVERIFY(perLookUp > 0);

    // Slow enough that every open begins while the first look-up is still
    // waiting for its answer.
    const QString name = QStringLiteral("shared.libpsql.test");
    Answer slow = at127;
    slow.delayMs = 1500;
    m_nameServer.set(name, slow);

    constexpr int kOpens = 6;
    std::vector<std::unique_ptr<CycleThread>> threads;
    QVector<LogList> reads;
    for (int i = 0; i < kOpens; ++i) {
        DeviceInstancePlugin device
            = TestSupport::serverDevice(931 + i, QStringLiteral("dns%1").arg(931 + i));
        device.address = name;
        device.parameters[QStringLiteral("connect_timeout")] = QStringLiteral("10");
        reads.append(batch(device, readEntries(9310 + i * 10, 2)));
        threads.push_back(std::make_unique<CycleThread>());
    }
    // The threads wait for one another, so that their opens begin together.
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<void>> done;
    for (int i = 0; i < kOpens; ++i) {
        LogList *read = &reads[i];
        done.push_back(threads[size_t(i)]->post([this, started, read] {
            started.wait();
            m_plugin.readData(read);
        }));
    }
    QElapsedTimer timer;
    timer.start();
    go.set_value();
    bool allEnded = true;
    for (std::future<void> &each : done)
        allEnded = each.wait_for(kBound) == std::future_status::ready && allEnded;
    const int queries = m_nameServer.queries(name);
    qInfo("%d opens of %s at once: %d queries to the name server (one look-up: %d), %.1f s", kOpens,
        qPrintable(name), queries, perLookUp, timer.elapsed() / 1000.0);
    QVERIFY2(allEnded, "an open did not end within its bound");
    for (int i = 0; i < kOpens; ++i) {
        const Outcome outcome = judgeRead(reads[i], 9310 + i * 10);
        QVERIFY2(outcome.allCorrect(),
            qPrintable(outcome.describe() + QStringLiteral("; ") + reads[i].device.lastError));
    }
    QVERIFY2(queries == perLookUp,
        qPrintable(QStringLiteral("%1 opens asked the name server %2 times, one look-up asks %3")
                       .arg(kOpens)
                       .arg(queries)
                       .arg(perLookUp)));
}

PSQL_TEST_MAIN(TestNameResolution)
#include "tst_nameresolution.moc"
