#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <functional>

// Which requests name the relay as it is reached, so that a page of another site, even
// one whose name was made to point here (DNS rebinding), can neither read the room nor
// draw in it. A Host is the relay's when its name is one of the machine's own (the
// address the client connected to, on loopback also localhost, 0.0.0.0 and the
// loopback addresses, the machine's host name, and when the port listens on every
// address, every address of the machine's interfaces) or the host of the allowed
// origin, and its port, if it gives one, is the port it reached. An Origin is the
// relay's when it is http:// and such a name with exactly that port, or the allowed
// origin. A foreign name is refused whatever it resolves to. Over TLS the relay's own
// origins are https:// ones instead. Costs a comparison per
// name; the interfaces' addresses are asked for only when nothing cheaper matched.
class HostPolicy
{
public:
    // Where a connection reached the relay: the address and port it connected to, and
    // the address the port listens on.
    struct Reached
    {
        QHostAddress local;
        quint16 port = 0;
        QHostAddress listening;
        // Over TLS: the relay's own pages are https:// ones.
        bool secure = false;
    };

    // The machine's host name and its interfaces' addresses; the system's by default.
    explicit HostPolicy(std::function<QString()> hostName = systemHostName,
                        std::function<QList<QHostAddress>()> interfaceAddresses = systemAddresses);

    // A site, besides the relay's own, whose pages may join ("http://host:port"); its
    // host is also a name the relay may be reached by.
    void setAllowedOrigin(const QByteArray &origin);

    bool hostAllowed(const QByteArray &host, const Reached &reached) const;
    // Only browsers send an Origin: without one (empty) a program asks, not a page.
    bool originAllowed(const QByteArray &origin, const Reached &reached) const;

    static QString systemHostName();
    static QList<QHostAddress> systemAddresses();

private:
    bool isOurs(const QByteArray &name, const Reached &reached) const;

    std::function<QString()> m_hostName;
    std::function<QList<QHostAddress>()> m_interfaceAddresses;
    QByteArray m_allowedOrigin;
    QByteArray m_allowedHost;
};
