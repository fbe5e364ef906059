#pragma once

#include <QObject>

#include <sys/epoll.h>

class QSocketNotifier;

// An epoll set watched by one QSocketNotifier on the owner's event loop, so that a
// thousand sockets cost the event loop one descriptor. Every socket is watched for
// reading and closing; writing only while the owner has bytes waiting.
class SocketPoller : public QObject
{
    Q_OBJECT
public:
    explicit SocketPoller(QObject *parent = nullptr);
    ~SocketPoller() override;

    void add(int fd, void *tag, bool writable = false);
    void modify(int fd, void *tag, bool writable);
    // Keeps fd in the set but reports nothing for it until the next modify().
    void silence(int fd, void *tag);
    // Takes the events that are ready without waiting; returns how many.
    int take(epoll_event *events, int capacity);

signals:
    void ready();

private:
    void control(int operation, int fd, void *tag, quint32 interest);

    int m_epollFd;
    QSocketNotifier *m_notifier;
};
