// The web port over TLS, as sketchpad-relay serves it with --tls-cert and --tls-key:
// its bad pairs refused at start, and a real page in Debian's headless Chromium drawing
// over wss while the pair is replaced under it (SIGHUP); and the pump that carries a TLS
// connection to the HTTP front, which must keep a bounded amount whichever side stops
// reading. The certificates are made for each run by the openssl program, and Chromium
// trusts them by their keys' SPKI hashes.

#include "tests/support/relayprocess.h"
#include "tests/web/chromium.h"
#include "web/tlspair.h"
#include "web/tlspump.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <QTcpServer>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kOpensslMs = 30000;

// A certificate and its key, as files, with what a browser knows them by.
struct Pair
{
    QString certificate;
    QString key;
    QSslCertificate parsed;
    // base64 of the SHA-256 of the key's SubjectPublicKeyInfo, for Chromium's list.
    QByteArray spki;
};

QByteArray openssl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(kOpensslMs) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

// A fresh EC pair for 127.0.0.1 under folder, named name.
Pair makePair(const QString &folder, const QString &name)
{
    Pair pair;
    pair.certificate = folder + QLatin1Char('/') + name + QStringLiteral(".crt");
    pair.key = folder + QLatin1Char('/') + name + QStringLiteral(".key");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             pair.key, "-out", pair.certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"});
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(pair.certificate);
    if (!certificates.isEmpty())
        pair.parsed = certificates.constFirst();
    const QByteArray publicKey = openssl({"pkey", "-in", pair.key, "-pubout", "-outform", "DER"});
    if (!publicKey.isEmpty())
        pair.spki = QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toBase64();
    return pair;
}

bool copyFile(const QString &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

QString fingerprintOf(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

// The certificate a fresh TLS client is shown on port.
QSslCertificate certificateAt(quint16 port)
{
    QSslSocket socket;
    QObject::connect(&socket, &QSslSocket::sslErrors, &socket, [&socket] { socket.ignoreSslErrors(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForEncrypted(kWaitMs))
        return QSslCertificate();
    return socket.peerCertificate();
}

// What the relay says on stderr, kept as it comes.
class RelayLog
{
public:
    explicit RelayLog(QProcess &relay) : m_relay(relay) {}
    QByteArray text;
    bool waitFor(const QByteArray &words)
    {
        return QTest::qWaitFor([&] {
            text += m_relay.readAllStandardError();
            return text.contains(words);
        }, kWaitMs);
    }

private:
    QProcess &m_relay;
};

// The byte at offset of what a side sends: a run that is cut, doubled or reordered
// shows.
char patternAt(qint64 offset)
{
    return char((offset * 7 + offset / 65521) & 0xff);
}

QByteArray pattern(qint64 from, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = patternAt(from + i);
    return bytes;
}

// A TLS connection made in the test and carried by a TlsPump to a socket-pair end the
// test holds in plain: client is the browser, front the HTTP front's end.
class PumpedConnection : public QTcpServer
{
public:
    explicit PumpedConnection(const TlsPair &pair)
    {
        m_configuration = QSslConfiguration::defaultConfiguration();
        m_configuration.setLocalCertificateChain(pair.chain());
        m_configuration.setPrivateKey(pair.key());
        m_configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        listen(QHostAddress::LocalHost);
        QObject::connect(&client, &QSslSocket::sslErrors, &client, [this] { client.ignoreSslErrors(); });
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), serverPort());
    }
    ~PumpedConnection() override
    {
        if (front >= 0)
            ::close(front);
    }
    bool ready() { return QTest::qWaitFor([this] { return client.isEncrypted() && front >= 0; }, kWaitMs); }

    QSslSocket client;
    int front = -1;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *secure = new QSslSocket(this);
        secure->setSocketDescriptor(descriptor);
        secure->setSslConfiguration(m_configuration);
        QObject::connect(secure, &QSslSocket::encrypted, this, [this, secure] {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
                return;
            new TlsPump(secure, ends[0], this);
            front = ends[1];
        });
        secure->startServerEncryption();
    }

private:
    QSslConfiguration m_configuration;
};

// Lets the event loop run until value() stops changing for a while, a bounded number of
// times; returns its last value.
template<typename Value>
auto settled(Value value)
{
    constexpr int kQuietPolls = 5, kMostPolls = 200, kPollMs = 50;
    auto last = value();
    for (int quiet = 0, polls = 0; quiet < kQuietPolls && polls < kMostPolls; ++polls) {
        QTest::qWait(kPollMs);
        const auto now = value();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

} // namespace

class TestTlsWeb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void badPair_data();
    void badPair();
    void pageOverWss();
    void pumpFromBrowser();
    void pumpToBrowser();

private:
    QTemporaryDir m_folder;
    Pair m_first;
    Pair m_second;
    QString m_garbage;
};

void TestTlsWeb::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(),
             "the openssl program is needed (scripts/install-deps.sh installs it)");
    QVERIFY(m_folder.isValid());
    m_first = makePair(m_folder.path(), QStringLiteral("first"));
    m_second = makePair(m_folder.path(), QStringLiteral("second"));
    QVERIFY(!m_first.parsed.isNull() && !m_first.spki.isEmpty());
    QVERIFY(!m_second.parsed.isNull() && !m_second.spki.isEmpty());
    m_garbage = m_folder.filePath(QStringLiteral("garbage.pem"));
    QFile garbage(m_garbage);
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
                  "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
}

