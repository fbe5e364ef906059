/*
 * Loads a certificate chain and private key from PEM files and refuses them unless they match.
 * load() reads both files, has Qt parse them, then has OpenSSL parse the same bytes again to
 * compare the two. Each step throws an error naming the file at fault, so the order of the checks
 * decides which problem is reported first.
 */
#include "web/tlspair.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace {

using File = TlsPair::Error::File;

QByteArray readWhole(const QString &path, File which)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TlsPair::Error{which, QStringLiteral("cannot read %1: %2").arg(path, file.errorString())};
    // One byte past the limit is enough to tell a file that is too large: 1048576 bytes pass,
    // while a longer file yields 1048577 and is refused.
    const QByteArray bytes = file.read(TlsPair::kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        throw TlsPair::Error{which, QStringLiteral("cannot read %1: %2").arg(path, file.errorString())};
    if (bytes.size() > TlsPair::kMaxFileBytes)
        throw TlsPair::Error{which, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(TlsPair::kMaxFileBytes)};
    return bytes;
}

// Qt asks which algorithm a PEM key is before it reads it; the file does not always say.
QSslKey privateKeyOf(const QByteArray &pem)
{
    // The first algorithm that gives a usable key wins; a null key means that none did.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

// Whether the key is the certificate's own: OpenSSL compares the public halves.
bool belongTogether(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    const auto bioOf = [](const QByteArray &bytes) {
        // The BIO reads the caller's bytes in place without copying them, so they must outlive it.
        // The size limit in readWhole() keeps the cast to int from overflowing.
        return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(bytes.constData(), int(bytes.size())),
                                                        &BIO_free);
    };
    const auto certificateBio = bioOf(certificatePem);
    const auto keyBio = bioOf(keyPem);
    if (!certificateBio || !keyBio)
        return false;
    // Reads just the first certificate in the file, so the server's own must come before its
    // chain.
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), &X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

} // namespace

TlsPair TlsPair::load(const QString &certificatePath, const QString &keyPath)
{
    const QByteArray certificatePem = readWhole(certificatePath, File::Certificate);
    const QByteArray keyPem = readWhole(keyPath, File::Key);
    QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty() || chain.constFirst().isNull())
        throw Error{File::Certificate, QStringLiteral("%1 holds no PEM certificate").arg(certificatePath)};
    QSslKey key = privateKeyOf(keyPem);
    if (key.isNull())
        throw Error{File::Key, QStringLiteral("%1 holds no PEM private key (RSA, EC or DSA, unencrypted)").arg(keyPath)};
    // Checked last, so the pair is blamed only when each file is readable by itself.
    if (!belongTogether(certificatePem, keyPem))
        throw Error{File::Pair, QStringLiteral("the key in %1 is not the key of the certificate in %2")
                                    .arg(keyPath, certificatePath)};
    return TlsPair(std::move(chain), std::move(key));
}

QString TlsPair::fingerprint() const
{
    // load() refuses an empty chain, so there is a first certificate. The 32 digest bytes become
    // 95 characters: 64 hex digits and 31 colons.
    return QString::fromLatin1(m_chain.constFirst().digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}
