// The room's flow policy against the class alone, as tables of events on a clock the test
// drives: when the room holds its senders and lets them go, when it throttles, whom it
// cuts, what a light sender may still send, and how a reader whose progress shows in
// steps is told from one that stopped.

#include "net/flowcontrol.h"

#include <QtTest>

#include <vector>

namespace {

using State = FlowControl::State;
using Clock = FlowControl::Clock;
constexpr quint64 kKiB = 1024;

// One review at ms: where the log ends, and for every member how far its buffers have
// taken and how far its peer has read, in KiB.
struct Review
{
    int ms;
    quint64 end;
    QList<quint64> taken;
    QList<quint64> read;
};

// One step of input: 'c' charges member (-1: nobody) with bytes, 'w' opens a new light
// window, 'a' expects member's allowance to be bytes.
struct Input
{
    char op;
    int member;
    std::size_t bytes;
};

char letter(State state)
{
    return state == State::Free ? 'F' : state == State::Held ? 'H' : 'T';
}

// The room's part, as the room plays it: a member whose buffers took more made progress,
// one with nothing waiting caught up, and every member still in the room is judged.
struct Members
{
    explicit Members(qsizetype count, QList<qint64> finishAt)
        : start(Clock::time_point() + std::chrono::hours(1))
        , paces(std::size_t(count), FlowControl::pace(start))
        , taken(std::size_t(count), 0)
        , cutAt(count, -1)
        , finish(std::move(finishAt))
    {
    }

    void review(FlowControl &flow, const Review &review, int step)
    {
        const Clock::time_point now = start + std::chrono::milliseconds(review.ms);
        flow.beginReview(now);
        for (std::size_t i = 0; i < paces.size(); ++i) {
            if (cutAt[qsizetype(i)] >= 0)
                continue;
            const quint64 cursor = review.taken[qsizetype(i)] * kKiB;
            const quint64 read = review.read[qsizetype(i)] * kKiB;
            quint64 end = review.end * kKiB;
            if (finish[qsizetype(i)] >= 0)
                end = std::min(end, quint64(finish[qsizetype(i)]) * kKiB);
            if (cursor > taken[i])
                FlowControl::progressed(paces[i], now);
            if (cursor >= end)
                FlowControl::caughtUp(paces[i], now);
            taken[i] = cursor;
            if (!flow.judge(paces[i], cursor, end - cursor, [read] { return read; }))
                cutAt[qsizetype(i)] = step;
        }
        flow.endReview();
    }

    const Clock::time_point start;
    std::vector<FlowControl::Pace> paces;
    std::vector<quint64> taken;
    QList<int> cutAt;
    QList<qint64> finish;
};

// Brings flow to state at now with a review of a stand-in member of its own.
void enter(FlowControl &flow, State state, Clock::time_point now)
{
    // Fresh, it keeps up; last seen making progress a second ago and read nothing, it does not.
    FlowControl::Pace pace = FlowControl::pace(state == State::Held ? now : now - std::chrono::seconds(1));
    flow.beginReview(now);
    flow.judge(pace, 0, state == State::Free ? 0 : FlowControl::kHoldBacklog + 1, [] { return quint64(0); });
    flow.endReview();
}

} // namespace

Q_DECLARE_METATYPE(Review)
Q_DECLARE_METATYPE(Input)

class TestFlowControl : public QObject
{
    Q_OBJECT
private slots:
    void reviews_data();
    void reviews();
    void allowance_data();
    void allowance();
    void readPace_data();
    void readPace();
    void reviewLine();
    void askedWhatWasRead_data();
    void askedWhatWasRead();
};

