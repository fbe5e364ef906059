// Connection limits: per address and in all, with places given back by whatever owns the
// connection, however it ends.

#include "net/addressranges.h"
#include "net/admission.h"
#include "net/peerruletable.h"

#include <QtTest>

#include <algorithm>
#include <arpa/inet.h>
#include <vector>

// Replays small tables of connection attempts, address pairs and range lists against the limiter,
// the range parser and the rule table. Each test builds its own objects, so no state passes from
// one to the next. Places are counted through tickets, so a test must keep a ticket in a variable
// for as long as its connection is meant to be open. Addresses written as text go through
// addressOf(), which gives the limiter and the range lists the same 16-byte form. The rule table
// is looked up by local IPv4 number and its answers are told apart by which peers they deny.
class TestAdmission : public QObject
{
    Q_OBJECT
private slots:
    void limits_data();
    void limits();
    void ticketsGiveTheirPlaceBack();
    void ipv4IsMapped();
    void oneHostOneShare_data();
    void oneHostOneShare();
    void addressRanges_data();
    void addressRanges();
    void peerRulesByLocalAddress();
};

namespace {

// Drop gives back the earliest ticket still held for the host, so a script may drop only a host it
// has admitted before.
enum class Step { Admit, Drop };
struct Event
{
    Step step;
    int host; // which of a few addresses
    // Read for Admit only; in a Drop event it is a filler.
    Admission::Refusal expected;
};

} // namespace

// Needed for a test data column of this type, and placed outside the unnamed namespace because the
// macro specializes a template of Qt's.
Q_DECLARE_METATYPE(std::vector<Event>)

void TestAdmission::limits_data()
{
    using R = Admission::Refusal;
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("total");
    QTest::addColumn<std::vector<Event>>("events");

    // Host 1 fills its two places and its third attempt fails, while host 2 still gets in. One
    // drop brings host 1 down to one place, so its last attempt succeeds.
    QTest::newRow("per address, others still admitted")
        << 2 << Admission::kUnlimited
        << std::vector<Event>{{Step::Admit, 1, R::None}, {Step::Admit, 1, R::None},
                              {Step::Admit, 1, R::PerAddress}, {Step::Admit, 2, R::None},
                              {Step::Drop, 1, R::None}, {Step::Admit, 1, R::None}};
    // Hosts 1 and 2 take both places, so host 3 waits until host 2 leaves. Host 1 is then refused
    // by the total, although no limit per address applies.
    QTest::newRow("total, whoever asks")
        << Admission::kUnlimited << 2
        << std::vector<Event>{{Step::Admit, 1, R::None}, {Step::Admit, 2, R::None},
                              {Step::Admit, 3, R::Total}, {Step::Drop, 2, R::None},
                              {Step::Admit, 3, R::None}, {Step::Admit, 1, R::Total}};
    // The second attempt breaks both limits at once, so the reason given shows which one is looked
    // at first.
    QTest::newRow("total is checked before the address")
        << 1 << 1
        << std::vector<Event>{{Step::Admit, 1, R::None}, {Step::Admit, 1, R::Total}};
    QTest::newRow("unlimited")
        << Admission::kUnlimited << Admission::kUnlimited
        << std::vector<Event>(100, Event{Step::Admit, 1, R::None});
}

void TestAdmission::limits()
{
    QFETCH(int, perAddress);
    QFETCH(int, total);
    QFETCH(std::vector<Event>, events);

    Admission admission(perAddress, total);
    // Declared after the limiter, so the tickets are destroyed before the limiter they came from.
    std::vector<std::pair<int, Admission::Ticket>> held;
    quint64 refused = 0;
    for (const Event &event : events) {
        if (event.step == Step::Drop) {
            const auto it = std::find_if(held.begin(), held.end(),
                                         [&](const auto &entry) { return entry.first == event.host; });
            QVERIFY(it != held.end());
            // Erasing from the middle moves later entries down over the dropped one, so this also
            // relies on a ticket releasing its place when another is assigned to it.
            held.erase(it);
            continue;
        }
        // Hosts of a LAN: every loopback address is one host.
        const Admission::Address address = Admission::fromIPv4(0x0a000000u + event.host);
        // Asked first, without a refusal counted.
        QCOMPARE(admission.refusal(address), event.expected);
        Admission::Refusal why = Admission::Refusal::None;
        // A separate call from refusal() above: only this one may take a place or count a refusal.
        Admission::Ticket ticket = admission.admit(address, &why);
        QCOMPARE(why, event.expected);
        QCOMPARE(bool(ticket), event.expected == Admission::Refusal::None);
        if (ticket)
            held.emplace_back(event.host, std::move(ticket));
        else
            ++refused;
        // A refused attempt must leave the open count alone, so it equals the tickets held.
        QCOMPARE(admission.counters().open, int(held.size()));
    }
    // One refused event adds one here, although the limiter was asked twice about it. Had
    // refusal() counted too, the sum would be double.
    QCOMPARE(admission.counters().refusedPerAddress + admission.counters().refusedTotal, refused);
}

