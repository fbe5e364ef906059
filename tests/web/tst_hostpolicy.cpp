// Which Host and Origin name the relay as it was reached, as a table: the machine's
// host name and addresses are given, so that every row means the same on any machine.

#include "web/hostpolicy.h"

#include <QtTest>

namespace {

const QString kMachine = QStringLiteral("sketchbox");
constexpr quint16 kPort = 8080;

// Both lookups are functions with fixed answers, the host name and the interface addresses. The
// list has loopback, two LAN addresses and a link-local one with its zone, so that rows can tell
// the address reached from another of the same machine.
HostPolicy policy()
{
    HostPolicy hosts([] { return kMachine; }, [] {
        return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("::1")),
                                   QHostAddress(QStringLiteral("192.168.1.20")),
                                   QHostAddress(QStringLiteral("fe80::1%lo")), QHostAddress(QStringLiteral("10.0.0.5"))};
    });
    // One setting with two effects: the rows below expect its host and port to pass as a Host, and
    // the whole of it to pass as an Origin.
    hosts.setAllowedOrigin("http://sketch.lan:8080");
    return hosts;
}

// How a connection reached the relay, by name: over loopback or the LAN, to a port
// that listens everywhere or on one address, over TLS or not.
HostPolicy::Reached reached(const QByteArray &how)
{
    const QHostAddress local(how.startsWith("loopback") ? QStringLiteral("127.0.0.1") : QStringLiteral("192.168.1.20"));
    const QHostAddress listening = how.endsWith("everywhere") ? QHostAddress(QHostAddress::AnyIPv4) : local;
    return {local, kPort, listening, how.contains("tls")};
}

} // namespace

class TestHostPolicy : public QObject
{
    Q_OBJECT
private slots:
    void hosts_data();
    void hosts();
    void origins_data();
    void origins();
};

// Each row is a Host value, the connection it came over and whether it may pass. Many rows come in
// pairs that differ in one point, so a failure shows which rule broke.
void TestHostPolicy::hosts_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("the address reached") << QByteArray("192.168.1.20:8080") << QByteArray("lan") << true;
    // A Host without a port passes although the relay is on 8080; a port that is given has to be
    // the right one.
    QTest::newRow("the address without a port") << QByteArray("192.168.1.20") << QByteArray("lan") << true;
    QTest::newRow("the address on another port") << QByteArray("192.168.1.20:8081") << QByteArray("lan") << false;
    QTest::newRow("the host name") << QByteArray("sketchbox:8080") << QByteArray("lan") << true;
    QTest::newRow("the host name without a port") << QByteArray("sketchbox") << QByteArray("lan") << true;
    QTest::newRow("the host name in capitals") << QByteArray("SKETCHBOX:8080") << QByteArray("loopback") << true;
    QTest::newRow("the host name on another port") << QByteArray("sketchbox:80") << QByteArray("lan") << false;
    // Begins with the machine's name, so a comparison of beginnings alone would let it through.
    QTest::newRow("a longer name") << QByteArray("sketchbox.evil.example:8080") << QByteArray("lan") << false;
    QTest::newRow("localhost on loopback") << QByteArray("localhost:8080") << QByteArray("loopback") << true;
    // Localhost names the relay only for a connection that came over loopback.
    QTest::newRow("localhost from the LAN") << QByteArray("localhost:8080") << QByteArray("lan") << false;
    QTest::newRow("another loopback address") << QByteArray("127.0.0.2:8080") << QByteArray("loopback") << true;
    QTest::newRow("IPv6 loopback") << QByteArray("[::1]:8080") << QByteArray("loopback") << true;
    QTest::newRow("IPv4 mapped loopback") << QByteArray("[::ffff:127.0.0.1]:8080") << QByteArray("loopback") << true;
    QTest::newRow("0.0.0.0 on loopback") << QByteArray("0.0.0.0:8080") << QByteArray("loopback") << true;
    QTest::newRow("0.0.0.0 from the LAN") << QByteArray("0.0.0.0:8080") << QByteArray("lan everywhere") << false;
    // An address of another interface counts only when the port listens on all of them; the next
    // row has the same Host with one listening address and is refused.
    QTest::newRow("another interface, listening everywhere")
        << QByteArray("10.0.0.5:8080") << QByteArray("loopback everywhere") << true;
    QTest::newRow("another interface, listening on one address")
        << QByteArray("10.0.0.5:8080") << QByteArray("loopback") << false;
    // The machine lists this address with the zone lo; the Host matches without it.
    QTest::newRow("a link-local interface address") << QByteArray("[fe80::1]:8080") << QByteArray("lan everywhere")
                                                    << true;
    // %25 is the percent sign as written in a URL. A zone in the Host itself is refused, though
    // the address is the one above.
    QTest::newRow("a zone in the address") << QByteArray("[fe80::1%25lo]:8080") << QByteArray("lan everywhere")
                                           << false;
    QTest::newRow("an address not on the machine")
        << QByteArray("192.168.1.21:8080") << QByteArray("lan everywhere") << false;
    QTest::newRow("the allowed origin's host") << QByteArray("sketch.lan:8080") << QByteArray("lan") << true;
    QTest::newRow("the allowed origin's host on another port") << QByteArray("sketch.lan:9") << QByteArray("lan")
                                                               << false;
    // A name made to point at the relay: a page of that site must not read the room.
    QTest::newRow("a rebound name") << QByteArray("evil.example:8080") << QByteArray("lan everywhere") << false;
    QTest::newRow("a rebound name without a port") << QByteArray("evil.example") << QByteArray("loopback") << false;
    // Without brackets the colons of the address cannot be told from the one before a port.
    QTest::newRow("IPv6 without brackets") << QByteArray("::1") << QByteArray("loopback") << false;
    QTest::newRow("IPv4 in brackets") << QByteArray("[127.0.0.1]:8080") << QByteArray("loopback") << false;
    QTest::newRow("an empty port") << QByteArray("127.0.0.1:") << QByteArray("loopback") << false;
    // 73616 - 65536 = 8080, so a number cut to 16 bits would look like the right port.
    QTest::newRow("a port past 65535") << QByteArray("127.0.0.1:73616") << QByteArray("loopback") << false;
    // A lenient number parser takes the plus sign; here a port is digits only.
    QTest::newRow("a signed port") << QByteArray("127.0.0.1:+8080") << QByteArray("loopback") << false;
    // The literal is in two parts because a hex escape runs on through all hex digits after it and
    // would swallow the 127.
    QTest::newRow("a no-break space before an address")
        << QByteArray("\xa0" "127.0.0.1:8080") << QByteArray("loopback") << false;
    // What stands before the @ is not part of the host, so the value is refused as a whole even
    // though the address is right.
    QTest::newRow("user information") << QByteArray("evil@127.0.0.1:8080") << QByteArray("loopback") << false;
}

