#include "app/accessoptions.h"

#include "app/optionmistake.h"
#include "app/secretfile.h"
#include "net/roomname.h"

#include <QUrl>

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

void readKeys(const QCommandLineParser &parser, RelayOptions &options)
{
    QByteArray secret;
    if (parser.isSet(name::secretFile)) {
        try {
            secret = secretfile::readOrCreate(parser.value(name::secretFile));
        } catch (const secretfile::Error &failure) {
            throw OptionMistake{QString::fromStdString(failure.what())};
        }
    }
    const QString roleText = parser.value(name::defaultRole);
    const std::optional<AccessKeys::Role> defaultRole = AccessKeys::roleNamed(roleText.toUtf8());
    if (!defaultRole || *defaultRole == AccessKeys::Role::Moderate)
        throw OptionMistake{QStringLiteral("invalid --default-role '%1': give view or draw").arg(roleText)};
    options.keys = AccessKeys(secret, *defaultRole);
}

void readPeerRules(const QCommandLineParser &parser, RelayOptions &options)
{
    const auto ranges = [&parser](const QString &option) {
        const std::optional<AddressRanges> parsed = AddressRanges::parse(parser.value(option).toUtf8());
        if (!parsed)
            throw OptionMistake{
                QStringLiteral("invalid --%1 '%2': give addresses or ranges such as 192.168.1.10,10.0.0.0/8, "
                               "separated by commas, without spaces")
                    .arg(option, parser.value(option).left(AddressRanges::kMaxText))};
        return *parsed;
    };
    if (parser.isSet(name::deny))
        options.peerRules.deny = ranges(name::deny);
    if (parser.isSet(name::drawFrom))
        options.peerRules.drawFrom = ranges(name::drawFrom);
}

// Where the web port is reached, as http[s]://HOST[:PORT] without a trailing '/'.
QString readWebUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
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
        if (parser.isSet(name::role) || parser.isSet(name::webUrl))
            throw OptionMistake{
                QStringLiteral("--%1 goes with --link").arg(parser.isSet(name::role) ? name::role : name::webUrl)};
        return;
    }
    if (!options.keys.hasKeys())
        throw OptionMistake{QStringLiteral("--link needs --secret-file: the keys are derived from it")};
    RelayOptions::LinkRequest link;
    link.room = parser.value(name::link).toUtf8();
    if (!roomname::isValid(link.room))
        throw OptionMistake{QStringLiteral("invalid room name '%1': give 1 to %2 of a-z, 0-9, '-' and '_'")
                                .arg(parser.value(name::link).left(roomname::kMaxSize + 1))
                                .arg(roomname::kMaxSize)};
    const std::optional<AccessKeys::Role> role = AccessKeys::roleNamed(parser.value(name::role).toUtf8());
    if (!role)
        throw OptionMistake{QStringLiteral("--link needs --role view, draw or moderate")};
    link.role = *role;
    if (parser.isSet(name::webUrl))
        link.webUrl = readWebUrl(parser.value(name::webUrl));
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
                        "(default: everyone draws). E.g. 192.168.1.10,10.0.0.0/8."),
         QStringLiteral("CIDR[,CIDR...]")},
        {name::deny, QStringLiteral("Refuse connections from these addresses on both ports."),
         QStringLiteral("CIDR[,CIDR...]")},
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

QString RelayOptions::linkText() const
{
    return link->webUrl + QString::fromLatin1(keys.pageLink(link->room, link->role));
}
