// A browser and a real sketchpad window in one room: sketchpad-relay with its web port
// on 127.0.0.1, the window under Xvfb joined to it on port 51 (driven with xdotool,
// looked at with import), and headless Chromium on the relay's page (driven over the
// DevTools protocol). A drag in either shows in both, pixel for pixel.

#include "skiporfail.h"
#include "chromium.h"
#include "dotstamp.h"
#include "sketchpad.h"
#include "xsession.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr quint16 kPort = 51;
const QPoint kPadInClient(8, 8);
constexpr int kWaitMs = 20000;

QString port51Problem()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QString problem;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        problem = QStringLiteral("cannot bind 127.0.0.1:51 (%1): this test needs port 51 free and the right to bind it")
                      .arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    return problem;
}

QList<QPoint> pointsOf(const QByteArray &bytes)
{
    QList<QPoint> result;
    for (qsizetype offset = 0; offset + 8 <= bytes.size(); offset += 8) {
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + offset);
        result.append(QPoint(qFromLittleEndian<qint32>(p), qFromLittleEndian<qint32>(p + 4)));
    }
    return result;
}

QImage windowPad(const QList<QPoint> &dots)
{
    SketchPad pad;
    pad.resize(kPadSize);
    for (const QPoint &dot : dots)
        pad.drawDot(dot.x(), dot.y());
    return pad.image();
}

// Colours alike, whatever the screenshot left in the unused alpha byte.
bool samePixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y))
                return false;
        }
    }
    return true;
}

} // namespace

class TestBrowserWindow : public QObject
{
    Q_OBJECT
private slots:
    void browserAndWindowDrawTogether();
    void cleanup();

private:
    bool startRelay(QString *problem);
    bool startWindow(QString *problem);
    QImage windowPadShown();
    QImage canvas();
    QPointF onPage(QPoint padPoint);

    QTemporaryDir m_dir;
    QProcess m_relay;
    quint16 m_webPort = 0;
    XSession m_x;
    QProcess m_window;
    TopLevel m_form;
    Chromium m_browser;
};

bool TestBrowserWindow::startRelay(QString *problem)
{
    m_relay.setProcessChannelMode(QProcess::MergedChannels);
    endWithTest(m_relay);
    m_relay.start(QStringLiteral(RELAY_PATH), {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                               QStringLiteral("--port"), QString::number(kPort),
                                               QStringLiteral("--web"), QStringLiteral("127.0.0.1:0")});
    static const QRegularExpression announced(QStringLiteral("web page at http://127\\.0\\.0\\.1:(\\d+)/"));
    QByteArray output;
    const bool ready = QTest::qWaitFor([&] {
        output += m_relay.readAll();
        const QRegularExpressionMatch match = announced.match(QString::fromUtf8(output));
        m_webPort = match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
        return m_webPort != 0 || m_relay.state() == QProcess::NotRunning;
    }, kWaitMs);
    if (!ready || m_webPort == 0)
        *problem = QStringLiteral("the relay did not serve its page: ") + QString::fromUtf8(output);
    return m_webPort != 0;
}

bool TestBrowserWindow::startWindow(QString *problem)
{
    if (!m_x.start(problem))
        return false;
    QProcessEnvironment environment = m_x.environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    m_window.setProcessEnvironment(environment);
    m_window.setStandardOutputFile(QProcess::nullDevice());
    m_window.setStandardErrorFile(QProcess::nullDevice());
    endWithTest(m_window);
    m_window.start(QStringLiteral(SKETCHPAD_PATH), {});
    const auto waitForWindow = [&](const QString &title) {
        TopLevel found;
        (void)QTest::qWaitFor([&] {
            const QList<TopLevel> windows = m_x.viewable(title, m_window.processId());
            found = windows.value(0);
            return windows.size() == 1;
        }, kWaitMs);
        return found;
    };
    // An empty answer joins the relay on this machine's port 51.
    const TopLevel prompt = waitForWindow(QStringLiteral("IP Adresa"));
    if (!prompt.id || !QTest::qWaitFor([&] { return m_x.focus() == prompt.id; }, kWaitMs)
        || !m_x.xdotool({QStringLiteral("key"), QStringLiteral("Return")}, problem)) {
        *problem = QStringLiteral("the prompt did not take the answer ") + *problem;
        return false;
    }
    m_form = waitForWindow(QStringLiteral("Form1"));
    if (!m_form.id)
        *problem = QStringLiteral("the window did not appear");
    return m_form.id != 0;
}

