#pragma once

#include "app/relayoptions.h"

#include <QCommandLineParser>

// The relay's options of HTTPS on the web port: --tls-cert and --tls-key, both or
// neither, and only with --web. Reading loads the pair (TlsPair::load) so that a missing,
// unreadable or mismatched one is a mistake of the command line, said before the relay
// starts; the same files are read again on SIGHUP. The option names live in
// tlsoptions.cpp alone.
namespace tlsoptions {

// Adds the options to parser, in the order --help lists them.
void declare(QCommandLineParser &parser);

// Reads the options of a parser that has parsed its arguments into options, after the
// web port's. Throws OptionMistake.
void read(const QCommandLineParser &parser, RelayOptions &options);

} // namespace tlsoptions
