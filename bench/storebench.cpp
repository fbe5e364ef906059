// Benchmarks of a room's memory: the history's size after a long room, how fast it
// takes records, what keeping the room in a file with the default sync costs, and how
// long reading a room file crafted to be slow takes.
// Prints "RESULT key=value" lines; fails with a non-zero exit when a result is wrong
// (a reloaded room that differs from the one in memory), never on a time.
//
//   storebench [--records N] [--reps N] [--batch N] [--dir DIR]

#include "bench/benchkit.h"
#include "net/drawpoint.h"
#include "net/padgeometry.h"
#include "store/padhistory.h"
#include "store/roomcontents.h"
#include "store/roomfile.h"
#include "store/roomfileerror.h"
#include "store/roomformat.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

const char *const bench::kProgram = "storebench";

namespace {

using bench::Clock;
using bench::fail;
using bench::median;
using bench::quantile;
using bench::secondsSince;

// Random points over an area a little larger than the pad, as a room of many people
// drawing everywhere would send: some clipped, some off the pad, most repeated.
std::vector<char> randomRecords(long long count)
{
    constexpr int kMargin = 20;
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> xs(-kMargin, kPadWidth + kMargin);
    std::uniform_int_distribution<int> ys(-kMargin, kPadHeight + kMargin);
    std::vector<char> records(std::size_t(count) * kRecordSize);
    for (long long i = 0; i < count; ++i) {
        const int x = xs(random);
        const RecordBytes record = encodeRecord({x, ys(random)});
        std::memcpy(records.data() + std::size_t(i) * kRecordSize, record.data(), kRecordSize);
    }
    return records;
}

std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

void benchHistory(const std::vector<char> &records, int reps)
{
    std::vector<double> rates;
    std::size_t heapGrowth = 0;
    QByteArray replay;
    for (int rep = 0; rep < reps; ++rep) {
        const std::size_t heapBefore = heapInUse();
        const auto start = Clock::now();
        auto history = std::make_unique<PadHistory>();
        history->append(records.data(), records.size());
        rates.push_back(double(records.size() / kRecordSize) / secondsSince(start));
        heapGrowth = heapInUse() - heapBefore;
        replay = history->replay();
    }
    std::printf("RESULT mode=history records=%zu replay_bytes=%lld replay_records=%lld max_replay_bytes=%zu "
                "memory_bytes=%zu median_records_per_s=%.0f min_records_per_s=%.0f\n",
                records.size() / kRecordSize, (long long)replay.size(), (long long)(replay.size() / 8),
                PadHistory::kPositions * kRecordSize, heapGrowth, median(rates),
                *std::min_element(rates.begin(), rates.end()));
    std::fflush(stdout);
}

// The relay's way: a batch of records per wake-up, then back to the event loop, which
// runs the file's commit timer when it is due. Returns records per second, and notes
// how long each turn of the loop took. Closing the file, once per room, is not counted.
double appendInBatches(const std::vector<char> &records, std::size_t batch, RoomFile *file, PadHistory &history,
                       std::vector<double> &turnMs)
{
    const auto start = Clock::now();
    for (std::size_t offset = 0; offset < records.size(); offset += batch * kRecordSize) {
        const auto turn = Clock::now();
        const std::size_t size = std::min(batch * kRecordSize, records.size() - offset);
        if (file)
            file->append(records.data() + offset, size);
        else
            history.append(records.data() + offset, size);
        QCoreApplication::processEvents();
        turnMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - turn).count());
    }
    return double(records.size() / kRecordSize) / secondsSince(start);
}

