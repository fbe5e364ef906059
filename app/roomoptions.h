#pragma once

#include "app/relayoptions.h"

#include <QCommandLineParser>

// The relay's options of its rooms: --no-history, --room and --sync for the default
// room, --rooms, --max-rooms and --room-at for the named ones, with the rules between
// them. Declaring costs nothing; reading asks which addresses are this machine's, once
// for each --room-at. The option names live in roomoptions.cpp alone.
namespace roomoptions {

// Adds the options to parser, in the order --help lists them.
void declare(QCommandLineParser &parser);

// Reads the options of a parser that has parsed its arguments into options, whose
// listen address is read already (--room-at must agree with it). Throws OptionMistake.
void read(const QCommandLineParser &parser, RelayOptions &options);

} // namespace roomoptions
