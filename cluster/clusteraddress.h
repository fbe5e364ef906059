#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where a room's shared order lives: redis://[USER:PASSWORD@]HOST[:PORT]/ROOM, with the
// credentials a Redis with requirepass or ACL users asks for (redis://:PASSWORD@... for
// requirepass alone). The password is kept for AUTH only: nothing this gives for
// messages (server(), url(), withoutPassword()) holds it.
struct ClusterAddress
{
    static constexpr quint16 kDefaultPort = 6379;

    QByteArray host;
    quint16 port = kDefaultPort;
    QByteArray room;
    // Empty user: the default user, AUTH with the password alone. No password: no AUTH.
    QByteArray user;
    std::optional<QByteArray> password;

    // nullopt when text is not such an address; a room name is letters, digits, '.', '_'
    // and '-', so that it reads the same in every key that is made of it. A user and a
    // password are percent-decoded, as in any URL.
    static std::optional<ClusterAddress> parse(const QString &text);
    // text, which may not parse, with whatever stands where a password would replaced by
    // "***": the form in which a command line's address may be said back.
    static QString withoutPassword(const QString &text);
    // HOST:PORT, for messages.
    QString server() const;
    // redis://[USER@]HOST:PORT/ROOM, for messages.
    QString url() const;
    // The stream that orders the room, the key of its latest picture, and the key of
    // every relay's last appended entry number.
    QByteArray streamKey() const;
    QByteArray snapshotKey() const;
    QByteArray appendedKey() const;
};