QImage TestBrowserWindow::windowPadShown()
{
    const QImage screen = m_x.grab();
    return screen.isNull() ? screen : screen.copy(QRect(m_form.geometry.topLeft() + kPadInClient, kPadSize));
}

QImage TestBrowserWindow::canvas()
{
    const QByteArray rgb = QByteArray::fromBase64(m_browser.evaluate(QStringLiteral(
        "(() => { const c = document.getElementById('pad');"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        " let s = ''; for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);"
        " return btoa(s); })()")).toString().toLatin1());
    if (rgb.size() != kPadSize.width() * kPadSize.height() * 3)
        return QImage();
    QImage image(kPadSize, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const char *p = rgb.constData() + (y * image.width() + x) * 3;
            image.setPixel(x, y, qRgb(uchar(p[0]), uchar(p[1]), uchar(p[2])));
        }
    }
    return image;
}

QPointF TestBrowserWindow::onPage(QPoint padPoint)
{
    const QJsonObject box = m_browser.evaluate(QStringLiteral(
        "(() => { const r = document.getElementById('pad').getBoundingClientRect();"
        " return {x: r.left, y: r.top, w: r.width, h: r.height}; })()")).toObject();
    return QPointF(box.value(QStringLiteral("x")).toDouble()
                       + (padPoint.x() + 0.5) * box.value(QStringLiteral("w")).toDouble() / kPadSize.width(),
                   box.value(QStringLiteral("y")).toDouble()
                       + (padPoint.y() + 0.5) * box.value(QStringLiteral("h")).toDouble() / kPadSize.height());
}

void TestBrowserWindow::cleanup()
{
    for (QProcess *program : {&m_window, &m_relay}) {
        if (program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished(5000);
        }
    }
    m_x.stop();
}

