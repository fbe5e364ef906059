// The pool that spreads the room's sends: every index of a pass runs once, on whichever
// thread, and the pass is over for the caller only when all have.

#include "net/sendpool.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>

class TestSendPool : public QObject
{
    Q_OBJECT
private slots:
    void everyIndexOnce_data();
    void everyIndexOnce();
    void failureReachesTheCallerAfterAWholePass();
    void passesInARowSeeEachOthersWork();
};

void TestSendPool::everyIndexOnce_data()
{
    QTest::addColumn<unsigned>("helpers");
    QTest::addColumn<int>("count");
    QTest::newRow("no helpers") << 0u << 1000;
    QTest::newRow("empty pass") << 3u << 0;
    QTest::newRow("one index") << 3u << 1;
    QTest::newRow("one chunk: the caller alone") << 3u << int(SendPool::kChunk);
    QTest::newRow("one past a chunk") << 3u << int(SendPool::kChunk + 1);
    QTest::newRow("a crowd, one helper") << 1u << 10000;
    QTest::newRow("a crowd, the most helpers") << SendPool::kMaxHelpers << 10007;
    QTest::newRow("more helpers asked than kept") << SendPool::kMaxHelpers + 5 << 5000;
}

void TestSendPool::everyIndexOnce()
{
    QFETCH(unsigned, helpers);
    QFETCH(int, count);
    SendPool pool(helpers);
    QVERIFY(pool.helpers() <= SendPool::kMaxHelpers);
    const auto runs = std::make_unique<std::atomic<int>[]>(std::size_t(count) + 1);
    pool.forEach(std::size_t(count), [&](std::size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); });
    for (int i = 0; i < count; ++i)
        QVERIFY2(runs[std::size_t(i)].load() == 1, qPrintable(QStringLiteral("index %1 ran %2 times").arg(i).arg(runs[std::size_t(i)].load())));
    QCOMPARE(runs[std::size_t(count)].load(), 0);
}

void TestSendPool::failureReachesTheCallerAfterAWholePass()
{
    SendPool pool(3);
    constexpr std::size_t kCount = 5000;
    std::vector<int> ran(kCount, 0);
    bool thrown = false;
    try {
        pool.forEach(kCount, [&](std::size_t i) {
            ran[i] = 1;
            if (i % 1000 == 7)
                throw std::runtime_error("send failed");
        });
    } catch (const std::runtime_error &failure) {
        thrown = true;
        QCOMPARE(failure.what(), "send failed");
    }
    QVERIFY(thrown);
    QCOMPARE(std::count(ran.begin(), ran.end(), 1), qsizetype(kCount));
    // The pool serves the next pass as if nothing had happened.
    std::atomic<std::size_t> sum{0};
    pool.forEach(kCount, [&](std::size_t i) { sum += i; });
    QCOMPARE(sum.load(), kCount * (kCount - 1) / 2);
}

// What a pass wrote is the caller's to read without locks once forEach returns, and the
// next pass's threads see what the caller wrote in between: the room's seats rely on both.
void TestSendPool::passesInARowSeeEachOthersWork()
{
    SendPool pool(3);
    constexpr std::size_t kCount = 300;
    std::vector<quint64> values(kCount, 0);
    for (quint64 pass = 1; pass <= 500; ++pass) {
        pool.forEach(kCount, [&](std::size_t i) {
            if (values[i] != (pass - 1) * 2)
                throw std::logic_error("a pass saw stale work");
            ++values[i];
        });
        for (quint64 &value : values)
            ++value;
    }
    QVERIFY(std::all_of(values.begin(), values.end(), [](quint64 value) { return value == 1000; }));
}

QTEST_GUILESS_MAIN(TestSendPool)
#include "tst_sendpool.moc"
