#pragma once

#include <QString>

// Makes a room file one relay's, under every name it has. FILE.lock beside it is flock'ed
// for as long as the relay keeps the room, and holds the holder's pid for the message a
// second relay gives. That lock is on a file of its own because FILE itself is replaced
// at every compaction and may be deleted while the relay runs: a lock on it would pass
// to nobody. The lock file is never deleted, since a relay could then lock a new one
// while another holds the old. Costs one open descriptor.
//
// A name is not the file, though: a hard link, or the same folder mounted elsewhere,
// gives the room a second path with a FILE.lock of its own. So the room file itself is
// flock'ed too (holdFile()), on every descriptor the relay writes through, from before
// it is read or renamed into place until the descriptor is closed: a second relay that
// reaches the same device and inode by another path is refused like one on the same path.
class RoomLock
{
public:
    // Throws RoomFileError, naming roomPath and having changed no room file, when another
    // process holds the lock or the lock file cannot be made (its folder is missing, say).
    explicit RoomLock(const QString &roomPath);
    ~RoomLock();

    // Locks the open room file fd for as long as it stays open. Throws RoomFileError,
    // naming roomPath and the holder's pid when the system shows it, when another
    // descriptor holds it: a relay that reached the same file by another path.
    static void holdFile(int fd, const QString &roomPath);

    RoomLock(const RoomLock &) = delete;
    RoomLock &operator=(const RoomLock &) = delete;

private:
    int m_fd = -1;
};
