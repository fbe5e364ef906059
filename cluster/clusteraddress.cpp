#include "cluster/clusteraddress.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace {

const QByteArray kKeyPrefix = QByteArrayLiteral("sketchpad:");
const QString kHidden = QStringLiteral("***");

} // namespace

std::optional<ClusterAddress> ClusterAddress::parse(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("redis") || url.host().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return std::nullopt;
    // Exactly one path segment is accepted: "/team-1" gives "team-1", while "/", "/a/b" and an
    // empty path are refused.
    static const QRegularExpression prefixPath(QStringLiteral("^/([A-Za-z0-9._-]+)$"));
    const QRegularExpressionMatch prefix = prefixPath.match(url.path());
    if (!prefix.hasMatch())
        return std::nullopt;
    // The default stands in only when the text names no port, so an explicit ":0" is refused
    // below.
    const int port = url.port(kDefaultPort);
    if (port <= 0)
        return std::nullopt;
    ClusterAddress address;
    address.host = url.host().toUtf8();
    address.port = quint16(port);
    address.prefix = prefix.captured(1).toUtf8();
    address.user = url.userName(QUrl::FullyDecoded).toUtf8();
    // QUrl tells "redis://:@host" (an empty password) from "redis://host" (none) only by
    // the text between "//" and "@".
    if (url.userInfo(QUrl::FullyEncoded).contains(QLatin1Char(':')))
        address.password = url.password(QUrl::FullyDecoded).toUtf8();
    return address;
}

QString ClusterAddress::withoutPassword(const QString &text)
{
    const qsizetype start = text.indexOf(QLatin1String("://"));
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (start < 0 || at < start + 3)
        return text;
    const QString userInfo = text.mid(start + 3, at - start - 3);
    const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
    // Without a colon, some clients read a lone word as the password: it is hidden too.
    const QString shown = colon < 0 ? kHidden : userInfo.left(colon) + QLatin1Char(':') + kHidden;
    return text.left(start + 3) + shown + text.mid(at);
}

QString ClusterAddress::server() const
{
    return QStringLiteral("%1:%2").arg(QString::fromUtf8(host)).arg(port);
}

QString ClusterAddress::url() const
{
    const QString who = user.isEmpty() ? QString() : QString::fromUtf8(user) + QLatin1Char('@');
    // One arg() call fills all three places in a single pass, so a "%2" inside the user name stays
    // as it is.
    return QStringLiteral("redis://%1%2/%3").arg(who, server(), QString::fromUtf8(prefix));
}

RoomKeys ClusterAddress::keys(const QByteArray &room) const
{
    if (room == kDefaultRoom) {
        const QByteArray base = kKeyPrefix + prefix;
        return {base, base + QByteArrayLiteral(":snapshot"), base + QByteArrayLiteral(":appended")};
    }
    // Prefix "team" and room "den" give "sketchpad:team:{den}:stream".
    const QByteArray base = kKeyPrefix + prefix + QByteArrayLiteral(":{") + room + QByteArrayLiteral("}:");
    return {base + QByteArrayLiteral("stream"), base + QByteArrayLiteral("snapshot"),
            base + QByteArrayLiteral("appended")};
}
