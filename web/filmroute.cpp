/*
 * Serves a rendered film from a cache of one, or draws it on a pool thread and answers later.
 * request() files the caller under the room's position and starts a render; the thread puts its
 * result in m_made and writes to an eventfd, whose notifier runs takeMade() and then rendered() on
 * the event loop's thread. Only m_made is shared with the threads and needs m_madeLock.
 */
#include "web/filmroute.h"

#include "pad/roomfilm.h"
#include "store/roomcontents.h"

#include <QBuffer>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include <exception>

FilmRoute::Render FilmRoute::fromRoomFile(const QString &roomPath)
{
    // The path is captured by value, as the render runs later on another thread.
    return [roomPath] {
        const RoomContents contents = RoomContents::read(roomPath);
        QByteArray gif;
        QBuffer out(&gif);
        out.open(QIODevice::WriteOnly);
        RoomFilm::write(contents, RoomFilm::Settings(), out, roomPath);
        return gif;
    };
}

FilmRoute::FilmRoute(Render render, Position position, QObject *parent)
    : QObject(parent)
    , m_render(std::move(render))
    , m_position(std::move(position))
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wake < 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the film's wake-up descriptor");
    m_wakeNotifier = new QSocketNotifier(m_wake, QSocketNotifier::Read, this);
    connect(m_wakeNotifier, &QSocketNotifier::activated, this, &FilmRoute::takeMade);
    m_threads.setMaxThreadCount(kMaxRenders);
}

FilmRoute::~FilmRoute()
{
    // The threads use this object and write to m_wake, so they must finish before the descriptor
    // is closed; the notifier goes before it too.
    m_threads.waitForDone();
    delete m_wakeNotifier;
    ::close(m_wake);
}

void FilmRoute::request(Answer answer)
{
    const quint64 at = m_position();
    if (m_filmAt == at) {
        answer(200, m_film);
        return;
    }
    const auto drawing = m_waiting.find(at);
    if (drawing != m_waiting.end()) {
        drawing->second.push_back(std::move(answer));
        return;
    }
    if (m_waiting.size() >= std::size_t(kMaxRenders)) {
        answer(503, QByteArray());
        return;
    }
    m_waiting[at].push_back(std::move(answer));
    // Must come before the start below, or the render could read a file that lacks the latest
    // changes.
    if (catchUp)
        catchUp();
    m_threads.start([this, at] {
        Made made{at, std::nullopt, QString()};
        try {
            made.gif = m_render();
        } catch (const std::exception &error) {
            made.failure = QString::fromUtf8(error.what());
        }
        {
            const std::lock_guard<std::mutex> lock(m_madeLock);
            m_made.push_back(std::move(made));
        }
        const quint64 one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    });
}

void FilmRoute::takeMade()
{
    // Reading resets the counter, so two films finished together may cause one wake-up, and the
    // swap takes both. Reading after the swap could swallow the wake-up of a film added in
    // between.
    quint64 count = 0;
    (void)!::read(m_wake, &count, sizeof count);
    std::vector<Made> made;
    {
        const std::lock_guard<std::mutex> lock(m_madeLock);
        made.swap(m_made);
    }
    for (const Made &one : made)
        rendered(one.at, one.gif, one.failure);
}

void FilmRoute::rendered(quint64 at, const std::optional<QByteArray> &gif, const QString &failure)
{
    if (gif) {
        // Renders may finish out of order, so the film is stored with its own position for
        // request() to compare.
        m_film = *gif;
        m_filmAt = at;
    } else if (notice) {
        notice(QStringLiteral("web port: cannot make %1: %2").arg(what, failure));
    }
    // Taken out of the map before anyone is answered, so an answer may call request() again. A
    // failure is not kept: the next request draws anew.
    const std::vector<Answer> answers = std::move(m_waiting[at]);
    m_waiting.erase(at);
    for (const Answer &answer : answers)
        answer(gif ? 200 : 500, gif ? *gif : QByteArray());
}
