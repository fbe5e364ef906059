#pragma once

#include "net/roomname.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The keys of one room in Redis: the stream that orders it, its latest picture, and
// every relay's last appended entry number.
struct RoomKeys
{
    QByteArray stream;
    QByteArray snapshot;
    QByteArray appended;
};

// Where a cluster's rooms live: redis://[USER:PASSWORD@]HOST[:PORT]/PREFIX, with the
// credentials a Redis with requirepass or ACL users asks for (redis://:PASSWORD@... for
// requirepass alone). The password is kept for AUTH only: nothing this gives for
// messages (server(), url(), withoutPassword()) holds it.
//
// A named room's keys are sketchpad:PREFIX:{NAME}:stream, :snapshot and :appended: the
// room in a hash tag, so that a sharded Redis can keep each room's keys, which its
// scripts touch together, on one node. The default room keeps the names it had before
// there were rooms (sketchpad:PREFIX, sketchpad:PREFIX:snapshot, :appended), so that a
// cluster that ran one room finds its stored room again, and relays of both kinds share
// it while a cluster is upgraded one relay at a time. Neither can be taken for the
// other: a prefix holds no ':', '{' or '}'.
struct ClusterAddress
{
    static constexpr quint16 kDefaultPort = 6379;
    // The room that windows on port 51 draw in.
    static constexpr const char *kDefaultRoom = roomname::kDefault;

    QByteArray host;
    quint16 port = kDefaultPort;
    QByteArray prefix;
    // Empty user: the default user, AUTH with the password alone. No password: no AUTH.
    QByteArray user;
    std::optional<QByteArray> password;

    // nullopt when text is not such an address; a prefix is letters, digits, '.', '_'
    // and '-', so that it reads the same in every key that is made of it. A user and a
    // password are percent-decoded, as in any URL.
    static std::optional<ClusterAddress> parse(const QString &text);
    // text, which may not parse, with whatever stands where a password would replaced by
    // "***": the form in which a command line's address may be said back.
    static QString withoutPassword(const QString &text);
    // HOST:PORT, for messages.
    QString server() const;
    // redis://[USER@]HOST:PORT/PREFIX, for messages.
    QString url() const;
    // The keys of room, a valid room name.
    RoomKeys keys(const QByteArray &room) const;
};
