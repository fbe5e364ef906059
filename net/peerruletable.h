#pragma once

#include "net/addressranges.h"

#include <QtGlobal>

#include <utility>
#include <vector>

// The PeerRules of each local address the relay is reached by: a few addresses with
// rules of their own (--deny ADDRESS=..., --draw-from ADDRESS=...), and the rules of
// every other address. A port looks its newcomer up by the local address the connection
// reached (getsockname), so that with a room per address each room has its own rules.
// A lookup is a binary search over the few addresses given, with no allocation, cheap
// enough for every accept; the table is made once, from the command line, and only read
// after that, so ports may share one.
class PeerRuleTable
{
public:
    // Every address under no rules: everyone is taken, and may draw.
    PeerRuleTable() = default;
    // Every address under the same rules.
    explicit PeerRuleTable(PeerRules everywhere)
        : m_everywhere(std::move(everywhere))
    {
    }

    // Gives connections that reach localAddress (IPv4, host order) rules of their own,
    // instead of those of every other address; the last given for an address holds.
    void set(quint32 localAddress, PeerRules rules);
    // The rules of a connection that reached localAddress: its own, or those of every
    // other address, as for 0, an address not known.
    const PeerRules &at(quint32 localAddress) const;
    // Those of every address without rules of its own.
    const PeerRules &everywhere() const { return m_everywhere; }

private:
    PeerRules m_everywhere;
    // Ordered by address, each once.
    std::vector<std::pair<quint32, PeerRules>> m_byAddress;
};
