#pragma once

// Plain TCP sockets for the benchmark drivers and the peers they measure against:
// connecting with a bound on the wait, listening, and sending or reading exactly so
// many bytes. POSIX only, no Qt. Every call that cannot go on fails the run (bench::fail)
// with what the system said, except sendAll, whose callers decide.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace bench {

class Options;

// Raises the soft descriptor limit to the hard one, and fails, naming who ("scale: 10000
// participants"), unless that holds needed descriptors and a few to spare (standard
// streams, epoll, /proc files).
void allowDescriptors(std::uint64_t needed, const std::string &who);

void setNonBlocking(int fd, bool on);
void setNoDelay(int fd);
sockaddr_in addressOf(const std::string &host, long long port);
// The relay a driver measures: --host (127.0.0.1 unless given) and --port.
sockaddr_in relayAddress(const Options &options);

// A non-blocking connection with TCP_NODELAY, made within 10 s: a relay whose accept
// queue is full makes a plain connect wait for minutes of SYN retries.
// receiveBuffer, when not 0, is set before connecting, so that the window offered
// matches it from the start.
int connectTo(const sockaddr_in &address, int receiveBuffer = 0);
int listenOn(const std::string &host, long long port);
int boundPort(int fd);

// Sends all of size bytes on a blocking or non-blocking socket, waiting at most
// timeoutMs for room each time; false when the peer is gone or stays full.
bool sendAll(int fd, const char *data, std::size_t size, int timeoutMs);

// Blocking, with 2 s limits on each send and receive.
void makeBlocking(int fd);
// Reads exactly size bytes from a blocking socket whose receive timeout bounds the wait.
void readExactly(int fd, char *out, std::size_t size, const char *who);
// Reads exactly size bytes from a blocking socket, waiting at most 10 s for each piece.
std::vector<char> receiveExactly(int fd, std::size_t size, const char *who);

} // namespace bench
