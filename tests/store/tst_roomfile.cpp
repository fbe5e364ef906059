/*
 * Takes a room file through creation, appends, compaction, clearing and reopening, then through
 * damage, loss of the file, a second writer and failing writes. Expected pictures come from
 * replayOf(), which feeds the same records to a PadHistory that has no file, and openRoom() plays
 * the next start and reports what it loaded, said or refused. writeRoom() makes rooms whose block
 * positions are known, so that the damage tests can edit them by byte offset. An open RoomFile
 * holds a lock on the room, so a test closes or destroys it before openRoom(), unless the refusal
 * is the point; RoomContents::read() looks at the file beside a live one. Two tests kill a
 * separate writer process and check what it left.
 */
#include "store/crc32c.h"
#include "store/crc32cprefixes.h"
#include "store/padhistory.h"
#include "store/roomcontents.h"
#include "store/roomfile.h"
#include "store/roomfileerror.h"
#include "store/roomformat.h"
#include "tests/skiporfail.h"
#include "tests/store/recordbatch.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// parse() gives an empty optional for text it refuses, so this dereference rests on "always" being
// accepted, which syncPolicies() checks. With this policy a block is in the file when append()
// returns, and the tests read file sizes straight after it.
const SyncPolicy kAlways = *SyncPolicy::parse(QStringLiteral("always"));

// A file that cannot be opened reads as empty bytes, the same as an empty file; callers that care
// compare with bytes they know are not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE return from the function they stand in, so a failure here marks the test as
// failed but the caller still runs on.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The clear as it stands in a stream of records: the ordinary encoding of the reserved point
// kClearPoint, with no framing of its own.
QByteArray clearRecord()
{
    const RecordBytes record = encodeRecord(kClearPoint);
    return QByteArray(record.data(), qsizetype(record.size()));
}

// The yardstick for what a reload must give. Records are not compared raw, because a compaction
// replaces them with one record per drawn position; two streams that leave the same picture are
// compared by their replay instead.
QByteArray replayOf(const QByteArray &records)
{
    PadHistory history;
    history.append(records.constData(), std::size_t(records.size()));
    return history.replay();
}

// What opening a file left: the history's replay, the notices and the failures.
struct Opened
{
    // Taken after open() returned or threw, so it is filled in for a refused room too; tests of
    // refusals look at the refusal and leave this aside.
    QByteArray replay;
    QStringList notices;
    QStringList failures;
    // The text of the RoomFileError that open() threw; empty when the room was opened.
    QString refusal;
};

// A whole start and stop of a relay on the room: the RoomFile is destroyed on return, which frees
// the lock for the next caller. This is no passive look, as opening may create the room, cut a
// torn tail, rewrite an older version or remove a leftover FILE.tmp.
Opened openRoom(const QString &path)
{
    Opened opened;
    PadHistory history;
    RoomFile file(path, kAlways, history);
    // Both signals are connected before open(), since notices such as the one about a dropped tail
    // are sent while it runs and would otherwise be missed.
    QObject::connect(&file, &RoomFile::notice, [&](const QString &line) { opened.notices << line; });
    QObject::connect(&file, &RoomFile::failed, [&](const QString &line) { opened.failures << line; });
    try {
        file.open();
    } catch (const RoomFileError &error) {
        opened.refusal = QString::fromUtf8(error.what());
    }
    opened.replay = history.replay();
    return opened;
}

// A room written one synced block per batch, and where each block starts.
struct WrittenRoom
{
    // batches.at(i) went into the block that starts at blockStarts.at(i) and ends at
    // blockStarts.at(i + 1).
    QList<QByteArray> batches;
    QList<qint64> blockStarts; // then the file's end
};

// Finds the block positions by measuring the file after each append, which works because kAlways
// puts each batch in the file as its own block before append() returns. The batches come from seed
// 3 and their index, so a test can make the same records again. The batches must stay too small to
// set off a compaction, or the recorded positions would no longer be those of the file.
WrittenRoom writeRoom(const QString &path, const QList<int> &batchSizes)
{
    WrittenRoom room;
    PadHistory history;
    RoomFile file(path, kAlways, history);
    file.open();
    // The size of a new room, header and empty snapshot: 16 + 28 = 44 bytes, where the first
    // journal block will start.
    room.blockStarts << QFileInfo(path).size();
    for (int index = 0; index < batchSizes.size(); ++index) {
        room.batches << recordBatch(3, index, batchSizes.at(index));
        file.append(room.batches.last().constData(), std::size_t(room.batches.last().size()));
        room.blockStarts << QFileInfo(path).size();
    }
    return room;
}

// What a room cut back to its first count blocks should hold; count may not exceed the number of
// batches written.
QByteArray firstBatches(const WrittenRoom &room, int count)
{
    QByteArray records;
    for (int index = 0; index < count; ++index)
        records += room.batches.at(index);
    return records;
}

// The first three spoil just the end of the file, as a crash may, and opening repairs them; the
// others must be refused with the file left as it is.
enum class Damage {
    CutInsideLastBlock,
    ZeroLastPayload,
    GarbageAfterLastBlock,
    FlipPayloadBitOfMiddleBlock,
    FlipLengthBitOfMiddleBlock,
    SwapLastTwoBlocks,
    FlipSnapshotBit,
    FlipHeaderChecksumBit,
    NewerVersion,
    AnotherFormat,
    Empty,
    IntactBlockAtAnOddByteOfTheTail,
    BlockWithoutTimeMark,
    TailLongerThanABlock,
};

// Things at the room's path that are not a room the relay may write.
enum class Hostile {
    Fifo,
    Socket,
    Device,
    Folder,
    LinkToNothing,
    HugeZeroTail,
};

// What another program does to the file while the relay has it open. The first two leave the
// relay's descriptor on a file that is no longer at the path; the other three change the size of
// the file that is still there.
enum class Loss { Deleted, ReplacedByRename, CutToNothing, CutShort, GrownByAnother };

// Where a second path to the room is made, and whether a compaction came before it.
enum class SecondPath { HardLinkBeside, HardLinkElsewhere, HardLinkAfterACompaction };

// Uses lstat, so a symbolic link gives its own mode and not its target's. The result holds the
// file type as well as the permissions, which is why callers after permissions mask it with 07777;
// 0 means that nothing could be examined there.
mode_t modeOf(const QString &path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

} // namespace

// Lets the enums travel as columns of the test tables. The macro specialises a Qt template and so
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Hostile)
Q_DECLARE_METATYPE(Loss)
Q_DECLARE_METATYPE(SecondPath)

class TestRoomFile : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void checksumIsCrc32c_data();
    void checksumIsCrc32c();
    void checksumOfAnyStretch();
    void syncPolicies_data();
    void syncPolicies();

    void newRoomIsCreatedAndReloads();
    void compactionKeepsThePicture_data();
    void compactionKeepsThePicture();
    void groupCommitWritesWithinTheInterval();
    void timesOfArrivalAreKept();
    void previousVersionIsReadAndRewritten();

    void damagedFiles_data();
    void damagedFiles();
    void cutAtEveryByteOfTheLastBlock();
    void leftoverOfACompactionIsIgnored();
    void killedWhileAppending_data();
    void killedWhileAppending();
    void clearCompactsAtOnce_data();
    void clearCompactsAtOnce();
    void killedWhileClearing();

    void placesThatCannotHoldARoom_data();
    void placesThatCannotHoldARoom();
    void hostileFilesAreRefusedAtOnce_data();
    void hostileFilesAreRefusedAtOnce();
    void secondWriterIsRefused();
    void secondPathToTheRoomIsRefused_data();
    void secondPathToTheRoomIsRefused();
    void linkedRoomIsFollowedOnce();
    void plantedTemporaryLinkIsNeverFollowed();
    void fileLostWhileWriting_data();
    void fileLostWhileWriting();
    void newFilesAreTheRelaysAlone();
    void writeFailureKeepsTheRoomInMemory_data();
    void writeFailureKeepsTheRoomInMemory();