void TestFlowControl::reviews_data()
{
    // states: the state after each review, one letter each; cutAt: the review each member
    // is cut at, -1 for never; finishAt: where a member's delivery ends, in KiB, -1 for
    // never.
    QTest::addColumn<QList<Review>>("reviews");
    QTest::addColumn<QList<qint64>>("finishAt");
    QTest::addColumn<QString>("states");
    QTest::addColumn<QList<int>>("cutAt");

    QTest::newRow("a member that keeps up falls behind: hold, until it is back under the release line")
        << QList<Review>{{0, 0, {0}, {0}},
                         {10, 2000, {0}, {0}},
                         {20, 2100, {0}, {0}},
                         {70, 2100, {1000}, {900}},
                         {120, 2100, {1070}, {1000}},
                         {170, 2100, {1080}, {1050}}}
        << QList<qint64>{-1} << QStringLiteral("FFHHHF") << QList<int>{-1};
    QTest::newRow("release waits for every member that keeps up")
        << QList<Review>{{0, 2100, {0, 0}, {0, 0}},
                         {50, 2100, {1500, 1000}, {1400, 900}},
                         {100, 2100, {1500, 1200}, {1500, 1100}}}
        << QList<qint64>{-1, -1} << QStringLiteral("HHF") << QList<int>{-1, -1};
    QTest::newRow("only a stopped member far behind: throttle, and cut past the limit")
        << QList<Review>{{0, 0, {0, 0}, {0, 0}},
                         {100, 2100, {2100, 64}, {2100, 0}},
                         {350, 2200, {2200, 64}, {2200, 0}},
                         {400, 4160, {4160, 64}, {4160, 0}},
                         {450, 4161, {4161, 64}, {4161, 0}},
                         {500, 4200, {4200, 64}, {4200, 0}}}
        << QList<qint64>{-1, -1} << QStringLiteral("FFTTFF") << QList<int>{-1, 4};
    QTest::newRow("a member that keeps up is cut past the limit too")
        << QList<Review>{{0, 0, {0}, {0}}, {10, 4097, {0}, {0}}} << QList<qint64>{-1} << QStringLiteral("FF")
        << QList<int>{1};
    // Its buffers take nothing between the steps in which the peer's window opens, but the
    // peer reads all the while, at 400 KiB/s.
    QTest::newRow("a reader whose progress shows in steps keeps up: held, never cut")
        << QList<Review>{{0, 3000, {600}, {0}},
                         {250, 3000, {600}, {100}},
                         {500, 3000, {600}, {200}},
                         {750, 3000, {600}, {300}},
                         {1000, 3000, {600}, {400}},
                         {1250, 3000, {600}, {500}},
                         {1500, 3000, {1200}, {600}},
                         {1750, 3000, {1200}, {700}},
                         {2000, 3000, {1200}, {800}}}
        << QList<qint64>{-1} << QStringLiteral("HHHHHHHHH") << QList<int>{-1};
    QTest::newRow("a reader that stops is not keeping up once stalled")
        << QList<Review>{{0, 3000, {600}, {0}},
                         {250, 3000, {600}, {100}},
                         {500, 3000, {600}, {100}},
                         {750, 3000, {600}, {100}},
                         {800, 5000, {600}, {100}}}
        << QList<qint64>{-1} << QStringLiteral("HHTTF") << QList<int>{4};
    // 40 KiB/s: each stall check sees progress, the rate window does not.
    QTest::newRow("a reader that trickles is not keeping up after a rate window")
        << QList<Review>{{0, 3000, {600}, {0}},
                         {250, 3000, {600}, {10}},
                         {500, 3000, {600}, {20}},
                         {750, 3000, {600}, {30}},
                         {1000, 3000, {600}, {40}},
                         {1250, 3000, {600}, {50}}}
        << QList<qint64>{-1} << QStringLiteral("HHHHTT") << QList<int>{-1};
    QTest::newRow("a reader that reads again keeps up again")
        << QList<Review>{{0, 3000, {600}, {0}},
                         {250, 3000, {600}, {0}},
                         {300, 3000, {900}, {300}},
                         {350, 3000, {900}, {350}}}
        << QList<qint64>{-1} << QStringLiteral("HTHH") << QList<int>{-1};
    QTest::newRow("a finished member that stopped reading holds nobody and stays")
        << QList<Review>{{0, 0, {0, 0}, {0, 0}},
                         {100, 100, {100, 50}, {100, 0}},
                         {400, 3000, {3000, 50}, {3000, 0}},
                         {700, 6000, {6000, 50}, {6000, 0}}}
        << QList<qint64>{-1, 100} << QStringLiteral("FFFF") << QList<int>{-1, -1};
}

