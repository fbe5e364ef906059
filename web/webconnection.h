#pragma once

#include "net/admission.h"
#include "web/webpeer.h"

#include <QTcpSocket>
#include <QTimerEvent>

#include <chrono>

// A connection to the web port, from its accept to its close, or until it is upgraded. It
// carries its place in the relay's admission with it, so that place is given back
// however and whenever the connection ends, and its head's deadline as a timer of its
// own rather than a QTimer object: a thousand browsers that connect at once each cost
// this until their heads are read. Where it came from is its WebPeer.

class WebConnection : public QTcpSocket
{
    Q_OBJECT
public:
    WebConnection(WebPeer peer, QObject *parent) : QTcpSocket(parent), m_peer(std::move(peer)) {}

    const WebPeer &peer() const { return m_peer; }

    // Where an HTTP exchange is, for whoever watches the relay.
    enum class Stage { Head, Answer };
    Stage stage() const { return m_stage; }
    void setStage(Stage stage) { m_stage = stage; }
    // The place, for whoever carries the connection on.
    Admission::Ticket takeTicket() { return std::move(m_ticket); }
    // Whether its place is in the operator's reserve, beyond the participants' limits.
    bool inReserve() const { return m_inReserve; }
    void setPlace(Admission::Ticket place, bool inReserve)
    {
        m_ticket = std::move(place);
        m_inReserve = inReserve;
    }

    // headTimedOut() comes once timeout has passed, unless the deadline is stopped first.
    void startHeadDeadline(std::chrono::milliseconds timeout) { m_deadline = startTimer(timeout); }
    void stopHeadDeadline()
    {
        if (m_deadline != 0)
            killTimer(m_deadline);
        m_deadline = 0;
    }

signals:
    void headTimedOut();

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() != m_deadline) {
            QTcpSocket::timerEvent(event);
            return;
        }
        stopHeadDeadline();
        emit headTimedOut();
    }

private:
    const WebPeer m_peer;
    int m_deadline = 0;
    Stage m_stage = Stage::Head;
    bool m_inReserve = false;
    Admission::Ticket m_ticket;
};
