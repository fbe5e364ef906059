/*
 * Asks the kernel for both ends of an accepted TCP socket and keeps the answers in one value. The
 * two questions are independent: when one fails, its fields stay as they were and the other is
 * still asked, without the caller being told.
 */
#include "web/webpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

WebPeer WebPeer::ofSocket(qintptr descriptor, const QHostAddress &listening)
{
    WebPeer peer;
    peer.reached.listening = listening;
    // Has room for either family; an IPv4 answer is read again through sockaddr_in, whose family
    // field lies at the same place.
    sockaddr_in6 remote{};
    socklen_t size = sizeof remote;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&remote), &size) == 0) {
        if (remote.sin6_family == AF_INET6)
            std::copy(std::begin(remote.sin6_addr.s6_addr), std::end(remote.sin6_addr.s6_addr), peer.address.begin());
        else
            peer.address = Admission::fromIPv4(ntohl(reinterpret_cast<const sockaddr_in &>(remote).sin_addr.s_addr));
    }
    sockaddr_in6 local{};
    size = sizeof local;
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr *>(&local), &size) == 0) {
        peer.reached.local = QHostAddress(reinterpret_cast<const sockaddr *>(&local));
        peer.reached.port = ntohs(local.sin6_family == AF_INET6 ? local.sin6_port
                                                                : reinterpret_cast<const sockaddr_in &>(local).sin_port);
    }
    return peer;
}
