// Fuzz target: a room file, the relay's own disk, read back at start. The bytes are
// whatever a crash, a disk or a person left there, so reading them must end, quickly,
// in one of two ways:
//   - a refusal (RoomFileError) that names the file;
//   - the room: whole records, a dropped tail shorter than one block, and an intact
//     part that reads back the same with nothing dropped.

#include "fuzz/check.h"
#include "store/roomcontents.h"
#include "store/roomfileerror.h"
#include "store/roomformat.h"

#include "net/drawpoint.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QString path = QStringLiteral("fuzzed-room");
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    RoomContents contents;
    try {
        contents = RoomContents::parse(bytes, path);
    } catch (const RoomFileError &error) {
        FUZZ_CHECK(std::strncmp(error.what(), "fuzzed-room: ", 13) == 0, "a refusal names the file");
        return 0;
    }
    FUZZ_CHECK(contents.fileSize == qint64(size), "the whole file was judged");
    FUZZ_CHECK(contents.intactSize >= qint64(kRoomHeaderSize + kBlockOverhead) && contents.intactSize <= contents.fileSize,
               "the intact part holds a header and a snapshot, within the file");
    FUZZ_CHECK(contents.fileSize - contents.intactSize <= qint64(kMaxBlockSize), "a torn tail is shorter than a block");
    FUZZ_CHECK(contents.records.size() % qsizetype(kRecordSize) == 0, "whole records");
    FUZZ_CHECK(contents.records.size() < contents.intactSize, "no more records than the intact part holds");

    const std::size_t blocks = std::size_t(contents.nextSequence);
    FUZZ_CHECK(contents.times.size() == (contents.version >= kTimedRoomFormatVersion ? blocks : 0),
               "one time mark per block from the timed version on, none before");
    qsizetype previous = 0;
    for (const RoomContents::TimeMark &mark : contents.times) {
        FUZZ_CHECK(mark.firstRecord >= previous && mark.firstRecord * qsizetype(kRecordSize) <= contents.records.size(),
                   "time marks in the records' order, within them");
        previous = mark.firstRecord;
    }

    const RoomContents again = RoomContents::parse(bytes.left(qsizetype(contents.intactSize)), path);
    FUZZ_CHECK(!again.hasTornTail(), "the intact part has no tail");
    FUZZ_CHECK(again.records == contents.records, "the intact part holds the same records");
    FUZZ_CHECK(again.times.size() == contents.times.size(), "the intact part holds the same time marks");
    FUZZ_CHECK(again.nextSequence == contents.nextSequence && again.journalSize == contents.journalSize,
               "the intact part continues the same journal");
    return 0;
}