private:
    // Owns the folder of the current row; replacing it deletes the folder before it with all that
    // is inside.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The room's path inside m_dir. Nothing exists there until a test makes it.
    QString m_path;
};

// Qt Test calls this before each test function and again before each row of its table, so no row
// sees files or locks left by another.
void TestRoomFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("room.sketch"));
}

// The sums are written out as constants and not computed, so a change of polynomial, starting
// value or final inversion shows up even if writer and reader still agree with each other. The
// empty input pins the sum of nothing to 0.
void TestRoomFile::checksumIsCrc32c_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("crc");
    QTest::newRow("check value") << QByteArray("123456789") << 0xE3069283u;
    QTest::newRow("32 zero bytes") << QByteArray(32, '\0') << 0x8A9136AAu;
    QTest::newRow("32 bytes of ones") << QByteArray(32, '\xFF') << 0x62A8AB43u;
    QTest::newRow("empty") << QByteArray() << 0x00000000u;
}

// Computes each sum twice, from two addresses one byte apart, so that the result may depend on the
// bytes alone and not on how they lie in memory.
void TestRoomFile::checksumIsCrc32c()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, crc);
    QCOMPARE(crc32c(data.constData(), std::size_t(data.size())), crc);
    // Any split into the eight-byte steps and the rest gives the same sum.
    const QByteArray shifted = QByteArray("x") + data;
    QCOMPARE(crc32c(shifted.constData() + 1, std::size_t(data.size())), crc);
}

// Crc32cPrefixes answers for any range after one pass over the bytes; here each answer is held
// against a direct crc32c() of the same range. With 40 records of 8 bytes and 8 more bytes there
// are 328 bytes and 329 * 330 / 2 = 54285 ranges, the empty ones (begin equal to end) among them.
void TestRoomFile::checksumOfAnyStretch()
{
    QByteArray bytes = recordBatch(7, 0, 40);
    // Bytes that look like the start of a journal block, the same pattern damagedFiles() fills a
    // tail with.
    bytes += QByteArray("JRNL\x08\0\0\0", 8);
    const Crc32cPrefixes checksums(bytes.constData(), std::size_t(bytes.size()));
    for (qsizetype begin = 0; begin <= bytes.size(); ++begin)
        for (qsizetype end = begin; end <= bytes.size(); ++end)
            if (checksums.of(std::size_t(begin), std::size_t(end))
                != crc32c(bytes.constData() + begin, std::size_t(end - begin)))
                QFAIL(qPrintable(QStringLiteral("bytes %1 .. %2").arg(begin).arg(end)));
}

// An interval is a plain whole number from 1 to 60000 followed by "ms"; the rows stand on both
// sides of each limit (0 and 1, 60000 and 60001). A sign, another unit or no unit is refused, not
// rounded or guessed at.
void TestRoomFile::syncPolicies_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed"); // empty: refused
    QTest::newRow("always") << "always" << "always";
    QTest::newRow("none") << "none" << "none";
    QTest::newRow("default interval") << "100ms" << "100ms";
    QTest::newRow("one millisecond") << "1ms" << "1ms";
    QTest::newRow("a minute") << "60000ms" << "60000ms";
    QTest::newRow("zero") << "0ms" << "";
    QTest::newRow("past a minute") << "60001ms" << "";
    QTest::newRow("negative") << "-5ms" << "";
    QTest::newRow("no unit") << "100" << "";
    QTest::newRow("seconds") << "1s" << "";
    QTest::newRow("sign") << "+5ms" << "";
    QTest::newRow("empty") << "" << "";
}

void TestRoomFile::syncPolicies()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    const std::optional<SyncPolicy> policy = SyncPolicy::parse(text);
    // A refused text gives a null QString, which compares equal to the empty string in the table.
    QCOMPARE(policy ? policy->toString() : QString(), parsed);
}

// The sizes differ widely on purpose: a block of a single record between larger ones shows that
// block lengths are followed as written. The reopened file must carry on the sequence of blocks,
// or the last openRoom() would refuse it as out of order.
void TestRoomFile::newRoomIsCreatedAndReloads()
{
    const WrittenRoom room = writeRoom(m_path, {100, 1, 2000});
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.refusal, QString());
    QCOMPARE(opened.notices, QStringList());
    QCOMPARE(opened.failures, QStringList());
    QCOMPARE(opened.replay, replayOf(firstBatches(room, 3)));
    // Reopening appends after what is there.
    {
        PadHistory history;
        RoomFile file(m_path, kAlways, history);
        file.open();
        const QByteArray more = recordBatch(3, 99, 50);
        file.append(more.constData(), std::size_t(more.size()));
    }
    QCOMPARE(openRoom(m_path).replay, replayOf(firstBatches(room, 3) + recordBatch(3, 99, 50)));
}

// Three ways into a compaction: the journal grows past kCompactionThreshold, records gathered
// between two commits outgrow one block, or a single append does so alone.
void TestRoomFile::compactionKeepsThePicture_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<int>("recordsPerBatch");
    QTest::addColumn<int>("batches");
    const int blockRecords = int(kMaxBlockPayload / kRecordSize);
    // Blocks of 64 KiB: the journal passes its bound every 64 of them.
    QTest::newRow("a journal past its bound, three times")
        << "always" << 8192 << int(3 * RoomFile::kCompactionThreshold / (8192 * qint64(kRecordSize))) + 10;
    // Three batches of a third of a block still fit in one; the fourth goes past it while the 100
    // ms interval may not have run out.
    QTest::newRow("more than a block between two commits") << "100ms" << blockRecords / 3 << 4;
    // One record more than a block can carry, so the append cannot be written as a journal block
    // at all.
    QTest::newRow("one append larger than a block") << "100ms" << blockRecords + 1 << 1;
}

// Checks the live history and the reloaded file against the full list of records, then reads the
// file's bytes to see that a compaction really took place and left the file small.
void TestRoomFile::compactionKeepsThePicture()
{
    QFETCH(QString, policy);
    QFETCH(int, recordsPerBatch);
    QFETCH(int, batches);
    PadHistory history;
    QByteArray all;
    {
        // The inner scope closes the file before openRoom() asks for the lock; the history
        // outlives it and is compared afterwards.
        RoomFile file(m_path, *SyncPolicy::parse(policy), history);
        file.open();
        for (int index = 0; index < batches; ++index) {
            const QByteArray batch = recordBatch(5, index, recordsPerBatch);
            all += batch;
            file.append(batch.constData(), std::size_t(batch.size()));
        }
        // Under the 100ms policy the last records may still be waiting for the timer. After sync()
        // they have been written, and isWriting() tells whether that went well.
        file.sync();
        QVERIFY(file.isWriting());
    }
    QCOMPARE(history.replay(), replayOf(all));
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.replay, replayOf(all));
    QCOMPARE(opened.notices, QStringList());
    QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".tmp")));
    // A snapshot of one record per drawn position, then less journal than the bound.
    const QByteArray bytes = readAll(m_path);
    QCOMPARE(QByteArray(bytes.constData() + kRoomHeaderSize, 4), QByteArray("SNAP"));
    // The four bytes after a block's tag hold its payload length in little-endian order; for the
    // snapshot that is the time mark and the records.
    const qint64 snapshotSize = qFromLittleEndian<quint32>(bytes.constData() + kRoomHeaderSize + 4);
    // A new room's snapshot holds its time mark and no records, so a size above kTimeMarkSize
    // proves that a compaction wrote this one. The upper limit is one record for each position of
    // the pad, however many records were drawn.
    QVERIFY(snapshotSize > qint64(kTimeMarkSize)
            && snapshotSize <= qint64(kTimeMarkSize + PadHistory::kPositions * kRecordSize));
    QVERIFY2(bytes.size() < qint64(kRoomHeaderSize + kBlockOverhead) + snapshotSize + RoomFile::kCompactionThreshold,
             qPrintable(QString::number(bytes.size())));
}

