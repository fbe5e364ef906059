// The point record on the wire and the texts of socket failures.

#include "net/drawpoint.h"
#include "net/socketerror.h"

#include <QtTest>

#include <cerrno>
#include <climits>

// Checks in both directions how a point becomes eight bytes, how a clear record is recognised
// among received bytes, and what a socket failure says. Qt Test runs each function ending in _data
// first and then calls the test of the same name once per row, which fetches its columns by name.
// Expected bytes and texts are written out as literals, so an encoder and a decoder with the same
// mistake cannot confirm each other. The class has no fields, so no test depends on another having
// run.
class TestDrawPoint : public QObject
{
    Q_OBJECT
private slots:
    void wireFormat_data();
    void wireFormat();
    void decodeReadsAnyOffset();
    void wireConstants();
    void clearRecord_data();
    void clearRecord();
    void errorTexts_data();
    void errorTexts();
};

void TestDrawPoint::wireFormat_data()
{
    QTest::addColumn<qint32>("x");
    QTest::addColumn<qint32>("y");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("small positive") << 1 << 2 << QByteArray("0100000002000000");
    QTest::newRow("negative and two bytes") << -1 << 300 << QByteArray("ffffffff2c010000");
    QTest::newRow("origin") << 0 << 0 << QByteArray("0000000000000000");
    // 100000 is 0x000186a0, sent low byte first as a0 86 01 00; -100000 is 0xfffe7960 in two's
    // complement, sent as 60 79 fe ff.
    QTest::newRow("three bytes, both signs") << 100000 << -100000 << QByteArray("a08601006079feff");
    QTest::newRow("extremes") << INT_MIN << INT_MAX << QByteArray("00000080ffffff7f");
    QTest::newRow("extremes swapped") << INT_MAX << INT_MIN << QByteArray("ffffff7f00000080");
    // A swap of any two bytes, or of X and Y, changes this result, which rows with repeated bytes
    // could miss.
    QTest::newRow("every byte distinct") << 0x04030201 << 0x08070605 << QByteArray("0102030405060708");
}

// X then Y, each signed 32-bit little-endian, and decoding gives the same point back.
void TestDrawPoint::wireFormat()
{
    QFETCH(qint32, x);
    QFETCH(qint32, y);
    QFETCH(QByteArray, hex);

    const RecordBytes record = encodeRecord({x, y});
    // The length is passed explicitly because a record may contain zero bytes. toHex writes lower
    // case, so the rows must too.
    QCOMPARE(QByteArray(record.data(), qsizetype(record.size())).toHex(), hex);

    const QByteArray bytes = QByteArray::fromHex(hex);
    // decodeRecord gets only a pointer, so the row's length is checked first; a failed QCOMPARE
    // leaves the function before the read.
    QCOMPARE(bytes.size(), qsizetype(kRecordSize));
    const TDrawPoint decoded = decodeRecord(bytes.constData());
    QCOMPARE(decoded.X, x);
    QCOMPARE(decoded.Y, y);
    QVERIFY(decodeRecord(record.data()) == (TDrawPoint{x, y}));
}

// Records are decoded where they lie in a receive buffer, which need not be aligned.
void TestDrawPoint::decodeReadsAnyOffset()
{
    // None of the eight encoded bytes is zero, so a read that strays into the zeroed buffer gives
    // a different point.
    const RecordBytes record = encodeRecord({-123456789, 987654321});
    // Offsets 0 to 7 cover each misalignment within eight bytes; the last record ends at byte 15
    // of 16.
    for (int offset = 0; offset < 8; ++offset) {
        char buffer[16] = {};
        std::memcpy(buffer + offset, record.data(), record.size());
        const TDrawPoint point = decodeRecord(buffer + offset);
        QCOMPARE(point.X, -123456789);
        QCOMPARE(point.Y, 987654321);
    }
}

// Copies that talk to each other must agree on these.
void TestDrawPoint::wireConstants()
{
    QCOMPARE(kRecordSize, std::size_t(8));
    QCOMPARE(kSketchPort, quint16(51));
}

