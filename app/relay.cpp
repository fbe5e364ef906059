/*
 * Runs the relay's parts from start to stop. The constructor raises the descriptor limit and sizes
 * the admission from it. start() opens the room files, wires the TCP server, joins the cluster if
 * one is given, then listens and serves the web port, so the default room has its picture before
 * anyone connects. Both ports share the admission, the rooms and the peer rules, and their notices
 * pass through m_failures, which counts repeats. A failed step throws StartError, while false from
 * start() means an interrupted join. stop() takes the servers down before the rooms they serve.
 */
#include "app/relay.h"

#include "app/descriptorbudget.h"
#include "app/localaddresses.h"
#include "app/portmetrics.h"
#include "app/roommetrics.h"
#include "cluster/clusterlink.h"
#include "cluster/clustermetrics.h"
#include "cluster/roomstream.h"
#include "net/roomname.h"
#include "net/socketerror.h"
#include "net/socketio.h"
#include "store/roomfile.h"
#include "store/roomfileerror.h"
#include "web/filmroute.h"
#include "web/roomtimeline.h"
#include "web/tlsfront.h"
#include "web/webfront.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>

namespace {

// What each participant costs in descriptors, at the dearer price of the ports served.
int descriptorsPerParticipant(const RelayOptions &options)
{
    return options.tls ? DescriptorBudget::kTlsDescriptors : DescriptorBudget::kPlainDescriptors;
}

} // namespace

// Members are built in the order the class declares them, so m_descriptors must come before
// m_admission, which is sized from it, and m_log before m_failures. Without maxConnections, 1024
// descriptors give (1024 - 64) / 3 = 320 participants over TLS and 960 without; a limit of 100
// keeps back half and leaves 50 without TLS.
Relay::Relay(const RelayOptions &options, Log log)
    : m_options(options)
    , m_log(std::move(log))
    , m_descriptors(DescriptorBudget::raise())
    , m_admission(options.maxPerAddress, options.maxConnections.value_or(DescriptorBudget::participants(
                                             m_descriptors, descriptorsPerParticipant(options))))
    , m_failures(m_log)
    , m_rooms({options.history, options.roomsFolder, options.sync, options.sendThreads, options.maxRooms},
              [this](const QString &line) { m_failures.write(line); })
{
}

// Defaulted here, where the includes make the types behind the unique_ptr members complete, as
// deleting them requires.
Relay::~Relay() = default;

namespace {

// Each of addresses in form, those of other machines' reach first, and this machine's
// own loopback in parentheses: "a or b (this machine: c)", or "c" alone.
QString reachedAt(const QList<QHostAddress> &addresses, const QString &form)
{
    QStringList others;
    QString loopback;
    for (const QHostAddress &address : addresses) {
        if (address.isLoopback())
            loopback = form.arg(address.toString());
        else
            others << form.arg(address.toString());
    }
    // Loopback alone stands without the parentheses; an empty list gives an empty text.
    if (others.isEmpty())
        return loopback;
    const QString joined = others.join(QStringLiteral(" or "));
    return loopback.isEmpty() ? joined : QStringLiteral("%1 (this machine: %2)").arg(joined, loopback);
}

} // namespace

bool Relay::start()
{
    openRoomFiles();
    prepareServer();
    // An interrupted join ends the start before any port listens. It is no failure, so it returns
    // false and throws nothing.
    if (m_options.cluster && !joinCluster())
        return false;
    listen();
    if (m_options.web)
        serveWeb();
    announce();
    return true;
}

void Relay::interrupt()
{
    // The flag serves an interrupt that comes before joinCluster waits, quit() one that comes
    // during the wait; m_waiting is null outside it.
    m_interrupted = true;
    if (m_waiting)
        m_waiting->quit();
}

void Relay::stop()
{
    // The TLS front was built on a reference to the web front, so it goes first; both go before
    // the rooms.
    m_tls.reset();
    m_web.reset();
    m_server.setActive(false);
    // The link's replay callbacks read the rooms' memories, so it is dropped while those are still
    // there.
    m_cluster.reset();
    // Writes the counts of repeated lines still held back, so that they come before "stopped".
    m_failures.flush();
    m_rooms.close();
    m_log(QStringLiteral("stopped"));
}