// Measures the file right after two appends, when it must not have grown, and then waits for the
// timer. The expected growth counts one block overhead and one time mark: 44 + 28 + 80 + 80 = 232
// bytes. Two separate blocks would make it 260.
void TestRoomFile::groupCommitWritesWithinTheInterval()
{
    PadHistory history;
    RoomFile file(m_path, *SyncPolicy::parse(QStringLiteral("20ms")), history);
    file.open();
    const qint64 created = QFileInfo(m_path).size();
    const QByteArray first = recordBatch(9, 0, 10);
    const QByteArray second = recordBatch(9, 1, 10);
    file.append(first.constData(), std::size_t(first.size()));
    file.append(second.constData(), std::size_t(second.size()));
    // Gathered, not yet written: the history has them already.
    QCOMPARE(QFileInfo(m_path).size(), created);
    QCOMPARE(history.replay(), replayOf(first + second));
    // Both go out in one block when the timer fires.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(m_path).size(),
                              created + qint64(kBlockOverhead + kTimeMarkSize) + first.size() + second.size(), 5000);
    // Frees the lock, without which the openRoom() below would be refused.
    file.close();
    QCOMPARE(openRoom(m_path).replay, replayOf(first + second));
}

using Times = std::vector<std::pair<qsizetype, qint64>>;

// Turns the marks into plain pairs of first record and time, which QCOMPARE can hold against a
// list written out in the test.
Times timesOf(const RoomContents &contents)
{
    Times times;
    for (const RoomContents::TimeMark &mark : contents.times)
        times.emplace_back(mark.firstRecord, mark.msecs);
    return times;
}

// One mark per block, taken from the injected clock: when the block's first record came,
// or when a snapshot was taken. A compaction keeps the picture, not the times before it.
void TestRoomFile::timesOfArrivalAreKept()
{
    // The clock the RoomFile is given reads this variable by reference, so time moves only where
    // the test adds to it and the expected marks are exact.
    qint64 now = 1'700'000'000'000;
    const qint64 opened = now;
    const QByteArray first = recordBatch(21, 0, 3);
    const QByteArray second = recordBatch(21, 1, 4);
    const QByteArray third = recordBatch(21, 2, 5);
    PadHistory history;
    RoomFile file(m_path, *SyncPolicy::parse(QStringLiteral("60000ms")), history, [&] { return now; });
    file.open();
    now += 1500;
    file.append(first.constData(), std::size_t(first.size()));
    now += 40; // the same block: gathered within the interval
    file.append(second.constData(), std::size_t(second.size()));
    file.sync();
    now += 9000;
    file.append(third.constData(), std::size_t(third.size()));
    file.sync();
    RoomContents contents = RoomContents::read(m_path);
    QCOMPARE(contents.version, kRoomFormatVersion);
    QCOMPARE(contents.records, first + second + third);
    // The first mark is the empty snapshot's, taken at creation, so it shares record 0 with the
    // first block. That block holds 3 + 4 = 7 records, so the next one starts at record 7, at 1500
    // + 40 + 9000 = 10540 ms after opening.
    QCOMPARE(timesOf(contents), (Times{{0, opened}, {0, opened + 1500}, {7, opened + 10540}}));

    now += 200;
    // One record more than a timed block has room for, which forces a compaction.
    const QByteArray large = recordBatch(21, 3, int(kMaxBlockRecords / kRecordSize) + 1);
    file.append(large.constData(), std::size_t(large.size()));
    file.close();
    contents = RoomContents::read(m_path);
    QCOMPARE(contents.records, replayOf(first + second + third + large));
    // A single snapshot is left, marked with the time of the compaction: 10540 + 200 = 10740 ms
    // after opening.
    QCOMPARE(timesOf(contents), (Times{{0, opened + 10740}}));
}

// A room kept by an older relay loads as it did, its records of no known time; the first
// start writes it afresh in the current version, so that new blocks can carry times.
void TestRoomFile::previousVersionIsReadAndRewritten()
{
    // Builds the version 1 file by hand from a header, a snapshot with sequence 0 and a journal
    // block with sequence 1, their payloads being records with no time mark before them.
    const QByteArray snapshot = replayOf(recordBatch(22, 0, 200));
    const QByteArray journal = recordBatch(22, 1, 30);
    QByteArray old = encodeRoomHeader(1);
    appendUntimedRoomBlock(old, BlockKind::Snapshot, 0, snapshot.constData(), std::size_t(snapshot.size()));
    appendUntimedRoomBlock(old, BlockKind::Journal, 1, journal.constData(), std::size_t(journal.size()));
    writeAll(m_path, old);
    // Not the 0600 of a new room, so the check after the rewrite can tell a mode carried over from
    // a default one.
    QCOMPARE(::chmod(QFile::encodeName(m_path).constData(), 0640), 0);

    // read() reports the old version and leaves the file as it was; the rewrite is done by open(),
    // which below still finds version 1.
    const RoomContents contents = RoomContents::read(m_path);
    QCOMPARE(contents.version, 1u);
    QCOMPARE(contents.records, snapshot + journal);
    QVERIFY(contents.times.empty());

    const qint64 now = 1'700'000'000'000;
    {
        PadHistory history;
        RoomFile file(m_path, kAlways, history, [&] { return now; });
        // The spy must be there before open(), as the notice is sent during it.
        QSignalSpy notices(&file, &RoomFile::notice);
        file.open();
        QCOMPARE(history.replay(), replayOf(snapshot + journal));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().toString(),
                 m_path + QStringLiteral(": written afresh in room format version 2 (it was version 1)"));
    }
    const RoomContents rewritten = RoomContents::read(m_path);
    QCOMPARE(rewritten.version, kRoomFormatVersion);
    QCOMPARE(rewritten.records, replayOf(snapshot + journal));
    // The old records have no time of their own, so the one mark is that of the snapshot written
    // at this start.
    QCOMPARE(timesOf(rewritten), (Times{{0, now}}));
    QCOMPARE(modeOf(m_path) & 07777, mode_t(0640));
    // The second start finds the current version and has nothing to rewrite or report.
    QCOMPARE(openRoom(m_path).notices, QStringList());
}

