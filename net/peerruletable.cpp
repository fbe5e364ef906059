/*
 * Keeps the table sorted as rules are set, so that writing and looking up share one binary search.
 */
#include "net/peerruletable.h"

#include <algorithm>

namespace {

bool before(const std::pair<quint32, PeerRules> &entry, quint32 address)
{
    return entry.first < address;
}

} // namespace

void PeerRuleTable::set(quint32 localAddress, PeerRules rules)
{
    const auto place = std::lower_bound(m_byAddress.begin(), m_byAddress.end(), localAddress, before);
    // Otherwise place is the first higher address, or the end, and inserting there keeps the
    // order.
    if (place != m_byAddress.end() && place->first == localAddress)
        place->second = std::move(rules);
    else
        m_byAddress.emplace(place, localAddress, std::move(rules));
}

const PeerRules &PeerRuleTable::at(quint32 localAddress) const
{
    const auto place = std::lower_bound(m_byAddress.begin(), m_byAddress.end(), localAddress, before);
    // With 10 and 20 stored, 15 finds 20, which differs, so the common rules apply.
    return place != m_byAddress.end() && place->first == localAddress ? place->second : m_everywhere;
}
