#pragma once

#include <cstddef>

struct RoomSeat;

// What a room needs of a participant, whatever carries it: a TCP connection, a
// browser's WebSocket, a bridge to other relays.
class RoomMember
{
public:
    virtual ~RoomMember() = default;

    // Takes what it can of data now, without waiting; returns the bytes taken. A member
    // whose peer will never take more takes everything.
    virtual std::size_t write(const char *data, std::size_t size) = 0;
    // on: bytes are waiting; call Room::writable() once more can be taken. waitingWritable()
    // says the same from then on.
    virtual void waitWritable(bool on) = 0;
    // The room held this member's input back (inputAllowance() said 0, and inputHeld()
    // says so) and now takes it again.
    virtual void resumeInput() = 0;
    // The room is done with this member: it fell too far behind, or it has everything it
    // waited for. Close it; its owner calls Room::leave() afterwards.
    virtual void dismiss() = 0;
    // The room gives up on this member because its peer does not read: nothing it was
    // handed need reach the peer any more, so it may be closed abortively.
    virtual void cutOff() { dismiss(); }
    // Bytes taken that have not reached the peer yet, so that the room judges a member by
    // what its peer reads, not by the bursts in which its buffers take more.
    virtual std::size_t queued() const { return 0; }
    // write() may run on another thread while the room's thread waits for it: it touches
    // nothing but this member's own transport. Such members' sends are spread over the
    // machine's cores in a crowded room.
    virtual bool writesOnAnyThread() const { return false; }

    // What the room last told it, kept here only: bytes wait for it until Room::writable(),
    // and its input is held until resumeInput().
    bool waitingWritable() const { return m_waitingWritable; }
    bool inputHeld() const { return m_inputHeld; }

    // Why what its peer sends does not count: a viewer's, or a peer's outside the
    // addresses that may draw. Its records are still read, at its own share of the room's
    // pace, and dropped by the room, counted by reason; it receives everything.
    enum class Muted : unsigned char { No, Viewer, OutsideDrawFrom };
    Muted muted() const { return m_muted; }
    // Set before its first input is read.
    void mute(Muted why) { m_muted = why; }

private:
    friend class Room;
    friend struct RoomSeat;
    // Where the room keeps this member, so that finding it costs nothing per record.
    std::size_t m_seat = kNoSeat;
    static constexpr std::size_t kNoSeat = ~std::size_t(0);
    bool m_waitingWritable = false;
    bool m_inputHeld = false;
    Muted m_muted = Muted::No;
};