void TestBrowserWindow::browserAndWindowDrawTogether()
{
    const QString busy = port51Problem();
    if (!busy.isEmpty())
        SKIP_OR_FAIL(qPrintable(busy));
    QString problem;
    QVERIFY2(startRelay(&problem), qPrintable(problem));
    QVERIFY2(startWindow(&problem), qPrintable(problem));
    // A raw TCP peer of the same room sees the one order of records.
    QTcpSocket peer;
    QByteArray seen;
    connect(&peer, &QTcpSocket::readyRead, this, [&] { seen += peer.readAll(); });
    peer.connectToHost(QHostAddress::LocalHost, kPort);
    QVERIFY(peer.waitForConnected(kWaitMs));
    QVERIFY2(m_browser.start(), qPrintable(m_browser.error()));
    m_browser.call(QStringLiteral("Page.navigate"),
                   {{QStringLiteral("url"), QStringLiteral("http://127.0.0.1:%1/").arg(m_webPort)}});
    QVERIFY(QTest::qWaitFor([&] {
        return m_browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString()
            == QLatin1String("connected");
    }, kWaitMs));

    // A drag in the browser, partly off the pad.
    const QList<QPoint> browserDrag = {{30, 40}, {31, 41}, {60, 70}, {-4, 90}, {330, 100}, {160, 120}};
    // The page at a phone's landscape size, where the pad is drawn at twice its size.
    m_browser.call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                   {{QStringLiteral("width"), 700}, {QStringLiteral("height"), 480},
                    {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), false}});
    const auto mouse = [&](const char *type, QPoint padPoint) {
        const QPointF at = onPage(padPoint);
        m_browser.call(QStringLiteral("Input.dispatchMouseEvent"),
                       {{QStringLiteral("type"), QLatin1String(type)}, {QStringLiteral("x"), at.x()},
                        {QStringLiteral("y"), at.y()}, {QStringLiteral("button"), "left"},
                        {QStringLiteral("buttons"), 1}, {QStringLiteral("clickCount"), 1}});
    };
    mouse("mousePressed", browserDrag.front());
    for (const QPoint &point : browserDrag.mid(1))
        mouse("mouseMoved", point);
    mouse("mouseReleased", browserDrag.back());
    QVERIFY2(m_browser.error().isEmpty(), qPrintable(m_browser.error()));
    QList<QPoint> drawn = browserDrag.mid(1);
    QVERIFY(QTest::qWaitFor([&] { return pointsOf(seen).size() >= drawn.size(); }, kWaitMs));
    QCOMPARE(pointsOf(seen), drawn);
    QImage expected = windowPad(drawn);
    QVERIFY(QTest::qWaitFor([&] { return samePixels(windowPadShown(), expected); }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return canvas() == expected; }, kWaitMs));

    // A drag in the window, one move at a time so that no two moves merge into one.
    const QList<QPoint> windowDrag = {{200, 150}, {210, 150}, {250, 30}, {316, 204}};
    const QPoint padOrigin = m_form.geometry.topLeft() + kPadInClient;
    const auto moveTo = [&](QPoint padPoint) {
        const QPoint root = padOrigin + padPoint;
        return m_x.xdotool({QStringLiteral("mousemove"), QString::number(root.x()), QString::number(root.y())});
    };
    QVERIFY(moveTo(windowDrag.front()));
    QVERIFY(m_x.xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    for (const QPoint &point : windowDrag.mid(1)) {
        QVERIFY(moveTo(point));
        drawn.append(point);
        QVERIFY(QTest::qWaitFor([&] { return pointsOf(seen).size() >= drawn.size(); }, kWaitMs));
    }
    QVERIFY(m_x.xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    QCOMPARE(pointsOf(seen), drawn);
    expected = windowPad(drawn);
    QVERIFY(QTest::qWaitFor([&] { return canvas() == expected; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return samePixels(windowPadShown(), expected); }, kWaitMs));

    // SKETCHPAD_WEB_SHOT=<file.png> keeps a picture of the page beside the window, for
    // the README: a ring drawn in the browser and a wave drawn in the window.
    const QString shot = qEnvironmentVariable("SKETCHPAD_WEB_SHOT");
    if (shot.isEmpty())
        return;
    QList<QPoint> ring;
    for (int i = 0; i <= 90; ++i)
        ring.append(QPoint(100 + qRound(60 * std::cos(i * M_PI / 45)), 105 + qRound(60 * std::sin(i * M_PI / 45))));
    mouse("mousePressed", ring.front());
    for (const QPoint &point : ring.mid(1))
        mouse("mouseMoved", point);
    mouse("mouseReleased", ring.back());
    drawn += ring.mid(1);
    QVERIFY(moveTo({190, 105}));
    QVERIFY(m_x.xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    for (int x = 194; x <= 300; x += 4) {
        const QPoint point(x, 105 + qRound(45 * std::sin((x - 190) * M_PI / 55)));
        QVERIFY(moveTo(point));
        drawn.append(point);
        QVERIFY(QTest::qWaitFor([&] { return pointsOf(seen).size() >= drawn.size(); }, kWaitMs));
    }
    QVERIFY(m_x.xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    QVERIFY(moveTo({400, 400}));
    expected = windowPad(drawn);
    QVERIFY(QTest::qWaitFor([&] { return canvas() == expected; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return samePixels(windowPadShown(), expected); }, kWaitMs));
    const QImage window = m_x.grab().copy(m_form.geometry);
    const QImage page = QImage::fromData(QByteArray::fromBase64(
        m_browser.call(QStringLiteral("Page.captureScreenshot")).value(QStringLiteral("data")).toString().toLatin1()));
    QVERIFY(!window.isNull() && !page.isNull());
    QImage both(window.width() + page.width() + 48, std::max(window.height(), page.height()) + 32, QImage::Format_RGB32);
    both.fill(QColor(0x50, 0x50, 0x50));
    QPainter painter(&both);
    painter.drawImage(16, 16, window);
    painter.drawImage(window.width() + 32, 16, page);
    painter.end();
    QVERIFY(both.save(shot));
}

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    TestBrowserWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browserwindow.moc"
