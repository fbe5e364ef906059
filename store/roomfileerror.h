#pragma once

#include <stdexcept>

// A room file that cannot be loaded: its message names the file and what is wrong.
class RoomFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