void Relay::openRoomFiles()
{
    // Named rooms open their files as they are made; the folder is there before.
    if (m_options.roomsFolder && !QDir().mkpath(*m_options.roomsFolder))
        throw StartError(QStringLiteral("cannot make the rooms' folder %1 (--rooms)").arg(*m_options.roomsFolder).toStdString());
    if (!m_options.roomFile)
        return;
    try {
        const RoomFile &file = m_rooms.openDefaultFile(*m_options.roomFile);
        m_log(QStringLiteral("room %1: %2 records redraw its picture")
                  .arg(file.path())
                  .arg(m_rooms.defaultMemory().history().recordCount()));
    } catch (const RoomFileError &failure) {
        // Passed on as StartError, with the file's own words, so that start() fails with one type
        // whichever step went wrong.
        throw StartError(failure.what());
    }
}

// Picks the room by the local address a window dialled: an address in roomsAt leads to its named
// room, any other to the default one. The room is null when enter() refuses, with the reason in
// refusal.
Room *Relay::roomAt(quint32 localAddress, QString *refusal)
{
    const auto named = m_options.roomsAt.find(localAddress);
    const QByteArray name = named == m_options.roomsAt.end() ? QByteArray(roomname::kDefault) : named->second;
    return m_rooms.enter(name, refusal).room;
}

void Relay::prepareServer()
{
    m_rooms.setInputPoll([this] { m_server.pollInput(); });
    m_server.setRoomChooser([this](quint32 localAddress, QString *refusal) { return roomAt(localAddress, refusal); });
    // Port and address have to be set before listen() activates the server.
    m_server.setPort(m_options.port);
    m_server.setListenAddress(m_options.listenAddress);
    // Unlike a window's relay, this one expects a room to connect at once.
    m_server.setBacklog(SOMAXCONN);
    // The server gets pointers to the relay's own admission and peer rules, the same ones the web
    // front is given, so the limits count the connections of both ports together.
    m_server.setAdmission(&m_admission);
    m_server.setPeerRules(&m_options.peerRules);
    m_server.setUnsentLimit(kParticipantUnsentLimit);
    m_server.setNoDelay(true);
    m_server.setResetOnCut(true);
    // Both signals end in the throttle: a failure repeated word for word is written once and then
    // counted.
    QObject::connect(&m_server, &TServerSocket::error, &m_failures, &LogThrottle::write);
    QObject::connect(&m_server, &TServerSocket::notice, &m_failures, &LogThrottle::write);
}

