// Fuzz target: the record framer, alone and on a peer's transport. The input is a byte
// stream cut into pieces; each piece is sent by a StreamLink on one end of a socket pair,
// through its queue when the pair is full, and a StreamLink on the other end hands on
// whole records; each piece also goes to a RecordFramer
// through take(), and to another in place, as a reader with a buffer of its own reads
// it, in reads of the link's budgets. After each piece each must have handed on
// exactly the whole records of the stream so far, in order, keeping the rest of a
// partial record; at the end of the stream the partial record is dropped.
//
// Input: a sequence of pieces, each a header byte h and then
//   h < 0x80:  the next h bytes of the input (fewer at its end);
//   h >= 0x80: (h & 0x7f) * 1021 + 1 bytes of a pattern, so that pieces larger than one
//              read of the link, and cut anywhere, come up too;
// up to kMaxStream bytes in all.

#include "fuzz/check.h"
#include "net/flowcontrol.h"
#include "net/recordframer.h"
#include "net/recordlog.h"
#include "net/socketpoller.h"
#include "net/streamlink.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPatternUnit = 1021;
constexpr std::size_t kMaxStream = std::size_t(512) << 10;

std::string patternPiece(std::size_t from, std::size_t length)
{
    std::string piece(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        piece[i] = char((from + i) * 131 + ((from + i) >> 8));
    return piece;
}

std::size_t waitingToRead(int fd)
{
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return std::size_t(n);
}

QCoreApplication &application()
{
    static int argc = 1;
    static char name[] = "fuzz_framer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The link's events are not dispatched here: the target reads it when it chooses.
struct Unheard : SocketPoller::Handler
{
    void pollEvents(quint32) override {}
};

std::size_t wholeRecordsOf(const std::string &stream)
{
    return stream.size() - stream.size() % kRecordSize;
}

// Follows what one framer hands on against the stream.
struct Handed
{
    const std::string &stream;
    std::size_t size = 0;

    void operator()(const char *records, std::size_t length)
    {
        FUZZ_CHECK(length > 0 && length % kRecordSize == 0, "handed on something other than whole records");
        FUZZ_CHECK(size + length <= stream.size() && std::memcmp(stream.data() + size, records, length) == 0,
                   "handed on bytes that are not the stream's next");
        size += length;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
    const int writer = ends[1];
    std::string stream;
    Handed handed{stream};
    application();
    static SocketPoller poller;
    Unheard owner;
    StreamLink reader(ends[0], poller, owner);
    StreamLink writing(writer, poller, owner);
    RecordFramer framer;
    // The room lets a connection read a full budget, a light allowance, or what its
    // window has left: any of them may end in the middle of a record.
    static constexpr std::size_t kBudgets[] = {kReadBudget, 1, 7, 1024, 13};
    std::size_t calls = 0;
    const auto receive = [&] {
        const std::size_t budget = kBudgets[calls++ % std::size(kBudgets)];
        reader.receiveRecords(framer, budget, [&](const char *records, std::size_t length) { handed(records, length); });
        FUZZ_CHECK(reader.isOpen() && !reader.failure(), "the link closed while its peer was still there");
    };

    RecordFramer taking;
    Handed taken{stream};
    RecordFramer inPlace;
    Handed placed{stream};
    static std::array<char, std::size_t(64) << 10> scratch;
    std::size_t reads = 0;
    const auto readInPlace = [&](const std::string &piece) {
        for (std::size_t from = 0; from < piece.size();) {
            const std::size_t kept = inPlace.prefixInto(scratch.data());
            const std::size_t n = std::min({kBudgets[reads++ % std::size(kBudgets)], piece.size() - from,
                                            scratch.size() - kept});
            std::memcpy(scratch.data() + kept, piece.data() + from, n);
            from += n;
            const std::size_t whole = inPlace.keepTail(scratch.data(), kept + n);
            if (whole > 0)
                placed(scratch.data(), whole);
        }
    };
    const auto framersFollow = [&] {
        FUZZ_CHECK(taken.size == wholeRecordsOf(stream) && placed.size == wholeRecordsOf(stream),
                   "a framer kept back whole records of the stream");
        FUZZ_CHECK(taking.pending() == stream.size() % kRecordSize && inPlace.pending() == stream.size() % kRecordSize,
                   "a framer keeps other than the start of the last record");
    };

    std::size_t at = 0;
    while (at < size && stream.size() < kMaxStream) {
        const std::uint8_t header = data[at++];
        std::string piece;
        if (header < 0x80) {
            const std::size_t length = std::min<std::size_t>(header, size - at);
            piece.assign(reinterpret_cast<const char *>(data + at), length);
            at += length;
        } else {
            piece = patternPiece(stream.size(), (header & 0x7f) * kPatternUnit + 1);
        }
        stream += piece;
        taking.take(piece.data(), piece.size(), taken);
        readInPlace(piece);
        framersFollow();
        writing.send(piece.data(), piece.size());
        for (int round = 0; round < 1000 && writing.waiting() > 0; ++round) {
            receive(); // the pair is full: make room
            writing.takeNotification(EPOLLOUT);
        }
        FUZZ_CHECK(writing.waiting() == 0 && !writing.failure(), "the sending link kept bytes back");
        for (int round = 0; round < 1000 && waitingToRead(reader.fd()) > 0; ++round)
            receive();
        FUZZ_CHECK(waitingToRead(reader.fd()) == 0, "bytes left unread");
        FUZZ_CHECK(handed.size == wholeRecordsOf(stream), "whole records of the stream were kept back");
    }

    writing.closeWhenSent();
    FUZZ_CHECK(!writing.isOpen(), "the sending link stayed open with nothing waiting");
    // One read stops at its budget, as the relay's does per notification: the end of the
    // stream shows in one of the next reads.
    for (int round = 0; round < 1000 && !reader.ended(); ++round)
        receive();
    FUZZ_CHECK(reader.ended(), "the end of the stream went unnoticed");
    FUZZ_CHECK(handed.size == wholeRecordsOf(stream), "the end of the stream changed what was handed on");
    taking.reset();
    inPlace.reset();
    FUZZ_CHECK(taking.pending() == 0 && inPlace.prefixInto(scratch.data()) == 0, "the end of the stream kept bytes");
    return 0;
}
