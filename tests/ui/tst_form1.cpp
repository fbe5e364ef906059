#include "ui/form1.h"

#include "ui/errorreport.h"
#include "ui/reportqueue.h"
#include "ui/sketchpad.h"

#include "net/clientsocket.h"
#include "net/drawpoint.h"
#include "net/flowcontrol.h"
#include "net/reconnectbackoff.h"
#include "net/serversocket.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket bound to a port that the system chose, all interfaces, not listening:
// nobody can listen there, and a connection to it is refused.
struct BoundPort
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    quint16 port = 0;
    BoundPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~BoundPort() { ::close(fd); }
};

quint16 freePort()
{
    return BoundPort().port;
}

// Answers the start-up prompt with text as soon as it opens; before confirming runs
// beforeConfirm, which sees the moment just before the network steps.
void answerPrompt(const QString &text, std::function<void()> beforeConfirm = {})
{
    QTimer::singleShot(0, [text, beforeConfirm] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->findChild<QLineEdit *>()->setText(text);
        if (beforeConfirm)
            beforeConfirm();
        dialog->accept();
    });
}

// Collects every record a relay receives.
struct Recorder
{
    TServerSocket server;
    QList<TDrawPoint> points;
    Recorder()
    {
        server.setPort(0);
        server.OnClientRead = [this](TServerSocket &, TcpParticipant &from) {
            from.receiveRecords(kReadBudget, [this](const char *data, std::size_t size) {
                for (std::size_t offset = 0; offset < size; offset += kRecordSize)
                    points << decodeRecord(data + offset);
            });
        };
        server.setActive(true);
    }
};

// A window whose client link reaches a Recorder instead of its own relay.
struct RecordedForm
{
    Recorder relay;
    TForm1 form;

    bool connect(bool shown)
    {
        form.Client->setAddress(QStringLiteral("127.0.0.1"));
        form.Client->setPort(relay.server.localPort());
        form.Client->setActive(true);
        if (shown) {
            form.show();
            if (!QTest::qWaitForWindowExposed(&form))
                return false;
        }
        return QTest::qWaitFor([this] { return form.Client->Active(); }, 5000);
    }

    // The points that have arrived, once a marker sent after them has arrived too.
    QList<TDrawPoint> pointsSoFar()
    {
        const TDrawPoint marker{1, 1};
        form.Image1MouseMove(ssLeft, marker.X, marker.Y);
        if (!QTest::qWaitFor([this, marker] { return !relay.points.isEmpty() && relay.points.back() == marker; }, 5000))
            return {};
        relay.points.removeLast();
        return relay.points;
    }
};

struct Reports
{
    QStringList texts;
    Reports()
    {
        ErrorReport::setSink([this](const QString &text) { texts << text; });
    }
    ~Reports() { ErrorReport::setSink({}); }
};

// Answers the prompt with an empty text and, just before the network steps, leaves no
// descriptor to create a socket with: the relay fails silently and the client's failure
// is reported. Gives the limit back when it goes.
class NoSocketAfterPrompt
{
public:
    NoSocketAfterPrompt()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        answerPrompt(QString(), [this] {
            const int next = ::dup(0);
            ::close(next);
            rlimit tight = m_saved;
            tight.rlim_cur = rlim_t(next);
            ::setrlimit(RLIMIT_NOFILE, &tight);
        });
    }
    ~NoSocketAfterPrompt() { restore(); }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

} // namespace

Q_DECLARE_METATYPE(TDrawPoint)

class TestForm1 : public QObject
{
    Q_OBJECT
private slots:
    void windowLayout();
    void smallWindowScrollsAndPadKeepsItsSize();
    void startUp_data();
    void startUp();
    void busyRelayPortIsSilent();
    void failedClientActivationIsReportedOnce();
    void windowShowsOnceTheStartUpBoxCloses();
    void refusedConnectionIsReportedOnceThenTriedSilently();
    void dragRule_data();
    void dragRule();
    void padHoldsThePointerDuringItsDrag();
    void dragBegunBesideThePadYieldsNothing();
    void dotsComeOnlyFromTheRelay();
    void onlyTheRoomClearsThePad();
    void saveKey_data();
    void saveKey();
    void copyKey();
    void resetFloodNeitherBuriesNorCrashesTheWindow();
};

