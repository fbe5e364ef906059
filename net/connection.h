#pragma once

#include "drawpoint.h"

#include <QtGlobal>

#include <array>
#include <functional>

class RecordLog;

// Receives whole records: data points at size bytes, size a multiple of kRecordSize.
using RecordSink = std::function<void(const char *data, std::size_t size)>;

// One connected TCP stream that carries records. Reading keeps the bytes of a record
// that has not fully arrived; writing keeps the stream position up to which a
// RecordLog has been sent. A hard error closes the stream before it is thrown.
class Connection
{
public:
    explicit Connection(int fd, quint64 sentPosition = 0);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // The peer closed its side; whatever came before has been handed on.
    bool peerClosed() const { return m_peerClosed; }
    void close();

    // Hands the whole records that are waiting to sink, in order; past a budget per
    // call the rest waits for the next read notification.
    void receiveRecords(const RecordSink &sink);
    // Takes in what an epoll notification says of the peer. Returns the error that it
    // delivered, 0 when none. A peer that has closed its side (a hang-up, or EPIPE for
    // data sent after its close) is no error. After either, the next receive reads on
    // to the end of what arrived, and nothing more is sent.
    int takeNotification(quint32 events);

    quint64 sentPosition() const { return m_sentPosition; }
    // Sends what log holds beyond this connection's position; returns the bytes still
    // unsent. Once the peer has refused further data, everything counts as sent.
    quint64 flushFrom(const RecordLog &log);

    bool watchingWrite() const { return m_watchingWrite; }
    void setWatchingWrite(bool on) { m_watchingWrite = on; }

private:
    void stopWriting();

    int m_fd;
    quint64 m_sentPosition;
    std::array<char, kRecordSize - 1> m_partial{};
    std::size_t m_partialSize = 0;
    bool m_peerClosed = false;
    bool m_hangup = false;
    bool m_writeShut = false;
    bool m_watchingWrite = false;
};
