// The waits between a lost link's attempts to come back, as sequences of events.

#include "net/reconnectbackoff.h"

#include <QtTest>

class TestReconnectBackoff : public QObject
{
    Q_OBJECT
private slots:
    void waitsBetweenAttempts_data();
    void waitsBetweenAttempts();
};

void TestReconnectBackoff::waitsBetweenAttempts_data()
{
    // Events: a number is an attempt that must be preceded by a wait of that many
    // milliseconds; "up" is a connection that stood.
    QTest::addColumn<QStringList>("events");
    QTest::newRow("first wait") << QStringList{"500"};
    QTest::newRow("doubling up to the cap")
        << QStringList{"500", "1000", "2000", "4000", "5000", "5000", "5000"};
    QTest::newRow("a relay away for long is asked every five seconds")
        << (QStringList{"500", "1000", "2000", "4000"} + QStringList(20, QStringLiteral("5000")));
    QTest::newRow("a connection starts again from the first wait")
        << QStringList{"500", "1000", "2000", "up", "500", "1000"};
    QTest::newRow("from the cap back to the first wait")
        << QStringList{"500", "1000", "2000", "4000", "5000", "5000", "up", "500", "1000", "2000"};
    QTest::newRow("connections that stand at once")
        << QStringList{"up", "500", "up", "500", "up", "up", "500", "1000"};
}

void TestReconnectBackoff::waitsBetweenAttempts()
{
    QFETCH(QStringList, events);
    ReconnectBackoff backoff;
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events[i] == QLatin1String("up")) {
            backoff.connected();
            continue;
        }
        QVERIFY2(backoff.nextDelay().count() == events[i].toLongLong(),
                 qPrintable(QStringLiteral("event %1: expected %2 ms").arg(i).arg(events[i])));
    }
}

QTEST_APPLESS_MAIN(TestReconnectBackoff)
#include "tst_reconnectbackoff.moc"