void benchRoomFile(const std::vector<char> &records, std::size_t batch, int reps, const QString &folder)
{
    QTemporaryDir dir(QDir(folder).filePath(QStringLiteral("storebench-XXXXXX")));
    if (!dir.isValid())
        fail("cannot make a folder in " + folder.toStdString());
    const SyncPolicy policy;
    std::vector<double> memoryRates;
    std::vector<double> fileRates;
    std::vector<double> memoryTurns;
    std::vector<double> fileTurns;
    std::vector<double> closeMs;
    qint64 fileSize = 0;
    // The two take turns, so that a burst of load on a shared machine hits both alike.
    for (int rep = 0; rep < reps; ++rep) {
        PadHistory memoryOnly;
        memoryRates.push_back(appendInBatches(records, batch, nullptr, memoryOnly, memoryTurns));

        const QString path = dir.filePath(QStringLiteral("room%1.sketch").arg(rep));
        PadHistory history;
        RoomFile file(path, policy, history);
        QObject::connect(&file, &RoomFile::failed, [](const QString &message) { fail(message.toStdString()); });
        file.open();
        fileRates.push_back(appendInBatches(records, batch, &file, history, fileTurns));
        const auto closing = Clock::now();
        file.close();
        closeMs.push_back(secondsSince(closing) * 1000.0);
        fileSize = QFileInfo(path).size();

        // What the file keeps must be the room in memory.
        PadHistory reloaded;
        const RoomContents contents = RoomContents::read(path);
        if (contents.hasTornTail())
            fail("the closed file has a torn tail");
        reloaded.append(contents.records.constData(), std::size_t(contents.records.size()));
        if (reloaded.replay() != history.replay() || history.replay() != memoryOnly.replay())
            fail("the reloaded room differs from the room in memory");
    }
    std::printf("RESULT mode=roomfile sync=%s records=%zu batch=%zu file_bytes=%lld "
                "memory_records_per_s=%.0f file_records_per_s=%.0f file_vs_memory=%.3f "
                "memory_turn_max_ms=%.2f file_turn_p99_ms=%.3f file_turn_max_ms=%.2f close_ms=%.1f\n",
                qPrintable(policy.toString()), records.size() / kRecordSize, batch, fileSize, median(memoryRates),
                median(fileRates), median(fileRates) / median(memoryRates), quantile(memoryTurns, 1.0),
                quantile(fileTurns, 0.99), quantile(fileTurns, 1.0), median(closeMs));
    std::fflush(stdout);
}

// The longest tail that may still be torn, made of block headers whose lengths are valid
// at half of its offsets and whose checksums all fail: a search that checksummed a
// whole block at each offset would take minutes.
void benchCraftedTail(int reps)
{
    QByteArray bytes = encodeRoomHeader();
    appendRoomBlock(bytes, BlockKind::Snapshot, 0, 0, nullptr, 0);
    const qsizetype intact = bytes.size();
    QByteArray header("JRNL\0\0\0\0", 8);
    qToLittleEndian<quint32>(quint32(kMaxBlockPayload / 2), header.data() + 4);
    while (bytes.size() + header.size() <= intact + qsizetype(kMaxBlockSize))
        bytes += header;
    std::vector<double> ms;
    for (int rep = 0; rep < reps; ++rep) {
        const auto start = Clock::now();
        RoomContents contents;
        try {
            contents = RoomContents::parse(bytes, QStringLiteral("crafted"));
        } catch (const RoomFileError &error) {
            fail(std::string("the crafted tail was refused: ") + error.what());
        }
        ms.push_back(secondsSince(start) * 1000.0);
        if (contents.intactSize != intact || !contents.records.isEmpty())
            fail("the crafted tail was not dropped as torn");
    }
    std::printf("RESULT mode=recovery tail_bytes=%lld read_ms=%.1f\n", qint64(bytes.size() - intact), median(ms));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const bench::Options options(argc, argv, 1);
    const long long count = options.number("records", 10000000);
    const int reps = int(options.number("reps", 3));
    const long long batch = options.number("batch", 1024);
    const QString folder = options.has("dir") ? QString::fromLocal8Bit(options.text("dir", "").c_str()) : QDir::tempPath();
    if (count < 1 || reps < 1 || batch < 1)
        fail("bad options");
    const std::vector<char> records = randomRecords(count);
    benchHistory(records, reps);
    benchRoomFile(records, std::size_t(batch), reps, folder);
    benchCraftedTail(reps);
    return 0;
}
