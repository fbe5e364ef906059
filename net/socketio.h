#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct sockaddr_in;

// The one place where errno becomes an outcome. EINTR is retried, EAGAIN means
// "try again when the socket is ready", anything else throws ESocketError naming the call.

inline constexpr ssize_t kWouldBlock = -1;
// The peer closed its side first and has refused what came after (EPIPE): its orderly
// close, not a failure.
inline constexpr ssize_t kPeerGone = -2;

// Bytes read, 0 when the peer has closed its side, or kWouldBlock.
ssize_t receiveSome(int fd, char *buffer, std::size_t size);
// Bytes taken by the system (possibly fewer than size), kWouldBlock or kPeerGone.
ssize_t sendSome(int fd, const char *data, std::size_t size);
// The error that arrived with a notification (SO_ERROR), 0 when there is none.
int pendingError(int fd);
// Bytes handed to the system that the peer has not acknowledged yet; 0 when unknown.
std::size_t unsentBytes(int fd);
// A non-blocking IPv4 TCP socket; throws "Can't create new socket".
int openStreamSocket();
// Accepts one waiting connection, non-blocking; -1 when none is waiting. peer, when
// given, receives the other end's address.
int acceptOne(int listenFd, sockaddr_in *peer = nullptr);
// The IPv4 address (host order) a connected socket was reached at, an IPv4-mapped one
// included; 0 when it has none or the system cannot say.
std::uint32_t localIPv4(int fd);
// Closes fd after reading away what is waiting, so that the peer sees an orderly
// close: a socket closed with unread data resets its connection instead.
void closeSocket(int fd);
// The system takes at most about bytes more than the peer's window lets out at once: the
// rest of what waits for a slow or idle peer stays with the caller, who keeps it once for
// everybody, instead of in the system's buffers, one copy per peer.
void limitUnsent(int fd, int bytes);
// Small writes go out at once, none waiting for the peer's acknowledgement of the last
// (TCP_NODELAY). What the system refuses is left as it was: the socket works without.
void sendAtOnce(int fd);
// What a participant's socket takes beyond its window, for TCP peers and browsers alike:
// a newcomer that does not read holds about this much of the room's picture in the system,
// plus its own receive window, instead of the whole picture, while a peer that reads is
// kept busy; and a pong or a count for a browser waits behind no more than this.
inline constexpr int kParticipantUnsentLimit = 16 << 10;
// A participant's socket as a drawing needs it: sent at once (a record at a time, none
// waiting for the last one's acknowledgement), and taking only unsentLimit beyond the
// peer's window. What the system refuses is left as it was: the socket works without.
void tuneParticipantSocket(int fd, int unsentLimit);
// Closes fd with a reset: whatever still waits in its buffers is dropped at once instead
// of being held by the system until the peer reads it, which a peer that stopped reading
// never does.
void resetSocket(int fd);
