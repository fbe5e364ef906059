#pragma once

#include "web/headcount.h"
#include "web/picturecache.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class FilmRoute;
class Room;
class RoomDirectory;

// The rooms the web port serves, by name: the default room, given, and the named rooms a
// RoomDirectory finds or makes. Each has a View: its head count told to its browsers, its
// picture's cache and, when it has a room file, its film. A named room's view is made
// when a request first needs the room and goes when the directory drops the room, so
// that a room out of memory costs the web port nothing either. Without a directory only
// the default room is served.
class WebRooms : public QObject
{
    Q_OBJECT
public:
    struct View
    {
        explicit View(Room &room);
        ~View();

        Room &room;
        HeadCount headCount;
        PictureCache pictures;
        // The room's records from its start; empty for the default room, whose are the
        // front's, and for a room without history.
        std::function<QByteArray()> replay;
        // A named room's film and the timeline its page replays; nullptr without a room
        // file, and for the default room.
        std::unique_ptr<FilmRoute> film;
        std::unique_ptr<FilmRoute> timeline;
    };

    // Why a room is not served: 404, no such room here; 503, refused now, for reason.
    struct Refusal
    {
        int status = 404;
        QString reason;
    };

    explicit WebRooms(Room &defaultRoom, QObject *parent = nullptr);
    ~WebRooms() override;

    // Must outlive the web port; nullptr serves the default room alone.
    void setDirectory(RoomDirectory *directory);
    // A line for the relay's log from a room's film.
    std::function<void(const QString &line)> notice;

    View &defaultView() { return m_default; }
    bool isDefault(const View &view) const { return &view == &m_default; }
    // The room's view, made (and the room too) if need be; nullptr with *refusal when
    // it cannot be served. An empty name is the default room.
    View *enter(const QByteArray &name, Refusal *refusal);
    // Whether a participant for the room would be served now, without making anything.
    bool admits(const QByteArray &name, Refusal *refusal) const;

private:
    View m_default;
    RoomDirectory *m_directory = nullptr;
    std::map<QByteArray, std::unique_ptr<View>> m_views;
};
