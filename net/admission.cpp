/*
 * Limits how many places are held at once, in total and per host. admit() reduces the peer's
 * address to one form per host, checks both limits, counts the place and returns a ticket that
 * remembers that form. Destroying or overwriting the ticket gives the place back. Tickets point at
 * their Admission, so it must outlive them and stay where it is.
 */
#include "net/admission.h"

#include <algorithm>
#include <utility>

Admission::Address Admission::fromIPv4(quint32 hostOrder)
{
    Address address{};
    address[10] = 0xff;
    address[11] = 0xff;
    address[12] = quint8(hostOrder >> 24);
    address[13] = quint8(hostOrder >> 16);
    address[14] = quint8(hostOrder >> 8);
    address[15] = quint8(hostOrder);
    return address;
}

// Gives the spellings of one host a single map key, so that they share one count.
Admission::Address Admission::hostOf(const Address &address)
{
    constexpr quint32 kLoopback = 0x7f000001;
    const auto zeroUpTo = [&address](std::size_t end) {
        return std::all_of(address.begin(), address.begin() + std::ptrdiff_t(end), [](quint8 b) { return b == 0; });
    };
    const bool mapped = zeroUpTo(10) && address[10] == 0xff && address[11] == 0xff;
    // ::a.b.c.d, but not :: and ::1, which are not IPv4 addresses.
    const bool compatible = zeroUpTo(12) && !zeroUpTo(15);
    if (!mapped && !compatible)
        return zeroUpTo(15) && address[15] == 1 ? fromIPv4(kLoopback) : address;
    const quint32 ipv4 = quint32(address[12]) << 24 | quint32(address[13]) << 16 | quint32(address[14]) << 8
                         | quint32(address[15]);
    return fromIPv4(ipv4 >> 24 == 127 ? kLoopback : ipv4);
}

Admission::Admission(int perAddress, int total)
    : m_perAddress(perAddress), m_total(total)
{
}

Admission::~Admission()
{
    Q_ASSERT(m_counters.open == 0);
}

Admission::Refusal Admission::refusal(const Address &peer) const
{
    return refusalOfHost(hostOf(peer));
}

Admission::Refusal Admission::refusalOfHost(const Address &address) const
{
    // Checked first, so a peer over both limits is refused for the total.
    if (m_total != kUnlimited && m_counters.open >= m_total)
        return Refusal::Total;
    if (m_perAddress != kUnlimited) {
        const auto held = m_byAddress.find(address);
        if (held != m_byAddress.end() && held->second >= m_perAddress)
            return Refusal::PerAddress;
    }
    return Refusal::None;
}

Admission::Ticket Admission::admit(const Address &peer, Refusal *why)
{
    const Address address = hostOf(peer);
    const Refusal refusal = refusalOfHost(address);
    if (refusal == Refusal::Total)
        ++m_counters.refusedTotal;
    else if (refusal == Refusal::PerAddress)
        ++m_counters.refusedPerAddress;
    // Written on success too, as Refusal::None.
    if (why)
        *why = refusal;
    Ticket ticket;
    if (refusal != Refusal::None)
        return ticket;
    ++m_byAddress[address];
    ++m_counters.open;
    ticket.m_admission = this;
    ticket.m_address = address;
    return ticket;
}

void Admission::release(const Address &address)
{
    // Expects the form hostOf() gave, as kept in the ticket; a raw peer address could miss its
    // entry.
    const auto held = m_byAddress.find(address);
    Q_ASSERT(held != m_byAddress.end());
    // Dropping the entry at zero keeps the map to hosts that hold a place.
    if (--held->second == 0)
        m_byAddress.erase(held);
    --m_counters.open;
}

// The source is left empty, so one place is never given back twice.
Admission::Ticket::Ticket(Ticket &&other) noexcept
    : m_admission(std::exchange(other.m_admission, nullptr)), m_address(other.m_address)
{
}

Admission::Ticket &Admission::Ticket::operator=(Ticket &&other) noexcept
{
    // Without this test, self-assignment would release the place still in use.
    if (this != &other) {
        release();
        m_admission = std::exchange(other.m_admission, nullptr);
        m_address = other.m_address;
    }
    return *this;
}

Admission::Ticket::~Ticket()
{
    release();
}

void Admission::Ticket::release()
{
    if (m_admission)
        std::exchange(m_admission, nullptr)->release(m_address);
}
