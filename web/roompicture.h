#pragma once

#include <QByteArray>
#include <QImage>

// The room's picture: the pad as a window that saw records from the start would show
// it, white with the window's dot at every record since the last clear record.
QImage paintRoom(const QByteArray &records);
// The same picture as a PNG file's bytes.
QByteArray roomPng(const QByteArray &records);
