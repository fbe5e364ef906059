/*
 * Plays scripted reports and closings into a ReportQueue and compares what it does with tables. No
 * window is involved: the queue gets a callback that should open a box, and here that callback
 * only records the text. The tests tell the queue about a closing through closed(), which may in
 * turn make it call back for a waiting text. Together the rows fix the limits on open and waiting
 * texts, the treatment of duplicates, and the order in which boxes open and waiters go on.
 */
#include "ui/reportqueue.h"

#include <QtTest>

// Which failure texts get a box, when, and which never do.
class TestReportQueue : public QObject
{
    Q_OBJECT
private slots:
    void boxesOpenWhenTheyMay_data();
    void boxesOpenWhenTheyMay();
    void floodOfDistinctTextsStaysBounded();
    void waitersGoOnWhenTheirBoxCloses_data();
    void waitersGoOnWhenTheirBoxCloses();
};

namespace {

// Numbered, so each text is distinct and its place in the order can be read off: a count of 2 from
// first 5 gives "failure 5" and "failure 6".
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
    // The full history of boxes in the order they opened; the two columns after it hold only the
    // state once the last event is done.
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QStringList>("open");
    QTest::addColumn<QStringList>("waiting");
    QTest::newRow("one failure, one box") << QStringList{"+a"} << QStringList{"a"} << QStringList{"a"} << QStringList{};
    QTest::newRow("the same text again while open")
        << QStringList{"+a", "+a", "+a"} << QStringList{"a"} << QStringList{"a"} << QStringList{};
    // Duplicates are judged against what is open or waiting now, not against what was shown
    // before, so a failure that comes back is shown again.
    QTest::newRow("the same text after its box closed")
        << QStringList{"+a", "-a", "+a"} << QStringList{"a", "a"} << QStringList{"a"} << QStringList{};
    QTest::newRow("distinct texts, each its own box")
        << QStringList{"+a", "+b", "+c"} << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"} << QStringList{};
    QTest::newRow("a fourth waits")
        << QStringList{"+a", "+b", "+c", "+d"} << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"}
        << QStringList{"d"};
    // The repeats of d neither add an entry nor move it behind e.
    QTest::newRow("a waiting text is not taken twice")
        << QStringList{"+a", "+b", "+c", "+d", "+d", "+e", "+d"} << QStringList{"a", "b", "c"}
        << QStringList{"a", "b", "c"} << QStringList{"d", "e"};
    // With a, b and c open, closing b leaves a and c; d then joins at the end and e keeps waiting.
    QTest::newRow("a closed box lets the longest waiting in")
        << QStringList{"+a", "+b", "+c", "+d", "+e", "-b"} << QStringList{"a", "b", "c", "d"}
        << QStringList{"a", "c", "d"} << QStringList{"e"};
    QTest::newRow("closing everything shows everything")
        << QStringList{"+a", "+b", "+c", "+d", "+e", "-a", "-b", "-c", "-d", "-e"}
        << QStringList{"a", "b", "c", "d", "e"} << QStringList{} << QStringList{};
    QTest::newRow("an open text reported while others wait")
        << QStringList{"+a", "+b", "+c", "+d", "+a"} << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"}
        << QStringList{"d"};
    // The second "-a" matches no open box. If it freed a place all the same, e would open as a
    // fourth box beside b, c and d.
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
    // Declared after the list its callback writes to, so the list outlives the queue.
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
    // Each closing lets one waiting text in, so the loop drains both lists, and it ends only
    // because closed() removes the text it is given.
    while (!queue.open().isEmpty())
        queue.closed(queue.open().front());
    // Texts beyond the two limits were dropped on arrival, not kept for later: the history stops
    // at the sum of both limits although 10000 were reported.
    QCOMPARE(seen, letters(ReportQueue::kMaxOpen + ReportQueue::kMaxWaiting));
    QVERIFY(queue.waiting().isEmpty());
}

void TestReportQueue::waitersGoOnWhenTheirBoxCloses_data()
{
    // Events: "+x" reports x, "*x" reports x and waits for its box, "-x" closes the box
    // showing x. What happens: "open x" when a box opens, "go x" when a waiter goes on.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("happened");
    QTest::newRow("not while its box is open") << QStringList{"*a"} << QStringList{"open a"};
    QTest::newRow("once its box closes") << QStringList{"*a", "-a"} << QStringList{"open a", "go a"};
    QTest::newRow("other boxes closing do not count")
        << QStringList{"*a", "+b", "-b"} << QStringList{"open a", "open b"};
    // A waiter can join a box that somebody else's report opened; no second box appears for it.
    QTest::newRow("its text already open: that box counts")
        << QStringList{"+a", "*a", "-a"} << QStringList{"open a", "go a"};
    // The callback is used up by the first closing. The second one finds nothing to run, and the
    // new box for a has no waiter.
    QTest::newRow("a box closed twice lets it go on once")
        << QStringList{"*a", "-a", "-a", "+a"} << QStringList{"open a", "go a", "open a"};
    // Closing a only brings d onto the screen, which is not enough; the waiter for d goes on when
    // d itself is closed.
    QTest::newRow("its text waiting: after its box has opened and closed")
        << QStringList{"+a", "+b", "+c", "*d", "-a", "-d"}
        << QStringList{"open a", "open b", "open c", "open d", "go d"};
    // Fixes the order inside closed(): the freed place is filled first, then the callback runs, so
    // "open d" comes before "go a".
    QTest::newRow("the next box opens before the waiter goes on")
        << QStringList{"*a", "+b", "+c", "+d", "-a"} << QStringList{"open a", "open b", "open c", "open d", "go a"};
    // Three boxes plus a full waiting list leave no room for z. Its waiter must run at once, since
    // no box will ever open and close to release it.
    QStringList full{"+a", "+b", "+c"};
    QStringList opened{"open a", "open b", "open c"};
    for (const QString &text : letters(ReportQueue::kMaxWaiting))
        full << QLatin1Char('+') + text;
    QTest::newRow("its text gets no box: at once") << (full + QStringList{"*z"}) << (opened + QStringList{"go z"});
}

void TestReportQueue::waitersGoOnWhenTheirBoxCloses()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, happened);
    QStringList seen;
    ReportQueue queue([&](const QString &text) { seen << QStringLiteral("open ") + text; });
    for (const QString &event : events) {
        // The callback below takes its own copy of this text, because it may run during a later
        // event, when this variable no longer exists.
        const QString text = event.mid(1);
        if (event.startsWith('+'))
            queue.report(text);
        else if (event.startsWith('*'))
            queue.report(text, [&seen, text] { seen << QStringLiteral("go ") + text; });
        else
            queue.closed(text);
    }
    QCOMPARE(seen, happened);
}

QTEST_APPLESS_MAIN(TestReportQueue)
#include "tst_reportqueue.moc"
