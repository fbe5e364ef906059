#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Where a room's shared order lives: redis://HOST[:PORT]/ROOM.
struct ClusterAddress
{
    static constexpr quint16 kDefaultPort = 6379;

    QByteArray host;
    quint16 port = kDefaultPort;
    QByteArray room;

    // nullopt when text is not such an address; a room name is letters, digits, '.', '_'
    // and '-', so that it reads the same in every key that is made of it.
    static std::optional<ClusterAddress> parse(const QString &text);
    // HOST:PORT, for messages.
    QString server() const;
    // The stream that orders the room, the key of its latest picture, and the key of
    // every relay's last appended entry number.
    QByteArray streamKey() const;
    QByteArray snapshotKey() const;
    QByteArray appendedKey() const;
};
