/*
 * Declares the command line options about rooms and turns their parsed values into RelayOptions,
 * refusing values and combinations that make no sense. declare() runs before the parser sees the
 * arguments and read() after. Reading goes in two steps, the default room first, because the
 * checks for named rooms look at the history and room file settings it leaves in the shared
 * options. A mistake is thrown at once, so options may then be half filled.
 */
#include "app/roomoptions.h"

#include "app/localaddresses.h"
#include "app/optionmistake.h"
#include "net/roomname.h"

#include <arpa/inet.h>

namespace roomoptions {
namespace {

// Each option's name, declared in one step and read in another.
namespace name {
const QString noHistory = QStringLiteral("no-history");
const QString room = QStringLiteral("room");
const QString sync = QStringLiteral("sync");
const QString rooms = QStringLiteral("rooms");
const QString maxRooms = QStringLiteral("max-rooms");
const QString roomAt = QStringLiteral("room-at");
} // namespace name

// Fills in history, the room file and the sync policy. roomFile stays unset without --room, and
// later checks depend on that difference.
void readDefaultRoom(const QCommandLineParser &parser, RelayOptions &options)
{
    options.history = !parser.isSet(name::noHistory);
    if (parser.isSet(name::room))
        options.roomFile = parser.value(name::room);
    if (!options.history && options.roomFile)
        throw OptionMistake{
            QStringLiteral("--room keeps the room's picture, which --no-history turns off: give one of them")};
    // Without --sync the parser gives the default text set in declare(), so default and given
    // values take the same path through parse().
    const std::optional<SyncPolicy> sync = SyncPolicy::parse(parser.value(name::sync));
    if (!sync)
        throw OptionMistake{
            QStringLiteral("invalid --sync '%1': give always, none or a number of milliseconds such as 100ms")
                .arg(parser.value(name::sync))};
    options.sync = *sync;
}

void readRoomAt(const QString &text, RelayOptions &options)
{
    // The first equals sign divides the text. When there is none the index is -1, the room stays
    // empty, and the test below refuses it before the address is used.
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    const QString address = text.left(equals);
    const QByteArray room = equals < 0 ? QByteArray() : text.mid(equals + 1).toUtf8();
    if (equals < 0 || !roomname::isValid(room))
        throw OptionMistake{
            QStringLiteral("invalid --room-at '%1': give ADDRESS=NAME, NAME 1 to %2 of a-z, 0-9, - and _")
                .arg(text)
                .arg(roomname::kMaxSize)};
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &parsed) != 1)
        throw OptionMistake{
            QStringLiteral("invalid --room-at address '%1': give a numeric IPv4 address").arg(address)};
    const quint32 number = ntohl(parsed.s_addr);
    if (number == 0 || !LocalAddresses::canBind(QHostAddress(number)))
        throw OptionMistake{
            QStringLiteral("invalid --room-at address '%1': not an address of this machine").arg(address)};
    // A listen address of 0 sets no limit here; with another one, a room at a different address
    // could not be reached.
    if (options.listenAddress != 0 && options.listenAddress != number)
        throw OptionMistake{QStringLiteral("invalid --room-at address '%1': the relay listens on %2 alone (--listen)")
                                .arg(address, options.listenText)};
    // emplace() keeps the first entry and reports false for a second one, so a repeated address is
    // refused even when it names the same room.
    if (!options.roomsAt.emplace(number, room).second)
        throw OptionMistake{
            QStringLiteral("invalid --room-at '%1': address %2 is given a room twice").arg(text, address)};
}

void readNamedRooms(const QCommandLineParser &parser, RelayOptions &options)
{
    if (parser.isSet(name::rooms)) {
        options.roomsFolder = parser.value(name::rooms);
        if (options.roomsFolder->isEmpty())
            throw OptionMistake{QStringLiteral("invalid --rooms '': give a folder")};
        if (!options.history)
            throw OptionMistake{QStringLiteral("--rooms keeps the rooms' pictures, which --no-history turns off: "
                                               "give one of them")};
    }
    // Asks isSet() and not the value, which is never missing because of its default. It has to
    // come after both the file and the folder have been read.
    if (parser.isSet(name::sync) && !options.roomFile && !options.roomsFolder)
        throw OptionMistake{
            QStringLiteral("--sync says when room files reach the disk: give --room FILE or --rooms DIR too")};
    // Text that is no number leaves ok false, so it is refused by the same test as a number out of
    // range.
    bool ok = false;
    const int maxRooms = parser.value(name::maxRooms).toInt(&ok);
    if (!ok || maxRooms < 1 || maxRooms > RelayOptions::kMostRooms)
        throw OptionMistake{QStringLiteral("invalid --max-rooms '%1': give a number from 1 to %2")
                                .arg(parser.value(name::maxRooms))
                                .arg(RelayOptions::kMostRooms)};
    options.maxRooms = maxRooms;
    for (const QString &text : parser.values(name::roomAt))
        readRoomAt(text, options);
}

} // namespace

void declare(QCommandLineParser &parser)
{
    // A default RelayOptions supplies the values shown in the help and used when an option is
    // absent, so the two cannot drift apart.
    const RelayOptions defaults;
    parser.addOptions({
        {name::noHistory,
         QStringLiteral("Relay only: a peer that joins gets only the records that follow, not the picture so far.")},
        {name::room, QStringLiteral("Keep the room's picture in FILE across restarts (created when missing)."),
         QStringLiteral("FILE")},
        {name::sync,
         QStringLiteral("With --room: when the file reaches the disk: always, none, or every Nms (default 100ms)."),
         QStringLiteral("WHEN"), defaults.sync.toString()},
        {name::rooms,
         QStringLiteral("Keep each named room's picture in DIR/NAME.room across restarts (DIR created when missing)."),
         QStringLiteral("DIR")},
        {name::maxRooms,
         QStringLiteral("Refuse a participant for a new named room when N are open already (default %1).")
             .arg(defaults.maxRooms),
         QStringLiteral("N"), QString::number(defaults.maxRooms)},
        {name::roomAt,
         QStringLiteral("Windows that dial ADDRESS (an address of this machine) draw in room NAME; every other "
                        "address is the default room. Repeat it for more rooms. NAME: 1 to 64 of a-z, 0-9, - and _."),
         QStringLiteral("ADDRESS=NAME")},
    });
}

void read(const QCommandLineParser &parser, RelayOptions &options)
{
    readDefaultRoom(parser, options);
    readNamedRooms(parser, options);
}

} // namespace roomoptions
