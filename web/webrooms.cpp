/*
 * Finds or builds the view for a room's name. enter() tries the default view, then the views
 * already made, then the directory, whose place for the room supplies the history and file the new
 * view is wired to; admits() asks in the same order but makes nothing. Views refer to the
 * directory's rooms, so they go when it announces a drop or is replaced.
 */
#include "web/webrooms.h"

#include "net/room.h"
#include "net/roomdirectory.h"
#include "net/roomhistory.h"
#include "net/roomname.h"
#include "web/filmroute.h"
#include "web/roomtimeline.h"

WebRooms::View::View(Room &room)
    : room(room)
    , headCount(room)
{
}

WebRooms::View::~View() = default;

WebRooms::WebRooms(Room &defaultRoom, QObject *parent)
    : QObject(parent)
    , m_default(defaultRoom)
{
}

WebRooms::~WebRooms() = default;

void WebRooms::setDirectory(RoomDirectory *directory)
{
    if (m_directory)
        m_directory->disconnect(this);
    // These views refer to rooms of the old directory, so none may outlast the change; the default
    // view is not in this map and stays.
    m_views.clear();
    m_directory = directory;
    if (m_directory)
        connect(m_directory, &RoomDirectory::dropping, this, [this](const QByteArray &name) { m_views.erase(name); });
}

bool WebRooms::admits(const QByteArray &name, Refusal *refusal) const
{
    if (name.isEmpty() || roomname::isDefault(name) || m_views.count(name) > 0)
        return true;
    // The status is set ahead of the check it belongs to, so *refusal counts only when the result
    // is false: an admitted name can leave 503 behind.
    refusal->status = 404;
    if (!m_directory || !roomname::isValid(name))
        return false;
    refusal->status = 503;
    return m_directory->admits(name, &refusal->reason);
}

WebRooms::View *WebRooms::enter(const QByteArray &name, Refusal *refusal)
{
    if (name.isEmpty() || roomname::isDefault(name))
        return &m_default;
    if (const auto found = m_views.find(name); found != m_views.end())
        return found->second.get();
    refusal->status = 404;
    if (!m_directory || !roomname::isValid(name))
        return nullptr;
    const RoomDirectory::Place place = m_directory->enter(name, &refusal->reason);
    if (!place.room) {
        refusal->status = 503;
        return nullptr;
    }
    auto view = std::make_unique<View>(*place.room);
    if (RoomHistory *history = place.history)
        view->replay = [history] { return history->replay(); };
    if (!place.file.isEmpty()) {
        Room *room = place.room;
        view->film = std::make_unique<FilmRoute>(FilmRoute::fromRoomFile(place.file),
                                                 [room] { return room->counters().bytesIn; });
        view->film->catchUp = place.syncFile;
        view->film->notice = [this](const QString &line) {
            // Looked up at each call, so a notice set after the view was made is used too.
            if (notice)
                notice(line);
        };
        view->timeline = std::make_unique<FilmRoute>([path = place.file] { return RoomTimeline::ofRoomFile(path); },
                                                     [room] { return room->counters().bytesIn; });
        view->timeline->catchUp = place.syncFile;
        view->timeline->notice = view->film->notice;
        view->timeline->what = QStringLiteral("the room's timeline");
    }
    return m_views.emplace(name, std::move(view)).first->second.get();
}
