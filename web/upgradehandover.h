#pragma once

#include "net/admission.h"

#include <QByteArray>

// What the web front hands a WebParticipant once a request has asked for the upgrade:
// the connection leaves Qt's socket with everything that belongs to it.
struct UpgradeHandover
{
    // The connection, connected and non-blocking; the participant closes it.
    int fd = -1;
    // Its place among the relay's limits, held until the participant goes.
    Admission::Ticket ticket;
    // The answer to its handshake, sent before anything else.
    QByteArray answer;
    // What the client sent after its request head: its first frames.
    QByteArray early;
};
