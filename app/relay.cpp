#include "app/relay.h"

#include "app/descriptorbudget.h"
#include "app/localaddresses.h"
#include "app/portmetrics.h"
#include "cluster/clusterlink.h"
#include "cluster/clustermetrics.h"
#include "cluster/roomstream.h"
#include "net/socketerror.h"
#include "net/socketio.h"
#include "store/roomfile.h"
#include "store/roomfileerror.h"
#include "web/filmroute.h"
#include "web/webfront.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>

Relay::Relay(const RelayOptions &options, Log log)
    : m_options(options)
    , m_log(std::move(log))
    , m_descriptors(DescriptorBudget::raise())
    , m_admission(options.maxPerAddress,
                  options.maxConnections.value_or(DescriptorBudget::participants(m_descriptors)))
    , m_failures(m_log)
{
}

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
    if (others.isEmpty())
        return loopback;
    const QString joined = others.join(QStringLiteral(" or "));
    return loopback.isEmpty() ? joined : QStringLiteral("%1 (this machine: %2)").arg(joined, loopback);
}

} // namespace

bool Relay::start()
{
    if (m_options.roomFile)
        openRoomFile();
    prepareServer();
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
    m_interrupted = true;
    if (m_waiting)
        m_waiting->quit();
}

void Relay::stop()
{
    m_web.reset();
    m_server.setActive(false);
    m_cluster.reset();
    m_failures.flush();
    if (m_roomFile)
        m_roomFile->close();
    m_log(QStringLiteral("stopped"));
}

void Relay::openRoomFile()
{
    m_roomFile = std::make_unique<RoomFile>(*m_options.roomFile, m_options.sync, m_memory.history());
    QObject::connect(m_roomFile.get(), &RoomFile::notice, m_log);
    QObject::connect(m_roomFile.get(), &RoomFile::failed, m_log);
    try {
        m_roomFile->open();
    } catch (const RoomFileError &failure) {
        throw StartError(failure.what());
    }
    m_memory.keepIn(m_roomFile.get());
    m_log(QStringLiteral("room %1: %2 records redraw its picture")
              .arg(m_roomFile->path())
              .arg(m_memory.history().recordCount()));
}

void Relay::prepareServer()
{
    if (m_options.history)
        m_server.room().setHistory(&m_memory);
    m_server.room().setSendThreads(m_options.sendThreads);
    m_server.setPort(m_options.port);
    m_server.setListenAddress(m_options.listenAddress);
    // Unlike a window's relay, this one expects a room to connect at once.
    m_server.setBacklog(SOMAXCONN);
    m_server.setAdmission(&m_admission);
    m_server.setUnsentLimit(kParticipantUnsentLimit);
    m_server.setResetOnCut(true);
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
    RoomStream &stream = m_cluster->attach(ClusterAddress::kDefaultRoom, m_server.room(),
                                           [this] { return m_memory.replay(); });
    QString failure;
    QEventLoop joining;
    QObject::connect(&stream, &RoomStream::ready, &joining, &QEventLoop::quit);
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
    m_waiting = &joining;
    if (!m_interrupted)
        joining.exec();
    m_waiting = nullptr;
    if (m_interrupted)
        return false;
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
        if (failure.code() == EACCES && m_options.port < 1024)
            line += QStringLiteral("\nports below 1024 need a privilege: run as root, or grant it once with"
                                   "\n  sudo setcap cap_net_bind_service=+ep %1")
                        .arg(QCoreApplication::applicationFilePath());
        throw StartError(line.toStdString());
    }
}

void Relay::serveWeb()
{
    const RelayOptions::Web &options = *m_options.web;
    m_web = std::make_unique<WebFront>(m_server.room(), &m_admission);
    m_web->setAllowedOrigin(options.allowedOrigin);
    m_web->setHeadTimeout(m_options.webHeadTimeout);
    m_web->setPingInterval(m_options.webPingInterval);
    // Out of descriptors it says so once a second, not once an attempt.
    m_web->notice = [this](const QString &line) { m_failures.write(line); };
    m_web->tcpParticipants = [this] { return m_server.ActiveConnections(); };
    if (m_options.history)
        m_web->replayRecords = [this] { return m_memory.replay(); };
    if (m_roomFile) {
        // The film is the room file's: a child of the front, gone before what it serves.
        auto *film = new FilmRoute(FilmRoute::fromRoomFile(m_roomFile->path()),
                                   [this] { return m_server.room().counters().bytesIn; }, m_web.get());
        film->catchUp = [this] { m_roomFile->sync(); };
        film->notice = [this](const QString &line) { m_failures.write(line); };
        m_web->film = film;
    }
    m_web->moreMetrics = [this](MetricsWriter &out) {
        writePortMetrics(out, m_admission, m_server.counters());
        if (m_options.history)
            out.gauge("sketchpad_history_positions",
                      "Positions on the pad that the room's picture holds a record for.",
                      m_memory.history().recordCount());
        // Whether the room still reaches its file: a failed write is said once in the
        // log, and stays visible here.
        if (m_roomFile)
            out.gauge("sketchpad_room_file_healthy",
                      "1 while the room file is written, 0 once a write failed and the room is kept in memory only.",
                      m_roomFile->isWriting() ? 1 : 0);
        if (m_cluster)
            writeClusterMetrics(out, m_cluster->counters());
    };
    if (!m_web->listen(options.address, options.port))
        throw StartError(QStringLiteral("cannot serve the web page on %1:%2: %3")
                             .arg(options.address.toString())
                             .arg(options.port)
                             .arg(m_web->errorString())
                             .toStdString());
}

void Relay::announce() const
{
    // The port ends the line: scripts take it from there.
    const int participants = m_admission.total() != Admission::kUnlimited
                                 ? m_admission.total()
                                 : DescriptorBudget::participants(m_descriptors);
    m_log(QStringLiteral("serving up to %1 participants (%2 descriptors), listening on %3:%4")
              .arg(participants)
              .arg(m_descriptors)
              .arg(m_options.listenText)
              .arg(m_server.localPort()));
    if (m_server.localPort() == kSketchPort)
        m_log(QStringLiteral("windows join by the address typed at their prompt: %1")
                  .arg(reachedAt(LocalAddresses::reaching(QHostAddress(m_options.listenAddress)), QStringLiteral("%1"))));
    else
        m_log(QStringLiteral("windows cannot join on this port: they join on port %1 alone").arg(kSketchPort));
    if (m_web) {
        const QString link = QStringLiteral("http://%1:") + QString::number(m_web->serverPort()) + QLatin1Char('/');
        m_log(QStringLiteral("web page at %1").arg(reachedAt(LocalAddresses::reaching(m_options.web->address), link)));
    }
}