void TestTlsWeb::badPair_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("said");
    const QString missing = m_folder.filePath(QStringLiteral("missing.pem"));
    // A folder opens, and cannot be read.
    const QString unreadable = m_folder.path();
    const QString cert = QStringLiteral("--tls-cert");
    const QString key = QStringLiteral("--tls-key");
    const QStringList web{QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")};
    QTest::newRow("missing certificate") << web + QStringList{cert, missing, key, m_first.key}
                                         << "invalid --tls-cert: cannot read " + missing;
    QTest::newRow("missing key") << web + QStringList{cert, m_first.certificate, key, missing}
                                 << "invalid --tls-key: cannot read " + missing;
    QTest::newRow("unreadable certificate") << web + QStringList{cert, unreadable, key, m_first.key}
                                            << "invalid --tls-cert: cannot read " + unreadable;
    QTest::newRow("unreadable key") << web + QStringList{cert, m_first.certificate, key, unreadable}
                                    << "invalid --tls-key: cannot read " + unreadable;
    QTest::newRow("garbage certificate") << web + QStringList{cert, m_garbage, key, m_first.key}
                                         << "invalid --tls-cert: " + m_garbage + " holds no PEM certificate";
    QTest::newRow("garbage key") << web + QStringList{cert, m_first.certificate, key, m_garbage}
                                 << "invalid --tls-key: " + m_garbage + " holds no PEM private key";
    QTest::newRow("a key for the certificate") << web + QStringList{cert, m_first.certificate, key, m_first.certificate}
                                               << "invalid --tls-key: " + m_first.certificate
                                                      + " holds no PEM private key";
    QTest::newRow("mismatched pair") << web + QStringList{cert, m_first.certificate, key, m_second.key}
                                     << "--tls-key does not match --tls-cert: the key in " + m_second.key
                                            + " is not the key of the certificate in " + m_first.certificate;
    QTest::newRow("certificate alone") << web + QStringList{cert, m_first.certificate} << "--tls-cert needs --tls-key";
    QTest::newRow("key alone") << web + QStringList{key, m_first.key} << "--tls-key needs --tls-cert";
    QTest::newRow("without --web") << QStringList{cert, m_first.certificate, key, m_first.key}
                                   << "--tls-cert and --tls-key need --web";
}

void TestTlsWeb::badPair()
{
    QFETCH(QStringList, options);
    QFETCH(QString, said);
    QProcess relay;
    relay.start(QStringLiteral(RELAY_PATH), QStringList{"--listen", "127.0.0.1", "--port", "0"} + options);
    QVERIFY(relay.waitForFinished(kWaitMs));
    const QByteArray text = relay.readAllStandardError();
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(text.count('\n'), 1);
    QVERIFY2(text.startsWith("sketchpad-relay: " + said.toUtf8()), text.constData());
}

