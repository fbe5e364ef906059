/*
 * Keeps what waits as plain state and frames it only when taken, so a newer ping or count simply
 * replaces the older one.
 */
#include "web/websocketoutbox.h"

#include "web/websocketframes.h"

void WebSocketOutbox::answer(const QByteArray &ping)
{
    m_ping = ping;
    m_pingWaiting = true;
}

bool WebSocketOutbox::tellMembers(std::size_t members)
{
    m_members = members;
    // Told 3, then set to 4 and back to 3 before a take, nothing waits.
    return m_members != m_membersTold;
}

QByteArray WebSocketOutbox::take()
{
    QByteArray frames;
    // The flag decides, not the payload, since a ping may be empty.
    if (m_pingWaiting)
        frames += websocketframe::header(websocketframe::kPong, quint64(m_ping.size())) + m_ping;
    m_pingWaiting = false;
    m_ping.clear();
    if (m_members != m_membersTold) {
        const QByteArray text = "{\"participants\":" + QByteArray::number(qulonglong(m_members)) + '}';
        frames += websocketframe::header(websocketframe::kText, quint64(text.size())) + text;
        m_membersTold = m_members;
    }
    return frames + takeRecords();
}

QByteArray WebSocketOutbox::takeRecords()
{
    if (m_records.isEmpty())
        return QByteArray();
    QByteArray message = websocketframe::header(websocketframe::kBinary, quint64(m_records.size())) + m_records;
    // Given back at once: an idle browser keeps no buffer.
    m_records = QByteArray();
    return message;
}

void WebSocketOutbox::clear()
{
    m_records = QByteArray();
    m_ping.clear();
    m_pingWaiting = false;
    // Marks the current count as told, though unsent, so take() adds no count until it changes.
    m_membersTold = m_members;
}
