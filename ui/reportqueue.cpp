#include "reportqueue.h"

ReportQueue::ReportQueue(Opener open)
    : m_openBox(std::move(open))
{
}

void ReportQueue::report(const QString &text)
{
    if (m_open.contains(text) || m_waiting.contains(text))
        return;
    if (m_open.size() < kMaxOpen) {
        m_open << text;
        m_openBox(text);
    } else if (m_waiting.size() < kMaxWaiting) {
        m_waiting << text;
    }
}

void ReportQueue::closed(const QString &text)
{
    if (!m_open.removeOne(text) || m_waiting.isEmpty())
        return;
    const QString next = m_waiting.takeFirst();
    m_open << next;
    m_openBox(next);
}
