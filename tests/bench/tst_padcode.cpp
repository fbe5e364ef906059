// Numbered records as pad points: every sender and sequence number comes back from the
// point it is sent as, every such point is one whose dot touches the pad, and a point
// that no sender of the code makes is told apart.

#include "bench/padcode.h"

#include <QtTest>

#include <vector>

class TestPadCode : public QObject
{
    Q_OBJECT

private slots:
    void pointsCarrySenderAndSequence_data()
    {
        QTest::addColumn<quint32>("senders");
        QTest::newRow("one sender") << 1u;
        QTest::newRow("twenty drawers and the sync") << 21u;
        QTest::newRow("senders that leave positions over") << 1000u;
    }

    void pointsCarrySenderAndSequence()
    {
        QFETCH(quint32, senders);
        const bench::PadCode code(senders);
        QVERIFY(code.period() * senders <= bench::PadCode::kPositions);
        std::vector<bool> used(bench::PadCode::kPositions, false);
        char record[kRecordSize];
        for (quint32 sender = 0; sender < senders; ++sender) {
            // Past one period too, where the sequence wraps.
            for (quint64 sequence = 0; sequence < code.period() + 2; sequence += sequence < 3 ? 1 : 97) {
                code.encode(record, sender, sequence);
                qint32 x, y;
                std::memcpy(&x, record, 4);
                std::memcpy(&y, record + 4, 4);
                // The dot of (x, y) covers x - kDotRadius .. x + kDotRadius - 1.
                QVERIFY(x + kDotRadius - 1 >= 0 && x - kDotRadius <= kPadWidth - 1);
                QVERIFY(y + kDotRadius - 1 >= 0 && y - kDotRadius <= kPadHeight - 1);
                const quint32 position = code.position(record);
                QCOMPARE(code.sender(position), sender);
                QCOMPARE(quint64(code.wrappedSequence(position)), sequence % code.period());
                if (sequence < code.period()) {
                    QVERIFY2(!used[position], "two records share a point");
                    used[position] = true;
                }
            }
        }
    }

    void pointsOfNoSenderAreToldApart_data()
    {
        QTest::addColumn<qint32>("x");
        QTest::addColumn<qint32>("y");
        QTest::addColumn<bool>("ours");
        QTest::newRow("the first point") << -(kDotRadius - 1) << -(kDotRadius - 1) << true;
        QTest::newRow("left of it") << -kDotRadius << 0 << false;
        QTest::newRow("above it") << 0 << -kDotRadius << false;
        QTest::newRow("the last column") << kPadWidth - 1 + kDotRadius << 0 << true;
        QTest::newRow("right of it") << kPadWidth + kDotRadius << 0 << false;
        QTest::newRow("below the last row") << 0 << kPadHeight + kDotRadius << false;
        QTest::newRow("far off") << 2147483647 << -2147483647 - 1 << false;
        // 71,940 positions: 20 senders use 71,940 of them, 7 senders 71,939.
        QTest::newRow("the last position") << kPadWidth - 1 + kDotRadius << kPadHeight - 1 + kDotRadius << true;
    }

    void pointsOfNoSenderAreToldApart()
    {
        QFETCH(qint32, x);
        QFETCH(qint32, y);
        QFETCH(bool, ours);
        char record[kRecordSize];
        std::memcpy(record, &x, 4);
        std::memcpy(record + 4, &y, 4);
        QCOMPARE(bench::PadCode(20).position(record) != bench::PadCode::kPositions, ours);
        // With 7 senders the last position is left over: no sender makes it.
        if (x == kPadWidth - 1 + kDotRadius && y == kPadHeight - 1 + kDotRadius)
            QCOMPARE(bench::PadCode(7).position(record), bench::PadCode::kPositions);
    }
};

QTEST_APPLESS_MAIN(TestPadCode)
#include "tst_padcode.moc"
