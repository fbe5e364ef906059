#pragma once

#include <QString>

// sketchpad-render --film OUT.GIF FILE: reads the room file without changing it and
// writes its film (RoomFilm), with a line of progress on standard error when that is a
// terminal. Returns the exit code: 1, after one line naming what is wrong, on bad input
// (options out of range, not a room, an output that cannot be written).
int renderFilm(const QString &roomPath, const QString &gifPath, const QString &speed, const QString &fps);

// One line on standard error, under the program's name: both of the renderer's commands
// say their notices and failures this way.
void renderSay(const QString &line);