// The room's picture is in before anyone can connect, and live records follow it.
// False when interrupted.
bool Relay::joinCluster()
{
    const ClusterAddress &cluster = *m_options.cluster;
    m_cluster = std::make_unique<ClusterLink>(cluster);
    QObject::connect(m_cluster.get(), &ClusterLink::notice, m_log);
    RoomStream &stream = m_cluster->attach(ClusterAddress::kDefaultRoom, m_rooms.defaultRoom(),
                                           [this] { return m_rooms.defaultMemory().replay(); });
    // Named rooms join and leave the cluster as they come and go. The replay callback holds memory
    // by reference, so a room has to be detached before its memory is destroyed.
    m_rooms.setSharing({[this](const QByteArray &name, Room &room, RoomMemory &memory) {
                            m_cluster->attach(name, room, [&memory] { return memory.replay(); });
                        },
                        [this](const QByteArray &name) { m_cluster->detach(name); }});
    QString failure;
    QEventLoop joining;
    QObject::connect(&stream, &RoomStream::ready, &joining, &QEventLoop::quit);
    // The loop is the context object of these connections, so they end with it. The handlers hold
    // failure and joining by reference, and a signal after this method returns would otherwise
    // touch dead locals.
    QObject::connect(m_cluster.get(), &ClusterLink::failed, &joining, [&](const QString &message) {
        failure = message;
        joining.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &joining, [&] {
        failure = QStringLiteral("Redis at %1 did not hand over the room's picture within %2 s")
                      .arg(cluster.url())
                      .arg(kJoinTimeout.count());
        joining.quit();
    });
    deadline.start(kJoinTimeout);
    m_cluster->start();
    // Set before the flag is tested. quit() has no effect on a loop that is not running yet, so an
    // interrupt that came earlier is caught by the test, which skips the wait.
    m_waiting = &joining;
    if (!m_interrupted)
        joining.exec();
    // The loop is a local, so interrupt() must not find a pointer to it once this method has
    // returned.
    m_waiting = nullptr;
    // Tested before the stream's state, so that an interrupt is not reported as a failure of
    // Redis.
    if (m_interrupted)
        return false;
    // The loop ends on ready, on failure or at the deadline. The stream's state decides, not the
    // failure text, so a room that is live counts as joined however the wait ended.
    if (!stream.isLive())
        throw StartError(failure.toStdString());
    m_log(QStringLiteral("sharing room %1 through Redis at %2")
              .arg(QString::fromUtf8(cluster.prefix), cluster.server()));
    return true;
}

void Relay::listen()
{
    try {
        m_server.setActive(true);
    } catch (const ESocketError &failure) {
        // The exception's own text is the window's; the log gives the system's reason alone.
        const std::string &reason = failure.reason().empty() ? std::string(failure.what()) : failure.reason();
        const QString where = QStringLiteral("%1:%2").arg(m_options.listenText).arg(m_options.port);
        QString line = QStringLiteral("cannot listen on %1: %2").arg(where, QString::fromStdString(reason));
        // The advice is kept to low ports: on a port from 1024 up, a refused permission has some
        // other cause.
        if (failure.code() == EACCES && m_options.port < 1024)
            line += QStringLiteral("\nports below 1024 need a privilege: run as root, or grant it once with"
                                   "\n  sudo setcap cap_net_bind_service=+ep %1")
                        .arg(QCoreApplication::applicationFilePath());
        throw StartError(line.toStdString());
    }
}

// A live room is cleared as it is; one out of memory is read from its file first, so
// that the file starts afresh too. A room neither live nor kept in a file holds nothing.
bool Relay::clearRoom(const QByteArray &name)
{
    Room *room = roomname::isDefault(name) ? &m_rooms.defaultRoom() : m_rooms.find(name);
    if (!room && m_options.roomsFolder) {
        QString refusal;
        // enter() brings the room back into memory and may refuse. The refusal is logged here, and
        // the caller gets false, as for a room that holds nothing.
        room = m_rooms.enter(name, &refusal).room;
        if (!room)
            m_failures.write(QStringLiteral("room %1 cannot be cleared: %2").arg(QString::fromUtf8(name), refusal));
    }
    if (!room)
        return false;
    room->clear();
    return true;
}

void Relay::serveWeb()
{
    const RelayOptions::Web &options = *m_options.web;
    m_web = std::make_unique<WebFront>(m_rooms.defaultRoom(), &m_admission);
    m_web->setRooms(&m_rooms);
    m_web->setAllowedOrigin(options.allowedOrigin);
    m_web->setHeadTimeout(m_options.webHeadTimeout);
    m_web->setPingInterval(m_options.webPingInterval);
    m_web->setAccessKeys(m_options.keys);
    m_web->setPeerRules(&m_options.peerRules);
    // The name arrives as a view, and toByteArray() makes a copy that owns its bytes for the
    // lookups in clearRoom.
    m_web->clearRoom = [this](QByteArrayView name) { return clearRoom(name.toByteArray()); };
    // Out of descriptors it says so once a second, not once an attempt.
    m_web->notice = [this](const QString &line) { m_failures.write(line); };
    m_web->tcpParticipants = [this] { return m_server.ActiveConnections(); };
    // Without history there are no records to replay, so the callback stays unset.
    if (m_options.history)
        m_web->replayRecords = [this] { return m_rooms.defaultMemory().replay(); };
    if (RoomFile *roomFile = m_rooms.defaultFile()) {
        // The film is the room file's: a child of the front, gone before what it serves.
        auto *film = new FilmRoute(FilmRoute::fromRoomFile(roomFile->path()),
                                   [this] { return m_rooms.defaultRoom().counters().bytesIn; }, m_web.get());
        // roomFile is borrowed from m_rooms. That holds because stop() destroys the front, and
        // with it this callback, before it closes the rooms.
        film->catchUp = [roomFile] { roomFile->sync(); };
        film->notice = [this](const QString &line) { m_failures.write(line); };
        m_web->film = film;
        // The page's replay: the room file's records and times, kept and bounded the same way.
        auto *timeline = new FilmRoute([path = roomFile->path()] { return RoomTimeline::ofRoomFile(path); },
                                       [this] { return m_rooms.defaultRoom().counters().bytesIn; }, m_web.get());
        timeline->catchUp = film->catchUp;
        timeline->notice = film->notice;
        timeline->what = QStringLiteral("the room's timeline");
        m_web->timeline = timeline;
    }
    // Runs when metrics are asked for, so the values are those of that moment. The history, room
    // file and cluster parts are left out when the relay has none, instead of showing 0.
    m_web->moreMetrics = [this](MetricsWriter &out) {
        writePortMetrics(out, m_admission, m_server.counters());
        if (m_options.history)
            out.gauge("sketchpad_history_positions",
                      "Positions on the pad that the room's picture holds a record for.",
                      m_rooms.defaultMemory().history().recordCount());
        // Whether the room still reaches its file: a failed write is said once in the
        // log, and stays visible here.
        if (const RoomFile *roomFile = m_rooms.defaultFile())
            out.gauge("sketchpad_room_file_healthy",
                      "1 while the room file is written, 0 once a write failed and the room is kept in memory only.",
                      roomFile->isWriting() ? 1 : 0);
        writeRoomMetrics(out, m_rooms);
        if (m_cluster)
            writeClusterMetrics(out, m_cluster->counters());
    };
    // Comes last: once the port listens, requests can arrive, and the callbacks above must be in
    // place by then.
    listenWeb();
}

void Relay::listenWeb()
{
    const RelayOptions::Web &options = *m_options.web;
    // The one server that will listen: the web front itself, or the TLS front before it. With TLS
    // the web front does not listen, so no plain HTTP port is opened beside it.
    QTcpServer *port = m_web.get();
    if (m_options.tls) {
        m_tls = std::make_unique<TlsFront>(*m_web, *m_options.tls->pair);
        m_tls->setHandshakeTimeout(m_options.webHeadTimeout);
        m_tls->notice = [this](const QString &line) { m_failures.write(line); };
        port = m_tls.get();
    }
    // Both kinds are a QTcpServer, so one call and one error message serve them.
    if (!port->listen(options.address, options.port))
        throw StartError(QStringLiteral("cannot serve the web page on %1:%2: %3")
                             .arg(options.address.toString())
                             .arg(options.port)
                             .arg(port->errorString())
                             .toStdString());
    if (m_options.tls)
        m_log(QStringLiteral("web port over TLS: certificate %1, SHA-256 fingerprint %2")
                  .arg(m_options.tls->certificateFile, m_options.tls->pair->fingerprint()));
}

void Relay::reloadTls()
{
    if (!m_tls)
        return;
    const RelayOptions::Tls &files = *m_options.tls;
    try {
        // Loaded whole before the front is touched: if a file is missing or wrong, load throws,
        // setPair is skipped and the old pair stays in use.
        const TlsPair pair = TlsPair::load(files.certificateFile, files.keyFile);
        m_tls->setPair(pair);
        m_log(QStringLiteral("web port over TLS: read %1 again for new connections, SHA-256 fingerprint %2")
                  .arg(files.certificateFile, pair.fingerprint()));
    } catch (const TlsPair::Error &failure) {
        m_log(QStringLiteral("web port over TLS: kept the certificate in use: %1").arg(failure.reason));
    }
}

void Relay::announce() const
{
    // The port ends the line: scripts take it from there.
    const int participants = m_admission.total() != Admission::kUnlimited
                                 ? m_admission.total()
                                 : DescriptorBudget::participants(m_descriptors, descriptorsPerParticipant(m_options));
    m_log(QStringLiteral("serving up to %1 participants (%2 descriptors), listening on %3:%4")
              .arg(participants)
              .arg(m_descriptors)
              .arg(m_options.listenText)
              .arg(m_server.localPort()));
    // A window's prompt takes an address without a port, so the lines on how to join hold for
    // kSketchPort alone.
    if (m_server.localPort() == kSketchPort) {
        m_log(QStringLiteral("windows join by the address typed at their prompt: %1")
                  .arg(reachedAt(LocalAddresses::reaching(QHostAddress(m_options.listenAddress)), QStringLiteral("%1"))));
        for (const auto &[address, name] : m_options.roomsAt)
            m_log(QStringLiteral("windows that type %1 draw in room %2")
                      .arg(QHostAddress(address).toString(), QString::fromLatin1(name)));
    } else {
        m_log(QStringLiteral("windows cannot join on this port: they join on port %1 alone").arg(kSketchPort));
    }
    if (m_web) {
        // With TLS the listening socket is the TLS front's; the web front, not listening, would
        // report port 0.
        const quint16 webPort = m_tls ? m_tls->serverPort() : m_web->serverPort();
        const QString link = (m_tls ? QStringLiteral("https://%1:") : QStringLiteral("http://%1:"))
                             + QString::number(webPort) + QLatin1Char('/');
        m_log(QStringLiteral("web page at %1").arg(reachedAt(LocalAddresses::reaching(m_options.web->address), link)));
        m_log(QStringLiteral("a room by its name at %1r/NAME (up to %2 rooms at once)")
                  .arg(link.arg(QStringLiteral("HOST")))
                  .arg(m_options.maxRooms));
    }
}
