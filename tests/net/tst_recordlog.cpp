// The shared write log: bytes keep their absolute stream positions however much of the
// front has been forgotten and however the storage behind it is rearranged.

#include "net/recordlog.h"

#include <QtTest>

#include <vector>

// Lets the test table carry a vector of positions: addColumn and QFETCH pass their values through
// QVariant, which needs the type known to the meta-type system.
Q_DECLARE_METATYPE(std::vector<quint64>)

namespace {

// The expected byte is computed from its absolute position alone, so no copy of the stream is
// needed for checking. The product is cut to its low 32 bits and their top byte taken: position 0
// gives 0x00, 1 gives 0x9E, 2 gives 0x3C, so a shift by one place shows up.
char byteAt(quint64 position)
{
    return char(quint32(position * 2654435761u) >> 24);
}

void appendStream(RecordLog &log, std::size_t count)
{
    std::vector<char> bytes(count);
    // end() stays put until the append below, so byte i belongs to position end() + i.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = byteAt(log.end() + i);
    log.append(bytes.data(), bytes.size());
}

// Every byte the log still holds is the one written at that position.
bool holdsStream(const RecordLog &log)
{
    // An empty log passes without a single comparison, which is why callers check begin() and
    // end() separately.
    for (quint64 p = log.begin(); p < log.end(); ++p) {
        if (*log.at(p) != byteAt(p)) {
            qWarning("byte at position %llu differs", static_cast<unsigned long long>(p));
            return false;
        }
    }
    return true;
}

} // namespace

class TestRecordLog : public QObject
{
    Q_OBJECT
private slots:
    void positionsSurviveDiscarding_data();
    void positionsSurviveDiscarding();
};

void TestRecordLog::positionsSurviveDiscarding_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<std::vector<quint64>>("discards");
    QTest::addColumn<int>("second");
    QTest::addColumn<quint64>("begin");

    const int mib = 1 << 20;
    QTest::newRow("nothing discarded") << 100 << std::vector<quint64>{} << 50 << quint64(0);
    QTest::newRow("empty log, discard at start") << 0 << std::vector<quint64>{0} << 10 << quint64(0);
    QTest::newRow("front discarded, no move") << 1000 << std::vector<quint64>{300} << 100 << quint64(300);
    // 70000 is past 65536 and past half of 100000; in the next row it is past 65536 but short of
    // half of 200000.
    QTest::newRow("over 64 KiB and over half gone: moved to the front")
        << 100000 << std::vector<quint64>{70000} << 5000 << quint64(70000);
    QTest::newRow("over 64 KiB but under half gone")
        << 200000 << std::vector<quint64>{70000} << 100 << quint64(70000);
    // 66000 passes 64 KiB but not half of 300000, and 150000 is exactly half.
    QTest::newRow("in steps, moving more than once")
        << 300000 << std::vector<quint64>{30000, 66000, 140000, 150000, 290000} << 1000 << quint64(290000);
    QTest::newRow("everything discarded") << 1000 << std::vector<quint64>{1000} << 500 << quint64(1000);
    QTest::newRow("everything discarded after a burst") << 2 * mib << std::vector<quint64>{quint64(2 * mib)} << 100
                                                        << quint64(2 * mib);
    // The first step leaves a single byte, the second takes it.
    QTest::newRow("everything, in two steps") << 200000 << std::vector<quint64>{199999, 200000} << 8
                                              << quint64(200000);
    // 200 and 0 lie before the 500 already forgotten, so begin must not move back.
    QTest::newRow("older position ignored") << 1000 << std::vector<quint64>{500, 200, 0} << 10 << quint64(500);
    QTest::newRow("same position twice") << 100000 << std::vector<quint64>{80000, 80000} << 10 << quint64(80000);
}

void TestRecordLog::positionsSurviveDiscarding()
{
    QFETCH(int, first);
    QFETCH(std::vector<quint64>, discards);
    QFETCH(int, second);
    QFETCH(quint64, begin);

    RecordLog log;
    appendStream(log, std::size_t(first));
    QCOMPARE(log.begin(), quint64(0));
    QCOMPARE(log.end(), quint64(first));

    for (quint64 position : discards) {
        // Checked after every step, so a failure points at the discard that caused it; forgetting
        // the front must never move end().
        log.discardBefore(position);
        QVERIFY(holdsStream(log));
        QCOMPARE(log.end(), quint64(first));
    }
    QCOMPARE(log.begin(), begin);

    // What comes next continues the stream after what was forgotten.
    appendStream(log, std::size_t(second));
    QCOMPARE(log.begin(), begin);
    QCOMPARE(log.end(), quint64(first) + quint64(second));
    QVERIFY(holdsStream(log));

    // And the log can still be emptied and refilled.
    log.discardBefore(log.end());
    QCOMPARE(log.begin(), log.end());
    appendStream(log, 16);
    QCOMPARE(log.end() - log.begin(), quint64(16));
    QVERIFY(holdsStream(log));
}

QTEST_GUILESS_MAIN(TestRecordLog)
#include "tst_recordlog.moc"
