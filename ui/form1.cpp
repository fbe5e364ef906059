#include "ui/form1.h"

#include "pad/dotstamp.h"
#include "ui/errorreport.h"
#include "ui/inputbox.h"
#include "ui/sketchpad.h"

#include "net/clientsocket.h"
#include "net/drawpoint.h"
#include "net/padgeometry.h"
#include "net/serversocket.h"

#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

const QPoint kWindowPosition(192, 112);
const QSize kWindowSize(345, 257);
const QRect kPadGeometry(8, 8, kPadWidth, kPadHeight);

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent)
    , Saver(this)
{
    setWindowTitle(QStringLiteral("Form1"));
    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);

    // The pad keeps its place and size; a window smaller than its extent scrolls.
    auto *scroller = new QScrollArea(this);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    auto *surface = new QWidget;
    surface->setMinimumSize(kPadGeometry.right() + 1, kPadGeometry.bottom() + 1);
    scroller->setWidget(surface);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroller);

    Image1 = new SketchPad(surface);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(kPadGeometry);
    Server = new TServerSocket(this);
    Client = new TClientSocket(this);

    Image1->OnMouseMove = [this](TShiftState shift, int x, int y) { Image1MouseMove(shift, x, y); };
    Server->OnClientRead = [this](TServerSocket &sender, TcpParticipant &socket) { ServerClientRead(sender, socket); };
    Client->OnRead = [this](TClientSocket &socket) { ClientRead(socket); };
    // Reports open after the notification that raised them has been handled.
    const auto report = [](const QString &message) { ErrorReport::show(message); };
    connect(Server, &TServerSocket::error, this, report, Qt::QueuedConnection);
    connect(Client, &TClientSocket::error, this, report, Qt::QueuedConnection);
    // Keys without a menu, so that the window keeps its layout.
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, &TForm1::SavePicture);
    connect(new QShortcut(QKeySequence::Copy, this), &QShortcut::activated, this, &TForm1::CopyPicture);

    move(kWindowPosition);
    resize(kWindowSize);
}

TForm1::~TForm1()
{
    Image1->OnMouseMove = nullptr;
    delete Client;
    delete Server;
}

std::unique_ptr<TForm1> TForm1::CreateForm()
{
    auto form = std::make_unique<TForm1>();
    form->runFormCreate([window = QPointer<TForm1>(form.get())] {
        if (window)
            window->show();
    });
    return form;
}

void TForm1::runFormCreate(std::function<void()> goOn)
{
    try {
        FormCreate();
    } catch (const std::exception &failure) {
        ErrorReport::show(QString::fromUtf8(failure.what()), std::move(goOn));
        return;
    }
    goOn();
}

void TForm1::FormCreate()
{
    QString address = InputBox(QStringLiteral("IP Adresa"), QStringLiteral("Zadaj IP adresu servera:"), QString());
    if (address.isEmpty())
        address = QStringLiteral("127.0.0.1");
    // Only one copy per machine can relay; the others carry on as clients.
    try {
        Server->setActive(true);
    } catch (...) {
    }
    Client->setAddress(address);
    Client->setActive(true);
}

void TForm1::Image1MouseMove(TShiftState Shift, int X, int Y)
{
    if (!Shift.testFlag(ssLeft))
        return;
    const RecordBytes record = encodeRecord({X, Y});
    Client->SendBuf(record.data(), int(record.size()));
}

void TForm1::ServerClientRead(TServerSocket &Sender, TcpParticipant &Socket)
{
    Q_UNUSED(Sender);
    Socket.relay();
}

void TForm1::ClientRead(TClientSocket &Socket)
{
    Socket.receiveRecords([this](const char *data, std::size_t size) {
        for (std::size_t offset = 0; offset < size; offset += kRecordSize) {
            const TDrawPoint point = decodeRecord(data + offset);
            // The room was cleared: its picture starts again from an empty pad.
            if (point == kClearPoint)
                Image1->clear();
            else
                DrawDot(point.X, point.Y);
        }
    });
}

void TForm1::DrawDot(qint32 X, qint32 Y)
{
    Image1->drawDot(X, Y);
}

void TForm1::SavePicture()
{
    Saver.save(Image1->picture());
}

void TForm1::CopyPicture()
{
    PictureSaver::copy(Image1->picture());
}

bool TForm1::event(QEvent *event)
{
    // The outer size includes the frame, which is known only once the window system
    // has framed the window; without a frame the window keeps the size as it is.
    const bool handled = QWidget::event(event);
    if (!m_frameFitted && isVisible() && (event->type() == QEvent::Show || event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        const QSize frame = frameGeometry().size() - size();
        if (!frame.isEmpty()) {
            m_frameFitted = true;
            resize(kWindowSize - frame);
        }
    }
    return handled;
}