// The rule behind the table: what follows the last intact block is dropped as a torn tail if no
// intact block comes after it and it is no longer than a block can be. Anything else might lose
// records that were already safe on disk, so it is refused. Offsets in the reasons are those of
// the room damagedFiles() writes.
void TestRoomFile::damagedFiles_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<int>("batchesLoaded"); // -1: refused
    QTest::addColumn<QString>("reason");    // the refusal's words, or the notice's
    QTest::newRow("torn final block: cut inside it") << Damage::CutInsideLastBlock << 2 << "torn tail of 30 bytes";
    QTest::newRow("torn final block: payload never reached the disk")
        << Damage::ZeroLastPayload << 2 << "torn tail of 60 bytes";
    QTest::newRow("garbage after the last block") << Damage::GarbageAfterLastBlock << 3 << "torn tail of 7 bytes";
    QTest::newRow("flipped bit in a middle block's records")
        << Damage::FlipPayloadBitOfMiddleBlock << -1 << "damaged block at byte 96 with intact blocks after it";
    QTest::newRow("flipped bit in a middle block's length")
        << Damage::FlipLengthBitOfMiddleBlock << -1 << "damaged block at byte 96 with intact blocks after it";
    QTest::newRow("intact blocks out of order")
        << Damage::SwapLastTwoBlocks << -1 << "block out of order at byte 96 (sequence 3 where 2 belongs)";
    QTest::newRow("flipped bit in the snapshot") << Damage::FlipSnapshotBit << -1 << "damaged snapshot block at byte 16";
    QTest::newRow("flipped bit in the header") << Damage::FlipHeaderChecksumBit << -1 << "damaged header (checksum mismatch)";
    QTest::newRow("a newer version") << Damage::NewerVersion << -1
                                     << "room format version 3 is newer than this program reads (2)";
    QTest::newRow("a file of another format") << Damage::AnotherFormat << -1 << "not a sketchpad room file";
    QTest::newRow("an empty file") << Damage::Empty << -1 << "not a sketchpad room file";
    QTest::newRow("an intact block at an odd byte of the tail")
        << Damage::IntactBlockAtAnOddByteOfTheTail << -1 << "damaged block at byte 200 with intact blocks after it";
    QTest::newRow("an intact block too short for its time mark")
        << Damage::BlockWithoutTimeMark << -1 << "damaged block at byte 200 (too short for its time mark)";
    QTest::newRow("a tail longer than any block")
        << Damage::TailLongerThanABlock << -1 << "damaged block at byte 200 with 1048597 bytes after it, more than a block";
}

// Writes a room of three blocks, spoils it in one way and opens it. A refused file must keep its
// bytes; an accepted one must load the blocks before the damage, give one notice and be shortened
// to the end of its last intact block.
void TestRoomFile::damagedFiles()
{
    QFETCH(Damage, damage);
    QFETCH(int, batchesLoaded);
    QFETCH(QString, reason);
    // Header 16 bytes, empty snapshot 16..44, then blocks at 44, 96 and 140, ending at
    // 200: each payload is a time mark and the records.
    const WrittenRoom room = writeRoom(m_path, {3, 2, 4});
    // The edits below use these offsets as plain numbers, so they are checked first. A block is 28
    // bytes and 8 for each record: 3 records take 52 bytes (44 to 96), 2 take 44 (96 to 140) and 4
    // take 60 (140 to 200).
    QCOMPARE(room.blockStarts, (QList<qint64>{44, 96, 140, 200}));
    QByteArray bytes = readAll(m_path);
    // Inverts one bit of the byte, so the value there differs from what the checksum covers
    // whatever it was before.
    const auto flip = [&](qint64 at) { bytes[at] = char(bytes.at(at) ^ 0x10); };
    switch (damage) {
    case Damage::CutInsideLastBlock:
        bytes.truncate(140 + 30);
        break;
    case Damage::ZeroLastPayload:
        // Five times the record size covers the 8 bytes of the time mark and the 4 records. Tag,
        // length and checksum stay, so the block looks whole and only its checksum tells that the
        // payload is missing.
        bytes.replace(140 + kBlockHeaderSize, 5 * qsizetype(kRecordSize), QByteArray(5 * kRecordSize, '\0'));
        break;
    case Damage::GarbageAfterLastBlock:
        bytes.append(7, '\xAB');
        break;
    case Damage::FlipPayloadBitOfMiddleBlock:
        // Lands in the first record of the block, past its header and time mark. The block at 140
        // is still intact, which rules out a torn tail.
        flip(96 + kBlockHeaderSize + kTimeMarkSize + 3);
        break;
    case Damage::FlipLengthBitOfMiddleBlock:
        // The second byte of the length, so the payload of 24 bytes now claims 24 + 4096 = 4120
        // and runs past the end of the file at 200. By its length alone this would pass for a torn
        // final block; the intact block at 140 has to be found to tell them apart.
        flip(96 + 5);
        break;
    case Damage::SwapLastTwoBlocks:
        // Each block keeps a valid checksum; only the sequence numbers show that the third block
        // now stands where the second should.
        bytes = bytes.left(96) + bytes.mid(140) + bytes.mid(96, 44);
        break;
    case Damage::FlipSnapshotBit:
        flip(16 + 9);
        break;
    case Damage::FlipHeaderChecksumBit:
        flip(13);
        break;
    case Damage::NewerVersion:
        // The version is at byte 8 and the header's checksum at byte 12, over the 12 bytes before
        // it. The checksum is made anew so that the version is what gets refused, not a damaged
        // header.
        qToLittleEndian<quint32>(kRoomFormatVersion + 1, bytes.data() + 8);
        qToLittleEndian<quint32>(crc32c(bytes.constData(), 12), bytes.data() + 12);
        break;
    case Damage::AnotherFormat:
        bytes = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(200, 'x');
        break;
    case Damage::Empty:
        bytes.clear();
        break;
    case Damage::IntactBlockAtAnOddByteOfTheTail: {
        // Lengths that are valid everywhere, checksums that are not, and one block that is.
        for (int i = 0; i < 2000; ++i)
            bytes += QByteArray("JRNL\x08\0\0\0", 8);
        bytes += "xyz";
        // The block starts 2000 * 8 + 3 = 16003 bytes into the tail, at byte 16203 of the file, so
        // a search that moves in steps of 4 or 8 would pass over it. The false starts before it
        // each have a plausible length, which makes the search check a sum at each of them. The
        // block carries one record.
        appendRoomBlock(bytes, BlockKind::Journal, 4, 0, room.batches.at(0).constData(), 8);
        break;
    }
    case Damage::BlockWithoutTimeMark:
        // The checksum and sequence are right but the payload is empty, where version 2 wants a
        // time mark. Such a block was written whole, so it is not taken for a torn one.
        appendUntimedRoomBlock(bytes, BlockKind::Journal, 4, nullptr, 0);
        break;
    case Damage::TailLongerThanABlock:
        // One byte more than the largest block. A single interrupted write cannot leave that much,
        // so this is not dropped as a torn tail.
        bytes.append(qsizetype(kMaxBlockSize) + 1, '\0');
        break;
    }
    writeAll(m_path, bytes);

    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.failures, QStringList());
    if (batchesLoaded < 0) {
        QCOMPARE(opened.refusal, m_path + QStringLiteral(": ") + reason);
        // The refused file must be untouched, byte for byte, so that whatever can be recovered
        // from it is still there.
        QCOMPARE(readAll(m_path), bytes);
        return;
    }
    QCOMPARE(opened.refusal, QString());
    QCOMPARE(opened.replay, replayOf(firstBatches(room, batchesLoaded)));
    QCOMPARE(opened.notices.size(), 1);
    QVERIFY2(opened.notices.first().startsWith(m_path + QStringLiteral(": dropped a ") + reason),
             qPrintable(opened.notices.first()));
    // The tail is cut off for good: the next start has nothing to say.
    QCOMPARE(QFileInfo(m_path).size(), room.blockStarts.at(batchesLoaded));
    const Opened again = openRoom(m_path);
    QCOMPARE(again.notices, QStringList());
    QCOMPARE(again.replay, opened.replay);
}

