#pragma once

#include "net/metricswriter.h"
#include "net/room.h"

#include <QByteArray>
#include <QMap>

// What the web front counts itself, beside the room's own counters.
struct WebCounters
{
    quint64 textCutOffs = 0;
    quint64 bigMessageCutOffs = 0;
    quint64 protocolCutOffs = 0;
    quint64 noPongCutOffs = 0;
    // Times accepting paused for want of descriptors.
    quint64 acceptPauses = 0;
    // Participants' requests refused by the relay's admission, by limit.
    quint64 refusedPerAddress = 0;
    quint64 refusedTotal = 0;
    // Connections refused before a byte was read: over the participants' limit with the
    // operator's reserve full too.
    quint64 refusedOperatorReserve = 0;
    // Requests refused for their key: wrong, malformed or too long; and clears asked for
    // with a key below the moderator's.
    quint64 refusedBadKey = 0;
    quint64 refusedNotModerator = 0;
    // Connections reset at accept, from an address of --deny.
    quint64 refusedDenied = 0;
    // Rooms cleared by a moderator, by room.
    QMap<QByteArray, quint64> clears;
    // HTTP connections open now: waiting for a request head, and answered.
    int readingHead = 0;
    int answering = 0;
    // Requests answered with an error, by HTTP status.
    QMap<int, quint64> refusals;
};

// The room's and the web port's figures, written to out.
void writeMetrics(MetricsWriter &out, const Room::Counters &room, int tcpParticipants, int webParticipants,
                  const WebCounters &web);
