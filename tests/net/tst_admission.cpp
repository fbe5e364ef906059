// Connection limits: per address and in all, with places given back by whatever owns the
// connection, however it ends.

#include "net/admission.h"

#include <QtTest>

#include <algorithm>
#include <vector>

class TestAdmission : public QObject
{
    Q_OBJECT
private slots:
    void limits_data();
    void limits();
    void ticketsGiveTheirPlaceBack();
    void ipv4IsMapped();
};

namespace {

enum class Step { Admit, Drop };
struct Event
{
    Step step;
    int host; // which of a few addresses
    Admission::Refusal expected;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<Event>)

void TestAdmission::limits_data()
{
    using R = Admission::Refusal;
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("total");
    QTest::addColumn<std::vector<Event>>("events");

    QTest::newRow("per address, others still admitted")
        << 2 << Admission::kUnlimited
        << std::vector<Event>{{Step::Admit, 1, R::None}, {Step::Admit, 1, R::None},
                              {Step::Admit, 1, R::PerAddress}, {Step::Admit, 2, R::None},
                              {Step::Drop, 1, R::None}, {Step::Admit, 1, R::None}};
    QTest::newRow("total, whoever asks")
        << Admission::kUnlimited << 2
        << std::vector<Event>{{Step::Admit, 1, R::None}, {Step::Admit, 2, R::None},
                              {Step::Admit, 3, R::Total}, {Step::Drop, 2, R::None},
                              {Step::Admit, 3, R::None}, {Step::Admit, 1, R::Total}};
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
    std::vector<std::pair<int, Admission::Ticket>> held;
    quint64 refused = 0;
    for (const Event &event : events) {
        if (event.step == Step::Drop) {
            const auto it = std::find_if(held.begin(), held.end(),
                                         [&](const auto &entry) { return entry.first == event.host; });
            QVERIFY(it != held.end());
            held.erase(it);
            continue;
        }
        const Admission::Address address = Admission::fromIPv4(0x7f000000u + event.host);
        // Asked first, without a refusal counted.
        QCOMPARE(admission.refusal(address), event.expected);
        Admission::Refusal why = Admission::Refusal::None;
        Admission::Ticket ticket = admission.admit(address, &why);
        QCOMPARE(why, event.expected);
        QCOMPARE(bool(ticket), event.expected == Admission::Refusal::None);
        if (ticket)
            held.emplace_back(event.host, std::move(ticket));
        else
            ++refused;
        QCOMPARE(admission.counters().open, int(held.size()));
    }
    QCOMPARE(admission.counters().refusedPerAddress + admission.counters().refusedTotal, refused);
}

void TestAdmission::ticketsGiveTheirPlaceBack()
{
    Admission admission(1, Admission::kUnlimited);
    const Admission::Address host = Admission::fromIPv4(0x7f000001u);
    {
        Admission::Ticket first = admission.admit(host);
        Admission::Ticket moved = std::move(first);
        QVERIFY(!first);
        QVERIFY(moved);
        QVERIFY(!admission.admit(host));
        Admission::Ticket other;
        other = std::move(moved);
        QCOMPARE(admission.counters().open, 1);
        other = Admission::Ticket(); // dropping by assignment releases too
        QCOMPARE(admission.counters().open, 0);
        QVERIFY(admission.admit(host));
    }
    QCOMPARE(admission.counters().open, 0);
}

void TestAdmission::ipv4IsMapped()
{
    const Admission::Address address = Admission::fromIPv4(0xc0a80114u); // 192.168.1.20
    const Admission::Address expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
    QCOMPARE(address, expected);
}

QTEST_GUILESS_MAIN(TestAdmission)
#include "tst_admission.moc"
