#pragma once

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <map>

// Who may hold a connection to the relay: at most so many connections from one host,
// and so many in all, whichever port they came in on. A host is counted once under
// every name it can come in by: the whole of 127.0.0.0/8 and ::1 are this machine, and
// an IPv4 address is the same host as its IPv4-mapped or IPv4-compatible IPv6 form, so
// that one local user cannot take a share per loopback address. A connection is counted from the
// moment it is admitted until its ticket is dropped, so the count travels with whatever
// owns the connection and cannot be lost on a path that forgets to look it up again.
// Costs one map entry per address that holds a connection; O(log addresses) per
// admission. Single-threaded: every port admits on the thread that owns the room.
class Admission
{
public:
    // An address in IPv6 form; IPv4 addresses are IPv4-mapped, so that one host counts
    // once whether it came in over IPv4 or as a mapped address.
    using Address = std::array<quint8, 16>;
    static Address fromIPv4(quint32 hostOrder);
    // The one address a host is counted under (see above).
    static Address hostOf(const Address &address);

    // No limit.
    static constexpr int kUnlimited = 0;
    // A LAN party's host runs a window or two and a browser tab or two; a peer that opens
    // more is hoarding the relay's descriptors.
    static constexpr int kDefaultPerAddress = 64;

    enum class Refusal { None, PerAddress, Total };

    // Releases its place when it is destroyed. Must not outlive its Admission.
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket();

        explicit operator bool() const { return m_admission != nullptr; }

    private:
        friend class Admission;
        void release();

        Admission *m_admission = nullptr;
        Address m_address{};
    };

    struct Counters
    {
        int open = 0;
        quint64 refusedPerAddress = 0;
        quint64 refusedTotal = 0;
    };

    // kUnlimited for either limit lifts it.
    Admission(int perAddress, int total);
    Admission(const Admission &) = delete;
    Admission &operator=(const Admission &) = delete;
    ~Admission();

    // An empty ticket when a limit refuses the address's host; *why says which.
    Ticket admit(const Address &address, Refusal *why = nullptr);
    // Which limit admit would refuse the address by now, without counting a refusal: for
    // a port that learns only from a newcomer's request whether the limits apply to it.
    Refusal refusal(const Address &address) const;

    int perAddress() const { return m_perAddress; }
    int total() const { return m_total; }
    const Counters &counters() const { return m_counters; }

private:
    Refusal refusalOfHost(const Address &host) const;

    void release(const Address &address);

    int m_perAddress;
    int m_total;
    std::map<Address, int> m_byAddress;
    Counters m_counters;
};