void TestForm1::windowLayout()
{
    TForm1 form;
    QVERIFY(!form.isVisible());
    QCOMPARE(form.windowTitle(), QStringLiteral("Form1"));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.frameGeometry(), QRect(192, 112, 345, 257));
    QCOMPARE(QRect(form.Image1->mapTo(&form, QPoint(0, 0)), form.Image1->size()), QRect(8, 8, 321, 209));
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
    // Nothing opens while the window is built.
    QVERIFY(!form.Server->Active());
    QVERIFY(!form.Client->Active());
    QCOMPARE(form.Server->Port(), quint16(51));
    QCOMPARE(form.Client->Port(), quint16(51));
}

void TestForm1::smallWindowScrollsAndPadKeepsItsSize()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *scroller = form.findChild<QScrollArea *>();
    QVERIFY(scroller);
    form.resize(200, 120);
    QTRY_VERIFY_WITH_TIMEOUT(scroller->horizontalScrollBar()->isVisible(), 2000);
    QVERIFY(scroller->verticalScrollBar()->isVisible());
    QCOMPARE(form.Image1->geometry(), QRect(8, 8, 321, 209));
    form.resize(900, 700);
    QTRY_VERIFY_WITH_TIMEOUT(!scroller->horizontalScrollBar()->isVisible(), 2000);
    QCOMPARE(form.Image1->geometry(), QRect(8, 8, 321, 209));
}

void TestForm1::startUp_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address");
    QTest::newRow("empty answer means loopback") << "" << "127.0.0.1";
    QTest::newRow("answer kept") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("trailing blank kept as typed") << "127.0.0.1 " << "127.0.0.1 ";
}

