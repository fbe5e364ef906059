#pragma once

#include "app/roomregistry.h"
#include "cluster/clusteraddress.h"
#include "net/admission.h"
#include "net/drawpoint.h"
#include "net/peerruletable.h"
#include "net/sendpool.h"
#include "store/syncpolicy.h"
#include "web/accesskeys.h"
#include "web/tlspair.h"
#include "web/webdefaults.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <optional>
#include <variant>

// What sketchpad-relay's command line asks for, every rule between its options checked,
// so that a relay is only ever put together from options that make sense, and every
// mistake shows before the relay says anything. Parsing is the whole cost: no port is
// opened, no limit is raised; it only reads the cluster's password file, and asks which
// addresses are this machine's. Each field starts at the default the help text names.
// The rooms' options are read in app/roomoptions.h, who may draw in app/accessoptions.h,
// HTTPS in app/tlsoptions.h.
struct RelayOptions
{
    static constexpr auto kAllInterfaces = "0.0.0.0";
    // Up to a day: beyond that a timer's milliseconds would overflow, and nobody means it.
    static constexpr std::chrono::seconds kMaxWebSeconds{24 * 60 * 60};

    // The web port, served with --web.
    struct Web
    {
        QHostAddress address{QHostAddress::AnyIPv4};
        quint16 port = 0;
        // A site whose pages may join too; empty, only the relay's own page.
        QByteArray allowedOrigin;
    };

    quint16 port = kSketchPort;
    // The listen address as given, for the log, and as a number in host order.
    QString listenText = QString::fromLatin1(kAllInterfaces);
    quint32 listenAddress = 0;
    // Without it a newcomer gets only the records that follow.
    bool history = true;
    std::optional<QString> roomFile;
    // Where named rooms keep their files (--rooms); unset, in memory only.
    std::optional<QString> roomsFolder;
    int maxRooms = RoomRegistry::kDefaultMaxRooms;
    // --room-at: the room a window joins by the local address it dials (IPv4, host
    // order); every other address is the default room's.
    std::map<quint32, QByteArray> roomsAt;
    static constexpr int kMostRooms = 1000000;
    SyncPolicy sync;
    std::optional<Web> web;
    // HTTPS on the web port (app/tlsoptions.h): the files, read again on SIGHUP, and the
    // pair they held when the options were read.
    struct Tls
    {
        QString certificateFile;
        QString keyFile;
        std::optional<TlsPair> pair;
    };
    std::optional<Tls> tls;
    // Checked whether or not --web is given, so that a mistake shows before it matters.
    std::chrono::seconds webHeadTimeout = kDefaultWebHeadTimeout;
    std::chrono::seconds webPingInterval = kDefaultWebPingInterval;
    int maxPerAddress = Admission::kDefaultPerAddress;
    // Unset: as many as the relay's descriptors allow, known only once they are raised.
    std::optional<int> maxConnections;
    // With the password of --cluster-password-file in it, if given.
    std::optional<ClusterAddress> cluster;
    // A password is a line, not a file: a longer first line is a mistake.
    static constexpr qsizetype kMaxPasswordBytes = 4096;
    // Threads that send to a crowded room, the room's own included.
    unsigned sendThreads = 1;
    static constexpr unsigned kMaxSendThreads = SendPool::kMaxHelpers + 1;

    // The rooms' keys, from --secret-file, and the role of a page without one.
    AccessKeys keys;
    // --deny and --draw-from, for both ports: of every address, and of each local
    // address given its own.
    PeerRuleTable peerRules;
    // --link: print a room's link and end, instead of serving.
    struct LinkRequest
    {
        QByteArray room;
        AccessKeys::Role role = AccessKeys::Role::Draw;
        // Where the web port is reached, without a trailing '/'; empty: the link's path alone.
        QString webUrl;
    };
    std::optional<LinkRequest> link;
    // Longest --web-url taken.
    static constexpr qsizetype kMaxWebUrl = 256;
    // The line --link prints (made in app/accessoptions.cpp, with the rest of --link).
    QString linkText() const;

    // arguments as QCoreApplication::arguments() gives them, the program's name first.
    // Returns the options, or the line that says what is wrong with them. --help and
    // --version print their text and end the process, as Qt's parser does.
    static std::variant<RelayOptions, QString> parse(const QStringList &arguments);
};
