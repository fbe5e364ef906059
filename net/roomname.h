#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>

// What a room's name may be, in the one place every port and option asks: 1 to kMaxSize
// of a-z, 0-9, '-' and '_', so that a name is a path segment, a file name and a label
// as it stands, and no two spellings name one room. kDefault names the room windows
// draw in unless their address says otherwise, and that /, /ws and /room.png serve.
namespace roomname {

inline constexpr qsizetype kMaxSize = 64;
inline constexpr char kDefault[] = "default";

inline bool isValid(QByteArrayView name)
{
    return !name.isEmpty() && name.size() <= kMaxSize && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

inline bool isDefault(QByteArrayView name)
{
    return name == QByteArrayView(kDefault);
}

} // namespace roomname
