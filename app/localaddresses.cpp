/*
 * Answers from the machine's current interfaces whether an address can be bound, and which
 * addresses lead to a bound port.
 */
#include "app/localaddresses.h"

#include <QNetworkInterface>

bool LocalAddresses::canBind(const QHostAddress &address)
{
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address.isLoopback())
        return true;
    return QNetworkInterface::allAddresses().contains(address);
}

QList<QHostAddress> LocalAddresses::reaching(const QHostAddress &address)
{
    if (address != QHostAddress(QHostAddress::AnyIPv4))
        return {address};
    QList<QHostAddress> reached;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (!interface.flags().testFlags(QNetworkInterface::IsUp | QNetworkInterface::IsRunning))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                reached << ip;
        }
    }
    // The loop skips loopback addresses, so this one appears once, and the list is not empty even
    // with no interface up.
    reached << QHostAddress(QHostAddress::LocalHost);
    return reached;
}
