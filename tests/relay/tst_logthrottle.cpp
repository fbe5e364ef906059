#include "app/logthrottle.h"

#include <QtTest>

#include <memory>

// What reaches the log of a flood of lines, and when.
class TestLogThrottle : public QObject
{
    Q_OBJECT
private slots:
    void floodsAreSummarised_data();
    void floodsAreSummarised();
};

void TestLogThrottle::floodsAreSummarised_data()
{
    // Steps: "<count>x<line>" writes line count times, "wait" lets one repeat window
    // pass, "end" destroys the throttle. written: the log after each step, in order.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<QStringList>>("written");
    QTest::newRow("a single line, at once")
        << QStringList{"1xa", "wait"} << QList<QStringList>{{"a"}, {"a"}};
    QTest::newRow("a burst: the first at once, the count once the window has passed")
        << QStringList{"2467xa", "wait"} << QList<QStringList>{{"a"}, {"a", "a (repeated 2466 times)"}};
    QTest::newRow("distinct lines are counted apart")
        << QStringList{"3xa", "1xb", "2xa", "wait"}
        << QList<QStringList>{{"a"}, {"a", "b"}, {"a", "b"}, {"a", "b", "a (repeated 4 times)"}};
    QTest::newRow("after the window the line is written again")
        << QStringList{"2xa", "wait", "1xa", "wait"}
        << QList<QStringList>{{"a"}, {"a", "a (repeated 1 times)"}, {"a", "a (repeated 1 times)", "a"},
                              {"a", "a (repeated 1 times)", "a"}};
    QTest::newRow("the count still open is written at the end")
        << QStringList{"5xa", "end"} << QList<QStringList>{{"a"}, {"a", "a (repeated 4 times)"}};
}

void TestLogThrottle::floodsAreSummarised()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<QStringList>, written);
    QStringList log;
    auto throttle = std::make_unique<LogThrottle>([&](const QString &line) { log << line; });
    for (int i = 0; i < steps.size(); ++i) {
        const QString &step = steps[i];
        if (step == QLatin1String("wait")) {
            QTest::qWait(int(LogThrottle::kRepeatWindow.count()) * 3 / 2);
        } else if (step == QLatin1String("end")) {
            throttle.reset();
        } else {
            const qsizetype x = step.indexOf('x');
            for (int n = step.left(x).toInt(); n > 0; --n)
                throttle->write(step.mid(x + 1));
        }
        QCOMPARE(log, written.at(i));
    }
}

QTEST_GUILESS_MAIN(TestLogThrottle)
#include "tst_logthrottle.moc"
