#pragma once

#include "app/relayoptions.h"

#include <QCommandLineParser>

// The relay's options of who may draw: the rooms' keys (--secret-file, --default-role),
// the peers' addresses (--draw-from, --deny), and --link with its --role and --web-url,
// which print a room's link instead of serving. Reading costs the secret file, read or
// made once, and asks which addresses are this machine's, once for each address given
// rules of its own; nothing else is touched. The option names live in accessoptions.cpp
// alone.
namespace accessoptions {

// Adds the options to parser, in the order --help lists them.
void declare(QCommandLineParser &parser);

// Reads the options of a parser that has parsed its arguments into options, whose listen
// and web addresses are read already (an address given rules must be listened on): the
// keys and the peer rules first, then the link, which needs the keys. Throws OptionMistake.
void read(const QCommandLineParser &parser, RelayOptions &options);

} // namespace accessoptions
