#include "net/admission.h"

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

Admission::Admission(int perAddress, int total)
    : m_perAddress(perAddress), m_total(total)
{
}

Admission::~Admission()
{
    Q_ASSERT(m_counters.open == 0);
}

Admission::Refusal Admission::refusal(const Address &address) const
{
    if (m_total != kUnlimited && m_counters.open >= m_total)
        return Refusal::Total;
    if (m_perAddress != kUnlimited) {
        const auto held = m_byAddress.find(address);
        if (held != m_byAddress.end() && held->second >= m_perAddress)
            return Refusal::PerAddress;
    }
    return Refusal::None;
}

Admission::Ticket Admission::admit(const Address &address, Refusal *why)
{
    const Refusal refusal = this->refusal(address);
    if (refusal == Refusal::Total)
        ++m_counters.refusedTotal;
    else if (refusal == Refusal::PerAddress)
        ++m_counters.refusedPerAddress;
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
    const auto held = m_byAddress.find(address);
    Q_ASSERT(held != m_byAddress.end());
    if (--held->second == 0)
        m_byAddress.erase(held);
    --m_counters.open;
}

Admission::Ticket::Ticket(Ticket &&other) noexcept
    : m_admission(std::exchange(other.m_admission, nullptr)), m_address(other.m_address)
{
}

Admission::Ticket &Admission::Ticket::operator=(Ticket &&other) noexcept
{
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