void TestFlowControl::reviews()
{
    QFETCH(QList<Review>, reviews);
    QFETCH(QList<qint64>, finishAt);
    QFETCH(QString, states);
    QFETCH(QList<int>, cutAt);

    FlowControl flow;
    Members members(cutAt.size(), finishAt);
    QString seen;
    for (qsizetype i = 0; i < reviews.size(); ++i) {
        members.review(flow, reviews[i], int(i));
        seen += QLatin1Char(letter(flow.state()));
    }
    QCOMPARE(seen, states);
    QCOMPARE(members.cutAt, cutAt);
}

void TestFlowControl::allowance_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("members");
    QTest::addColumn<QList<Input>>("inputs");

    const std::size_t light = FlowControl::kLightAllowance;
    const std::size_t everyone = FlowControl::kLightBudget / light;
    QTest::newRow("free: a read's worth, whatever was sent")
        << QStringLiteral("F") << 1 << QList<Input>{{'a', 0, kReadBudget}, {'c', 0, 10 * kReadBudget}, {'a', 0, kReadBudget}};
    QTest::newRow("held: a light sender's allowance, renewed per window")
        << QStringLiteral("H") << 1
        << QList<Input>{{'a', 0, light}, {'c', 0, 1000}, {'a', 0, light - 1000}, {'c', 0, light - 1000},
                        {'a', 0, 0}, {'w', 0, 0}, {'a', 0, light}};
    QTest::newRow("held: a flooder's bulk leaves a light sender its allowance")
        << QStringLiteral("H") << 2
        << QList<Input>{{'c', 0, light}, {'a', 0, 0}, {'c', 0, 100 * light}, {'c', -1, 100 * light},
                        {'a', 1, light}};
    QList<Input> shared;
    for (std::size_t i = 0; i < everyone; ++i)
        shared.append({'c', int(i), light});
    shared << Input{'a', int(everyone), 0} << Input{'w', 0, 0} << Input{'a', int(everyone), light};
    QTest::newRow("held: light senders share one budget per window") << QStringLiteral("H") << int(everyone + 1) << shared;
    QList<Input> part;
    for (std::size_t i = 0; i + 1 < everyone; ++i)
        part << Input{'c', int(i), light};
    part << Input{'c', int(everyone - 1), 1000} << Input{'a', int(everyone), FlowControl::kLightBudget - (everyone - 1) * light - 1000};
    QTest::newRow("held: what is left of the shared budget") << QStringLiteral("H") << int(everyone + 1) << part;
    QTest::newRow("throttled: the bulk budget per window, on top of the light allowance")
        << QStringLiteral("T") << 2
        << QList<Input>{{'a', 0, kReadBudget}, {'c', 0, FlowControl::kThrottleBudget - 4096},
                        {'a', 0, 4096 + light}, {'a', 1, 4096 + 2 * light}, {'c', 1, 4096 + 2 * light},
                        {'a', 0, 0}, {'a', 1, 0}, {'w', 0, 0}, {'a', 0, kReadBudget}};
}

void TestFlowControl::allowance()
{
    QFETCH(QString, state);
    QFETCH(int, members);
    QFETCH(QList<Input>, inputs);

    const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    FlowControl flow;
    enter(flow, state == QLatin1String("H") ? State::Held : state == QLatin1String("T") ? State::Throttled : State::Free,
          now);
    QCOMPARE(QString(QLatin1Char(letter(flow.state()))), state);
    std::vector<FlowControl::Pace> paces(std::size_t(members), FlowControl::pace(now));
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        const Input &input = inputs[i];
        if (input.op == 'c')
            flow.charge(input.member >= 0 ? &paces[std::size_t(input.member)] : nullptr, input.bytes);
        else if (input.op == 'w')
            flow.tick();
        else
            QVERIFY2(flow.allowance(paces[std::size_t(input.member)]) == input.bytes,
                     qPrintable(QStringLiteral("step %1: %2 instead of %3")
                                    .arg(i)
                                    .arg(flow.allowance(paces[std::size_t(input.member)]))
                                    .arg(input.bytes)));
    }
}

void TestFlowControl::readPace_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<std::size_t>("bytes");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("free: a read that stays under the hold line, at once")
        << int(State::Free) << std::size_t(FlowControl::kReleaseBacklog) << 0;
    QTest::newRow("throttled: the throttle budget per light window")
        << int(State::Throttled) << FlowControl::kThrottleBudget << 50;
    QTest::newRow("held: nothing, asked again after a light window") << int(State::Held) << std::size_t(0) << 50;
}

