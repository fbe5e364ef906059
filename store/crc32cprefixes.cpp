#include "store/crc32cprefixes.h"

#include "store/crc32c.h"

#include <array>

namespace {

// a * b modulo the polynomial, both in the reflected order of the checksum (bit 31 is x^0).
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ kCrc32cPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) for k = 0 .. 63.
constexpr std::array<std::uint32_t, 64> makePowers()
{
    std::array<std::uint32_t, 64> powers{};
    std::uint32_t power = 1u << 30; // x^1
    for (std::uint32_t &entry : powers) {
        entry = power;
        power = multiply(power, power);
    }
    return powers;
}

constexpr std::array<std::uint32_t, 64> kPowers = makePowers();

// x^(8 n): one multiplication per bit set in n.
std::uint32_t xToTheBytes(std::size_t bytes)
{
    std::uint32_t result = 1u << 31; // x^0
    for (std::size_t k = 3; bytes != 0; bytes >>= 1, ++k)
        if (bytes & 1)
            result = multiply(kPowers[k], result);
    return result;
}

// The table of the checksum's own byte step, built the same way.
constexpr std::array<std::uint32_t, 256> makeTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? kCrc32cPolynomial : 0);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

} // namespace

Crc32cPrefixes::Crc32cPrefixes(const void *data, std::size_t size)
{
    m_prefixes.resize(size + 1);
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::uint32_t state = 0xFFFFFFFFu;
    m_prefixes[0] = 0;
    for (std::size_t i = 0; i < size; ++i) {
        state = (state >> 8) ^ kTable[(state ^ bytes[i]) & 0xFF];
        m_prefixes[i + 1] = state ^ 0xFFFFFFFFu;
    }
}

std::uint32_t Crc32cPrefixes::of(std::size_t begin, std::size_t end) const
{
    return m_prefixes[end] ^ multiply(xToTheBytes(end - begin), m_prefixes[begin]);
}
