#pragma once

#include "net/admission.h"
#include "web/hostpolicy.h"

#include <QHostAddress>

// Where a connection to the web port came from and what it reached, kept beside it
// rather than asked of its descriptor later: a connection that came over TLS reaches
// the HTTP front through a socket pair (TlsFront), whose ends know no address.
struct WebPeer
{
    // The peer's address, for the limits per address, --deny and --draw-from.
    Admission::Address address{};
    HostPolicy::Reached reached;

    // What an accepted TCP socket says of itself; listening is the address its port
    // listens on. Two system calls.
    static WebPeer ofSocket(qintptr descriptor, const QHostAddress &listening);
};
