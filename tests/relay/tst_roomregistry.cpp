/*
 * Tests a registry of relay rooms through its public calls, from a room's making by name to its
 * removal by a sweep once it has stood empty long enough. A fixture joins the registry to a clock
 * that moves when a test sets it and to a log the test can read, so no test sleeps through a grace
 * period. Test members stand in for connections and collect the bytes a room hands them, which are
 * then compared with what was published. The cases also cover room files outliving their registry,
 * refusals and their counters, the metrics text and the sharing callbacks.
 */
#include "app/roommetrics.h"
#include "app/roomregistry.h"
#include "net/metricswriter.h"
#include "net/drawpoint.h"
#include "net/roommember.h"
#include "store/roomfile.h"

#include <QtTest>

#include <map>
#include <memory>

namespace {

// A member that takes everything and keeps what it took.
class Member : public RoomMember
{
public:
    // Reports the full size as written, so a room has no unsent remainder to hold for this member
    // and what it sent can be checked in taken at once.
    std::size_t write(const char *data, std::size_t size) override
    {
        taken.append(data, qsizetype(size));
        return size;
    }
    void waitWritable(bool) override {}
    void resumeInput() override {}
    void dismiss() override {}

    QByteArray taken;
};

// Makes count encoded records that can be told apart: X runs up from from, Y from 0. records(3,
// 10) holds (10, 0), (11, 1) and (12, 2).
QByteArray records(int count, quint16 from)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        const RecordBytes record = encodeRecord(TDrawPoint{qint32(from + i), qint32(i)});
        bytes.append(record.data(), qsizetype(record.size()));
    }
    return bytes;
}

// A registry on a clock the test moves, and its log.
struct Fixture
{
    // Both callbacks capture this, so a Fixture must stay where it was built; a copy's registry
    // would still write to the first one's log and read its clock.
    explicit Fixture(RoomRegistry::Settings settings = {})
        : rooms(std::move(settings), [this](const QString &line) { log << line; })
    {
        rooms.setClock([this] { return now; });
    }

    // Names come in the order figures() gives them, and the tests compare them in that order.
    QStringList live() const
    {
        QStringList names;
        for (const auto &room : rooms.figures())
            names << QString::fromLatin1(room.name);
        names.removeFirst(); // the default room, always there
        return names;
    }

    // Starts at the clock's zero, so a step "at 59" means 59 seconds after the first rooms were
    // made.
    RoomRegistry::Clock::time_point now{};
    QStringList log;
    // Declared last, so that now and log are there before the registry is built and outlast it;
    // its callbacks use both.
    RoomRegistry rooms;
};

} // namespace

// How the relay's rooms come and go, and what they keep.
class TestRoomRegistry : public QObject
{
    Q_OBJECT
private slots:
    void emptyRoomsGoAfterTheirGrace_data();
    void emptyRoomsGoAfterTheirGrace();
    void roomsBeyondTheMostAreRefused();
    void namesOutsideTheRuleAreRefused_data();
    void namesOutsideTheRuleAreRefused();
    void roomsKeepTheirFiles();
    void aDamagedFileRefusesItsRoomAlone();
    void eachRoomHasItsOwnOrder();
    void metricsShowTheBusiestRoomsAndSumTheRest();
    void namedRoomsAreSharedWhileTheyLive();
};

void TestRoomRegistry::emptyRoomsGoAfterTheirGrace_data()
{
    // Steps: "enter N" looks room N up (making it), "join N"/"leave N" a member of it,
    // "at S" sets the clock to S seconds and sweeps, "live A,B" checks the named rooms
    // in memory ("live" alone: none).
    QTest::addColumn<QStringList>("steps");
    // With no member ever there, the grace runs from the making at 0: still held at 59, gone at
    // exactly 60.
    QTest::newRow("a room nobody joined waits its grace")
        << QStringList{"enter a", "at 59", "live a", "at 60", "live"};
    // The grace counts from the last leave, at 600, not from the making, hence 660.
    QTest::newRow("a member keeps the room however long")
        << QStringList{"enter a", "join a", "at 600", "live a", "leave a", "at 659", "live a", "at 660", "live"};
    // The second leave, at 55, sets the end to 115. Had the count from the first leave, at 10,
    // gone on, the room would be missing at 114.
    QTest::newRow("a member back within the grace starts it again")
        << QStringList{"enter a", "join a", "at 10", "leave a", "at 50", "join a", "at 55", "leave a", "at 114",
                       "live a", "at 115", "live"};
    // a is made at 0 and b at 30, so the sweep at 60 takes a and leaves b until 90.
    QTest::newRow("each room's grace is its own")
        << QStringList{"enter a", "at 30", "enter b", "at 60", "live b", "at 90", "live"};
    // live() drops the default room from its list, so the lookup after the last step is what
    // proves it is still there.
    QTest::newRow("the default room never goes")
        << QStringList{"enter default", "at 600", "live"};
    // The second a is made at 60. If it took over the first one's age, the sweep at 100 would drop
    // it; instead it lasts until 120.
    QTest::newRow("a room dropped is made afresh")
        << QStringList{"enter a", "at 60", "live", "enter a", "at 100", "live a", "at 120", "live"};
}

