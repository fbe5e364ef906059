// The byte queue: whatever is appended, prepended and consumed, what waits is exactly the
// bytes not yet consumed, in order, and consumed bytes are given back when, and only
// when, they are many and most of what is held.

#include "net/bytequeue.h"

#include <QtTest>

#include <string>
#include <vector>

namespace {

// Runs short scripts of operations on a queue and on a plain string side by side, and compares the
// two after every step. Scripts are data: each row gives the steps and the memory the queue should
// hold at the end. The contents are checked throughout, but the exact footprint only after the
// last step, so a row must end at the moment whose footprint matters. The rows around kMinimum pin
// down both conditions for moving the waiting bytes to the front.
enum class Op { Append, Prepend, Fill, Consume };

struct Step
{
    Op op;
    // For Fill, the room asked for; for the others, the bytes added or taken. Consume may not ask
    // for more than is waiting.
    std::size_t size;
    // For Fill: bytes filled of the size prepared.
    std::size_t filled = 0;
};

using Script = std::vector<Step>;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMinimum = ByteQueue::kCompactMinimum;

} // namespace

Q_DECLARE_METATYPE(Script)

class TestByteQueue : public QObject
{
    Q_OBJECT
private slots:
    void holdsWhatWaits_data();
    void holdsWhatWaits();
};

void TestByteQueue::holdsWhatWaits_data()
{
    QTest::addColumn<Script>("script");
    // Bytes held after the last step, including consumed ones not yet given back.
    QTest::addColumn<std::size_t>("footprint");

    QTest::newRow("empty") << Script{} << std::size_t(0);
    QTest::newRow("nothing appended, nothing consumed")
        << Script{{Op::Append, 0}, {Op::Consume, 0}, {Op::Prepend, 0}} << std::size_t(0);
    QTest::newRow("all consumed: nothing held") << Script{{Op::Append, 3000}, {Op::Consume, 3000}} << std::size_t(0);
    QTest::newRow("most consumed but few: nothing moves")
        << Script{{Op::Append, 1000}, {Op::Consume, 999}} << std::size_t(1000);
    QTest::newRow("one short of the minimum, past half: nothing moves")
        << Script{{Op::Append, 100 * kKiB}, {Op::Consume, kMinimum - 1}} << 100 * kKiB;
    // One byte more waits than was consumed, so the consumed part is just under half and stays.
    QTest::newRow("the minimum, under half: nothing moves")
        << Script{{Op::Append, 2 * kMinimum + 1}, {Op::Consume, kMinimum}} << 2 * kMinimum + 1;
    // Consumed and waiting are equal here, and half is enough: only the waiting kMinimum bytes
    // remain held.
    QTest::newRow("the minimum and exactly half: moved to the front")
        << Script{{Op::Append, 2 * kMinimum}, {Op::Consume, kMinimum}} << kMinimum;
    // The first Consume stops eight bytes short of the minimum; the second reaches it, so consumed
    // bytes must add up over calls.
    QTest::newRow("consumed in small steps up to half: moved once it counts")
        << Script{{Op::Append, 2 * kMinimum}, {Op::Consume, kMinimum - 8}, {Op::Consume, 8}} << kMinimum;
    QTest::newRow("appended after moving: in order behind the rest")
        << Script{{Op::Append, 2 * kMinimum}, {Op::Consume, kMinimum}, {Op::Append, 10}} << kMinimum + 10;
    // The 20 bytes go into the 50 consumed ones, so the footprint stays at 100.
    QTest::newRow("prepended into consumed room")
        << Script{{Op::Append, 100}, {Op::Consume, 50}, {Op::Prepend, 20}} << std::size_t(100);
    // Thirty bytes do not fit in the ten consumed ones. The footprint grows by all thirty, to 130,
    // though only 120 bytes wait.
    QTest::newRow("prepended, more than the consumed room")
        << Script{{Op::Append, 100}, {Op::Consume, 10}, {Op::Prepend, 30}} << std::size_t(130);
    QTest::newRow("prepended to an empty queue") << Script{{Op::Prepend, 30}, {Op::Append, 5}} << std::size_t(35);
    // 7 + 100 + 0: prepared room that was not filled must not stay in the footprint.
    QTest::newRow("filled in place, fewer than prepared")
        << Script{{Op::Append, 7}, {Op::Fill, 16 * kKiB, 100}, {Op::Fill, 10, 0}} << std::size_t(107);
    QTest::newRow("large: appended and consumed in odd pieces, emptied")
        << [] {
               Script script;
               for (int i = 0; i < 200; ++i)
                   script.push_back({Op::Append, 65521});
               for (int i = 0; i < 200; ++i)
                   script.push_back({Op::Consume, 65521});
               return script;
           }()
        << std::size_t(0);
    // The first three bytes keep the queue from emptying between the 500 rounds, so it is emptied
    // only by the last step.
    QTest::newRow("large: a stream through a short queue, a frame's start always left")
        << [] {
               Script script{{Op::Append, 3}};
               for (int i = 0; i < 500; ++i) {
                   script.push_back({Op::Fill, 16 * kKiB, 16 * kKiB});
                   script.push_back({Op::Consume, 16 * kKiB});
               }
               script.push_back({Op::Consume, 3});
               return script;
           }()
        << std::size_t(0);
}

