// The poller's own account of what each descriptor is watched for, held against the
// kernel's: a socket is added once, modified only when its interest or tag changes, and a
// descriptor number that comes back for a new socket after a close is added afresh.

#include "net/socketpoller.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

class TestSocketPoller : public QObject
{
    Q_OBJECT
private slots:
    void kernelSetFollowsTheOwner_data();
    void kernelSetFollowsTheOwner();
    void eventsCarryTheLatestTag();
};

namespace {

// Descriptors that are epoll sets.
std::set<int> epollSets()
{
    std::set<int> sets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char target[64] = {};
        const QByteArray path = fds.filePath(name).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 && std::strstr(target, "[eventpoll]"))
            sets.insert(name.toInt());
    }
    return sets;
}

// What the kernel holds in the set epollFd, descriptor by descriptor: "r", "w", "rw" or
// "-" (errors and hang-ups only), then "@" and the tag's number among tags.
std::map<int, QString> kernelSet(int epollFd, const std::array<int, 3> &tags)
{
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(epollFd));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression line(QStringLiteral("tfd:\\s*(\\d+)\\s+events:\\s*([0-9a-f]+)\\s+data:\\s*([0-9a-f]+)"));
    std::map<int, QString> set;
    for (auto match = line.globalMatch(QString::fromLatin1(info.readAll())); match.hasNext();) {
        const QRegularExpressionMatch m = match.next();
        const quint32 events = m.captured(2).toUInt(nullptr, 16);
        const quintptr data = quintptr(m.captured(3).toULongLong(nullptr, 16));
        QString interest;
        if (events & EPOLLIN)
            interest += 'r';
        if (events & EPOLLOUT)
            interest += 'w';
        if (interest.isEmpty())
            interest = QStringLiteral("-");
        int tag = -1;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (data == quintptr(&tags[i]))
                tag = int(i);
        }
        set[m.captured(1).toInt()] = interest + '@' + QString::number(tag);
    }
    return set;
}

} // namespace

void TestSocketPoller::kernelSetFollowsTheOwner_data()
{
    // Steps on two sockets a and b: "watch a rw 1" (interest r, w, rw or -, then the
    // tag), "forget a", "reopen a" (close a and open a socket that takes its number).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first watch adds") << QStringList{"watch a r 0"} << "a:r@0";
    QTest::newRow("the same again") << QStringList{"watch a r 0", "watch a r 0"} << "a:r@0";
    QTest::newRow("a new interest modifies") << QStringList{"watch a r 0", "watch a rw 0"} << "a:rw@0";
    QTest::newRow("back to reading only") << QStringList{"watch a rw 0", "watch a r 0", "watch a r 0"} << "a:r@0";
    QTest::newRow("a new tag modifies") << QStringList{"watch a r 0", "watch a r 1"} << "a:r@1";
    QTest::newRow("nothing asked stays in the set") << QStringList{"watch a rw 0", "watch a - 0"} << "a:-@0";
    QTest::newRow("forget leaves the set") << QStringList{"watch a r 0", "watch b w 1", "forget a"} << "b:w@1";
    QTest::newRow("forget of one never watched") << QStringList{"forget b", "watch a r 0"} << "a:r@0";
    QTest::newRow("forget twice") << QStringList{"watch a r 0", "forget a", "forget a"} << "";
    QTest::newRow("watched again after forget") << QStringList{"watch a r 0", "forget a", "watch a w 2"} << "a:w@2";
    QTest::newRow("a number reused after close is added")
        << QStringList{"watch a rw 0", "forget a", "reopen a", "watch a r 1"} << "a:r@1";
}

void TestSocketPoller::kernelSetFollowsTheOwner()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);

    const std::set<int> before = epollSets();
    SocketPoller poller;
    std::set<int> after = epollSets();
    for (int fd : before)
        after.erase(fd);
    QCOMPARE(after.size(), std::size_t(1));
    const int epollFd = *after.begin();

    std::array<int, 2> pair{};
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()), 0);
    std::map<QChar, int> sockets{{'a', pair[0]}, {'b', pair[1]}};
    std::array<int, 3> tags{};
    for (const QString &step : steps) {
        const QStringList word = step.split(' ');
        const int fd = sockets.at(word[1][0]);
        if (word[0] == QLatin1String("watch"))
            poller.watch(fd, &tags[std::size_t(word[3].toInt())], word[2].contains('r'), word[2].contains('w'));
        else if (word[0] == QLatin1String("forget"))
            poller.forget(fd);
        else {
            ::close(fd);
            const int reopened = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QCOMPARE(reopened, fd);
        }
    }

    QStringList held;
    for (const auto &[fd, interest] : kernelSet(epollFd, tags)) {
        for (const auto &[name, socket] : sockets) {
            if (socket == fd)
                held << QString(name) + ':' + interest;
        }
    }
    QCOMPARE(held.join(' '), expected);
    for (const auto &[name, socket] : sockets)
        ::close(socket);
}

void TestSocketPoller::eventsCarryTheLatestTag()
{
    SocketPoller poller;
    std::array<int, 2> pair{};
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair.data()), 0);
    int first = 0;
    int second = 0;
    poller.watch(pair[0], &first, true, false);
    poller.watch(pair[0], &second, true, false);
    QCOMPARE(::write(pair[1], "x", 1), ssize_t(1));
    epoll_event events[4];
    QCOMPARE(poller.take(events, 4), 1);
    QCOMPARE(events[0].data.ptr, static_cast<void *>(&second));
    QVERIFY(events[0].events & EPOLLIN);
    ::close(pair[0]);
    ::close(pair[1]);
}

QTEST_GUILESS_MAIN(TestSocketPoller)
#include "tst_socketpoller.moc"
