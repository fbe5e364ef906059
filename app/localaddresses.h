#pragma once

#include <QHostAddress>
#include <QList>

// The IPv4 addresses of this machine, as its interfaces are now: which of them a port
// may be bound to, and by which a port bound to one (or to all) is reached, so that the
// relay checks an address before it says anything and names the ones other machines
// can type. Each call asks the system again; a few microseconds, at start only.
class LocalAddresses
{
public:
    // Whether a port can be bound to address: any address, all of 127.0.0.0/8, or one
    // of this machine's own.
    static bool canBind(const QHostAddress &address);
    // The addresses a port bound to address is reached by: itself, or for any address
    // those of the interfaces that are up, in the system's order, and 127.0.0.1 last.
    static QList<QHostAddress> reaching(const QHostAddress &address);
};
