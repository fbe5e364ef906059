#pragma once

#include <QString>

#include <chrono>
#include <optional>

// When a room file's journal reaches the disk.
//   always  every append is written and fdatasync'ed before append returns
//   Nms     appends are gathered and written with one fdatasync at most N ms after the
//           first of them (group commit); 100ms is the default
//   none    gathered and written like 100ms, never fdatasync'ed: the system writes
//           them back when it likes (a crashed process loses nothing more, a power
//           failure may)
struct SyncPolicy
{
    enum class Mode { Always, Interval, None };
    static constexpr std::chrono::milliseconds kDefaultInterval{100};

    Mode mode = Mode::Interval;
    std::chrono::milliseconds interval = kDefaultInterval;

    // "always", "none" or "<N>ms" with N from 1 to 60000; nothing for anything else.
    static std::optional<SyncPolicy> parse(const QString &text);
    QString toString() const;
};
