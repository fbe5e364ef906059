#pragma once

#include <QString>

#include <stdexcept>

// A room file that cannot be loaded or written: its message names the file and what
// is wrong.
class RoomFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;

    // What is wrong with the file at path, in words.
    [[noreturn]] static void refuse(const QString &path, const QString &what);
    // The error of a failed system call, with errno's words.
    [[noreturn]] static void cannotWrite(const QString &path, const char *step);
};