// Runs the script against the queue and a plain string, checking what waits after each
// step.
void TestByteQueue::holdsWhatWaits()
{
    QFETCH(Script, script);
    QFETCH(std::size_t, footprint);
    ByteQueue queue;
    std::string model;
    unsigned counter = 0;
    // The counter runs on across calls, so bytes from different steps differ and a lost or swapped
    // piece shows.
    const auto fresh = [&](std::size_t size) {
        std::string bytes(size, '\0');
        // The product wraps at 32 bits and its top byte is kept: counter 1 gives 0x9e, counter 2
        // gives 0x3c.
        for (char &byte : bytes)
            byte = char(++counter * 2654435761u >> 24);
        return bytes;
    };
    for (const Step &step : script) {
        switch (step.op) {
        case Op::Append: {
            const std::string bytes = fresh(step.size);
            queue.append(bytes.data(), bytes.size());
            model += bytes;
            break;
        }
        case Op::Prepend: {
            const std::string bytes = fresh(step.size);
            queue.prepend(bytes.data(), bytes.size());
            model.insert(0, bytes);
            break;
        }
        case Op::Fill: {
            const std::string bytes = fresh(step.filled);
            std::size_t offered = 0;
            // The callback writes at most the prepared size and returns how much it wrote; only
            // that much joins the queue.
            const std::size_t filled = queue.appendInPlace(step.size, [&](char *into, std::size_t size) {
                offered = size;
                std::copy(bytes.begin(), bytes.end(), into);
                return bytes.size();
            });
            QCOMPARE(offered, step.size);
            QCOMPARE(filled, bytes.size());
            model += bytes;
            break;
        }
        case Op::Consume:
            queue.consume(step.size);
            model.erase(0, step.size);
            break;
        }
        QCOMPARE(queue.size(), model.size());
        QCOMPARE(queue.empty(), model.empty());
        QVERIFY(std::string(queue.data(), queue.size()) == model);
        // Holds at every step, whether or not consumed bytes have been given back.
        QVERIFY(queue.footprint() >= queue.size());
    }
    QCOMPARE(queue.footprint(), footprint);
    // Some scripts leave bytes waiting, so this also checks that clearing gives back the memory of
    // a queue still in use.
    queue.clear();
    QVERIFY(queue.empty());
    QCOMPARE(queue.footprint(), std::size_t(0));
}

// Runs without an application object, since the queue is used here without an event loop.
QTEST_APPLESS_MAIN(TestByteQueue)
#include "tst_bytequeue.moc"
