// The record framer: whatever sizes a stream arrives in, exactly its whole records come
// out, in order, through either way of feeding it, and a record cut short by the end of
// a stream never reaches the next one.

#include "net/recordframer.h"

#include <QtTest>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string streamOf(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char(i * 131 + (i >> 8) + 1);
    return bytes;
}

std::string wholeRecordsOf(const std::string &stream)
{
    return stream.substr(0, stream.size() - stream.size() % kRecordSize);
}

struct Framed
{
    std::string records;
    bool onlyWholeRecords = true;
    std::size_t pending = 0;
};

// Feeds the pieces through take().
Framed takeAll(const std::string &stream, const std::vector<std::size_t> &cuts)
{
    RecordFramer framer;
    Framed out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
        framer.take(stream.data() + from, to - from, [&](const char *records, std::size_t size) {
            out.onlyWholeRecords = out.onlyWholeRecords && size > 0 && size % kRecordSize == 0;
            out.records.append(records, size);
        });
        from = to;
    }
    out.pending = framer.pending();
    return out;
}

// Feeds the pieces as a reader with a buffer of its own does: the kept bytes in front,
// the piece read after them.
Framed readAll(const std::string &stream, const std::vector<std::size_t> &cuts)
{
    RecordFramer framer;
    Framed out;
    std::vector<char> buffer;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
        buffer.assign(kRecordSize - 1 + (to - from), '\0');
        const std::size_t kept = framer.prefixInto(buffer.data());
        std::memcpy(buffer.data() + kept, stream.data() + from, to - from);
        const std::size_t whole = framer.keepTail(buffer.data(), kept + (to - from));
        out.onlyWholeRecords = out.onlyWholeRecords && whole % kRecordSize == 0;
        out.records.append(buffer.data(), whole);
        from = to;
    }
    out.pending = framer.pending();
    return out;
}

} // namespace

class TestRecordFramer : public QObject
{
    Q_OBJECT
private slots:
    void splitAnywhere_data();
    void splitAnywhere();
    void evenPieces_data();
    void evenPieces();
    void endOfStreamMidRecord();
    void wholeRecordsHandedWhereTheyLie();
};

void TestRecordFramer::splitAnywhere_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty stream") << 0;
    QTest::newRow("less than a record") << 5;
    QTest::newRow("one record") << int(kRecordSize);
    QTest::newRow("one record and a byte") << int(kRecordSize) + 1;
    QTest::newRow("records and a tail one short of a record") << 4 * int(kRecordSize) + int(kRecordSize) - 1;
    QTest::newRow("five whole records") << 5 * int(kRecordSize);
}

// Every way of cutting the stream in three pieces, empty ones included.
void TestRecordFramer::splitAnywhere()
{
    QFETCH(int, size);
    const std::string stream = streamOf(std::size_t(size));
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        for (std::size_t b = a; b <= stream.size(); ++b) {
            const std::vector<std::size_t> cuts{a, b};
            for (const Framed &framed : {takeAll(stream, cuts), readAll(stream, cuts)}) {
                QVERIFY2(framed.onlyWholeRecords, qPrintable(QStringLiteral("cut at %1 and %2").arg(a).arg(b)));
                QVERIFY2(framed.records == wholeRecordsOf(stream),
                         qPrintable(QStringLiteral("cut at %1 and %2").arg(a).arg(b)));
                QCOMPARE(framed.pending, stream.size() % kRecordSize);
            }
        }
    }
}

void TestRecordFramer::evenPieces_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    QTest::newRow("byte by byte") << 1001 << 1;
    QTest::newRow("pieces of a record less one") << 1001 << int(kRecordSize) - 1;
    QTest::newRow("pieces of a record and one") << 1001 << int(kRecordSize) + 1;
    QTest::newRow("large stream in odd pieces") << (4 << 20) + 3 << 65521;
    QTest::newRow("large stream at once") << (4 << 20) + 5 << (4 << 20) + 5;
}

void TestRecordFramer::evenPieces()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    const std::string stream = streamOf(std::size_t(size));
    std::vector<std::size_t> cuts;
    for (std::size_t at = std::size_t(piece); at < stream.size(); at += std::size_t(piece))
        cuts.push_back(at);
    for (const Framed &framed : {takeAll(stream, cuts), readAll(stream, cuts)}) {
        QVERIFY(framed.onlyWholeRecords);
        QVERIFY(framed.records == wholeRecordsOf(stream));
        QCOMPARE(framed.pending, stream.size() % kRecordSize);
    }
}

// The start of a record the end of one stream cut off is dropped: the next stream frames
// from its own first byte.
void TestRecordFramer::endOfStreamMidRecord()
{
    const std::string first = streamOf(2 * kRecordSize + 3);
    const std::string second = streamOf(2 * kRecordSize).substr(kRecordSize) + streamOf(kRecordSize);
    RecordFramer taking;
    RecordFramer reading;
    std::string records;
    const auto sink = [&](const char *data, std::size_t size) { records.append(data, size); };
    taking.take(first.data(), first.size(), sink);
    std::vector<char> buffer(kRecordSize - 1 + first.size());
    std::copy(first.begin(), first.end(), buffer.begin());
    QCOMPARE(reading.keepTail(buffer.data(), first.size()), 2 * kRecordSize);
    QCOMPARE(taking.pending(), std::size_t(3));
    QCOMPARE(reading.pending(), std::size_t(3));

    taking.reset();
    reading.reset();
    QCOMPARE(taking.pending(), std::size_t(0));
    QCOMPARE(reading.prefixInto(buffer.data()), std::size_t(0));
    records.clear();
    taking.take(second.data(), second.size(), sink);
    QVERIFY(records == second);
}

// No copy but of the kept bytes: a run of whole records is handed on from the input
// itself, after the kept record, once completed, on its own.
void TestRecordFramer::wholeRecordsHandedWhereTheyLie()
{
    const std::string stream = streamOf(kRecordSize + (1 << 20) + 2);
    RecordFramer framer;
    struct Call
    {
        const char *data;
        std::string bytes;
    };
    std::vector<Call> calls;
    const auto sink = [&](const char *data, std::size_t size) { calls.push_back({data, std::string(data, size)}); };
    framer.take(stream.data(), 3, sink);
    QVERIFY(calls.empty());
    framer.take(stream.data() + 3, stream.size() - 3, sink);
    QCOMPARE(calls.size(), std::size_t(2));
    QVERIFY(calls[0].bytes == stream.substr(0, kRecordSize));
    QCOMPARE(calls[1].data, stream.data() + kRecordSize);
    QCOMPARE(calls[1].bytes.size(), std::size_t(1) << 20);
    QCOMPARE(framer.pending(), std::size_t(2));
}

QTEST_APPLESS_MAIN(TestRecordFramer)
#include "tst_recordframer.moc"
