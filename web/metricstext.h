#pragma once

#include "room.h"

#include <QByteArray>
#include <QMap>

// What the web front counts itself, beside the room's own counters.
struct WebCounters
{
    quint64 textCutOffs = 0;
    quint64 bigMessageCutOffs = 0;
    // Requests answered with an error, by HTTP status.
    QMap<int, quint64> refusals;
};

// The relay's figures in Prometheus' text format.
QByteArray metricsText(const Room::Counters &room, int tcpParticipants, int webParticipants,
                       const WebCounters &web);