void TestForm1::startUp()
{
    QFETCH(QString, typed);
    QFETCH(QString, address);
    Reports reports;
    TForm1 form;
    const quint16 port = freePort();
    form.Server->setPort(port);
    form.Client->setPort(port);
    bool socketsIdleAtPrompt = false;
    answerPrompt(typed, [&] { socketsIdleAtPrompt = !form.Server->Active() && !form.isVisible(); });
    bool wentOn = false;
    form.runFormCreate([&] { wentOn = true; });
    QVERIFY(socketsIdleAtPrompt);
    QVERIFY(wentOn);
    QCOMPARE(form.Client->Address(), address);
    // The relay is up before the client starts, so the client reaches its own relay.
    QVERIFY(form.Server->Active());
    QTRY_VERIFY_WITH_TIMEOUT(form.Client->Active(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(form.Server->ActiveConnections(), 1, 5000);
    QCOMPARE(reports.texts, QStringList());
}

void TestForm1::busyRelayPortIsSilent()
{
    Reports reports;
    TServerSocket first;
    first.setPort(0);
    first.setActive(true);
    TForm1 form;
    form.Server->setPort(first.localPort());
    form.Client->setPort(first.localPort());
    answerPrompt(QString());
    form.runFormCreate([] {});
    QVERIFY(!form.Server->Active());
    QTRY_VERIFY_WITH_TIMEOUT(form.Client->Active(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(first.ActiveConnections(), 1, 5000);
    // This copy draws through the first copy's relay.
    form.Image1MouseMove(ssLeft, 30, 40);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Image1->image().isNull(), 5000);
    QCOMPARE(form.Image1->image().pixel(30, 40), qRgb(255, 0, 0));
    QCOMPARE(reports.texts, QStringList());
}

void TestForm1::failedClientActivationIsReportedOnce()
{
    Reports reports;
    TForm1 form;
    const quint16 port = freePort();
    form.Server->setPort(port);
    form.Client->setPort(port);
    NoSocketAfterPrompt noSocket;
    form.runFormCreate([] {});
    noSocket.restore();
    QCOMPARE(reports.texts, QStringList{QStringLiteral("Can't create new socket.")});
    QVERIFY(!form.Server->Active());
    QVERIFY(!form.Client->Active());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QTest::qWait(50);
    QCOMPARE(reports.texts.size(), 1);
}

// A failure that escapes FormCreate is read before the window comes up: the window
// stays hidden while its box is open and shows once the user has closed it.
void TestForm1::windowShowsOnceTheStartUpBoxCloses()
{
    // No descriptor is left to create a socket with, so port 51 is never bound.
    NoSocketAfterPrompt noSocket;
    const std::unique_ptr<TForm1> form = TForm1::CreateForm();
    noSocket.restore();

    QMessageBox *box = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<QMessageBox *>(widget); found && found->isVisible())
            box = found;
    }
    QVERIFY2(box, "no error box opened");
    QCOMPARE(box->text(), QStringLiteral("Can't create new socket."));
    QVERIFY(!form->isVisible());
    QTest::qWait(100);
    QVERIFY2(!form->isVisible(), "the window came up behind its start-up box");

    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY_WITH_TIMEOUT(form->isVisible(), 2000);
    QVERIFY(!form->Client->Active());
}

void TestForm1::refusedConnectionIsReportedOnceThenTriedSilently()
{
    Reports reports;
    BoundPort blocked;
    TForm1 form;
    form.Server->setPort(blocked.port);
    form.Client->setPort(blocked.port);
    answerPrompt(QString());
    form.runFormCreate([] {});
    QVERIFY(!form.Server->Active());
    QCOMPARE(reports.texts, QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(reports.texts, QStringList{QStringLiteral("Asynchronous socket error 111.")}, 5000);
    form.Image1MouseMove(ssLeft, 10, 10);
    QTest::qWait(100);
    QCOMPARE(reports.texts.size(), 1);
    QVERIFY(!form.Client->Active());
    QVERIFY(form.Image1->image().isNull());

    // The window keeps trying, silently, and joins once someone listens there.
    QTest::qWait(int(2 * ReconnectBackoff::kFirstDelay.count()));
    QCOMPARE(reports.texts.size(), 1);
    QCOMPARE(::listen(blocked.fd, 5), 0);
    QTRY_VERIFY_WITH_TIMEOUT(form.Client->Active(), int(3 * ReconnectBackoff::kMaxDelay.count()));
    QCOMPARE(reports.texts.size(), 1);
}

void TestForm1::dragRule_data()
{
    QTest::addColumn<Qt::MouseButtons>("buttons");
    QTest::addColumn<Qt::KeyboardModifiers>("keys");
    QTest::addColumn<bool>("yieldsPoint");
    const Qt::KeyboardModifiers none;
    QTest::newRow("no button") << Qt::MouseButtons() << none << false;
    QTest::newRow("right only") << Qt::MouseButtons(Qt::RightButton) << none << false;
    QTest::newRow("middle only") << Qt::MouseButtons(Qt::MiddleButton) << none << false;
    QTest::newRow("right with ctrl") << Qt::MouseButtons(Qt::RightButton) << Qt::KeyboardModifiers(Qt::ControlModifier)
                                     << false;
    QTest::newRow("left") << Qt::MouseButtons(Qt::LeftButton) << none << true;
    QTest::newRow("left and right") << (Qt::LeftButton | Qt::RightButton) << none << true;
    QTest::newRow("left with shift") << Qt::MouseButtons(Qt::LeftButton) << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                     << true;
    QTest::newRow("left with ctrl") << Qt::MouseButtons(Qt::LeftButton) << Qt::KeyboardModifiers(Qt::ControlModifier)
                                    << true;
    QTest::newRow("left with alt") << Qt::MouseButtons(Qt::LeftButton) << Qt::KeyboardModifiers(Qt::AltModifier)
                                   << true;
}

void TestForm1::dragRule()
{
    QFETCH(Qt::MouseButtons, buttons);
    QFETCH(Qt::KeyboardModifiers, keys);
    QFETCH(bool, yieldsPoint);
    RecordedForm recorded;
    QVERIFY(recorded.connect(false));

    // Two moves at one place, one far outside the pad: each goes as it is.
    const QList<QPoint> moves{{12, 34}, {12, 34}, {-700, 100000}};
    for (const QPoint &at : moves) {
        QMouseEvent move(QEvent::MouseMove, at, recorded.form.Image1->mapToGlobal(at), Qt::NoButton, buttons, keys);
        QApplication::sendEvent(recorded.form.Image1, &move);
    }
    const QList<TDrawPoint> expected = yieldsPoint ? QList<TDrawPoint>{{12, 34}, {12, 34}, {-700, 100000}}
                                                   : QList<TDrawPoint>{};
    QCOMPARE(recorded.pointsSoFar(), expected);
}

void TestForm1::padHoldsThePointerDuringItsDrag()
{
    RecordedForm recorded;
    QVERIFY(recorded.connect(true));

    QWindow *window = recorded.form.windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::mouseMove(window, QPoint(30, 25));
    QTest::mouseMove(window, QPoint(-40, 25));   // left of the window
    QTest::mouseMove(window, QPoint(500, 400));  // beyond its right and bottom
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(500, 400));
    QTest::mouseMove(window, QPoint(30, 30));    // no button: nothing
    // Window coordinates less the pad's place at (8, 8).
    const QList<TDrawPoint> expected{{22, 17}, {-48, 17}, {492, 392}};
    QCOMPARE(recorded.pointsSoFar(), expected);
}

void TestForm1::dragBegunBesideThePadYieldsNothing()
{
    RecordedForm recorded;
    QVERIFY(recorded.connect(true));

    QWindow *window = recorded.form.windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, QPoint(3, 100));  // left of the pad
    QTest::mouseMove(window, QPoint(50, 100));
    QTest::mouseMove(window, QPoint(200, 120));
    QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(200, 120));
    QCOMPARE(recorded.pointsSoFar(), QList<TDrawPoint>());
}