void TestRoomRegistry::emptyRoomsGoAfterTheirGrace()
{
    QFETCH(QStringList, steps);
    Fixture fixture;
    // Holds one member per room name, so a row must leave a room before it joins it again.
    std::map<QString, std::unique_ptr<Member>> members;
    for (const QString &step : steps) {
        const QString verb = step.section(' ', 0, 0);
        // Empty for "live" alone. That case is handled apart below, because splitting an empty
        // string gives a list of one empty name, not an empty list.
        const QString word = step.section(' ', 1);
        if (verb == "enter") {
            QString reason;
            QVERIFY2(fixture.rooms.enter(word.toLatin1(), &reason).room, qPrintable(reason));
        } else if (verb == "join") {
            auto member = std::make_unique<Member>();
            fixture.rooms.find(word.toLatin1())->join(*member);
            members[word] = std::move(member);
        } else if (verb == "leave") {
            // The room lets go of the member before the erase destroys it.
            fixture.rooms.find(word.toLatin1())->leave(*members[word]);
            members.erase(word);
        } else if (verb == "at") {
            // Sets an absolute time and sweeps at once; a row sees a room go only after an "at"
            // step.
            fixture.now = RoomRegistry::Clock::time_point(std::chrono::seconds(word.toInt()));
            fixture.rooms.sweep();
        } else if (verb == "live") {
            QCOMPARE(fixture.live(), word.isEmpty() ? QStringList() : word.split(','));
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
    QVERIFY(fixture.rooms.find("default"));
}

void TestRoomRegistry::roomsBeyondTheMostAreRefused()
{
    RoomRegistry::Settings settings;
    settings.maxRooms = 2;
    Fixture fixture(settings);
    QString reason;
    QVERIFY(fixture.rooms.enter("a", &reason).room);
    QVERIFY(fixture.rooms.enter("b", &reason).room);
    // a is live already, so it is admitted even with the registry full.
    QVERIFY(fixture.rooms.admits("a", &reason));
    QVERIFY(!fixture.rooms.admits("c", &reason));
    QVERIFY(!fixture.rooms.enter("c", &reason).room);
    QVERIFY2(reason.contains("--max-rooms") && !reason.contains('\n'), qPrintable(reason));
    // Nothing live is touched, and the rooms live and the default room are still let in.
    QCOMPARE(fixture.live(), QStringList({"a", "b"}));
    QVERIFY(fixture.rooms.enter("a", &reason).room);
    QVERIFY(fixture.rooms.enter("default", &reason).room);
    // c was turned away twice, by admits() and by enter(), but the count is 1: asking through
    // admits() does not count as a refusal.
    QCOMPARE(fixture.rooms.refusals().full, quint64(1));
    // Once one has gone, another may come.
    fixture.now += RoomRegistry::kGrace;
    // a and b were both made at time zero and never joined, so this one sweep frees both places.
    fixture.rooms.sweep();
    QVERIFY(fixture.rooms.enter("c", &reason).room);
}

void TestRoomRegistry::namesOutsideTheRuleAreRefused_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("upper case") << QByteArray("Attic");
    QTest::newRow("a dot") << QByteArray("..");
    // A room's file is its name with ".room" added, so this one would land in a subfolder.
    QTest::newRow("a slash") << QByteArray("a/b");
    QTest::newRow("empty") << QByteArray();
    // Wrong by its length alone, since "a" by itself is an accepted name.
    QTest::newRow("65 characters") << QByteArray(65, 'a');
}

void TestRoomRegistry::namesOutsideTheRuleAreRefused()
{
    QFETCH(QByteArray, name);
    QTemporaryDir folder;
    RoomRegistry::Settings settings;
    settings.folder = folder.path();
    Fixture fixture(settings);
    QString reason;
    QVERIFY(!fixture.rooms.enter(name, &reason).room);
    QVERIFY(!reason.isEmpty());
    QCOMPARE(fixture.live(), QStringList());
    // Hidden entries are listed too, because an empty name would make the file ".room", which a
    // plain listing leaves out on Unix.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestRoomRegistry::roomsKeepTheirFiles()
{
    QTemporaryDir folder;
    RoomRegistry::Settings settings;
    settings.folder = folder.path();
    settings.sync = SyncPolicy{SyncPolicy::Mode::Always};
    // The rooms get different numbers of records, so that the size checks below would notice their
    // files being swapped.
    const QByteArray drawnInA = records(3, 10);
    const QByteArray drawnInB = records(2, 40);
    {
        // The inner scope destroys the first registry before a second one opens the same folder.
        Fixture fixture(settings);
        QString reason;
        fixture.rooms.enter("a", &reason).room->publish(drawnInA.constData(), std::size_t(drawnInA.size()));
        fixture.rooms.enter("b", &reason).room->publish(drawnInB.constData(), std::size_t(drawnInB.size()));
        // a leaves memory; its file stays, closed.
        fixture.now += RoomRegistry::kGrace;
        fixture.rooms.sweep();
        QCOMPARE(fixture.live(), QStringList());
        QVERIFY(QFile::exists(folder.filePath("a.room")));
    }
    // This registry starts with neither room in memory, so what it replays must come from the
    // files.
    Fixture again(settings);
    QString reason;
    for (const auto &[name, drawn] : {std::pair{"a", drawnInA}, std::pair{"b", drawnInB}}) {
        const RoomDirectory::Place place = again.rooms.enter(name, &reason);
        QVERIFY2(place.room, qPrintable(reason));
        QCOMPARE(place.file, folder.filePath(QString::fromLatin1(name) + ".room"));
        QCOMPARE(place.history->replay().size(), drawn.size());
        Member late;
        place.room->join(late);
        // History may reach a late member after join() has returned, so this waits up to five
        // seconds for it.
        QTRY_COMPARE_WITH_TIMEOUT(late.taken.size(), drawn.size(), 5000);
        // late lives on the stack of this pass, so it must be out of the room before the pass
        // ends.
        place.room->leave(late);
    }
}

void TestRoomRegistry::aDamagedFileRefusesItsRoomAlone()
{
    QTemporaryDir folder;
    QFile damaged(folder.filePath("b.room"));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("not a room, not at all, whatever it is");
    damaged.close();
    RoomRegistry::Settings settings;
    settings.folder = folder.path();
    Fixture fixture(settings);
    QString reason;
    QVERIFY(!fixture.rooms.enter("b", &reason).room);
    QVERIFY2(!reason.isEmpty() && !reason.contains('\n'), qPrintable(reason));
    // One line in all: the refusal is logged once, and opening the registry on this folder logs
    // nothing.
    QCOMPARE(fixture.log.size(), 1);
    QVERIFY2(fixture.log.first().contains("b"), qPrintable(fixture.log.first()));
    QCOMPARE(fixture.rooms.refusals().unreadable, quint64(1));
    // Left as it was, and the other rooms open.
    QVERIFY(damaged.open(QIODevice::ReadOnly));
    // Compared byte for byte, so a registry that truncated, repaired or replaced the file would
    // fail here.
    QCOMPARE(damaged.readAll(), QByteArray("not a room, not at all, whatever it is"));
    QVERIFY(fixture.rooms.enter("c", &reason).room);
    QCOMPARE(fixture.live(), QStringList({"c"}));
}

void TestRoomRegistry::eachRoomHasItsOwnOrder()
{
    Fixture fixture;
    QString reason;
    Room *a = fixture.rooms.enter("a", &reason).room;
    Room *b = fixture.rooms.enter("b", &reason).room;
    Member inA;
    Member inB;
    Member inDefault;
    a->join(inA);
    b->join(inB);
    fixture.rooms.defaultRoom().join(inDefault);
    const QByteArray drawn = records(4, 7);
    a->publish(drawn.constData(), std::size_t(drawn.size()));
    // Checked with no wait: publish() hands the records to the room's members before it returns.
    QCOMPARE(inA.taken, drawn);
    QVERIFY(inB.taken.isEmpty());
    QVERIFY(inDefault.taken.isEmpty());
    QCOMPARE(a->counters().bytesIn, quint64(drawn.size()));
    QCOMPARE(b->counters().bytesIn, quint64(0));
    // The members are destroyed before the fixture, being declared after it, so each leaves its
    // room first.
    a->leave(inA);
    b->leave(inB);
    fixture.rooms.defaultRoom().leave(inDefault);
}

// 25 live rooms and the default one: room rNN holds NN members. The 20 busiest have a
// series each, the other 6 one summed, so that a scrape stays bounded.
void TestRoomRegistry::metricsShowTheBusiestRoomsAndSumTheRest()
{
    Fixture fixture;
    // Members are held by pointer so that their addresses stay the same while the vector grows;
    // the rooms were given references to them.
    std::vector<std::pair<Room *, std::unique_ptr<Member>>> members;
    QString reason;
    for (int room = 1; room <= 25; ++room) {
        // Padded to two digits, giving r01 to r25.
        Room *made = fixture.rooms.enter(QByteArray("r") + QByteArray::number(room).rightJustified(2, '0'), &reason).room;
        for (int i = 0; i < room; ++i) {
            members.emplace_back(made, std::make_unique<Member>());
            made->join(*members.back().second);
        }
    }
    MetricsWriter out;
    writeRoomMetrics(out, fixture.rooms);
    const QByteArray text = out.text();
    // The line breaks on both sides make this match a whole line, so a value such as 260 would not
    // pass. 26 is the 25 named rooms and the default one.
    QVERIFY2(text.contains("\nsketchpad_rooms_live 26\n"), text.constData());
    QCOMPARE(text.count("sketchpad_room_participants{"), qsizetype(kBusiestRooms + 1));
    QVERIFY2(text.contains("\nsketchpad_room_participants{room=\"r25\"} 25\n"), text.constData());
    // The last room with a series of its own: r06 to r25 are the 20 busiest.
    QVERIFY2(text.contains("\nsketchpad_room_participants{room=\"r06\"} 6\n"), text.constData());
    QVERIFY2(!text.contains("{room=\"r05\"}"), text.constData());
    // r01 to r05 and the empty default room: 15 members.
    QVERIFY2(text.contains("\nsketchpad_room_participants{room=\"(others)\"} 15\n"), text.constData());
    for (auto &[room, member] : members)
        room->leave(*member);
}

// In a cluster a named room is shared from its making, its history already set, until
// it leaves memory; the default room is the relay's to share, and never passes here.
void TestRoomRegistry::namedRoomsAreSharedWhileTheyLive()
{
    Fixture fixture;
    QStringList shared;
    fixture.rooms.setSharing({[&](const QByteArray &name, Room &room, RoomMemory &memory) {
                                  // The room can already be found by name when its sharing is
                                  // announced. A failed check in here returns from the callback
                                  // alone, but still fails the test.
                                  QCOMPARE(fixture.rooms.find(name), &room);
                                  QCOMPARE(memory.history().recordCount(), 0u);
                                  shared << QStringLiteral("+") + QString::fromLatin1(name);
                              },
                              [&](const QByteArray &name) {
                                  // Called while the room is still registered, before the sweep
                                  // takes it out.
                                  QVERIFY(fixture.rooms.find(name));
                                  shared << QStringLiteral("-") + QString::fromLatin1(name);
                              }});
    QString reason;
    QVERIFY(fixture.rooms.enter("default", &reason).room);
    QVERIFY(fixture.rooms.enter("a", &reason).room);
    // Entering a live room again finds the same one, so it is not announced a second time.
    QVERIFY(fixture.rooms.enter("a", &reason).room);
    QVERIFY(fixture.rooms.enter("b", &reason).room);
    QCOMPARE(shared, (QStringList{"+a", "+b"}));
    fixture.now += RoomRegistry::kGrace;
    fixture.rooms.sweep();
    QCOMPARE(shared, (QStringList{"+a", "+b", "-a", "-b"}));
    QVERIFY(fixture.rooms.enter("a", &reason).room);
    // The new a is a different room from the one swept away, so it is shared anew.
    QCOMPARE(shared.last(), QStringLiteral("+a"));
}

// Runs the tests under a QCoreApplication, without a GUI. The .moc include has to follow because
// the Q_OBJECT class is declared in this source file, not in a header.
QTEST_GUILESS_MAIN(TestRoomRegistry)
#include "tst_roomregistry.moc"
