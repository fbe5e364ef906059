#pragma once

#include <QString>

// Makes a room file one relay's: FILE.lock beside it is flock'ed for as long as the
// relay keeps the room, and holds the holder's pid for the message a second relay gives.
// The lock is on a file of its own because FILE itself is replaced at every compaction
// and may be deleted while the relay runs: a lock on it would pass to nobody. The lock
// file is never deleted, since a relay could then lock a new one while another holds the
// old. Costs one open descriptor.
class RoomLock
{
public:
    // Throws RoomFileError, naming roomPath and having changed no room file, when another
    // process holds the lock or the lock file cannot be made (its folder is missing, say).
    explicit RoomLock(const QString &roomPath);
    ~RoomLock();

    RoomLock(const RoomLock &) = delete;
    RoomLock &operator=(const RoomLock &) = delete;

private:
    int m_fd = -1;
};
