#include "web/hostpolicy.h"

#include <QHostInfo>
#include <QNetworkInterface>

#include <algorithm>

namespace {

constexpr int kNoPort = -1;
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr int kMaxPort = 65535;
// A port is at most five digits.
constexpr qsizetype kMaxPortDigits = 5;
const QByteArray kHttpScheme = QByteArrayLiteral("http://");
const QByteArray kHttpsScheme = QByteArrayLiteral("https://");

// What a host's name or address is written with. Checked before an address is parsed:
// the parser would forgive what no browser sends (spaces around it, and more).
bool isHostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
        || c == '_' || c == ':' || c == '[' || c == ']';
}

// host[:port] split in two; false when it is neither a name nor an address with an
// optional decimal port (an IPv6 address must be in brackets).
bool splitAuthority(const QByteArray &authority, QByteArray *name, int *port)
{
    if (!std::all_of(authority.cbegin(), authority.cend(), isHostChar))
        return false;
    const qsizetype close = authority.startsWith('[') ? authority.indexOf(']') : -1;
    const qsizetype colon = authority.indexOf(':', std::max<qsizetype>(close, 0));
    *name = colon < 0 ? authority : authority.left(colon);
    *port = kNoPort;
    if (name->isEmpty() || (authority.startsWith('[') && close != name->size() - 1))
        return false;
    if (colon < 0)
        return true;
    const QByteArray digits = authority.mid(colon + 1);
    if (digits.isEmpty() || digits.size() > kMaxPortDigits
        || !std::all_of(digits.cbegin(), digits.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *port = digits.toInt();
    return *port <= kMaxPort;
}

// The address as IPv4 when it is an IPv4-mapped one, and without an IPv6 scope.
QHostAddress plain(QHostAddress address)
{
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(ipv4);
    address.setScopeId(QString());
    return address;
}

bool listensEverywhere(const QHostAddress &listening)
{
    return listening == QHostAddress::Any || listening == QHostAddress::AnyIPv4
        || listening == QHostAddress::AnyIPv6;
}

} // namespace

HostPolicy::HostPolicy(std::function<QString()> hostName, std::function<QList<QHostAddress>()> interfaceAddresses)
    : m_hostName(std::move(hostName)), m_interfaceAddresses(std::move(interfaceAddresses))
{
}

void HostPolicy::setAllowedOrigin(const QByteArray &origin)
{
    m_allowedOrigin = origin;
    const qsizetype scheme = origin.indexOf("://");
    m_allowedHost = scheme < 0 ? QByteArray() : origin.mid(scheme + 3).split('/').front();
}

bool HostPolicy::hostAllowed(const QByteArray &host, const Reached &reached) const
{
    // A page whose name was made to point at the relay sends its own name here.
    if (!m_allowedHost.isEmpty() && host.compare(m_allowedHost, Qt::CaseInsensitive) == 0)
        return true;
    QByteArray name;
    int port = kNoPort;
    return splitAuthority(host, &name, &port) && (port == kNoPort || port == reached.port) && isOurs(name, reached);
}

bool HostPolicy::originAllowed(const QByteArray &origin, const Reached &reached) const
{
    // Programs that send none are not pages of any site.
    if (origin.isEmpty())
        return true;
    if (!m_allowedOrigin.isEmpty() && origin.compare(m_allowedOrigin, Qt::CaseInsensitive) == 0)
        return true;
    const QByteArray &scheme = reached.secure ? kHttpsScheme : kHttpScheme;
    if (!origin.startsWith(scheme))
        return false;
    // An origin is a site: a page of the same machine on another port is another one.
    QByteArray name;
    int port = kNoPort;
    if (!splitAuthority(origin.mid(scheme.size()), &name, &port))
        return false;
    const int defaultPort = reached.secure ? kDefaultHttpsPort : kDefaultHttpPort;
    return (port == kNoPort ? defaultPort : port) == reached.port && isOurs(name, reached);
}

bool HostPolicy::isOurs(const QByteArray &name, const Reached &reached) const
{
    const QHostAddress local = plain(reached.local);
    const QString hostName = m_hostName();
    if (!hostName.isEmpty() && QString::fromLatin1(name).compare(hostName, Qt::CaseInsensitive) == 0)
        return true;
    if (local.isLoopback() && name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    const bool bracketed = name.startsWith('[');
    QHostAddress address;
    if (!address.setAddress(QString::fromLatin1(bracketed ? name.mid(1, name.size() - 2) : name))
        || bracketed != (address.protocol() == QAbstractSocket::IPv6Protocol) || !address.scopeId().isEmpty())
        return false;
    address = plain(address);
    // On Linux, 0.0.0.0 and :: reach the machine itself, as loopback does.
    if (local.isLoopback() && (address.isLoopback() || address == QHostAddress::AnyIPv4
                               || address == QHostAddress::AnyIPv6))
        return true;
    if (address == local)
        return true;
    if (!listensEverywhere(reached.listening))
        return false;
    const QList<QHostAddress> addresses = m_interfaceAddresses();
    return std::any_of(addresses.cbegin(), addresses.cend(),
                       [&](const QHostAddress &own) { return plain(own) == address; });
}

QString HostPolicy::systemHostName()
{
    return QHostInfo::localHostName();
}

QList<QHostAddress> HostPolicy::systemAddresses()
{
    return QNetworkInterface::allAddresses();
}
