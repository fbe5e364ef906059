#include "cluster/clusteraddress.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

const QByteArray kKeyPrefix = QByteArrayLiteral("sketchpad:");

} // namespace

std::optional<ClusterAddress> ClusterAddress::parse(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("redis") || url.host().isEmpty() || !url.userInfo().isEmpty()
        || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    static const QRegularExpression roomPath(QStringLiteral("^/([A-Za-z0-9._-]+)$"));
    const QRegularExpressionMatch room = roomPath.match(url.path());
    if (!room.hasMatch())
        return std::nullopt;
    const int port = url.port(kDefaultPort);
    if (port <= 0)
        return std::nullopt;
    ClusterAddress address;
    address.host = url.host().toUtf8();
    address.port = quint16(port);
    address.room = room.captured(1).toUtf8();
    return address;
}

QString ClusterAddress::server() const
{
    return QStringLiteral("%1:%2").arg(QString::fromUtf8(host)).arg(port);
}

QByteArray ClusterAddress::streamKey() const
{
    return kKeyPrefix + room;
}

QByteArray ClusterAddress::snapshotKey() const
{
    return kKeyPrefix + room + QByteArrayLiteral(":snapshot");
}

QByteArray ClusterAddress::appendedKey() const
{
    return kKeyPrefix + room + QByteArrayLiteral(":appended");
}