// Tries each length a half-written last block can have. With 5 and 6 records the block runs from
// 112 to 188, which makes 76 cuts, through its tag, length, time mark, records and checksum.
void TestRoomFile::cutAtEveryByteOfTheLastBlock()
{
    const WrittenRoom room = writeRoom(m_path, {5, 6});
    const QByteArray whole = readAll(m_path);
    const qint64 lastStart = room.blockStarts.at(1);
    for (qint64 cut = lastStart; cut < whole.size(); ++cut) {
        writeAll(m_path, whole.left(cut));
        const Opened opened = openRoom(m_path);
        QCOMPARE(opened.refusal, QString());
        QCOMPARE(opened.replay, replayOf(room.batches.at(0)));
        // A cut exactly at the block's start leaves a file that ends on a whole block, so there is
        // nothing to drop and no notice.
        QCOMPARE(opened.notices.size(), cut == lastStart ? 0 : 1);
        QCOMPARE(QFileInfo(m_path).size(), lastStart);
    }
}

void TestRoomFile::leftoverOfACompactionIsIgnored()
{
    // A compaction killed before its rename leaves a partial FILE.tmp beside FILE.
    const WrittenRoom room = writeRoom(m_path, {40, 40});
    const QByteArray intact = readAll(m_path);
    const QString leftover = m_path + QStringLiteral(".tmp");
    // 30 bytes are the header and 14 bytes of the snapshot block, a file that could not be loaded
    // if it were taken for the room.
    writeAll(leftover, intact.left(30));
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.refusal, QString());
    QCOMPARE(opened.notices, QStringList());
    QCOMPARE(opened.replay, replayOf(firstBatches(room, 2)));
    // The leftover is removed without a compaction or any other write to the room itself.
    QCOMPARE(readAll(m_path), intact);
    QVERIFY(!QFileInfo::exists(leftover));
}

// The counts place the kill before, near and after the points where a compaction falls: 127 is one
// batch short of the first, and 400 lies after the third at 384.
void TestRoomFile::killedWhileAppending_data()
{
    QTest::addColumn<int>("killAfter"); // committed batches seen before the kill
    // Each batch is 32 KiB of records: the journal is compacted every 128 batches.
    QTest::newRow("in the first blocks") << 1;
    QTest::newRow("in the journal") << 60;
    QTest::newRow("around the first compaction") << 127;
    QTest::newRow("after a few compactions") << 400;
}

// Runs a writer in a process of its own, reads its progress lines and kills it with SIGKILL, which
// gives it no chance to flush or tidy up. The test can then make the same batches again from the
// seed and compare.
void TestRoomFile::killedWhileAppending()
{
    QFETCH(int, killAfter);
    constexpr int kRecordsPerBatch = 4096;
    constexpr quint32 kSeed = 21;
    QProcess writer;
    writer.start(QStringLiteral(ROOMWRITER_PATH),
                 {m_path, QString::number(kSeed), QString::number(100000), QString::number(kRecordsPerBatch)});
    QVERIFY(writer.waitForStarted(5000));
    int committed = 0;
    // Takes the number after "committed " (10 characters) from each complete line and keeps the
    // latest. Half a line stays in the buffer for the next call.
    const auto readCommits = [&] {
        while (writer.canReadLine()) {
            const QByteArray line = writer.readLine().trimmed();
            QVERIFY2(line.startsWith("committed "), line.constData());
            committed = line.mid(10).toInt();
        }
    };
    QDeadlineTimer deadline(60000);
    while (committed < killAfter && !deadline.hasExpired() && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(1000);
        readCommits();
    }
    // The writer must still be at work, or the kill would prove nothing about a file in the middle
    // of being written.
    QCOMPARE(writer.state(), QProcess::Running);
    ::kill(pid_t(writer.processId()), SIGKILL);
    QVERIFY(writer.waitForFinished(5000));
    // The pipe may still hold lines from before the kill. Without them the count would be too low
    // and the file could rightly hold more than one batch beyond it.
    readCommits();
    QVERIFY(committed >= killAfter);

    // Everything it said was committed is there; at most the batch it was writing
    // joins it; nothing else.
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.refusal, QString());
    // A torn last block gives one notice; a kill between two writes gives none.
    QVERIFY(opened.notices.size() <= 1);
    QByteArray records;
    for (int index = 0; index < committed; ++index)
        records += recordBatch(kSeed, index, kRecordsPerBatch);
    const QByteArray withCommitted = replayOf(records);
    // The writer may have been killed after a batch was in the file and before it could say so;
    // that batch has the index equal to the count.
    const QByteArray withOneMore = replayOf(records + recordBatch(kSeed, committed, kRecordsPerBatch));
    QVERIFY2(opened.replay == withCommitted || opened.replay == withOneMore,
             qPrintable(QStringLiteral("after %1 committed batches").arg(committed)));
    QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".tmp")));
}

void TestRoomFile::clearCompactsAtOnce_data()
{
    QTest::addColumn<QString>("policy");
    // -1 sends the clear by itself; 300 puts it in the middle of a batch of 600, with 300 records
    // on each side.
    QTest::addColumn<int>("clearAt"); // records of the clearing batch before its clear
    QTest::newRow("a clear alone, syncing always") << QStringLiteral("always") << -1;
    QTest::newRow("a clear alone, within the interval") << QStringLiteral("100ms") << -1;
    QTest::newRow("a clear alone, never syncing") << QStringLiteral("none") << -1;
    QTest::newRow("a clear amid a batch") << QStringLiteral("100ms") << 300;
}

// The file follows a clear before append() returns, whatever the policy: the old room
// is gone from it, the clear and what came with it are there, and what comes after is
// journalled as usual.
void TestRoomFile::clearCompactsAtOnce()
{
    QFETCH(QString, policy);
    QFETCH(int, clearAt);
    const SyncPolicy sync = *SyncPolicy::parse(policy);
    PadHistory history;
    RoomFile file(m_path, sync, history);
    file.open();
    for (int index = 0; index < 20; ++index) {
        const QByteArray batch = recordBatch(9, index, 2000);
        file.append(batch.constData(), std::size_t(batch.size()));
    }
    // Puts gathered records into the file under the interval policies, so that oldSize is the size
    // of the whole old room. Its 20 * 2000 records are about 320 KB, far below the compaction
    // threshold: only the clear can make the file shrink below.
    file.sync();
    const qint64 oldSize = QFileInfo(m_path).size();

    QByteArray clearing = clearRecord();
    if (clearAt >= 0) {
        const QByteArray batch = recordBatch(9, 100, 600);
        // Cuts the batch at a record's boundary and sets the clear between the halves. The half
        // before it must vanish from the replay and the half after it must stay.
        clearing = batch.left(clearAt * qsizetype(kRecordSize)) + clearing + batch.mid(clearAt * qsizetype(kRecordSize));
    }
    file.append(clearing.constData(), std::size_t(clearing.size()));
    const QByteArray cleared = replayOf(clearing);
    QVERIFY(cleared.startsWith(clearRecord()));
    QCOMPARE(history.replay(), cleared);
    // Read beside the live file: the lock is on the path, so the contents are read raw.
    const RoomContents contents = RoomContents::read(m_path);
    // Compared with the raw records of the file, not their replay, so old records left in front of
    // the clear would show.
    QCOMPARE(contents.records, cleared);
    QVERIFY2(QFileInfo(m_path).size() < oldSize, qPrintable(QString::number(QFileInfo(m_path).size())));
    QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".tmp")));

    // The compaction put a new file in place; this append shows that journalling goes on in that
    // one and that a reload joins both.
    const QByteArray later = recordBatch(9, 200, 50);
    file.append(later.constData(), std::size_t(later.size()));
    file.close();
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.refusal, QString());
    QCOMPARE(opened.replay, replayOf(clearing + later));
    QVERIFY(opened.replay.startsWith(clearRecord()));
}

