#pragma once

#include <QObject>

#include <sys/epoll.h>

class QSocketNotifier;

// An epoll set watched by one QSocketNotifier on the owner's event loop, so that a
// thousand sockets cost the event loop one descriptor. Its owner says what each socket
// is watched for: reading (and its peer's close) while it takes input, writing only while
// bytes wait.
class SocketPoller : public QObject
{
    Q_OBJECT
public:
    explicit SocketPoller(QObject *parent = nullptr);
    ~SocketPoller() override;

    void add(int fd, void *tag, bool readable, bool writable);
    void modify(int fd, void *tag, bool readable, bool writable);
    // A socket in the set is reported on errors and hang-ups whatever it is watched for;
    // one whose peer has gone and that waits for nothing leaves the set.
    void remove(int fd);
    // Takes the events that are ready without waiting; returns how many.
    int take(epoll_event *events, int capacity);

signals:
    void ready();

private:
    void control(int operation, int fd, void *tag, quint32 interest);

    int m_epollFd;
    QSocketNotifier *m_notifier;
};
