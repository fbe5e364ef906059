#pragma once

#include <QIcon>

// The program's icon: a white sheet with a red dot trail.
QIcon appIcon();