void TestAdmission::ticketsGiveTheirPlaceBack()
{
    // With a single place per address, one more attempt shows at once whether the place is taken.
    Admission admission(1, Admission::kUnlimited);
    const Admission::Address host = Admission::fromIPv4(0x7f000001u);
    {
        Admission::Ticket first = admission.admit(host);
        Admission::Ticket moved = std::move(first);
        QVERIFY(!first);
        QVERIFY(moved);
        // The place moved along with the ticket: emptying the source did not free it, so the host
        // is still full.
        QVERIFY(!admission.admit(host));
        Admission::Ticket other;
        // Assigning to an empty ticket hands the place over without taking a second one, hence a
        // count of one.
        other = std::move(moved);
        QCOMPARE(admission.counters().open, 1);
        other = Admission::Ticket(); // dropping by assignment releases too
        QCOMPARE(admission.counters().open, 0);
        // The ticket is a temporary that dies within this check, so the count is back to zero
        // below.
        QVERIFY(admission.admit(host));
    }
    QCOMPARE(admission.counters().open, 0);
}

void TestAdmission::ipv4IsMapped()
{
    const Admission::Address address = Admission::fromIPv4(0xc0a80114u); // 192.168.1.20
    // Ten zero bytes, two of 0xff, then the IPv4 address with its most significant byte first:
    // 0xc0 is 192 and 0x14 is 20.
    const Admission::Address expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
    QCOMPARE(address, expected);
}

namespace {

// A numeric IPv4 or IPv6 address as the ports hand it over.
Admission::Address addressOf(const QString &text)
{
    in_addr ipv4{};
    if (::inet_pton(AF_INET, text.toLatin1().constData(), &ipv4) == 1)
        return Admission::fromIPv4(ntohl(ipv4.s_addr));
    Admission::Address address{};
    // A misspelt address in a table ends the run instead of passing on as all zeros.
    if (::inet_pton(AF_INET6, text.toLatin1().constData(), address.data()) != 1)
        qFatal("not an address: %s", qPrintable(text));
    return address;
}

} // namespace

void TestAdmission::oneHostOneShare_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("sameHost");
    QTest::newRow("two loopback addresses") << "127.0.0.1" << "127.0.0.2" << true;
    QTest::newRow("the ends of 127/8") << "127.0.0.0" << "127.255.255.255" << true;
    QTest::newRow("IPv4 and IPv6 loopback") << "127.1.2.3" << "::1" << true;
    QTest::newRow("IPv6 loopback and a mapped loopback") << "::1" << "::ffff:127.9.9.9" << true;
    QTest::newRow("an address and its mapped form") << "192.168.1.20" << "::ffff:192.168.1.20" << true;
    QTest::newRow("an address and its compatible form") << "192.168.1.20" << "::192.168.1.20" << true;
    QTest::newRow("neighbours on the LAN") << "192.168.1.20" << "192.168.1.21" << false;
    QTest::newRow("a LAN address and loopback") << "10.0.0.1" << "127.0.0.1" << false;
    // Both begin with twelve zero bytes, as the compatible form of an IPv4 address does, yet they
    // must count as two hosts.
    QTest::newRow("IPv6 loopback and the unspecified address") << "::1" << "::" << false;
    QTest::newRow("two IPv6 hosts") << "2001:db8::1" << "2001:db8::2" << false;
    QTest::newRow("the same IPv6 host") << "2001:db8::1" << "2001:db8::1" << true;
}

// With one connection per host, the second address is refused exactly when it is the
// first one's host under another name.
void TestAdmission::oneHostOneShare()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameHost);
    Admission admission(1, Admission::kUnlimited);
    // Kept in a variable: a temporary would free the only place before the second address asks.
    const Admission::Ticket held = admission.admit(addressOf(first));
    QVERIFY(held);
    Admission::Refusal why = Admission::Refusal::None;
    const Admission::Ticket next = admission.admit(addressOf(second), &why);
    QCOMPARE(why, sameHost ? Admission::Refusal::PerAddress : Admission::Refusal::None);
    QCOMPARE(bool(next), !sameHost);
}

