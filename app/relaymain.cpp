// A relay without a window: the same relay as the program's own, for a machine
// that serves a room.

#include "app/relay.h"
#include "app/relayoptions.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    std::fprintf(stderr, "sketchpad-relay: %s\n", qPrintable(line));
}

} // namespace

int main(int argc, char *argv[])
{
    // SIGINT and SIGTERM arrive through a descriptor on the event loop, so that the
    // relay stops between two notifications and closes every connection.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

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
    Relay relay(std::get<RelayOptions>(options), say);
    try {
        relay.start();
    } catch (const Relay::StartError &failure) {
        say(QString::fromUtf8(failure.what()));
        return 1;
    }

    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);
    application.exec();
    relay.stop();
    ::close(signalFd);
    return 0;
}
