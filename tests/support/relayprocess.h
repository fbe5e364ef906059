#pragma once

// sketchpad-relay as a child of the test, on a loopback port the system chooses: the
// port is read from the line the relay says once it listens, so no port is guessed and
// none can clash. The test's target defines RELAY_PATH. Waits at most kRelayStartMs for
// that line; what the relay said meanwhile is handed back, for the test to check or show.

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

inline constexpr int kRelayStartMs = 10000;

// Starts the relay on 127.0.0.1 with options after --listen and --port; the port it
// listens on, or 0 if it never said so.
inline quint16 startRelay(QProcess &relay, const QStringList &options = {}, QByteArray *said = nullptr)
{
    constexpr int kPollMs = 100;
    relay.start(QStringLiteral(RELAY_PATH), QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                                        QStringLiteral("--port"), QStringLiteral("0")}
                                                + options);
    if (!relay.waitForStarted(kRelayStartMs))
        return 0;
    QByteArray saidSoFar;
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    for (int i = 0; i < kRelayStartMs / kPollMs && !listening.match(QString::fromUtf8(saidSoFar)).hasMatch(); ++i) {
        relay.waitForReadyRead(kPollMs);
        saidSoFar += relay.readAllStandardError();
    }
    if (said)
        *said = saidSoFar;
    return quint16(listening.match(QString::fromUtf8(saidSoFar)).captured(1).toUInt());
}
