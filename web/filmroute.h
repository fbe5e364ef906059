#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class QSocketNotifier;

// /film.gif: the room's film, made on threads of its own so that the event loop goes on
// relaying while it is drawn; /timeline's answer is made the same way (RoomTimeline). The last film made is kept with the room's position it
// shows and served again until the room changes; requests for a position being drawn
// wait for that drawing. At most kMaxRenders are drawn at once: a request for yet
// another position is refused with 503, so that a crowd of viewers costs at most that
// many threads, each holding one room file and one film (a few MB).
class FilmRoute : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxRenders = 2;

    // Makes the film, on a thread of the route's: the GIF's bytes. Throws
    // std::exception when it cannot (the room file cannot be read, say).
    using Render = std::function<QByteArray()>;
    // Where the room is now: a number that changes whenever the room does.
    using Position = std::function<quint64()>;
    // The answer: 200 with the GIF, 503 when kMaxRenders others are drawn, 500 when the
    // film cannot be made (said through notice).
    using Answer = std::function<void(int status, const QByteArray &gif)>;

    // The film of a room kept in roomPath, as sketchpad-render --film draws it.
    static Render fromRoomFile(const QString &roomPath);

    FilmRoute(Render render, Position position, QObject *parent = nullptr);
    // Waits for the films being drawn; their requests are never answered.
    ~FilmRoute() override;

    // Calls answer on this thread, at once or once the film is drawn.
    void request(Answer answer);

    // Called on this thread before a film is drawn, so that the film holds what the
    // room holds: the room file's sync, which writes out what it gathered (one disk
    // sync on the event loop per film drawn, at most once per change of the room).
    std::function<void()> catchUp;
    // One line for the relay's log when a film cannot be made.
    std::function<void(const QString &line)> notice;
    // What is made, as that line names it.
    QString what = QStringLiteral("the room's film");

private:
    // What a thread made, for the event loop's thread to take.
    struct Made
    {
        quint64 at;
        std::optional<QByteArray> gif;
        QString failure;
    };
    // The threads hand what they made over under a lock of the standard library's and
    // wake the event loop's thread through an eventfd, both of which ThreadSanitizer
    // sees ordered; a queued event would be ordered by Qt's own locks, which it does not.
    void takeMade();
    void rendered(quint64 at, const std::optional<QByteArray> &gif, const QString &failure);

    const Render m_render;
    const Position m_position;
    QByteArray m_film;
    std::optional<quint64> m_filmAt;
    // The positions being drawn, and who waits for each.
    std::map<quint64, std::vector<Answer>> m_waiting;
    std::mutex m_madeLock;
    std::vector<Made> m_made;
    const int m_wake;
    QSocketNotifier *m_wakeNotifier = nullptr;
    // Last, so that its threads are done before what they write goes.
    QThreadPool m_threads;
};
