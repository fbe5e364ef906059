/*
 * Builds the message of a RoomFileError and throws it, with the file's path in front.
 */
#include "store/roomfileerror.h"

#include <cerrno>
#include <cstring>

void RoomFileError::refuse(const QString &path, const QString &what)
{
    throw RoomFileError(QStringLiteral("%1: %2").arg(path, what).toStdString());
}

void RoomFileError::cannotWrite(const QString &path, const char *step)
{
    // Saved first, since building the strings below may change errno.
    const int error = errno;
    throw RoomFileError(QStringLiteral("%1: cannot write (%2: %3)")
                            .arg(path, QLatin1String(step), QString::fromLocal8Bit(std::strerror(error)))
                            .toStdString());
}
