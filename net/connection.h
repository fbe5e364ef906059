#pragma once

#include "admission.h"
#include "drawpoint.h"
#include "room.h"
#include "socketerror.h"

#include <QtGlobal>

#include <array>
#include <functional>
#include <optional>

class Connection;
class RecordLog;

// Receives whole records: data points at size bytes, size a multiple of kRecordSize.
using RecordSink = std::function<void(const char *data, std::size_t size)>;

// Whoever watches a connection's socket; the room's requests reach it through here.
class ConnectionHost
{
public:
    // What the connection wants to be told of (reading, writing) has changed.
    virtual void updateInterest(Connection &connection) = 0;
    virtual void closeConnection(Connection &connection) = 0;

protected:
    ~ConnectionHost() = default;
};

// One connected TCP stream that carries records. Reading keeps the bytes of a record
// that has not fully arrived. A failure is kept, not thrown: what the peer sent before
// it is still read to its end, and whoever closes the connection reports the failure.
class Connection : public RoomMember
{
public:
    // ticket, when given, holds the connection's place among the relay's limits until it
    // closes.
    explicit Connection(int fd, ConnectionHost *host = nullptr, Admission::Ticket ticket = {});
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    // The peer's stream has ended (its orderly close, or a failure), and whatever came
    // before it has been handed on.
    bool peerClosed() const { return m_peerClosed; }
    // The first failure of this connection, if any.
    const std::optional<ESocketError> &failure() const { return m_failure; }
    void close();

    // Hands the whole records among the next budget bytes to sink, in order; the rest
    // waits for the next read notification.
    void receiveRecords(std::size_t budget, const RecordSink &sink);
    // Takes in what an epoll notification says of the peer; an error it delivered
    // becomes the failure. A peer that has closed its side (a hang-up, or EPIPE for data
    // sent after its close) is no failure. After either, reading goes on to the end of
    // what arrived, and nothing more is sent.
    void takeNotification(quint32 events);
    bool hungUp() const { return m_hangup; }
    bool writeShut() const { return m_writeShut; }

    // The client link's writing: sends what log holds beyond this connection's position
    // and returns the bytes still unsent; a failure closes nothing and is thrown.
    quint64 sentPosition() const { return m_sentPosition; }
    quint64 flushFrom(const RecordLog &log);

    // A relay's connection in its room.
    std::size_t write(const char *data, std::size_t size) override;
    void waitWritable(bool on) override;
    void resumeInput() override;
    void dismiss() override;
    // Cut off by the room, the connection is reset instead of closed in order.
    void cutOff() override;
    void setResetOnCut(bool on) { m_resetOnCut = on; }
    std::size_t queued() const override;
    // Input held back by the room until resumeInput().
    void holdInput() { m_inputHeld = true; }
    bool wantsInput() const { return !m_peerClosed && !m_inputHeld && isOpen(); }
    bool wantsWrite() const { return m_roomWaiting && !m_writeShut && isOpen(); }
    bool roomWaiting() const { return m_roomWaiting; }
    // The peer sent its last record in order; the room is seeing it out.
    bool finishing() const { return m_finishing; }
    void setFinishing() { m_finishing = true; }

private:
    void noteFailure(const ESocketError &failure);
    void stopWriting();

    int m_fd;
    ConnectionHost *m_host;
    Admission::Ticket m_ticket;
    quint64 m_sentPosition = 0;
    std::array<char, kRecordSize - 1> m_partial{};
    std::size_t m_partialSize = 0;
    std::optional<ESocketError> m_failure;
    bool m_peerClosed = false;
    bool m_hangup = false;
    bool m_writeShut = false;
    bool m_roomWaiting = false;
    bool m_inputHeld = false;
    bool m_finishing = false;
    bool m_resetOnCut = false;
    bool m_abortive = false;
};
