#pragma once

#include <QObject>

#include <sys/epoll.h>

#include <vector>

class QSocketNotifier;

// An epoll set watched by one QSocketNotifier on the owner's event loop, so that a
// thousand sockets cost the event loop one descriptor. Its owner says what each socket
// is watched for (reading with its peer's close while it takes input, writing only while
// bytes wait); the poller remembers it per descriptor, as the kernel's set holds it, so
// that saying the same again costs no system call and nobody else keeps a copy.
// Costs one small entry per descriptor number up to the highest one watched.
class SocketPoller : public QObject
{
    Q_OBJECT
public:
    explicit SocketPoller(QObject *parent = nullptr);
    ~SocketPoller() override;

    // Watches fd for what is asked; tag comes back with its events. The first call puts
    // fd in the set; a socket in the set is reported on errors and hang-ups whatever it
    // is watched for. Throws ESocketError when the system refuses.
    void watch(int fd, void *tag, bool readable, bool writable);
    // fd leaves the set, if it is in it. Call it before closing fd: the system drops a
    // closed descriptor from the set on its own, and its number, given to the next
    // socket, must not be taken for one already watched.
    void forget(int fd);
    // Takes the events that are ready without waiting; returns how many.
    int take(epoll_event *events, int capacity);

signals:
    void ready();

private:
    struct Entry
    {
        void *tag = nullptr;
        quint32 events = 0;
        bool inSet = false;
    };
    int m_epollFd;
    QSocketNotifier *m_notifier;
    // Indexed by descriptor.
    std::vector<Entry> m_entries;
};
