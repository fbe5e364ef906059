#pragma once

#include <QByteArray>

#include <functional>

// The room's picture as a PNG, painted once per change of the room however many ask
// for it: a page reloaded by a whole room, or a scraper, costs one painting per record
// published at most. Holds the last PNG served; costs a replay of the room and a
// painting when the room has moved since.
class PictureCache
{
public:
    // The PNG of the records replay gives, when the room stands at position (any
    // figure that changes whenever the room's picture may have).
    QByteArray png(quint64 position, const std::function<QByteArray()> &replay);

private:
    QByteArray m_png;
    quint64 m_position = 0;
    bool m_painted = false;
};
