/*
 * Turns the relay's access options into the keys, the peer rule table and the link request held in
 * RelayOptions. declare() registers the options; once the parser has run, read() takes them in
 * three steps: keys, peer rules, link. The link step asks options.keys whether it has keys, and
 * the rule step compares addresses with options.listenAddress and options.web, so those two must
 * be filled in before read() is called. A bad value ends the reading with a thrown OptionMistake,
 * and what earlier steps stored stays in options. linkText() joins the stored request and the keys
 * into the link's text.
 */
#include "app/accessoptions.h"

#include "app/localaddresses.h"
#include "app/optionmistake.h"
#include "app/secretfile.h"
#include "net/roomname.h"

#include <QUrl>

#include <map>

#include <arpa/inet.h>

namespace accessoptions {
namespace {

// Each option's name, declared in one step and read in another.
namespace name {
const QString secretFile = QStringLiteral("secret-file");
const QString defaultRole = QStringLiteral("default-role");
const QString drawFrom = QStringLiteral("draw-from");
const QString deny = QStringLiteral("deny");
const QString link = QStringLiteral("link");
const QString role = QStringLiteral("role");
const QString webUrl = QStringLiteral("web-url");
} // namespace name

// Longest ADDRESS of ADDRESS=CIDR said back: a dotted IPv4 address and then some.
constexpr qsizetype kMaxAddressText = 32;

void readKeys(const QCommandLineParser &parser, RelayOptions &options)
{
    // Stays empty without --secret-file; the default role is read and checked all the same, so a
    // bad --default-role is refused either way.
    QByteArray secret;
    if (parser.isSet(name::secretFile)) {
        try {
            secret = secretfile::readOrCreate(parser.value(name::secretFile));
        } catch (const secretfile::Error &failure) {
            // Translated into OptionMistake, so that a file that cannot be read or made ends the
            // reading like a misspelt option does.
            throw OptionMistake{QString::fromStdString(failure.what())};
        }
    }
    // Left out, the option yields the "draw" that declare() gives the parser as its default.
    const QString roleText = parser.value(name::defaultRole);
    const std::optional<AccessKeys::Role> defaultRole = AccessKeys::roleNamed(roleText.toUtf8());
    // Moderate is a role that roleNamed knows, but as the default it would let a page without a
    // key clear the room.
    if (!defaultRole || *defaultRole == AccessKeys::Role::Moderate)
        throw OptionMistake{QStringLiteral("invalid --default-role '%1': give view or draw").arg(roleText)};
    options.keys = AccessKeys(secret, *defaultRole);
}

// ADDRESS of --deny ADDRESS=... or --draw-from ADDRESS=...: an address of this machine
// that a port of the relay listens on, in host order.
quint32 readLocalAddress(const QString &option, const QString &text, const RelayOptions &options)
{
    in_addr parsed{};
    // inet_pton takes four decimal numbers with dots and nothing else: a host name or a short form
    // such as 127.1 is refused.
    if (::inet_pton(AF_INET, text.toLatin1().constData(), &parsed) != 1)
        throw OptionMistake{
            // The text has not parsed, so it may be of any length and is cut; past this check it
            // is at most 15 characters and is said back whole.
            QStringLiteral("invalid --%1 address '%2': give a numeric IPv4 address").arg(option, text.left(kMaxAddressText))};
    const quint32 address = ntohl(parsed.s_addr);
    if (address == 0 || !LocalAddresses::canBind(QHostAddress(address)))
        throw OptionMistake{
            QStringLiteral("invalid --%1 address '%2': not an address of this machine").arg(option, text)};
    const auto reaches = [address](quint32 listening) { return listening == 0 || listening == address; };
    if (!reaches(options.listenAddress) && !(options.web && reaches(options.web->address.toIPv4Address())))
        throw OptionMistake{QStringLiteral("invalid --%1 address '%2': no port of the relay listens on it (see "
                                           "--listen and --web)")
                                .arg(option, text)};
    return address;
}

// Each value of option, CIDR[,CIDR...] or ADDRESS=CIDR[,CIDR...], by the local address it
// is for; 0 for every address without ranges of its own.
std::map<quint32, AddressRanges> readRanges(const QCommandLineParser &parser, const QString &option,
                                            const RelayOptions &options)
{
    std::map<quint32, AddressRanges> byAddress;
    for (const QString &text : parser.values(option)) {
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        const quint32 address = equals < 0 ? 0 : readLocalAddress(option, text.left(equals), options);
        const std::optional<AddressRanges> ranges = AddressRanges::parse(text.mid(equals + 1).toUtf8());
        if (!ranges)
            throw OptionMistake{
                QStringLiteral("invalid --%1 '%2': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, "
                               "separated by commas, without spaces")
                    .arg(option, text.left(AddressRanges::kMaxText))};
        // emplace leaves an entry that is already there untouched and reports false, so a second
        // list for the same address is refused instead of merged or dropped.
        if (!byAddress.emplace(address, *ranges).second)
            throw OptionMistake{
                // An address other than 0 comes from a text with an '=', so left(equals) in the
                // second message is the address as typed.
                address == 0
                    ? QStringLiteral("invalid --%1 '%2': --%1 for every address is given twice: give one list")
                          .arg(option, text.left(AddressRanges::kMaxText))
                    : QStringLiteral("invalid --%1 '%2': address %3 is given --%1 twice")
                          .arg(option, text.left(AddressRanges::kMaxText), text.left(equals))};
    }
    return byAddress;
}

// An address given one rule of its own keeps the other rule of every address.
void readPeerRules(const QCommandLineParser &parser, RelayOptions &options)
{
    // Both options are read whole before the table is built, since the rules of one address may
    // draw on both maps.
    const std::map<quint32, AddressRanges> deny = readRanges(parser, name::deny, options);
    const std::map<quint32, AddressRanges> drawFrom = readRanges(parser, name::drawFrom, options);
    // Keeps "no rule given" apart from a rule: nullopt falls back to the rule of every address in
    // give().
    const auto own = [](const std::map<quint32, AddressRanges> &byAddress, quint32 address) {
        const auto found = byAddress.find(address);
        return found == byAddress.end() ? std::nullopt : std::optional<AddressRanges>(found->second);
    };
    PeerRules everywhere;
    everywhere.deny = own(deny, 0).value_or(AddressRanges());
    // Unlike deny, which becomes an empty set of ranges when not given, drawFrom stays without a
    // value, so that no list at all differs from a list.
    everywhere.drawFrom = own(drawFrom, 0);
    options.peerRules = PeerRuleTable(everywhere);
    const auto give = [&](quint32 address) {
        // The rules under key 0 are in the table already, as everywhere.
        if (address == 0)
            return;
        PeerRules rules = everywhere;
        if (const std::optional<AddressRanges> ranges = own(deny, address))
            rules.deny = *ranges;
        if (const std::optional<AddressRanges> ranges = own(drawFrom, address))
            rules.drawFrom = *ranges;
        options.peerRules.set(address, rules);
    };
    // An address in both maps is set twice, with equal rules, because give() looks in both maps
    // each time.
    for (const auto &entry : deny)
        give(entry.first);
    for (const auto &entry : drawFrom)
        give(entry.first);
}

// Where the web port is reached, as http[s]://HOST[:PORT] without a trailing '/'.
QString readWebUrl(const QString &text)
{
    // Strict mode makes a malformed URL invalid; the default, tolerant mode would mend some
    // mistakes and let them through.
    const QUrl url(text, QUrl::StrictMode);
    // The link's own text is appended straight after this URL, so a path, query or fragment here
    // would end up in its middle; a lone "/" is let through and removed below.
    if (text.size() > RelayOptions::kMaxWebUrl || !url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        || url.host().isEmpty() || !url.userInfo().isEmpty()
        || (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        || url.hasQuery() || url.hasFragment())
        throw OptionMistake{
            QStringLiteral("invalid --web-url '%1': give http://HOST:PORT or https://HOST:PORT").arg(text.left(RelayOptions::kMaxWebUrl))};
    return url.toString(QUrl::RemovePath);
}

void readLink(const QCommandLineParser &parser, RelayOptions &options)
{
    if (!parser.isSet(name::link)) {
        // Refused instead of ignored, as they would have no effect; when both are given, --role is
        // the one named.
        if (parser.isSet(name::role) || parser.isSet(name::webUrl))
            throw OptionMistake{
                QStringLiteral("--%1 goes with --link").arg(parser.isSet(name::role) ? name::role : name::webUrl)};
        return;
    }
    if (!options.keys.hasKeys())
        throw OptionMistake{QStringLiteral("--link needs --secret-file: the keys are derived from it")};
    RelayOptions::LinkRequest link;
    link.room = parser.value(name::link).toUtf8();
    // The name is said back with one character more than allowed, so that an overlong one still
    // looks too long.
    if (!roomname::isValid(link.room))
        throw OptionMistake{QStringLiteral("invalid room name '%1': give 1 to %2 of a-z, 0-9, '-' and '_'")
                                .arg(parser.value(name::link).left(roomname::kMaxSize + 1))
                                .arg(roomname::kMaxSize)};
    // --role has no declared default, so leaving it out gives an empty text here. Moderate is
    // accepted, unlike for --default-role.
    const std::optional<AccessKeys::Role> role = AccessKeys::roleNamed(parser.value(name::role).toUtf8());
    if (!role)
        throw OptionMistake{QStringLiteral("--link needs --role view, draw or moderate")};
    link.role = *role;
    if (parser.isSet(name::webUrl))
        link.webUrl = readWebUrl(parser.value(name::webUrl));
    // Stored once all its parts have passed their checks, so options.link does not hold a
    // half-read request.
    options.link = link;
}

} // namespace

void declare(QCommandLineParser &parser)
{
    parser.addOptions({
        {name::secretFile,
         QStringLiteral("Give out links with keys: view, draw or moderate one room. Every key is derived from the 32 "
                        "bytes of FILE (made, readable by its owner alone, when missing), so relays given the same "
                        "file take the same links."),
         QStringLiteral("FILE")},
        {name::defaultRole, QStringLiteral("What a page whose link has no key may do: view or draw (default draw)."),
         QStringLiteral("ROLE"), QStringLiteral("draw")},
        {name::drawFrom,
         QStringLiteral("Only TCP peers (windows) from these addresses draw; the others watch: their dots are dropped "
                        "(default: everyone draws). E.g. 192.168.1.10,10.0.0.0/8. With ADDRESS= (an address of this "
                        "machine the relay listens on, such as one of --room-at) it is the rule of the windows that "
                        "dial ADDRESS alone; without, of every address with no rule of its own. Repeatable."),
         QStringLiteral("[ADDRESS=]CIDR[,CIDR...]")},
        {name::deny,
         QStringLiteral("Refuse connections from these addresses on both ports; with ADDRESS=, only those that reach "
                        "ADDRESS, on either port. Repeatable, as --draw-from."),
         QStringLiteral("[ADDRESS=]CIDR[,CIDR...]")},
        {name::link,
         QStringLiteral("Print the link to room NAME (default: the relay's own room) for --role, and end. Needs "
                        "--secret-file."),
         QStringLiteral("NAME")},
        {name::role, QStringLiteral("With --link: view, draw or moderate (draws, and clears the room)."),
         QStringLiteral("ROLE")},
        {name::webUrl,
         QStringLiteral("With --link: where the web port is reached, e.g. http://192.168.1.2:8080 (https:// with --tls-cert), put before the "
                        "link."),
         QStringLiteral("URL")},
    });
}

void read(const QCommandLineParser &parser, RelayOptions &options)
{
    readKeys(parser, options);
    readPeerRules(parser, options);
    readLink(parser, options);
}

} // namespace accessoptions

// Needs link to hold a request, as readLink leaves it when --link is given. A webUrl read by
// readWebUrl has no '/' at its end.
QString RelayOptions::linkText() const
{
    return link->webUrl + QString::fromLatin1(keys.pageLink(link->room, link->role));
}