void TestForm1::dotsComeOnlyFromTheRelay()
{
    // A window alone: its client link reaches its own relay, and its drag shows
    // only once the records have come back.
    Reports reports;
    TForm1 form;
    const quint16 port = freePort();
    form.Server->setPort(port);
    form.Client->setPort(port);
    answerPrompt(QString());
    form.runFormCreate([] {});
    QTRY_VERIFY_WITH_TIMEOUT(form.Client->Active(), 5000);
    form.Image1MouseMove(ssLeft, 100, 100);
    form.Image1MouseMove(ssLeft, 110, 100);
    QVERIFY(form.Image1->image().isNull());
    QTRY_VERIFY_WITH_TIMEOUT(!form.Image1->image().isNull() && form.Image1->image().pixel(110, 100) == qRgb(255, 0, 0),
                             5000);
    QCOMPARE(form.Image1->image().pixel(100, 100), qRgb(255, 0, 0));
    QCOMPARE(reports.texts, QStringList());
}

// A window alone, relaying for itself: a clear record its peer sends (here its own drag,
// at the one point that is the clear record) is dropped by its relay, and the pad
// keeps its dots; the room's own clear empties the pad exactly as a fresh window shows
// it, and the next dot draws on white again.
void TestForm1::onlyTheRoomClearsThePad()
{
    Reports reports;
    TForm1 fresh;
    const QImage emptyPad = fresh.Image1->picture();
    TForm1 form;
    const quint16 port = freePort();
    form.Server->setPort(port);
    form.Client->setPort(port);
    answerPrompt(QString());
    form.runFormCreate([] {});
    QTRY_VERIFY_WITH_TIMEOUT(form.Client->Active(), 5000);
    form.Image1MouseMove(ssLeft, 100, 100);
    form.Image1MouseMove(ssLeft, kClearPoint.X, kClearPoint.Y);
    form.Image1MouseMove(ssLeft, 120, 100);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Image1->image().isNull() && form.Image1->image().pixel(120, 100) == qRgb(255, 0, 0),
                             5000);
    QCOMPARE(form.Image1->image().pixel(100, 100), qRgb(255, 0, 0));
    QCOMPARE(form.Server->room().counters().forgedClears, quint64(1));

    form.Server->room().clear();
    QTRY_VERIFY_WITH_TIMEOUT(form.Image1->image().isNull(), 5000);
    QCOMPARE(form.Image1->picture(), emptyPad);
    form.Image1MouseMove(ssLeft, 50, 60);
    QTRY_VERIFY_WITH_TIMEOUT(!form.Image1->image().isNull(), 5000);
    QCOMPARE(form.Image1->image().pixel(50, 60), qRgb(255, 0, 0));
    QCOMPARE(form.Image1->image().pixel(100, 100), qRgb(255, 255, 255));
    QCOMPARE(reports.texts, QStringList());
}

void TestForm1::saveKey_data()
{
    // The answer to the save dialog, relative to a temporary folder; empty: cancelled.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("reason"); // in the error report, empty for none
    QTest::newRow("a new file") << QStringLiteral("pad.png") << true << QString();
    QTest::newRow("cancelled") << QString() << false << QString();
    QTest::newRow("a folder that does not exist")
        << QStringLiteral("missing/pad.png") << false << QStringLiteral("No such file or directory");
}

