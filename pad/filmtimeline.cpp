/*
 * Sums the shortened pauses into steps in one pass over the marks, then divides every step by the
 * speed, which has to come last because the default speed follows from the total.
 */
#include "pad/filmtimeline.h"

#include <algorithm>

FilmTimeline::FilmTimeline(const std::vector<RoomContents::TimeMark> &marks, qsizetype records,
                           std::optional<double> speed)
{
    // First in the room's time with long pauses shortened, then scaled.
    qint64 drawn = 0;
    std::optional<qint64> previous;
    for (std::size_t index = 0; index < marks.size(); ++index) {
        const qsizetype end = index + 1 < marks.size() ? marks[index + 1].firstRecord : records;
        if (end <= marks[index].firstRecord)
            continue; // a block without records shows nothing
        const qint64 at = previous ? std::max(marks[index].msecs, *previous) : marks[index].msecs;
        if (previous)
            drawn += std::min(at - *previous, kLongestPause);
        previous = at;
        // Marks at 0, 5000 and 4000 ms, each with records, give drawn 0, 1000 and 1000: the third
        // extends the second step instead of adding one.
        if (!m_steps.empty() && m_steps.back().filmMs == double(drawn))
            m_steps.back().endRecord = end;
        else
            m_steps.push_back({end, double(drawn)});
    }
    if (m_steps.empty() && records > 0)
        m_steps.push_back({records, 0.0});
    m_speed = speed ? *speed : std::max(1.0, double(drawn) / double(kDefaultLength));
    for (Step &step : m_steps)
        step.filmMs /= m_speed;
}