void TestDrawPoint::clearRecord_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<bool>("holdsClear");
    QTest::addColumn<int>("clearAt");
    // Both coordinates at INT_MIN: 0x80000000, low byte first, twice.
    const QByteArray clear("0000008000000080");
    // A clearAt of -1 becomes byte position -8 in the test, which no record has, so each record
    // must then be refused.
    QTest::newRow("nothing") << QByteArray() << false << -1;
    QTest::newRow("the clear record alone") << clear << true << 0;
    QTest::newRow("a point") << QByteArray("0100000002000000") << false << -1;
    QTest::newRow("X alone at its lowest") << QByteArray("0000008000000000") << false << -1;
    QTest::newRow("Y alone at its lowest") << QByteArray("0000000000000080") << false << -1;
    QTest::newRow("the lowest and the highest") << QByteArray("00000080ffffff7f") << false << -1;
    QTest::newRow("last of three") << QByteArray("0100000002000000" "0300000004000000") + clear << true << 2;
    // Bytes 4 to 11 equal the clear record, but records start at 0 and 8, so a plain byte search
    // would wrongly find it.
    QTest::newRow("straddling two records") << QByteArray("0000000000000080" "0000008000000000") << false << -1;
    QTest::newRow("a part of a record after it") << clear + QByteArray("000000") << true << 0;
    // Fifteen bytes: the second record lacks its final 80 and must not count.
    QTest::newRow("a part that would be one") << QByteArray("0100000002000000" "00000080000000") << false << -1;
}

// The bytes the check compares are the encoded clear point, and only a whole record at a
// record's place is one.
void TestDrawPoint::clearRecord()
{
    QFETCH(QByteArray, hex);
    QFETCH(bool, holdsClear);
    QFETCH(int, clearAt);

    QCOMPARE(encodeRecord(kClearPoint), kClearRecord);
    const QByteArray bytes = QByteArray::fromHex(hex);
    QCOMPARE(holdsClearRecord(bytes.constData(), std::size_t(bytes.size())), holdsClear);
    // Visits whole records only: with 11 bytes it checks position 0 and stops, since 8 + 8 exceeds
    // 11. The casts keep the arithmetic signed, as clearAt may be negative.
    for (qsizetype at = 0; at + qsizetype(kRecordSize) <= bytes.size(); at += qsizetype(kRecordSize)) {
        QCOMPARE(isClearRecord(bytes.constData() + at), at == clearAt * qsizetype(kRecordSize));
        QCOMPARE(isClearRecord(bytes.constData() + at), decodeRecord(bytes.constData() + at) == kClearPoint);
    }
}

void TestDrawPoint::errorTexts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("text");
    // What a program with a log of its own says instead: the system's words alone.
    QTest::addColumn<QString>("reason");
    // The numbers and wording expected here are those of Linux with glibc; another platform's
    // errno values or messages would fail these rows.
    QTest::newRow("refused connect") << "call" << ECONNREFUSED << "connect"
                                     << "Windows socket error: Connection refused (111), on API 'connect'"
                                     << "Connection refused";
    QTest::newRow("busy port") << "call" << EADDRINUSE << "bind"
                               << "Windows socket error: Address already in use (98), on API 'bind'"
                               << "Address already in use";
    QTest::newRow("queue overflow") << "call" << ENOBUFS << "send"
                                    << "Windows socket error: No buffer space available (105), on API 'send'"
                                    << "No buffer space available";
    QTest::newRow("reset while reading") << "call" << ECONNRESET << "recv"
                                         << "Windows socket error: Connection reset by peer (104), on API 'recv'"
                                         << "Connection reset by peer";
    QTest::newRow("unknown errno") << "call" << 9999 << "select"
                                   << "Windows socket error: Unknown error 9999 (9999), on API 'select'"
                                   << "Unknown error 9999";
    QTest::newRow("asynchronous refusal") << "asynchronous" << ECONNREFUSED << QString()
                                          << "Asynchronous socket error 111" << "Connection refused";
    QTest::newRow("asynchronous reset") << "asynchronous" << ECONNRESET << QString()
                                        << "Asynchronous socket error 104" << "Connection reset by peer";
    // With no error code there is no system message, so the reason is empty.
    QTest::newRow("no socket") << "create" << 0 << QString() << "Can't create new socket" << QString();
}

void TestDrawPoint::errorTexts()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    QFETCH(QString, api);
    QFETCH(QString, text);
    QFETCH(QString, reason);

    // A kind that matches neither name falls through to cannotCreate. The Latin-1 temporary dies
    // with this statement, so the checks below run after the pointer passed to fromCall has
    // expired.
    const ESocketError failure = kind == QLatin1String("call")
        ? ESocketError::fromCall(error, api.toLatin1().constData())
        : kind == QLatin1String("asynchronous") ? ESocketError::asynchronous(error) : ESocketError::cannotCreate();
    QCOMPARE(QString::fromUtf8(failure.what()), text);
    QCOMPARE(failure.code(), error);
    QCOMPARE(QString::fromStdString(failure.reason()), reason);
    QCOMPARE(QString::fromStdString(failure.api()), api);

    // Caught as the standard type, as the event loop's guards do.
    try {
        // Throwing copies the object, so this also checks that the text survives the copy and is
        // reached through the base class.
        throw failure;
    } catch (const std::exception &caught) {
        QCOMPARE(QString::fromUtf8(caught.what()), text);
    }
}

QTEST_GUILESS_MAIN(TestDrawPoint)
#include "tst_drawpoint.moc"
