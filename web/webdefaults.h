#pragma once

#include <chrono>

// What the web port does unless told otherwise, apart from the web front itself, so that
// a command line can name and check them without taking in the whole web front.
inline constexpr std::chrono::seconds kDefaultWebHeadTimeout{10};
inline constexpr std::chrono::seconds kDefaultWebPingInterval{30};
