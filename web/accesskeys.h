#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// Who may do what in a room, by the key a link carries, with nothing stored per room: a
// room's key for a role is an HMAC-SHA256 of the room's name and the role under the
// relay's secret, cut to kKeySize base64url characters, so that any relay given the same
// secret (a cluster) takes the same links. A key matches one room and one role; a
// higher role grants the lower ones. Without a secret there are no keys: everyone gets
// the default role, and a key is ignored. Costs three HMACs per key checked, compared in
// constant time; the secret is kept here and nowhere else, and never said.
class AccessKeys
{
public:
    // Ordered: each grants what the ones below it grant.
    enum class Role { View, Draw, Moderate };

    static constexpr qsizetype kSecretSize = 32;
    // 132 bits of the HMAC: more than anyone can guess, short enough to read out.
    static constexpr qsizetype kKeySize = 22;
    // A query longer than this is refused before it is read: no key is that long.
    static constexpr qsizetype kMaxQuery = 128;
    // The default room's name in links and keys.
    static constexpr QByteArrayView kDefaultRoom = "default";

    static QByteArrayView roleName(Role role);
    static std::optional<Role> roleNamed(QByteArrayView name);

    // No secret: no keys.
    AccessKeys() = default;
    // secret is kSecretSize bytes.
    AccessKeys(QByteArray secret, Role defaultRole);

    bool hasKeys() const { return !m_secret.isEmpty(); }
    Role defaultRole() const { return m_defaultRole; }
    // room's key for role; room is a room's name (empty: the default room). Needs a secret.
    QByteArray key(QByteArrayView room, Role role) const;
    // The page's link for role in room, from the web port's root: "/#key=KEY" for the
    // default room, "/r/ROOM#key=KEY" for another. The key rides in the fragment, which a
    // browser never sends; the page hands it to the relay itself. Needs a secret.
    QByteArray pageLink(QByteArrayView room, Role role) const;

    // What a request's query gives in room: its role, or, refused, the one line that says why.
    struct Verdict
    {
        std::optional<Role> role;
        QByteArray reason;
    };
    // query is the request target's text after '?' (empty: none); the one thing it may
    // carry is key=KEY. Without keys only its length is looked at.
    Verdict roleFor(QByteArrayView room, QByteArrayView query) const;

private:
    QByteArray m_secret;
    Role m_defaultRole = Role::Draw;
};
