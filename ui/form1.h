#pragma once

#include "ui/picturesaver.h"
#include "ui/shiftstate.h"

#include <QWidget>

#include <functional>
#include <memory>

class SketchPad;
class TClientSocket;
class TcpParticipant;
class TServerSocket;

// The main window: the sketch pad, this copy's relay and its link to a relay. The
// handlers only connect the pieces; each piece does its own work.
class TForm1 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Builds the window hidden, runs FormCreate and shows the window: at once, or, when
    // a failure escaped FormCreate, once the user has closed the box reporting it, so
    // that the box is read before the window comes up.
    static std::unique_ptr<TForm1> CreateForm();
    // Runs FormCreate; goOn runs when start-up may go on: at once, or once the report of
    // a failure that escaped FormCreate has been closed.
    void runFormCreate(std::function<void()> goOn);

    TServerSocket *Server;
    TClientSocket *Client;
    SketchPad *Image1;
    PictureSaver Saver;

    void FormCreate();
    void Image1MouseMove(TShiftState Shift, int X, int Y);
    void ServerClientRead(TServerSocket &Sender, TcpParticipant &Socket);
    void ClientRead(TClientSocket &Socket);
    void DrawDot(qint32 X, qint32 Y);
    // Ctrl+S and Ctrl+C: keep the pad's picture in a file or on the clipboard.
    void SavePicture();
    void CopyPicture();

protected:
    bool event(QEvent *event) override;

private:
    bool m_frameFitted = false;
};
