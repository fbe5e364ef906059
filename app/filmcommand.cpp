/*
 * Renders a room file's film into a GIF and reports on standard error. renderFilm parses the
 * settings before it reads the room, so a bad speed or rate is refused first, and turns a
 * std::exception into one line and exit code 1.
 */
#include "app/filmcommand.h"

#include "pad/roomfilm.h"
#include "store/roomcontents.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <unistd.h>

void renderSay(const QString &line)
{
    std::fprintf(stderr, "sketchpad-render: %s\n", qPrintable(line));
}

namespace {

// A percentage on one line that rewrites itself, each whole percent once.
class TerminalProgress
{
public:
    void operator()(qint64 done, qint64 total)
    {
        // A total of 0 counts as done, which avoids a division by zero. Frame 37 of 150 gives 3700
        // / 150, shown as 24%.
        const int percent = total > 0 ? int(done * 100 / total) : 100;
        if (percent == m_shown)
            return;
        m_shown = percent;
        std::fprintf(stderr, "\rsketchpad-render: film %3d%% (frame %lld of %lld)", percent, done, total);
        std::fflush(stderr);
    }
    ~TerminalProgress()
    {
        // Ends the rewritten line. On a failure, unwinding runs this before the catch block prints
        // its message.
        if (m_shown >= 0)
            std::fprintf(stderr, "\n");
    }

private:
    int m_shown = -1;
};

} // namespace

int renderFilm(const QString &roomPath, const QString &gifPath, const QString &speed, const QString &fps)
{
    try {
        const RoomFilm::Settings settings = RoomFilm::Settings::parse(speed, fps);
        const RoomContents contents = RoomContents::read(roomPath);
        if (contents.hasTornTail())
            renderSay(contents.tornTailNotice(roomPath));
        if (::isatty(STDERR_FILENO)) {
            TerminalProgress progress;
            // Passed by reference: a copy would keep an m_shown of its own, and its destructor
            // could end the line a second time.
            RoomFilm::writeFile(contents, settings, gifPath, std::ref(progress));
        } else {
            RoomFilm::writeFile(contents, settings, gifPath);
        }
    } catch (const std::exception &failure) {
        renderSay(QString::fromUtf8(failure.what()));
        return 1;
    }
    return 0;
}
