// A relay without a window: the same relay as the program's own, for a machine
// that serves a room.

#include "relay.h"
#include "roomfile.h"
#include "roomfileerror.h"
#include "roommemory.h"
#include "serversocket.h"
#include "socketerror.h"
#include "syncpolicy.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    std::fprintf(stderr, "sketchpad-relay: %s\n", qPrintable(line));
}

[[noreturn]] void fail(const QString &line)
{
    say(line);
    std::exit(1);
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

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Relays sketch pad points: every record that a connection sends goes to every connection."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("TCP port to listen on (default 51)."),
                                        QStringLiteral("N"), QString::number(kSketchPort));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("IPv4 address to listen on (default: all interfaces)."),
                                          QStringLiteral("ADDR"), QStringLiteral("0.0.0.0"));
    const QCommandLineOption noHistoryOption(
        QStringLiteral("no-history"),
        QStringLiteral("Relay only: a peer that joins gets only the records that follow, not the picture so far."));
    const QCommandLineOption roomOption(QStringLiteral("room"),
                                        QStringLiteral("Keep the room's picture in FILE across restarts (created when missing)."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption syncOption(
        QStringLiteral("sync"),
        QStringLiteral("With --room: when the file reaches the disk: always, none, or every Nms (default 100ms)."),
        QStringLiteral("WHEN"), SyncPolicy().toString());
    parser.addOption(portOption);
    parser.addOption(listenOption);
    parser.addOption(noHistoryOption);
    parser.addOption(roomOption);
    parser.addOption(syncOption);
    parser.process(application);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        fail(QStringLiteral("invalid port '%1': give a number from 0 to 65535").arg(parser.value(portOption)));
    const QString listenText = parser.value(listenOption);
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, listenText.toLatin1().constData(), &listenAddress) != 1)
        fail(QStringLiteral("invalid listen address '%1': give a numeric IPv4 address").arg(listenText));

    const bool history = !parser.isSet(noHistoryOption);
    if (!history && parser.isSet(roomOption))
        fail(QStringLiteral("--room keeps the room's picture, which --no-history turns off: give one of them"));
    const std::optional<SyncPolicy> sync = SyncPolicy::parse(parser.value(syncOption));
    if (!sync)
        fail(QStringLiteral("invalid --sync '%1': give always, none or a number of milliseconds such as 100ms")
                 .arg(parser.value(syncOption)));
    if (parser.isSet(syncOption) && !parser.isSet(roomOption))
        fail(QStringLiteral("--sync says when the room file reaches the disk: give --room FILE too"));

    // The room's memory comes first: a file that is not a room stops the relay before it
    // listens, and the file is left as it was.
    RoomMemory memory;
    std::unique_ptr<RoomFile> roomFile;
    if (parser.isSet(roomOption)) {
        roomFile = std::make_unique<RoomFile>(parser.value(roomOption), *sync, memory.history());
        QObject::connect(roomFile.get(), &RoomFile::notice, [](const QString &line) { say(line); });
        QObject::connect(roomFile.get(), &RoomFile::failed, [](const QString &message) {
            say(message + QStringLiteral(" (the room goes on in memory)"));
        });
        try {
            roomFile->open();
        } catch (const RoomFileError &failure) {
            fail(QString::fromUtf8(failure.what()));
        }
        memory.keepIn(roomFile.get());
        say(QStringLiteral("room %1: %2 records redraw its picture")
                .arg(roomFile->path())
                .arg(memory.history().recordCount()));
    }

    TServerSocket server;
    if (history)
        server.room().setHistory(&memory);
    server.setPort(quint16(port));
    server.setListenAddress(ntohl(listenAddress.s_addr));
    // Unlike a window's relay, this one expects a room to connect at once.
    server.setBacklog(SOMAXCONN);
    server.OnClientRead = relayRecords;
    QObject::connect(&server, &TServerSocket::error, [](const QString &message) { say(message); });

    const QString where = QStringLiteral("%1:%2").arg(listenText).arg(port);
    try {
        server.setActive(true);
    } catch (const ESocketError &failure) {
        QString line = QStringLiteral("cannot listen on %1: %2").arg(where, QString::fromUtf8(failure.what()));
        if (failure.code() == EACCES && port < 1024)
            line += QStringLiteral("\nports below 1024 need a privilege: run as root, or grant it once with"
                                   "\n  sudo setcap cap_net_bind_service=+ep %1")
                        .arg(QCoreApplication::applicationFilePath());
        fail(line);
    }
    say(QStringLiteral("listening on %1:%2").arg(listenText).arg(server.localPort()));

    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);

    application.exec();
    server.setActive(false);
    if (roomFile)
        roomFile->close();
    ::close(signalFd);
    say(QStringLiteral("stopped"));
    return 0;
}
