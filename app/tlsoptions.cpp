/*
 * Declares the two TLS options on the command line parser and turns their values into a loaded
 * certificate and key pair in RelayOptions. read checks the combination first and loads the files
 * only when it is complete, so options.tls is either left as it was or set with a pair that
 * loaded.
 */
#include "app/tlsoptions.h"

#include "app/optionmistake.h"

namespace tlsoptions {
namespace {

namespace name {
const QString certificate = QStringLiteral("tls-cert");
const QString key = QStringLiteral("tls-key");
} // namespace name

} // namespace

void declare(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        name::certificate,
        QStringLiteral("Serve the web port over HTTPS (and its WebSocket as wss) with the PEM certificate in FILE, "
                       "its chain after it; needs --tls-key. SIGHUP reads both files again for new connections. "
                       "Without them the web port is plain HTTP, and the rooms' keys cross the network in clear."),
        QStringLiteral("FILE")));
    parser.addOption(QCommandLineOption(
        name::key, QStringLiteral("The certificate's private key, PEM, unencrypted (RSA or EC); needs --tls-cert."),
        QStringLiteral("FILE")));
}

void read(const QCommandLineParser &parser, RelayOptions &options)
{
    const bool certificate = parser.isSet(name::certificate);
    const bool key = parser.isSet(name::key);
    if (!certificate && !key)
        return;
    // A missing partner is reported before a missing --web: --tls-key alone gives the message that
    // it needs --tls-cert.
    if (!certificate)
        throw OptionMistake{QStringLiteral("--tls-key needs --tls-cert")};
    if (!key)
        throw OptionMistake{QStringLiteral("--tls-cert needs --tls-key")};
    if (!options.web)
        throw OptionMistake{QStringLiteral("--tls-cert and --tls-key need --web")};
    // Built aside with an empty pair, which load fills; options is not touched until that has
    // succeeded.
    RelayOptions::Tls tls{parser.value(name::certificate), parser.value(name::key), std::nullopt};
    try {
        tls.pair = TlsPair::load(tls.certificateFile, tls.keyFile);
    } catch (const TlsPair::Error &failure) {
        // The kind of failure decides which option the message blames; a Pair failure names both.
        switch (failure.file) {
        case TlsPair::Error::File::Certificate:
            throw OptionMistake{QStringLiteral("invalid --tls-cert: %1").arg(failure.reason)};
        case TlsPair::Error::File::Key:
            throw OptionMistake{QStringLiteral("invalid --tls-key: %1").arg(failure.reason)};
        case TlsPair::Error::File::Pair:
            throw OptionMistake{QStringLiteral("--tls-key does not match --tls-cert: %1").arg(failure.reason)};
        }
    }
    options.tls = std::move(tls);
}

} // namespace tlsoptions
