#pragma once

#include <QString>

// What a step of reading sketchpad-relay's command line finds wrong: the one line that
// says so, in the words of app/commandlinemistake.h. The steps (app/relayoptions.cpp,
// app/roomoptions.cpp, app/accessoptions.cpp) throw it; RelayOptions::parse alone
// catches it and returns the line, so the first mistake met ends the reading.
struct OptionMistake
{
    QString line;
};
