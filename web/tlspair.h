#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// The web port's certificate and its private key, read from two PEM files and checked
// to belong together before anything is served with them: a pair that would fail every
// handshake is refused when it is loaded, with the file it is about, not met by each
// browser later. The files are read whole, each up to kMaxFileBytes, since they come
// from outside; reading and checking cost a few parses of a few kilobytes, once at
// start and once a reload. The PEM itself is parsed by OpenSSL (through Qt, and for the
// pair's check directly), which is why it has no fuzz target of ours.
class TlsPair
{
public:
    // Certificates with their chain and keys are a few kilobytes: more is not a pair.
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    // Why a pair does not load: which file, and the one line that says what is wrong.
    struct Error
    {
        enum class File { Certificate, Key, Pair };
        File file;
        QString reason;
    };

    // Throws Error.
    static TlsPair load(const QString &certificatePath, const QString &keyPath);

    // The server's certificate first, then any chain that came after it in its file.
    const QList<QSslCertificate> &chain() const { return m_chain; }
    const QSslKey &key() const { return m_key; }
    // The certificate's SHA-256 fingerprint as browsers show it: hex pairs joined by ':'.
    QString fingerprint() const;

private:
    TlsPair(QList<QSslCertificate> chain, QSslKey key) : m_chain(std::move(chain)), m_key(std::move(key)) {}

    QList<QSslCertificate> m_chain;
    QSslKey m_key;
};
