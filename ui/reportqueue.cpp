/*
 * Tracks texts as open or waiting, with callbacks kept by text. Each opened box must be answered
 * by a closed() call, which frees its place for the oldest waiting text.
 */
#include "ui/reportqueue.h"

ReportQueue::ReportQueue(Opener open)
    : m_openBox(std::move(open))
{
}

void ReportQueue::report(const QString &text, Done done)
{
    if (!m_open.contains(text) && !m_waiting.contains(text)) {
        if (m_open.size() < kMaxOpen) {
            // Listed before the box opens, so a report made from within the opener already finds
            // it.
            m_open << text;
            m_openBox(text);
        } else if (m_waiting.size() < kMaxWaiting) {
            m_waiting << text;
        }
    }
    if (!done)
        return;
    // With 3 open and 32 waiting, another distinct text is dropped and its callback runs at once.
    if (m_open.contains(text) || m_waiting.contains(text))
        m_whenClosed.append({text, std::move(done)});
    else
        done();
}

void ReportQueue::closed(const QString &text)
{
    if (!m_open.removeOne(text))
        return;
    if (!m_waiting.isEmpty()) {
        const QString next = m_waiting.takeFirst();
        m_open << next;
        m_openBox(next);
    }
    // Taken out first: whoever goes on may report again.
    QList<Done> ready;
    for (auto waiter = m_whenClosed.begin(); waiter != m_whenClosed.end();) {
        if (waiter->first == text) {
            ready << std::move(waiter->second);
            waiter = m_whenClosed.erase(waiter);
        } else {
            ++waiter;
        }
    }
    for (const Done &done : ready)
        done();
}
