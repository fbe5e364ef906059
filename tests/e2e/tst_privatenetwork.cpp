// The tests that need port 51: as root they get a network namespace of their own,
// and one that cannot have the port skips, or fails in CI.

#include "tests/skiporfail.h"

#include <QProcess>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint16 kPort = 51;

// Holds 127.0.0.1:51 listening, when this process may; -1 otherwise.
int holdPort51()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class TestPrivateNetwork : public QObject
{
    Q_OBJECT
private slots:
    void portTakenSkipsOrFailsInCi_data();
    void portTakenSkipsOrFailsInCi();
    void rootGetsAPort51OfItsOwn();
};

void TestPrivateNetwork::portTakenSkipsOrFailsInCi_data()
{
    QTest::addColumn<QString>("ci");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("said");
    QTest::newRow("outside CI: skipped, and says why") << "" << false << "SKIP   : SketchpadEndToEnd::startUp(";
    QTest::newRow("CI=false: skipped") << "false" << false << "SKIP   : SketchpadEndToEnd::startUp(";
    QTest::newRow("CI=true: failed") << "true" << true << "FAIL!  : SketchpadEndToEnd::startUp(";
}

// An end-to-end test that cannot have port 51 (held here, or beyond this user's right).
void TestPrivateNetwork::portTakenSkipsOrFailsInCi()
{
    QFETCH(QString, ci);
    QFETCH(bool, fails);
    QFETCH(QString, said);
    const int held = holdPort51();
    QProcess test;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("CI"));
    if (!ci.isEmpty())
        environment.insert(QStringLiteral("CI"), ci);
    test.setProcessEnvironment(environment);
    test.start(QStringLiteral(E2E_PATH), {QStringLiteral("startUp")});
    QVERIFY(test.waitForFinished(30000));
    if (held >= 0)
        ::close(held);
    const QString output = QString::fromUtf8(test.readAllStandardOutput());
    QCOMPARE(test.exitStatus(), QProcess::NormalExit);
    QVERIFY2((test.exitCode() != 0) == fails, qPrintable(output));
    QVERIFY2(output.contains(said), qPrintable(output));
    QVERIFY2(output.contains(QStringLiteral("cannot bind 127.0.0.1:51")), qPrintable(output));
}

// With port 51 held here, a relay started through private-network.sh listens on its
// own port 51, and this one is untouched.
void TestPrivateNetwork::rootGetsAPort51OfItsOwn()
{
    if (::geteuid() != 0)
        SKIP_OR_FAIL("only root makes network namespaces here");
    const int held = holdPort51();
    QVERIFY2(held >= 0, "cannot hold port 51");
    QProcess relay;
    relay.start(QStringLiteral(PRIVATE_NETWORK_PATH),
                {QStringLiteral(RELAY_PATH), QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                 QStringLiteral("--port"), QString::number(kPort)});
    QVERIFY(relay.waitForStarted(5000));
    QByteArray said;
    for (int i = 0; i < 50 && !said.contains("listening on"); ++i) {
        relay.waitForReadyRead(100);
        said += relay.readAllStandardError();
    }
    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    said += relay.readAllStandardError();
    ::close(held);
    QVERIFY2(said.contains("listening on 127.0.0.1:51"), said.constData());
    QVERIFY2(!said.contains("running on the shared network"), said.constData());
}

QTEST_GUILESS_MAIN(TestPrivateNetwork)
#include "tst_privatenetwork.moc"