// A relay killed while it clears a large room leaves the whole old room or the cleared
// one, never a mix: the kills fall over the whole of the clear, from before its
// compaction starts to after its rename.
void TestRoomFile::killedWhileClearing()
{
    constexpr int kKills = 16;
    // A journal of nearly kCompactionThreshold: the largest file a relay clears.
    const WrittenRoom room = writeRoom(m_path, QList<int>(30, 16000));
    const QByteArray large = readAll(m_path);
    QVERIFY(large.size() > (qint64(3) << 20));
    const QByteArray oldRoom = replayOf(firstBatches(room, int(room.batches.size())));
    const QByteArray clearedRoom = clearRecord();

    // Starts the writer on the large room and waits until it has opened it; false when
    // it does not get there.
    const auto startClearing = [&](QProcess &writer) {
        QFile::remove(m_path);
        writeAll(m_path, large);
        writer.start(QStringLiteral(ROOMWRITER_PATH), {QStringLiteral("--clear"), m_path});
        if (!writer.waitForStarted(5000))
            return false;
        // Output may arrive in pieces, so it waits until a whole line is there and gives up after
        // 10 s of silence.
        while (!writer.canReadLine())
            if (!writer.waitForReadyRead(10000))
                return false;
        return writer.readLine().trimmed() == "opened";
    };

    // How long a whole clear takes here, so that the kills spread over it.
    QElapsedTimer clock;
    qint64 clearNs = 0;
    {
        QProcess writer;
        QVERIFY(startClearing(writer));
        // Started when "opened" has been read, the same moment from which the kills are timed. The
        // measure runs until the process has ended, so it covers the clear and a little more.
        clock.start();
        QVERIFY(writer.waitForFinished(10000));
        clearNs = clock.nsecsElapsed();
        QCOMPARE(writer.readAll().trimmed(), QByteArray("cleared"));
        QCOMPARE(openRoom(m_path).replay, clearedRoom);
    }

    int old = 0;
    int cleared = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        QProcess writer;
        QVERIFY(startClearing(writer));
        // Spreads the kills evenly: number 0 comes at once, number 14 after the full measured
        // time, and number 15 at 15/14 of it, to reach past the rename even if this run is slower.
        const qint64 after = clearNs * kill / (kKills - 2);
        clock.start();
        while (clock.nsecsElapsed() < after)
            ; // a sleep would wake far too late for the short kills
        ::kill(pid_t(writer.processId()), SIGKILL);
        QVERIFY(writer.waitForFinished(5000));
        const Opened opened = openRoom(m_path);
        QCOMPARE(opened.refusal, QString());
        QVERIFY2(opened.replay == oldRoom || opened.replay == clearedRoom,
                 qPrintable(QStringLiteral("killed %1 ns into the clear").arg(after)));
        // The counts are reported and not checked, since how the kills fall depends on the speed
        // of the machine; what is checked is that each result is one of the two whole rooms.
        ++(opened.replay == oldRoom ? old : cleared);
        QVERIFY(!QFileInfo::exists(m_path + QStringLiteral(".tmp")));
    }
    qInfo("of %d kills, %d left the old room and %d the cleared one (a clear takes %lld us)", kKills, old, cleared,
          clearNs / 1000);
}

void TestRoomFile::placesThatCannotHoldARoom_data()
{
    // Places that refuse even root, who passes every permission check.
    QTest::addColumn<QString>("place");
    // %1 stands for the test's folder, whose name is not known until the test runs.
    QTest::addColumn<QString>("reason");
    QTest::newRow("a folder that does not exist") << QStringLiteral("missing/room.sketch")
                                                  << QStringLiteral("the folder %1/missing does not exist");
    QTest::newRow("a folder that is a regular file") << QStringLiteral("plain-file/room.sketch")
                                                     << QStringLiteral("Not a directory");
    QTest::newRow("the kernel's process folder") << QStringLiteral("/proc/sketchpad-room.sketch")
                                                 << QStringLiteral("cannot create");
}

// A room that cannot be written from the start stops the relay: it is never a room kept
// in memory that the operator believes is on disk.
void TestRoomFile::placesThatCannotHoldARoom()
{
    QFETCH(QString, place);
    QFETCH(QString, reason);
    writeAll(m_dir->filePath(QStringLiteral("plain-file")), "not a folder");
    // A place that starts with a slash is used as it is; the others lie inside the test's folder.
    const QString path = place.startsWith(QLatin1Char('/')) ? place : m_dir->filePath(place);
    PadHistory history;
    RoomFile file(path, kAlways, history);
    QSignalSpy failures(&file, &RoomFile::failed);
    QString refusal;
    try {
        file.open();
    } catch (const RoomFileError &error) {
        refusal = QString::fromUtf8(error.what());
    }
    QVERIFY2(refusal.startsWith(path + QStringLiteral(": ")) && refusal.contains(reason.arg(m_dir->path())),
             qPrintable(refusal));
    // At the start a failure is thrown to the caller and not sent as failed(), which is for a room
    // that was already being written.
    QCOMPARE(failures.size(), 0);
    QVERIFY(!QFileInfo::exists(path));
}

void TestRoomFile::hostileFilesAreRefusedAtOnce_data()
{
    QTest::addColumn<Hostile>("hostile");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a FIFO, which a plain open waits on for ever") << Hostile::Fifo << "not a regular file but a FIFO";
    QTest::newRow("a socket") << Hostile::Socket << "not a regular file but a socket";
    QTest::newRow("a device") << Hostile::Device << "not a regular file but a device";
    QTest::newRow("a folder") << Hostile::Folder << "not a regular file but a folder";
    QTest::newRow("a symbolic link to nothing") << Hostile::LinkToNothing << "a symbolic link to nothing";
    QTest::newRow("a room with a tail of 1 GiB of zeros") << Hostile::HugeZeroTail
                                                          << "damaged: 1073741824 bytes, more than a room file ever holds";
}

// Whatever is at the path, opening returns at once with a refusal, and leaves it as it was.
void TestRoomFile::hostileFilesAreRefusedAtOnce()
{
    QFETCH(Hostile, hostile);
    QFETCH(QString, reason);
    const QByteArray local = QFile::encodeName(m_path);
    int held = -1;
    switch (hostile) {
    case Hostile::Fifo:
        QCOMPARE(::mkfifo(local.constData(), 0600), 0);
        break;
    case Hostile::Socket: {
        // Binding makes the socket file. The descriptor is kept until the room has been refused,
        // so the file belongs to a live socket while it is opened.
        held = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must be shorter than sun_path, with room for the closing zero, which is already
        // there because the address starts out zeroed.
        QVERIFY(std::size_t(local.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, local.constData(), std::size_t(local.size()));
        QCOMPARE(::bind(held, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        break;
    }
    case Hostile::Device:
        if (::mknod(local.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            SKIP_OR_FAIL("cannot make a device node here (no CAP_MKNOD)");
        break;
    case Hostile::Folder:
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("room.sketch")));
        break;
    case Hostile::LinkToNothing:
        QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("gone")), m_path));
        break;
    case Hostile::HugeZeroTail: {
        // A real room comes first, so the header and first blocks are valid and only the size of
        // 1073741824 bytes gives it away.
        writeRoom(m_path, {3});
        QFile file(m_path);
        QVERIFY(file.resize(qint64(1) << 30)); // sparse: no disk, but read whole it is 1 GiB
        break;
    }
    }
    // The type is part of the mode, so a FIFO or link replaced by a regular file would be noticed
    // as well.
    const mode_t before = modeOf(m_path);
    const qint64 sizeBefore = QFileInfo(m_path).size();
    // A start that hangs is the fault: let it end the test rather than the test's time limit.
    ::alarm(20);
    const Opened opened = openRoom(m_path);
    ::alarm(0);
    if (held >= 0)
        ::close(held);
    QVERIFY2(opened.refusal.startsWith(m_path + QStringLiteral(": ") + reason), qPrintable(opened.refusal));
    QCOMPARE(modeOf(m_path), before);
    QCOMPARE(QFileInfo(m_path).size(), sizeBefore);
    QCOMPARE(opened.failures, QStringList());
}

