// A relay without a window: the same relay as the program's own, for a machine
// that serves a room.

#include "app/relay.h"
#include "app/relayoptions.h"
#include "app/signalnotice.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// What stops the relay, and what reads its certificate again. Without TLS a hang-up is
// left alone, and ends the relay as it always has.
const SignalNotice::Signals kStopSignals = {SIGINT, SIGTERM};
const SignalNotice::Signals kReloadSignals = {SIGHUP};

void say(const QString &line)
{
    std::fprintf(stderr, "sketchpad-relay: %s\n", qPrintable(line));
}

} // namespace

int main(int argc, char *argv[])
{
    SignalNotice::block(kStopSignals);
    // Qt's own poll loop wakes for a record with less work than the GLib loop; a relay
    // has no use for GLib's sources.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sketchpad-relay"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SKETCHPAD_VERSION));

    const std::variant<RelayOptions, QString> options = RelayOptions::parse(QCoreApplication::arguments());
    if (const QString *wrong = std::get_if<QString>(&options)) {
        say(*wrong);
        return 1;
    }
    if (const RelayOptions &given = std::get<RelayOptions>(options); given.link) {
        std::printf("%s\n", qPrintable(given.linkText()));
        return 0;
    }
    // Before the relay makes any thread.
    const bool reloads = std::get<RelayOptions>(options).tls.has_value();
    if (reloads)
        SignalNotice::block(kReloadSignals);
    Relay relay(std::get<RelayOptions>(options), say);
    // A stop asked for while the relay starts ends the start; one asked for later, the
    // event loop.
    const SignalNotice stopSignal(kStopSignals, [&relay] {
        relay.interrupt();
        QCoreApplication::quit();
    });
    std::optional<SignalNotice> reloadSignal;
    if (reloads)
        reloadSignal.emplace(kReloadSignals, [&relay] { relay.reloadTls(); });
    try {
        if (relay.start())
            application.exec();
    } catch (const Relay::StartError &failure) {
        say(QString::fromUtf8(failure.what()));
        return 1;
    }
    relay.stop();
    return 0;
}