void TestTlsWeb::pageOverWss()
{
    const QString liveCertificate = m_folder.filePath(QStringLiteral("live.crt"));
    const QString liveKey = m_folder.filePath(QStringLiteral("live.key"));
    QVERIFY(copyFile(m_first.certificate, liveCertificate) && copyFile(m_first.key, liveKey));

    QProcess relay;
    QByteArray said;
    QVERIFY(startRelay(relay, {"--web", "127.0.0.1:0", "--tls-cert", liveCertificate, "--tls-key", liveKey}, &said));
    RelayLog log(relay);
    log.text = said;
    QVERIFY(log.waitFor("web page at https://127.0.0.1:"));
    QCOMPARE(log.text.count("SHA-256 fingerprint " + fingerprintOf(m_first.parsed).toLatin1()), 1);
    static const QRegularExpression announced(QStringLiteral("web page at https://127\\.0\\.0\\.1:(\\d+)/"));
    const quint16 port = quint16(announced.match(QString::fromUtf8(log.text)).captured(1).toUInt());
    QVERIFY(port != 0);
    const QString page = QStringLiteral("https://127.0.0.1:%1/").arg(port);

    // The page, trusting both pairs by their keys alone.
    Chromium browser;
    QVERIFY2(browser.start({"--ignore-certificate-errors-spki-list=" + QString::fromLatin1(m_first.spki + ','
                                                                                           + m_second.spki)}),
             qPrintable(browser.error()));
    const auto status = [&] {
        return browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString();
    };
    browser.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), page}});
    QVERIFY2(QTest::qWaitFor([&] { return status() == QLatin1String("connected"); }, kWaitMs), qPrintable(status()));
    QCOMPARE(browser.evaluate(QStringLiteral("link.url.startsWith('wss://')")).toBool(), true);
    browser.evaluate(QStringLiteral("link.mark = 'first'"));

    // Another participant over wss, shown the first certificate.
    QWebSocket peer;
    QObject::connect(&peer, &QWebSocket::sslErrors, &peer, [&] {
        if (peer.sslConfiguration().peerCertificate() == m_first.parsed)
            peer.ignoreSslErrors();
    });
    QByteArray received;
    QObject::connect(&peer, &QWebSocket::binaryMessageReceived, &peer, [&](const QByteArray &m) { received += m; });
    peer.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/ws").arg(port)));
    QVERIFY(QTest::qWaitFor([&] { return peer.state() == QAbstractSocket::ConnectedState; }, kWaitMs));

    // The page draws with a real drag, and the peer gets its records; the peer draws,
    // and the page gets its.
    const auto drag = [&] {
        const QJsonObject box = browser.evaluate(QStringLiteral(
            "(() => { const r = document.getElementById('pad').getBoundingClientRect();"
            " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()")).toObject();
        const double x = box.value(QStringLiteral("x")).toDouble(), y = box.value(QStringLiteral("y")).toDouble();
        for (const auto &[type, dx] : {std::pair{"mousePressed", 0}, {"mouseMoved", 3}, {"mouseReleased", 3}})
            browser.call(QStringLiteral("Input.dispatchMouseEvent"),
                         {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("x"), x + dx},
                          {QStringLiteral("y"), y}, {QStringLiteral("button"), "left"},
                          {QStringLiteral("buttons"), 1}, {QStringLiteral("clickCount"), 1}});
    };
    const auto pageReceived = [&] { return browser.evaluate(QStringLiteral("receivedBytes")).toInt(); };
    const auto exchange = [&] {
        const qsizetype before = received.size();
        drag();
        if (!QTest::qWaitFor([&] { return received.size() > before; }, kWaitMs) || received.size() % 8 != 0)
            return false;
        const int pageBefore = pageReceived();
        peer.sendBinaryMessage(QByteArray("\x0a\0\0\0\x14\0\0\0", 8));
        return QTest::qWaitFor([&] { return pageReceived() >= pageBefore + 8; }, kWaitMs);
    };
    QVERIFY(exchange());

    // The pair replaced on disk and the relay hung up on: new connections get the new one.
    QVERIFY(copyFile(m_second.certificate, liveCertificate) && copyFile(m_second.key, liveKey));
    ::kill(pid_t(relay.processId()), SIGHUP);
    QVERIFY(log.waitFor("SHA-256 fingerprint " + fingerprintOf(m_second.parsed).toLatin1()));
    QCOMPARE(certificateAt(port), m_second.parsed);
    // The live page and peer were not dropped: the same link, still drawing both ways.
    QCOMPARE(browser.evaluate(QStringLiteral("link.mark")).toString(), QStringLiteral("first"));
    QCOMPARE(status(), QStringLiteral("connected"));
    QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
    QVERIFY(exchange());

    // A pair that does not load leaves the one in use.
    QVERIFY(copyFile(m_garbage, liveCertificate));
    ::kill(pid_t(relay.processId()), SIGHUP);
    QVERIFY(log.waitFor("kept the certificate in use: " + m_folder.filePath("live.crt").toUtf8()
                        + " holds no PEM certificate"));
    QCOMPARE(certificateAt(port), m_second.parsed);

    // A page opened now handshakes with the new pair, and joins.
    browser.call(QStringLiteral("Page.reload"));
    QVERIFY(QTest::qWaitFor([&] {
        return browser.evaluate(QStringLiteral("link && link.mark === undefined && "
                                               "document.getElementById('status').textContent === 'connected'"))
            .toBool();
    }, kWaitMs));
    QVERIFY(exchange());

    peer.close();
    relay.terminate();
    QVERIFY(relay.waitForFinished(kWaitMs));
    QCOMPARE(relay.exitCode(), 0);
}

