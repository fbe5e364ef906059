// The waits between a link's attempts to reach its relay, as sequences of events.

#include "net/reconnectbackoff.h"

#include <QtTest>

#include <algorithm>

using Delay = ReconnectBackoff::Delay;

class TestReconnectBackoff : public QObject
{
    Q_OBJECT
private slots:
    void capsBetweenAttempts_data();
    void capsBetweenAttempts();
    void waitIsTheDraw_data();
    void waitIsTheDraw();
    void uniformDrawsSpreadUpToTheCap();
};

void TestReconnectBackoff::capsBetweenAttempts_data()
{
    // Events: a number is an attempt whose wait may be at most that many milliseconds
    // (the source draws the cap, so the wait is the cap); "up@T" and "down@T" are a link
    // made and lost T milliseconds into the case; "sent" and "received" a record it
    // carried.
    QTest::addColumn<QStringList>("events");
    QTest::newRow("first wait") << QStringList{"500"};
    QTest::newRow("doubling up to the cap")
        << QStringList{"500", "1000", "2000", "4000", "5000", "5000", "5000"};
    QTest::newRow("a relay away for long is asked every five seconds at most")
        << (QStringList{"500", "1000", "2000", "4000"} + QStringList(20, QStringLiteral("5000")));
    QTest::newRow("a link that carried records both ways starts again from the first wait")
        << QStringList{"500", "1000", "2000", "up@0", "sent", "received", "down@100", "500", "1000"};
    QTest::newRow("received first, then sent")
        << QStringList{"500", "1000", "up@0", "received", "sent", "down@10", "500"};
    QTest::newRow("from the cap back to the first wait")
        << QStringList{"500", "1000", "2000", "4000", "5000", "up@0", "sent", "received", "down@50", "500", "1000"};
    QTest::newRow("only sent: the relay never answered")
        << QStringList{"500", "1000", "up@0", "sent", "sent", "down@100", "2000", "4000"};
    QTest::newRow("only received: a picture, then the door")
        << QStringList{"500", "1000", "up@0", "received", "down@100", "2000"};
    QTest::newRow("up just short of the standing time")
        << QStringList{"500", "1000", "up@0", "down@2999", "2000"};
    QTest::newRow("up for the standing time") << QStringList{"500", "1000", "up@0", "down@3000", "500"};
    QTest::newRow("up long, nothing carried") << QStringList{"500", "up@0", "down@600000", "500"};
    QTest::newRow("a relay that accepts and resets at once is asked as one that refuses")
        << QStringList{"up@0",     "down@1",   "500",      "up@501",   "down@502", "1000",     "up@1502",
                       "down@1503", "2000",    "up@3503",  "down@3504", "4000",    "up@7504",  "down@7505",
                       "5000",     "up@12505", "down@12506", "5000"};
    QTest::newRow("records of an earlier link do not count")
        << QStringList{"up@0", "sent", "down@10", "500", "up@510", "received", "down@520", "1000", "2000"};
    QTest::newRow("an earlier link's start does not count")
        << QStringList{"up@0", "down@2000", "500", "up@2500", "down@4000", "1000"};
    QTest::newRow("the first loss waits the first cap whether it stood or not")
        << QStringList{"up@0", "down@1", "500", "1000"};
}

void TestReconnectBackoff::capsBetweenAttempts()
{
    QFETCH(QStringList, events);
    ReconnectBackoff backoff([](Delay cap) { return cap; });
    const ReconnectBackoff::Clock::time_point start{};
    const auto at = [&](const QString &event) {
        return start + std::chrono::milliseconds(event.section(QLatin1Char('@'), 1).toLongLong());
    };
    for (qsizetype i = 0; i < events.size(); ++i) {
        const QString &event = events[i];
        if (event.startsWith(QLatin1String("up@")))
            backoff.linkOpened(at(event));
        else if (event.startsWith(QLatin1String("down@")))
            backoff.linkLost(at(event));
        else if (event == QLatin1String("sent"))
            backoff.recordSent();
        else if (event == QLatin1String("received"))
            backoff.recordReceived();
        else
            QVERIFY2(backoff.nextDelay().count() == event.toLongLong(),
                     qPrintable(QStringLiteral("event %1: expected %2 ms").arg(i).arg(event)));
    }
}

void TestReconnectBackoff::waitIsTheDraw_data()
{
    // What the source draws from each cap, in thousandths of it, and the waits that follow.
    QTest::addColumn<QList<int>>("draws");
    QTest::addColumn<QList<int>>("waits");
    QTest::newRow("nothing: attempts at once") << QList<int>{0, 0, 0} << QList<int>{0, 0, 0};
    QTest::newRow("half") << QList<int>{500, 500, 500, 500, 500} << QList<int>{250, 500, 1000, 2000, 2500};
    QTest::newRow("mixed draws, the cap doubles all the same")
        << QList<int>{1000, 0, 250, 1000, 100, 999} << QList<int>{500, 0, 500, 4000, 500, 4995};
}

// The cap doubles after every attempt, whatever was drawn from it.
void TestReconnectBackoff::waitIsTheDraw()
{
    QFETCH(QList<int>, draws);
    QFETCH(QList<int>, waits);
    qsizetype next = 0;
    QList<qint64> caps;
    ReconnectBackoff backoff([&](Delay cap) {
        caps << cap.count();
        return cap * draws.at(next++) / 1000;
    });
    for (qsizetype i = 0; i < waits.size(); ++i)
        QCOMPARE(backoff.nextDelay().count(), waits[i]);
    const QList<qint64> expectedCaps = QList<qint64>{500, 1000, 2000, 4000, 5000, 5000}.first(waits.size());
    QCOMPARE(caps, expectedCaps);
}

// The system's draw stays within [0, cap] and uses the whole of it.
void TestReconnectBackoff::uniformDrawsSpreadUpToTheCap()
{
    const ReconnectBackoff::Random draw = ReconnectBackoff::uniform();
    for (const Delay cap : {Delay(0), Delay(1), ReconnectBackoff::kFirstDelay, ReconnectBackoff::kMaxDelay}) {
        Delay lowest = cap;
        Delay highest = Delay::zero();
        for (int i = 0; i < 2000; ++i) {
            const Delay wait = draw(cap);
            QVERIFY2(wait >= Delay::zero() && wait <= cap, qPrintable(QString::number(wait.count())));
            lowest = std::min(lowest, wait);
            highest = std::max(highest, wait);
        }
        // Out of 2,000 draws, one lands in the lowest and one in the highest tenth,
        // but for a chance below 1e-90.
        QVERIFY(lowest <= cap / 10);
        QVERIFY(highest >= cap - cap / 10);
    }
}

QTEST_APPLESS_MAIN(TestReconnectBackoff)
#include "tst_reconnectbackoff.moc"
