#pragma once

#include "net/admission.h"

#include <QTcpSocket>

// A connection to the web port, from its accept to its close, whatever it becomes: an
// HTTP exchange or a WebSocket. It carries its place in the relay's admission with it,
// so that place is given back however and whenever the connection ends.
class WebConnection : public QTcpSocket
{
    Q_OBJECT
public:
    WebConnection(Admission::Ticket ticket, QObject *parent) : QTcpSocket(parent), m_ticket(std::move(ticket)) {}

    // Where an HTTP exchange is, for whoever watches the relay.
    enum class Stage { Head, Answer };
    Stage stage() const { return m_stage; }
    void setStage(Stage stage) { m_stage = stage; }
    // The place, for whoever carries the connection on.
    Admission::Ticket takeTicket() { return std::move(m_ticket); }

private:
    Stage m_stage = Stage::Head;
    Admission::Ticket m_ticket;
};
