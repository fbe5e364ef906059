/*
 * Keeps one PNG and repaints it when the position asked for differs.
 */
#include "web/picturecache.h"

#include "web/roompicture.h"

QByteArray PictureCache::png(quint64 position, const std::function<QByteArray()> &replay)
{
    // The flag covers a first call at position 0, which m_position already equals.
    if (!m_painted || position != m_position) {
        m_png = roomPng(replay());
        m_position = position;
        m_painted = true;
    }
    return m_png;
}
