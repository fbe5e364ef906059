#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class Room;
class RoomHistory;

// Where a port finds a room by its name (net/roomname.h), so that every kind of
// participant joins a named room the same way, and the ports know nothing of where
// rooms are kept: the relay's registry, which sits above the room files, answers. A
// room looked up is live until the directory says it is dropping it; nothing may hold
// it after.
class RoomDirectory : public QObject
{
    Q_OBJECT
public:
    // A live room, and what a port serves of it besides its members.
    struct Place
    {
        // nullptr: refused.
        Room *room = nullptr;
        // Its records from the start, for its picture; nullptr when it keeps no history.
        RoomHistory *history = nullptr;
        // Its room file, for its film; empty when it has none.
        QString file;
        // Writes out what the file gathered, so that a film holds what the room holds.
        std::function<void()> syncFile;
    };

    using QObject::QObject;
    ~RoomDirectory() override;

    // Whether a participant for the room would be let in now, without making it; if
    // not, *reason is one line that says why.
    virtual bool admits(const QByteArray &name, QString *reason) const = 0;
    // The room, made if it was not live (its file read). A Place without a room when it
    // is refused, *reason saying why in one line.
    virtual Place enter(const QByteArray &name, QString *reason) = 0;

signals:
    // The room is about to leave memory: whoever kept it lets it go now.
    void dropping(const QByteArray &name);
};