// Ctrl+S asks where to save, offering a dated name, and writes the pad's picture there.
void TestForm1::saveKey()
{
    QFETCH(QString, answer);
    QFETCH(bool, saved);
    QFETCH(QString, reason);
    Reports reports;
    QTemporaryDir folder;
    TForm1 form;
    form.DrawDot(20, 30);
    form.DrawDot(320, 208);
    QString proposed;
    const QString path = answer.isEmpty() ? QString() : folder.filePath(answer);
    form.Saver.askPath = [&](QWidget *parent, const QString &offered) {
        proposed = parent == &form ? offered : QStringLiteral("wrong parent");
        return path;
    };
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);

    QVERIFY2(QFileInfo(proposed).fileName().contains(
                 QRegularExpression(QStringLiteral("^sketchpad-\\d{8}-\\d{6}\\.png$"))),
             qPrintable(proposed));
    QCOMPARE(QFileInfo::exists(folder.filePath(QStringLiteral("pad.png"))), saved);
    if (saved)
        QCOMPARE(QImage(path, "PNG").convertToFormat(QImage::Format_RGB32), form.Image1->picture());
    if (reason.isEmpty()) {
        QCOMPARE(reports.texts, QStringList());
        return;
    }
    QCOMPARE(reports.texts.size(), 1);
    QVERIFY2(reports.texts.first().contains(path) && reports.texts.first().contains(reason),
             qPrintable(reports.texts.first()));
}

void TestForm1::copyKey()
{
    TForm1 form;
    form.DrawDot(100, 100);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32), form.Image1->picture());
}

namespace {

int openReportBoxes(QStringList *texts = nullptr)
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->isVisible()) {
            ++count;
            if (texts)
                *texts << box->text();
        }
    }
    return count;
}

// Opens a loopback connection to port and resets it at once (SO_LINGER 0), as a hostile
// peer on the LAN would, over and over.
bool connectAndReset(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    return connected;
}

} // namespace

// Every connection reset against the window's relay is a failure the window reports.
// Thousands of them leave a few boxes, one per distinct text, and a window that still
// relays; boxes that waited for the user inside one another used to overflow the stack.
void TestForm1::resetFloodNeitherBuriesNorCrashesTheWindow()
{
    TForm1 form;
    form.Server->setListenAddress(INADDR_LOOPBACK);
    form.Server->setPort(0);
    form.Server->setActive(true);
    QSet<QString> reported;
    connect(form.Server, &TServerSocket::error, this,
            [&](const QString &message) { reported.insert(ErrorReport::text(message)); });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const int resets = 8000;
    int mostOpen = 0;
    for (int i = 0; i < resets; ++i) {
        QVERIFY2(connectAndReset(form.Server->localPort()), qPrintable(QStringLiteral("connection %1").arg(i)));
        // The window's relay accepts only a few connections ahead of its event loop.
        QCoreApplication::processEvents();
        if (i % 50 == 49)
            mostOpen = std::max(mostOpen, openReportBoxes());
    }
    QTRY_COMPARE_WITH_TIMEOUT(form.Server->ActiveConnections(), 0, 10000);
    QTest::qWait(100);
    mostOpen = std::max(mostOpen, openReportBoxes());

    QVERIFY2(!reported.isEmpty(), "the resets were not reported at all");
    QVERIFY2(mostOpen <= ReportQueue::kMaxOpen, qPrintable(QStringLiteral("%1 boxes open at once").arg(mostOpen)));
    // Every distinct failure is on screen, each once.
    QStringList shown;
    openReportBoxes(&shown);
    QCOMPARE(QSet<QString>(shown.begin(), shown.end()), reported);
    QCOMPARE(shown.size(), reported.size());

    // The relay still relays.
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(form.Server->localPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const RecordBytes record = encodeRecord({12, 34});
    QCOMPARE(::send(peer, record.data(), record.size(), 0), ssize_t(record.size()));
    QByteArray echo;
    QVERIFY(QTest::qWaitFor([&] {
        char buffer[16];
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            echo.append(buffer, n);
        return echo.size() >= qsizetype(kRecordSize);
    }, 5000));
    QCOMPARE(echo, QByteArray(record.data(), qsizetype(record.size())));
    ::close(peer);
    // The user closes them, and none is left waiting behind.
    for (int i = 0; i < ReportQueue::kMaxOpen && openReportBoxes() > 0; ++i) {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && box->isVisible())
                box->button(QMessageBox::Ok)->click();
        }
        QCoreApplication::processEvents();
    }
    QCOMPARE(openReportBoxes(), 0);
}

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
