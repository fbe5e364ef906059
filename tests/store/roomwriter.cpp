// Test helper: appends reproducible batches to a room file, each synced before it says
// "committed N" on standard output, until it has written them all or is killed.
//   roomwriter FILE SEED BATCHES RECORDS_PER_BATCH
// Or opens the room, says "opened", clears it and says "cleared".
//   roomwriter --clear FILE

#include "store/padhistory.h"
#include "store/roomfile.h"
#include "tests/store/recordbatch.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--clear")) {
        PadHistory history;
        RoomFile file(arguments.at(2), *SyncPolicy::parse(QStringLiteral("always")), history);
        file.open();
        std::printf("opened\n");
        std::fflush(stdout);
        const RecordBytes clear = encodeRecord(kClearPoint);
        file.append(clear.data(), clear.size());
        std::printf("cleared\n");
        std::fflush(stdout);
        return 0;
    }
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: roomwriter FILE SEED BATCHES RECORDS_PER_BATCH\n");
        return 1;
    }
    PadHistory history;
    RoomFile file(arguments.at(1), *SyncPolicy::parse(QStringLiteral("always")), history);
    QObject::connect(&file, &RoomFile::failed, [](const QString &message) {
        std::fprintf(stderr, "roomwriter: %s\n", qPrintable(message));
        std::exit(1);
    });
    file.open();
    const quint32 seed = arguments.at(2).toUInt();
    const int batches = arguments.at(3).toInt();
    const int records = arguments.at(4).toInt();
    for (int index = 0; index < batches; ++index) {
        const QByteArray batch = recordBatch(seed, index, records);
        file.append(batch.constData(), std::size_t(batch.size()));
        std::printf("committed %d\n", index + 1);
        std::fflush(stdout);
    }
    return 0;
}
