#pragma once

#include "store/roomcontents.h"

#include <QtGlobal>

#include <optional>
#include <vector>

// When each record of a room shows in its film. The room's own time (RoomContents'
// marks) is kept, except that every pause longer than kLongestPause is shortened to it,
// and is then played speed times faster: by default as fast as fits the film into
// kDefaultLength, and never slower than drawn. A mark earlier than the one before it (a
// wall clock set back) counts as that one; a room without marks (the first format) is
// drawn at one instant. Costs one step per time mark.
class FilmTimeline
{
public:
    static constexpr qint64 kLongestPause = 1000;   // milliseconds of the room's time
    static constexpr qint64 kDefaultLength = 20000; // milliseconds of film

    // The records before endRecord have all shown by filmMs (milliseconds from the
    // film's start). Steps rise in both.
    struct Step
    {
        qsizetype endRecord;
        double filmMs;
    };

    // records: how many the room holds; speed: times faster than drawn, or nothing for
    // the default.
    FilmTimeline(const std::vector<RoomContents::TimeMark> &marks, qsizetype records, std::optional<double> speed);

    double speed() const { return m_speed; }
    const std::vector<Step> &steps() const { return m_steps; }
    // The film's time of its last step.
    double lengthMs() const { return m_steps.empty() ? 0.0 : m_steps.back().filmMs; }

private:
    std::vector<Step> m_steps;
    double m_speed = 1.0;
};