// What a browser sends faster than the front reads is left with the browser, past what
// the system's buffers and the pump's own bound hold; then it all arrives in order, and
// the browser's close follows it.
void TestTlsWeb::pumpFromBrowser()
{
    constexpr qint64 kSent = 64 << 20, kMostAbsorbed = 32 << 20;
    PumpedConnection connection(TlsPair::load(m_first.certificate, m_first.key));
    QVERIFY(connection.ready());
    connection.client.write(pattern(0, kSent));
    const qint64 unsent =
        settled([&] { return connection.client.bytesToWrite() + connection.client.encryptedBytesToWrite(); });
    QVERIFY2(kSent - unsent < kMostAbsorbed, qPrintable(QString::number(kSent - unsent)));

    // Read as fast as the front would: the event loop runs between reads, without a pause.
    qint64 received = 0;
    bool inOrder = true;
    char chunk[1 << 16];
    QElapsedTimer waited;
    waited.start();
    while (received < kSent && waited.elapsed() < kWaitMs * 3) {
        QCoreApplication::processEvents();
        ssize_t size;
        while ((size = ::read(connection.front, chunk, sizeof chunk)) > 0) {
            inOrder = inOrder && QByteArray(chunk, size) == pattern(received, size);
            received += size;
        }
    }
    QCOMPARE(received, kSent);
    QVERIFY(inOrder);
    connection.client.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return ::read(connection.front, chunk, sizeof chunk) == 0; }, kWaitMs));
}

// What the front sends to a browser that does not read waits in the front's socket
// pair, past the bound: the front's writes stop. Then it all arrives in order, and the
// front's close reaches the browser after it.
void TestTlsWeb::pumpToBrowser()
{
    constexpr qint64 kMostAbsorbed = 32 << 20, kChunk = 1 << 16;
    PumpedConnection connection(TlsPair::load(m_first.certificate, m_first.key));
    QVERIFY(connection.ready());
    connection.client.setReadBufferSize(1);
    qint64 written = 0;
    const qint64 taken = settled([&] {
        for (int i = 0; i < 64 && written < 2 * kMostAbsorbed; ++i) {
            const QByteArray bytes = pattern(written, kChunk);
            const ssize_t size = ::send(connection.front, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
            if (size <= 0)
                break;
            written += size;
        }
        return written;
    });
    QVERIFY2(taken < kMostAbsorbed, qPrintable(QString::number(taken)));

    connection.client.setReadBufferSize(0);
    ::shutdown(connection.front, SHUT_WR);
    QByteArray received;
    QElapsedTimer waited;
    waited.start();
    while (received.size() < written && waited.elapsed() < kWaitMs * 3) {
        QCoreApplication::processEvents();
        received += connection.client.readAll();
    }
    QCOMPARE(received, pattern(0, written));
    QVERIFY(QTest::qWaitFor([&] { return connection.client.state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
}

QTEST_MAIN(TestTlsWeb)
#include "tst_tlsweb.moc"
