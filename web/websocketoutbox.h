#pragma once

#include <QByteArray>

#include <cstddef>

// What a browser's participant has for its peer that its link has not been handed yet:
// the records taken since the link's last message, the pong to the latest ping, the
// room's head count. Its owner hands the link whole frames only, and only once the link
// has sent everything before, so that a pong or a count goes out between two messages,
// behind one at most, and only the latest of each ever waits: a ping flood or a room
// whose crowd comes and goes costs one small frame, whatever the peer reads. Costs the
// records it holds, which its owner bounds, and a control frame's payload.
class WebSocketOutbox
{
public:
    // Bytes of records waiting.
    qsizetype records() const { return m_records.size(); }
    void addRecords(const char *data, qsizetype size) { m_records.append(data, size); }
    // Answers ping with one pong, instead of any pong still waiting.
    void answer(const QByteArray &ping);
    // The peer is to know that the room holds members, unless it was told so last.
    // Returns whether a count now waits.
    bool tellMembers(std::size_t members);

    // The frames of everything waiting, in order: pong, head count, records. Empty when
    // nothing waits.
    QByteArray take();
    // The records' message alone, when the link is about to close.
    QByteArray takeRecords();
    // Nothing more goes out: what waits is dropped.
    void clear();

private:
    QByteArray m_records;
    QByteArray m_ping;
    bool m_pingWaiting = false;
    // The head count told last, and the one to tell next.
    std::size_t m_membersTold = 0;
    std::size_t m_members = 0;
};
