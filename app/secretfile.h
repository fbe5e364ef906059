#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

// The relay's secret, from which every room's keys are derived (AccessKeys): exactly
// AccessKeys::kSecretSize bytes in a file that only its owner may read. A missing file
// is made, with mode 0600, from the system's random source, without ever replacing a
// file another process made meanwhile. A file readable by its group or others, a link,
// or one of another size is refused, never repaired: its bytes may be known already.
// Reads at most one byte more than a secret.
namespace secretfile {

// What is wrong with the file; what() is the one line that says so.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The secret in path, made first when there is none. Throws Error.
QByteArray readOrCreate(const QString &path);

} // namespace secretfile
