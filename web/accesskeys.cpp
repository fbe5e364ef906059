/*
 * Derives a room's key for a role from the secret and checks the key in a query by deriving it
 * again. roleFor() tries the roles in kRoles through key() and sameKey(), so nothing has to be
 * looked up or remembered. Links and checks agree because both go through key().
 */
#include "web/accesskeys.h"

#include <QMessageAuthenticationCode>

#include <algorithm>
#include <array>

namespace {

constexpr std::array<AccessKeys::Role, 3> kRoles = {AccessKeys::Role::Moderate, AccessKeys::Role::Draw,
                                                     AccessKeys::Role::View};
const QByteArray kKeyField = QByteArrayLiteral("key=");

bool isKeyChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every byte compared whatever differs, so that the time taken says nothing of the key.
bool sameKey(QByteArrayView a, QByteArrayView b)
{
    // Leaving early here tells nothing of a key's content, only that the lengths differ.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

QByteArrayView AccessKeys::roleName(Role role)
{
    switch (role) {
    case Role::View: return "view";
    case Role::Draw: return "draw";
    case Role::Moderate: return "moderate";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

std::optional<AccessKeys::Role> AccessKeys::roleNamed(QByteArrayView name)
{
    for (Role role : kRoles) {
        if (roleName(role) == name)
            return role;
    }
    return std::nullopt;
}

AccessKeys::AccessKeys(QByteArray secret, Role defaultRole)
    : m_secret(std::move(secret))
    , m_defaultRole(defaultRole)
{
}

QByteArray AccessKeys::key(QByteArrayView room, Role role) const
{
    // The line end keeps one room's name and role from reading as another's.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_secret);
    // An empty room and "default" must give the same key, since pageLink() writes both as "/".
    const QByteArrayView name = room.isEmpty() ? kDefaultRoom : room;
    mac.addData(name.data(), name.size());
    mac.addData("\n", 1);
    mac.addData(roleName(role).data(), roleName(role).size());
    // The 32 bytes of the HMAC make 43 characters without padding, of which the first 22 are kept.
    // Changing the encoding or the cut makes existing links stop matching.
    return mac.result()
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .left(kKeySize);
}

QByteArray AccessKeys::pageLink(QByteArrayView room, Role role) const
{
    const QByteArray path = room.isEmpty() || room == kDefaultRoom ? QByteArray("/") : "/r/" + room.toByteArray();
    return path + "#key=" + key(room, role);
}

AccessKeys::Verdict AccessKeys::roleFor(QByteArrayView room, QByteArrayView query) const
{
    if (query.size() > kMaxQuery)
        return {std::nullopt, "the link's key is too long: ask for a new link"};
    // Comes after the length check, so an oversized query is refused even without a secret.
    if (query.isEmpty() || !hasKeys())
        return {m_defaultRole, {}};
    if (!query.startsWith(kKeyField))
        return {std::nullopt, "the link's address is not one of this relay's: it carries no key=KEY"};
    const QByteArrayView given = query.sliced(kKeyField.size());
    // With "key=" in front, an accepted query is exactly 26 bytes long.
    if (given.size() != kKeySize || !std::all_of(given.begin(), given.end(), isKeyChar))
        return {std::nullopt, "the link's key is malformed: ask for a new link"};
    // Every role's key is worked out, so that the time taken says nothing of the role.
    std::optional<Role> found;
    for (Role role : kRoles) {
        // sameKey() stands first on purpose: with !found in front, a match would skip the
        // remaining HMACs.
        if (sameKey(key(room, role), given) && !found)
            found = role;
    }
    if (!found)
        return {std::nullopt, "the link's key is not this room's: ask for a new link"};
    return {found, {}};
}