// Two writers on one file would corrupt it: the second is refused before it touches
// anything, and the first goes on as if it were alone.
void TestRoomFile::secondWriterIsRefused()
{
    PadHistory history;
    const QByteArray first = recordBatch(4, 0, 500);
    // Prepared one record larger than a block so that the first writer has to replace its file by
    // a compaction after the intruder was turned away.
    const QByteArray second = recordBatch(4, 1, int(kMaxBlockPayload / kRecordSize) + 1);
    {
        RoomFile file(m_path, kAlways, history);
        file.open();
        file.append(first.constData(), std::size_t(first.size()));
        // Both writers live in this one process, so the lock has to hold between two openings
        // within a process, and the pid in the message is the test's own.
        const Opened intruder = openRoom(m_path);
        QCOMPARE(intruder.refusal, QStringLiteral("%1: in use by another relay (pid %2, holding %1.lock)")
                                       .arg(m_path)
                                       .arg(::getpid()));
        // More than a block: the next commit compacts through FILE.tmp.
        file.append(second.constData(), std::size_t(second.size()));
        QVERIFY(file.isWriting());
    }
    // Closed, the room is free for the next relay.
    const Opened next = openRoom(m_path);
    QCOMPARE(next.refusal, QString());
    QCOMPARE(next.replay, replayOf(first + second));
}

void TestRoomFile::secondPathToTheRoomIsRefused_data()
{
    QTest::addColumn<SecondPath>("secondPath");
    QTest::newRow("a hard link beside it") << SecondPath::HardLinkBeside;
    QTest::newRow("a hard link in another folder") << SecondPath::HardLinkElsewhere;
    QTest::newRow("a hard link to the file a compaction wrote") << SecondPath::HardLinkAfterACompaction;
}

// A second name for the same file has a lock file of its own beside it: the lock on the
// file itself must refuse the second relay, and follow the room into every compaction.
void TestRoomFile::secondPathToTheRoomIsRefused()
{
    QFETCH(SecondPath, secondPath);
    // Made in all rows, though only one puts its link there.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("elsewhere")));
    const QString link = m_dir->filePath(secondPath == SecondPath::HardLinkElsewhere ? QStringLiteral("elsewhere/room")
                                                                                      : QStringLiteral("link.sketch"));
    const QByteArray first = recordBatch(12, 0, 500);
    const QByteArray large = recordBatch(12, 1, int(kMaxBlockPayload / kRecordSize) + 1);
    const QByteArray last = recordBatch(12, 2, 30);
    PadHistory history;
    RoomFile file(m_path, kAlways, history);
    file.open();
    file.append(first.constData(), std::size_t(first.size()));
    // Here the compaction comes first, so the link is made to the file that replaced the original:
    // the lock must have moved to that one. The other rows compact after the intruder; either way
    // the records arrive as first, large, last.
    if (secondPath == SecondPath::HardLinkAfterACompaction)
        file.append(large.constData(), std::size_t(large.size()));
    QCOMPARE(::link(QFile::encodeName(m_path).constData(), QFile::encodeName(link).constData()), 0);
    const QByteArray before = readAll(m_path);
    // The link's path has its own lock file, which nobody holds, so this refusal can only come
    // from the lock on the file itself.
    const Opened intruder = openRoom(link);
    QCOMPARE(intruder.refusal,
             QStringLiteral("%1: in use by another relay (pid %2) that reached the same file by another path")
                 .arg(link)
                 .arg(::getpid()));
    // The intruder must not have cut, rewritten or added anything through its own name for the
    // file.
    QCOMPARE(readAll(m_path), before);
    // The room goes on through compactions, locked all along.
    if (secondPath != SecondPath::HardLinkAfterACompaction)
        file.append(large.constData(), std::size_t(large.size()));
    file.append(last.constData(), std::size_t(last.size()));
    QVERIFY(file.isWriting());
    file.close();
    QCOMPARE(openRoom(m_path).replay, replayOf(first + large + last));
}

// The room's path is a symbolic link. Opening resolves it and works on the target, so the
// compaction's rename replaces the target and not the link; renaming over the link would leave the
// real room behind with old contents.
void TestRoomFile::linkedRoomIsFollowedOnce()
{
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("real")));
    const QString target = m_dir->filePath(QStringLiteral("real/room"));
    const WrittenRoom room = writeRoom(target, {30});
    // A relative link, which is resolved from the folder the link is in and not from the current
    // one.
    QVERIFY(QFile::link(QStringLiteral("real/room"), m_path));
    // Larger than a block, to force the compaction whose rename could destroy the link.
    const QByteArray more = recordBatch(6, 0, int(kMaxBlockPayload / kRecordSize) + 1);
    {
        PadHistory history;
        RoomFile file(m_path, kAlways, history);
        file.open();
        QCOMPARE(file.path(), target);
        file.append(more.constData(), std::size_t(more.size()));
        QVERIFY(file.isWriting());
    }
    // The compaction replaced the file the link points at, and the link is still one.
    QVERIFY(QFileInfo(m_path).isSymLink());
    QCOMPARE(openRoom(target).replay, replayOf(room.batches.at(0) + more));
    QCOMPARE(openRoom(m_path).replay, replayOf(room.batches.at(0) + more));
}

// Whoever can write the room's folder can plant FILE.tmp as a link to another file; a
// relay running as root must not write through it.
void TestRoomFile::plantedTemporaryLinkIsNeverFollowed()
{
    // Stands for a file outside the room's concern; its contents show whether anything was written
    // through the link.
    const QString victim = m_dir->filePath(QStringLiteral("victim"));
    writeAll(victim, "somebody else's file\n");
    const QString temporary = m_path + QStringLiteral(".tmp");
    const WrittenRoom room = writeRoom(m_path, {20});
    // Planted before the start: taken away, not followed.
    QVERIFY(QFile::link(victim, temporary));
    PadHistory history;
    RoomFile file(m_path, kAlways, history);
    QSignalSpy failures(&file, &RoomFile::failed);
    file.open();
    QVERIFY(!QFileInfo(temporary).isSymLink());
    // Planted while it runs: the compaction refuses it and the room goes on in memory.
    QVERIFY(QFile::link(victim, temporary));
    const QByteArray more = recordBatch(8, 0, int(kMaxBlockPayload / kRecordSize) + 1);
    file.append(more.constData(), std::size_t(more.size()));
    // The append returns with the failure already told. The message's "File exists" shows that
    // FILE.tmp is created as a new file or not at all, so a name that is taken stops the
    // compaction.
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().first().toString().contains(temporary + QStringLiteral(": cannot write (create: File exists)")),
             qPrintable(failures.first().first().toString()));
    QCOMPARE(readAll(victim), QByteArray("somebody else's file\n"));
    QVERIFY(QFileInfo(temporary).isSymLink());
    // The records are in the history though they never reached the file, which below still loads
    // as it was before this append.
    QCOMPARE(history.replay(), replayOf(room.batches.at(0) + more));
    file.close();
    QCOMPARE(openRoom(m_path).replay, replayOf(room.batches.at(0)));
}