void TestFlowControl::readPace()
{
    QFETCH(int, state);
    QFETCH(std::size_t, bytes);
    QFETCH(int, waitMs);
    FlowControl flow;
    enter(flow, State(state), Clock::time_point() + std::chrono::hours(1));
    QCOMPARE(int(flow.state()), state);
    const FlowControl::ReadPace pace = flow.readPace();
    QCOMPARE(pace.bytes, bytes);
    QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(pace.wait).count(), waitMs);
}

// The room reviews at once, mid-batch, when the log passes the line of the member furthest
// behind: the hold line while free, the cut line otherwise.
void TestFlowControl::reviewLine()
{
    const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    FlowControl flow;
    FlowControl::Pace near = FlowControl::pace(now);
    FlowControl::Pace far = FlowControl::pace(now);
    const auto none = [] { return quint64(0); };
    flow.beginReview(now);
    QVERIFY(flow.judge(near, 5000, 0, none));
    QVERIFY(flow.judge(far, 4000, 1000, none));
    flow.endReview();
    QCOMPARE(flow.state(), State::Free);
    QCOMPARE(flow.reviewLine(), quint64(4000 + FlowControl::kHoldBacklog));

    flow.beginReview(now);
    QVERIFY(flow.judge(near, 3000 + FlowControl::kHoldBacklog + 1, 0, none));
    QVERIFY(flow.judge(far, 3000, FlowControl::kHoldBacklog + 1, none));
    flow.endReview();
    QCOMPARE(flow.state(), State::Held);
    QCOMPARE(flow.reviewLine(), quint64(3000 + kMaxBacklog));
}

// When a review asks what a member's peer has read (a system call for a real member): not
// for a member that caught up at the review's own time, whose bytes came after its write;
// once bytes still wait at a later review, its rate window starts there.
void TestFlowControl::askedWhatWasRead_data()
{
    // What the room told the member's pace at 0 ms ('c' caught up, 'p' progressed without
    // catching up, '-' nothing since it joined at -1 s), then the reviews' times in ms,
    // each finding bytes waiting, and the asks expected after each.
    QTest::addColumn<char>("told");
    QTest::addColumn<QList<int>>("reviewsAt");
    QTest::addColumn<QList<int>>("asks");

    QTest::newRow("caught up at the review's time: not asked") << 'c' << QList<int>{0} << QList<int>{0};
    QTest::newRow("caught up, bytes still wait a pass later: its window starts then")
        << 'c' << QList<int>{0, 100, 200} << QList<int>{0, 1, 1};
    QTest::newRow("took part of what it was offered: its window starts at once")
        << 'p' << QList<int>{0, 100} << QList<int>{1, 1};
    QTest::newRow("a second later: asked whether it stalled, then for its window's end")
        << 'p' << QList<int>{0, 1000} << QList<int>{1, 3};
    QTest::newRow("nothing taken since it joined a second ago: its window starts, and it looks stalled")
        << '-' << QList<int>{0} << QList<int>{2};
}

void TestFlowControl::askedWhatWasRead()
{
    QFETCH(char, told);
    QFETCH(QList<int>, reviewsAt);
    QFETCH(QList<int>, asks);

    const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
    FlowControl flow;
    FlowControl::Pace pace = FlowControl::pace(start - std::chrono::seconds(1));
    if (told == 'c')
        FlowControl::caughtUp(pace, start);
    else if (told == 'p')
        FlowControl::progressed(pace, start);
    int asked = 0;
    quint64 read = 0;
    for (qsizetype i = 0; i < reviewsAt.size(); ++i) {
        flow.beginReview(start + std::chrono::milliseconds(reviewsAt[i]));
        // Its peer reads at a good pace throughout.
        read += FlowControl::kMinDrain;
        flow.judge(pace, 0, 4096, [&] {
            ++asked;
            return read;
        });
        flow.endReview();
        QCOMPARE(asked, asks[i]);
    }
    QCOMPARE(flow.state(), State::Free);
}

QTEST_GUILESS_MAIN(TestFlowControl)
#include "tst_flowcontrol.moc"
