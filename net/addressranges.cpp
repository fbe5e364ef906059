/*
 * Reads a comma-separated list of address ranges into 128-bit bases with prefix lengths, then
 * tests addresses against them bit by bit. The list parser passes each item to the item parser and
 * stops at the first bad one, so a caller gets the complete list or nothing. Lookup compares an
 * address as given, in the same 16-byte form the bases use.
 */
#include "net/addressranges.h"

#include <QByteArray>

#include <algorithm>

#include <arpa/inet.h>

namespace {

constexpr int kAddressBits = 128;
// Where an IPv4 address's bits start in its mapped form.
constexpr int kMappedPrefix = 96;
// Longest address text, IPv6 with an IPv4 tail, and its terminator.
constexpr qsizetype kMaxAddressText = INET6_ADDRSTRLEN;

// Bit 0 is the top bit of byte 0, so prefixes count from the left: bit 9 is byte 1 shifted right
// by 6.
bool bitSet(const Admission::Address &address, int bit)
{
    return (address[std::size_t(bit / 8)] >> (7 - bit % 8)) & 1;
}

} // namespace

std::optional<AddressRanges> AddressRanges::parse(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > kMaxText)
        return std::nullopt;
    AddressRanges ranges;
    // split() keeps empty parts, so a doubled or trailing comma yields an empty item, which
    // parseRange() refuses.
    for (const QByteArray &item : QByteArray(text.data(), text.size()).split(',')) {
        const std::optional<Range> range = parseRange(item);
        if (!range)
            return std::nullopt;
        ranges.m_ranges.append(*range);
    }
    return ranges;
}

std::optional<AddressRanges::Range> AddressRanges::parseRange(QByteArrayView item)
{
    const qsizetype slash = item.indexOf('/');
    const QByteArrayView addressText = slash < 0 ? item : item.first(slash);
    // inet_pton() reads up to a terminator, so an embedded NUL would hide whatever follows it.
    if (addressText.isEmpty() || addressText.size() >= kMaxAddressText || addressText.contains('\0'))
        return std::nullopt;
    const QByteArray terminated(addressText.data(), addressText.size());
    Range range{};
    int width = 0;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, terminated.constData(), &v4) == 1) {
        range.base = Admission::fromIPv4(ntohl(v4.s_addr));
        width = 32;
    } else if (::inet_pton(AF_INET6, terminated.constData(), &v6) == 1) {
        std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), range.base.begin());
        width = kAddressBits;
    } else {
        return std::nullopt;
    }
    int prefix = width;
    if (slash >= 0) {
        const QByteArrayView prefixText = item.sliced(slash + 1);
        // Digits only: no sign, no spaces, no leading zeros that some readers take as octal.
        if (prefixText.isEmpty() || prefixText.size() > 3
            || !std::all_of(prefixText.begin(), prefixText.end(), [](char c) { return c >= '0' && c <= '9'; })
            || (prefixText.size() > 1 && prefixText.front() == '0'))
            return std::nullopt;
        // Three digits at most, so the conversion cannot overflow.
        prefix = prefixText.toInt();
        if (prefix > width)
            return std::nullopt;
    }
    range.prefix = prefix + (width == 32 ? kMappedPrefix : 0);
    // 10.0.0.1/8 most likely means another range than it says.
    for (int bit = range.prefix; bit < kAddressBits; ++bit) {
        if (bitSet(range.base, bit))
            return std::nullopt;
    }
    return range;
}

bool AddressRanges::contains(const Admission::Address &address) const
{
    for (const Range &range : m_ranges) {
        int bit = 0;
        while (bit < range.prefix && bitSet(range.base, bit) == bitSet(address, bit))
            ++bit;
        if (bit == range.prefix)
            return true;
    }
    return false;
}