// %1 in the words to expect is the room's size before the loss, which the test fills in once the
// file is written.
void TestRoomFile::fileLostWhileWriting_data()
{
    QTest::addColumn<Loss>("loss");
    QTest::addColumn<bool>("appendAfter");
    QTest::addColumn<QString>("said");
    QTest::newRow("deleted, then a clean stop") << Loss::Deleted << false << "deleted";
    QTest::newRow("deleted, then more records") << Loss::Deleted << true << "deleted";
    QTest::newRow("another file moved over it, then a clean stop")
        << Loss::ReplacedByRename << false << "replaced by another file";
    QTest::newRow("another file moved over it, then more records")
        << Loss::ReplacedByRename << true << "replaced by another file";
    QTest::newRow("cut to nothing, then a clean stop") << Loss::CutToNothing << false << "cut from %1 to 0 bytes";
    QTest::newRow("cut to nothing, then more records") << Loss::CutToNothing << true << "cut from %1 to 0 bytes";
    QTest::newRow("cut short, then more records") << Loss::CutShort << true << "cut from %1 to 1000 bytes";
    QTest::newRow("grown by another program, then more records")
        << Loss::GrownByAnother << true << "grown from %1 to";
}

// The room written to a file that is no longer at its path would be lost at the next
// start: the next commit notices and writes it there afresh, saying so once.
void TestRoomFile::fileLostWhileWriting()
{
    QFETCH(Loss, loss);
    QFETCH(bool, appendAfter);
    QFETCH(QString, said);
    const QByteArray before = recordBatch(2, 0, 300);
    const QByteArray after = recordBatch(2, 1, 40);
    QStringList notices;
    {
        PadHistory history;
        RoomFile file(m_path, kAlways, history);
        QObject::connect(&file, &RoomFile::notice, [&](const QString &line) { notices << line; });
        QSignalSpy failures(&file, &RoomFile::failed);
        file.open();
        file.append(before.constData(), std::size_t(before.size()));
        const QByteArray localPath = QFile::encodeName(m_path);
        // Has to be read before the damage: 44 + 28 + 300 * 8 = 2472 bytes, so the cut to 1000 is
        // announced as "cut from 2472 to 1000 bytes".
        if (said.contains(QStringLiteral("%1")))
            said = said.arg(QFileInfo(m_path).size());
        switch (loss) {
        case Loss::Deleted:
            QVERIFY(QFile::remove(m_path));
            break;
        case Loss::ReplacedByRename: {
            const QString other = m_dir->filePath(QStringLiteral("other"));
            writeAll(other, "moved over the room\n");
            QCOMPARE(::rename(QFile::encodeName(other).constData(), localPath.constData()), 0);
            break;
        }
        case Loss::CutToNothing:
            QCOMPARE(::truncate(localPath.constData(), 0), 0);
            break;
        case Loss::CutShort:
            QCOMPARE(::truncate(localPath.constData(), 1000), 0);
            break;
        case Loss::GrownByAnother: {
            // Within this case the name means a plain QFile and hides the RoomFile, which stays
            // open meanwhile.
            QFile file(m_path);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(QByteArray("JRNL\0\0\0\0", 8)), 8);
            break;
        }
        }
        if (appendAfter) {
            file.append(after.constData(), std::size_t(after.size()));
            file.append(after.constData(), std::size_t(after.size()));
        }
        file.close();
        // A file that could be written afresh is a matter for a notice, not a failure.
        QCOMPARE(failures.size(), 0);
    }
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().startsWith(m_path + QStringLiteral(": ") + said), qPrintable(notices.first()));
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.refusal, QString());
    // The records from before the loss have to be back as well: they come from the history in
    // memory, as the old file is out of reach or spoiled.
    QCOMPARE(opened.replay, replayOf(appendAfter ? before + after + after : before));
}

// Under a umask of 022 a file made with common defaults would be readable by all (0644), so 0600
// shows that the relay asks for the narrow mode itself.
void TestRoomFile::newFilesAreTheRelaysAlone()
{
    // The umask belongs to the whole process, so the one before is kept and put back at the end.
    const mode_t previous = ::umask(022);
    {
        PadHistory history;
        RoomFile file(m_path, kAlways, history);
        file.open();
        QCOMPARE(modeOf(m_path) & 07777, mode_t(0600));
        QCOMPARE(modeOf(m_path + QStringLiteral(".lock")) & 07777, mode_t(0600));
        // A mode the operator gave the room survives a compaction.
        QCOMPARE(::chmod(QFile::encodeName(m_path).constData(), 0640), 0);
        // Forces a compaction, which makes a new file; the 0640 has to be carried over to it from
        // the old one.
        const QByteArray more = recordBatch(8, 0, int(kMaxBlockPayload / kRecordSize) + 1);
        file.append(more.constData(), std::size_t(more.size()));
        QVERIFY(file.isWriting());
    }
    ::umask(previous);
    QCOMPARE(modeOf(m_path) & 07777, mode_t(0640));
}

void TestRoomFile::writeFailureKeepsTheRoomInMemory_data()
{
    QTest::addColumn<QString>("policy");
    QTest::newRow("found by the append that waits for it") << "always";
    QTest::newRow("found by the writer's thread, told through the event loop") << "10ms";
}

// Makes writes fail part of the way through a run of small commits and checks three things: one
// failure is told, the history has all the records, and the file still loads as a prefix of them.
void TestRoomFile::writeFailureKeepsTheRoomInMemory()
{
    QFETCH(QString, policy);
    // A file size limit fails writes for root too, as a full disk would: short writes,
    // then EFBIG (with SIGXFSZ ignored).
    const WrittenRoom room = writeRoom(m_path, {10});
    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    PadHistory history;
    RoomFile file(m_path, *SyncPolicy::parse(policy), history);
    QSignalSpy failures(&file, &RoomFile::failed);
    file.open();
    rlimit limited = original;
    // Only the soft limit is lowered, so the test can raise it again without privileges. The room
    // starts at 152 bytes and a batch of 20 records takes 188 as its own block: 21 fit (4100
    // bytes), and the next gets 96 bytes in before the limit of 4196.
    limited.rlim_cur = 4096 + 100;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QByteArray appended;
    for (int index = 1; index < 40; ++index) {
        const QByteArray batch = recordBatch(3, index, 20);
        appended += batch;
        file.append(batch.constData(), std::size_t(batch.size()));
        // Each batch its own commit, as on a relay whose records trickle in.
        QTest::qWait(policy == QLatin1String("always") ? 0 : 15);
    }
    // Under the interval policy the failure comes through the event loop, which this wait keeps
    // running.
    QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 5000);
    // The limit and the signal's handler apply to the whole process and are put back before the
    // room is reopened, as opening may need to write.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previousHandler);
    // Told once, though both the waiting append and the writer's thread saw it.
    QCoreApplication::processEvents();
    QCOMPARE(failures.size(), 1);
    QVERIFY(!file.isWriting());
    // Includes the batches appended after the failure, when nothing was written any more.
    QCOMPARE(history.replay(), replayOf(room.batches.at(0) + appended));
    // The file keeps a prefix: every block that went in whole, and a torn one at most.
    file.close();
    const Opened opened = openRoom(m_path);
    QCOMPARE(opened.refusal, QString());
    bool prefix = false;
    // On the pass for index this holds batches 0 to index - 1, so the longest prefix tried lacks
    // the last batch. A file that held all of them would fail the test, since then the limit would
    // not have stopped anything.
    QByteArray records = room.batches.at(0);
    for (int index = 1; index < 40 && !prefix; ++index) {
        prefix = opened.replay == replayOf(records);
        records += recordBatch(3, index, 20);
    }
    QVERIFY(prefix);
    QVERIFY(QFileInfo(m_path).size() <= 4096 + 100);
}

QTEST_GUILESS_MAIN(TestRoomFile)
#include "tst_roomfile.moc"
