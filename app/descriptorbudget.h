#pragma once

// How many connections the relay can hold. A login session's soft limit on open files
// (1,024 on Debian) is meant for programs that open a few files; a relay holds a
// descriptor per participant, so it raises its soft limit to the hard one at start, as
// servers do, and keeps a reserve for its own files (the room file, Redis, the web
// port's listener and requests, the event loop's own descriptors). Costs two system
// calls, once.
namespace DescriptorBudget {

// Descriptors kept back from the participants.
inline constexpr int kReserve = 64;
// What a connection holds: one descriptor, or over TLS three, its socket and the socket
// pair that carries it to the web front (TlsFront). With TLS on, every connection is
// counted at the dearer price, since the limits do not know which port it came by.
inline constexpr int kPlainDescriptors = 1;
inline constexpr int kTlsDescriptors = 3;

// Raises the soft limit as far as the hard limit (and the system's ceiling) allow;
// returns the soft limit in force afterwards.
int raise();
// Participants that descriptors descriptors hold, each holding perParticipant of them:
// all but kReserve, or half of a limit too small for that reserve, so that a relay
// under a tiny limit still serves.
int participants(int descriptors, int perParticipant = kPlainDescriptors);

} // namespace DescriptorBudget