void TestAdmission::addressRanges_data()
{
    QTest::addColumn<QByteArray>("list");
    // Addresses the list holds, and addresses it does not; a list that is refused has neither.
    QTest::addColumn<QStringList>("inside");
    QTest::addColumn<QStringList>("outside");
    // A good row needs at least one inside address, because addressRanges() takes an empty inside
    // list to mean that parsing must fail.
    const auto good = [](const char *name, const QByteArray &list, const QStringList &inside,
                         const QStringList &outside) { QTest::newRow(name) << list << inside << outside; };
    const auto bad = [](const char *name, const QByteArray &list) {
        QTest::newRow(name) << list << QStringList() << QStringList();
    };
    good("one host", "192.168.1.20", {"192.168.1.20", "::ffff:192.168.1.20"}, {"192.168.1.21", "192.168.1.2"});
    good("a /24", "192.168.1.0/24", {"192.168.1.0", "192.168.1.255"}, {"192.168.0.255", "192.168.2.0"});
    // Nine bits fix the first byte and the top bit of the second: 127 is 01111111 and is held, 128
    // is 10000000 and is not.
    good("a prefix off a byte's edge", "10.0.0.0/9", {"10.0.0.1", "10.127.255.255"}, {"10.128.0.0", "11.0.0.0"});
    // Even a prefix of zero stays within the mapped IPv4 range, so IPv6 addresses are outside.
    good("everyone in IPv4", "0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {"::1", "2001:db8::1"});
    good("several", "10.0.0.0/8,127.0.0.2", {"10.9.9.9", "127.0.0.2"}, {"127.0.0.1", "11.0.0.0"});
    good("an IPv6 range", "2001:db8::/32", {"2001:db8::1", "2001:db8:ffff::"}, {"2001:db9::", "10.0.0.1"});
    good("a mapped range written as IPv6", "::ffff:10.0.0.0/104", {"10.1.2.3"}, {"11.0.0.0"});
    good("everyone", "::/0", {"::1", "10.0.0.1"}, {});
    bad("empty", "");
    bad("an empty item", "10.0.0.1,");
    bad("an empty item between", "10.0.0.1,,10.0.0.2");
    bad("a space", "10.0.0.1, 10.0.0.2");
    bad("a name", "localhost");
    bad("bits past the prefix", "10.0.0.1/8");
    bad("IPv4 prefix too long", "10.0.0.0/33");
    bad("IPv6 prefix too long", "::/129");
    bad("prefix empty", "10.0.0.0/");
    bad("prefix signed", "10.0.0.0/+8");
    bad("prefix with a leading zero", "10.0.0.0/08");
    bad("prefix huge", "10.0.0.0/99999999999");
    bad("two slashes", "10.0.0.0/8/8");
    bad("a short IPv4 address", "10.1");
    bad("octal-looking IPv4", "010.0.0.1");
    bad("IPv6 zone", "fe80::1%eth0");
    // The length is given because the text is eight bytes and the NUL the ninth; without it the
    // array would end before the NUL and be a valid list.
    bad("a NUL", QByteArray("10.0.0.1\0", 9));
    // Every item is valid, so only the length can be refused. Each x becomes eight bytes: were the
    // bound 1000, 126 items and the last address would make 1015.
    bad("too long a list", QByteArray(AddressRanges::kMaxText / 8 + 1, 'x').replace("x", "1.2.3.4,") + "1.2.3.4");
}

// The one parser of the address lists of --deny and --draw-from: what a list holds, and
// every list that means nothing clear refused.
void TestAdmission::addressRanges()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, inside);
    QFETCH(QStringList, outside);
    const std::optional<AddressRanges> ranges = AddressRanges::parse(list);
    // Stops the test on a mismatch, so the loops below run only on a list that was meant to parse.
    QCOMPARE(ranges.has_value(), !inside.isEmpty());
    if (!ranges)
        return;
    for (const QString &address : inside)
        QVERIFY2(ranges->contains(addressOf(address)), qPrintable(address));
    for (const QString &address : outside)
        QVERIFY2(!ranges->contains(addressOf(address)), qPrintable(address));
}

// Each local address finds its own rules, whatever order they were given in, and every
// other address, its neighbours and an unknown one (0) included, those of every address.
void TestAdmission::peerRulesByLocalAddress()
{
    // Dereferences the parse result unchecked, so it must be given a valid list. Only deny is set;
    // drawFrom keeps its default.
    const auto denying = [](const char *ranges) {
        PeerRules rules;
        rules.deny = *AddressRanges::parse(ranges);
        return rules;
    };
    PeerRuleTable table(denying("10.0.0.0/8"));
    const std::pair<quint32, const char *> own[] = {
        {0xc0a80116, "10.0.0.22"}, {0x7f000002, "10.0.0.2"}, {0xc0a80115, "10.0.0.21"}, {0x7f000003, "10.0.0.3"}};
    for (const auto &[local, denied] : own)
        table.set(local, denying(denied));
    table.set(0x7f000003, denying("10.0.0.33"));
    const Admission::Address anyTen = addressOf(QStringLiteral("10.9.9.9"));
    // The values lie just below and above each run of set addresses, and at both ends of the
    // number range, where a search could pick a neighbour.
    for (const quint32 other : {0u, 0x7f000001u, 0x7f000004u, 0xc0a80114u, 0xc0a80117u, 0xffffffffu}) {
        QVERIFY2(table.at(other).denies(anyTen), qPrintable(QString::number(other, 16)));
        QVERIFY(!table.at(other).drawFrom);
    }
    for (const auto &[local, denied] : own) {
        const QString last = local == 0x7f000003 ? QStringLiteral("10.0.0.33") : QString::fromLatin1(denied);
        QVERIFY2(table.at(local).denies(addressOf(last)), qPrintable(last));
        // An address's own rules replace the common ones and are not added to them.
        QVERIFY2(!table.at(local).denies(anyTen), qPrintable(last));
    }
}

QTEST_GUILESS_MAIN(TestAdmission)
#include "tst_admission.moc"