void TestHostPolicy::hosts()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, how);
    QFETCH(bool, allowed);
    // A new policy is made for each row, so no row can depend on one before it.
    QCOMPARE(policy().hostAllowed(host, reached(how)), allowed);
}

// An Origin is held to more than a Host: scheme, host and port all have to fit the connection.
void TestHostPolicy::origins_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<bool>("allowed");

    // Browsers name the origin of a page that connects; a program that sends none is let in.
    QTest::newRow("none: a program") << QByteArray() << QByteArray("lan") << true;
    QTest::newRow("the relay's page") << QByteArray("http://192.168.1.20:8080") << QByteArray("lan") << true;
    QTest::newRow("the page by host name") << QByteArray("http://sketchbox:8080") << QByteArray("lan") << true;
    QTest::newRow("the page at localhost") << QByteArray("http://localhost:8080") << QByteArray("loopback") << true;
    QTest::newRow("the page at 0.0.0.0") << QByteArray("http://0.0.0.0:8080") << QByteArray("loopback everywhere")
                                         << true;
    QTest::newRow("the page by another interface")
        << QByteArray("http://10.0.0.5:8080") << QByteArray("lan everywhere") << true;
    QTest::newRow("the allowed origin") << QByteArray("http://sketch.lan:8080") << QByteArray("lan") << true;
    // Another port of the same machine is another site.
    QTest::newRow("another port") << QByteArray("http://192.168.1.20:1") << QByteArray("lan") << false;
    // Without a port, http means 80, which is not 8080. The same name without a port passes as a
    // Host.
    QTest::newRow("the default port") << QByteArray("http://sketchbox") << QByteArray("lan") << false;
    // The right host and port, but the connection was not over TLS, so the relay's own page cannot
    // have this origin.
    QTest::newRow("https") << QByteArray("https://sketchbox:8080") << QByteArray("lan") << false;
    QTest::newRow("the page over TLS") << QByteArray("https://192.168.1.20:8080") << QByteArray("lan tls") << true;
    QTest::newRow("the page by host name over TLS") << QByteArray("https://sketchbox:8080") << QByteArray("lan tls")
                                                    << true;
    QTest::newRow("http over TLS") << QByteArray("http://192.168.1.20:8080") << QByteArray("lan tls") << false;
    // Here the port left out means 443, again not the port reached.
    QTest::newRow("the default port over TLS") << QByteArray("https://sketchbox") << QByteArray("lan tls") << false;
    QTest::newRow("another site") << QByteArray("http://evil.example:8080") << QByteArray("lan") << false;
    // Browsers send this word for a page with no origin of its own, such as one in a sandboxed
    // frame, so it says nothing about where the page came from.
    QTest::newRow("null") << QByteArray("null") << QByteArray("loopback") << false;
    // An origin ends after the port; even a single slash makes it something else.
    QTest::newRow("with a path") << QByteArray("http://sketchbox:8080/") << QByteArray("lan") << false;
}

void TestHostPolicy::origins()
{
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, how);
    QFETCH(bool, allowed);
    QCOMPARE(policy().originAllowed(origin, reached(how)), allowed);
}

// No application object or event loop is needed, as the names and addresses are given and nothing
// is looked up on the network.
QTEST_APPLESS_MAIN(TestHostPolicy)

#include "tst_hostpolicy.moc"
