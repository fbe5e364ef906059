#pragma once

#include "net/admission.h"

#include <QByteArrayView>
#include <QList>

#include <optional>

// A list of address ranges in CIDR form, as an operator writes them on a command line:
// "10.0.0.0/8,192.168.1.20,fd00::/8". An IPv4 range is kept in its IPv4-mapped IPv6 form,
// so that it matches a peer whether it came in over IPv4 or as a mapped address, the way
// Admission counts hosts. The one parser of such lists, strict: a range with bits set
// past its prefix, an empty item, spaces, a prefix past the address's width or text
// that is no address is refused, never guessed at. Costs a pass over the list per
// lookup; an operator's list is a handful of ranges.
class AddressRanges
{
public:
    // Longest list taken: well beyond any list typed by hand.
    static constexpr qsizetype kMaxText = 4096;

    // The ranges, or nothing when text is not such a list.
    static std::optional<AddressRanges> parse(QByteArrayView text);

    bool contains(const Admission::Address &address) const;
    bool isEmpty() const { return m_ranges.isEmpty(); }

private:
    struct Range
    {
        Admission::Address base;
        int prefix;
    };
    static std::optional<Range> parseRange(QByteArrayView item);

    QList<Range> m_ranges;
};

// Which peers a listening port refuses at once, and which may draw: a peer outside
// drawFrom is a viewer. Without drawFrom, everyone may draw.
struct PeerRules
{
    AddressRanges deny;
    std::optional<AddressRanges> drawFrom;

    bool denies(const Admission::Address &address) const { return deny.contains(address); }
    bool mayDraw(const Admission::Address &address) const { return !drawFrom || drawFrom->contains(address); }
};
