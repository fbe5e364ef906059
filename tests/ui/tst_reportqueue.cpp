#include "reportqueue.h"

#include <QtTest>

// Which failure texts get a box, when, and which never do.
class TestReportQueue : public QObject
{
    Q_OBJECT
private slots:
    void boxesOpenWhenTheyMay_data();
    void boxesOpenWhenTheyMay();
    void floodOfDistinctTextsStaysBounded();
};

namespace {

QStringList letters(int count, int first = 0)
{
    QStringList texts;
    for (int i = first; i < first + count; ++i)
        texts << QStringLiteral("failure %1").arg(i);
    return texts;
}

} // namespace

void TestReportQueue::boxesOpenWhenTheyMay_data()
{
    // Events: "+x" reports x, "-x" closes the box showing x.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QStringList>("open");
    QTest::addColumn<QStringList>("waiting");
    QTest::newRow("one failure, one box") << QStringList{"+a"} << QStringList{"a"} << QStringList{"a"} << QStringList{};
    QTest::newRow("the same text again while open")
        << QStringList{"+a", "+a", "+a"} << QStringList{"a"} << QStringList{"a"} << QStringList{};
    QTest::newRow("the same text after its box closed")
        << QStringList{"+a", "-a", "+a"} << QStringList{"a", "a"} << QStringList{"a"} << QStringList{};
    QTest::newRow("distinct texts, each its own box")
        << QStringList{"+a", "+b", "+c"} << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"} << QStringList{};
    QTest::newRow("a fourth waits")
        << QStringList{"+a", "+b", "+c", "+d"} << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"}
        << QStringList{"d"};
    QTest::newRow("a waiting text is not taken twice")
        << QStringList{"+a", "+b", "+c", "+d", "+d", "+e", "+d"} << QStringList{"a", "b", "c"}
        << QStringList{"a", "b", "c"} << QStringList{"d", "e"};
    QTest::newRow("a closed box lets the longest waiting in")
        << QStringList{"+a", "+b", "+c", "+d", "+e", "-b"} << QStringList{"a", "b", "c", "d"}
        << QStringList{"a", "c", "d"} << QStringList{"e"};
    QTest::newRow("closing everything shows everything")
        << QStringList{"+a", "+b", "+c", "+d", "+e", "-a", "-b", "-c", "-d", "-e"}
        << QStringList{"a", "b", "c", "d", "e"} << QStringList{} << QStringList{};
    QTest::newRow("an open text reported while others wait")
        << QStringList{"+a", "+b", "+c", "+d", "+a"} << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"}
        << QStringList{"d"};
    QTest::newRow("a box closed twice frees one place")
        << QStringList{"+a", "+b", "+c", "+d", "+e", "-a", "-a"} << QStringList{"a", "b", "c", "d"}
        << QStringList{"b", "c", "d"} << QStringList{"e"};
}

void TestReportQueue::boxesOpenWhenTheyMay()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, opened);
    QFETCH(QStringList, open);
    QFETCH(QStringList, waiting);
    QStringList seen;
    ReportQueue queue([&](const QString &text) { seen << text; });
    for (const QString &event : events) {
        if (event.startsWith('+'))
            queue.report(event.mid(1));
        else
            queue.closed(event.mid(1));
    }
    QCOMPARE(seen, opened);
    QCOMPARE(queue.open(), open);
    QCOMPARE(queue.waiting(), waiting);
}

// More distinct texts than may wait: the first ones are shown in order as boxes close,
// the rest are let go, and nothing grows past its bound.
void TestReportQueue::floodOfDistinctTextsStaysBounded()
{
    const int flood = 10000;
    QStringList seen;
    ReportQueue queue([&](const QString &text) { seen << text; });
    for (const QString &text : letters(flood))
        queue.report(text);
    QCOMPARE(queue.open().size(), ReportQueue::kMaxOpen);
    QCOMPARE(queue.waiting().size(), ReportQueue::kMaxWaiting);
    while (!queue.open().isEmpty())
        queue.closed(queue.open().front());
    QCOMPARE(seen, letters(ReportQueue::kMaxOpen + ReportQueue::kMaxWaiting));
    QVERIFY(queue.waiting().isEmpty());
}

QTEST_APPLESS_MAIN(TestReportQueue)
#include "tst_reportqueue.moc"
