/*
 * Computes the checksum with tables built at compile time, eight bytes a step while they last and
 * then one at a time: 20 bytes take two steps and four single ones.
 */
#include "store/crc32c.h"

#include <QtEndian>

#include <array>

namespace {

// Eight tables, so that the loop takes eight bytes a step ("slicing by 8").
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables()
{
    Tables tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? kCrc32cPolynomial : 0);
        tables[0][byte] = crc;
    }
    // Table t holds the effect of a byte followed by t zero bytes, so each entry is the one in
    // table t - 1 taken one zero byte further.
    for (std::size_t table = 1; table < tables.size(); ++table)
        for (std::uint32_t byte = 0; byte < 256; ++byte)
            tables[table][byte] = (tables[table - 1][byte] >> 8) ^ tables[0][tables[table - 1][byte] & 0xFF];
    return tables;
}

constexpr Tables kTables = makeTables();

} // namespace

std::uint32_t crc32c(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (; size >= 8; size -= 8, bytes += 8) {
        const std::uint32_t low = qFromLittleEndian<quint32>(bytes) ^ crc;
        const std::uint32_t high = qFromLittleEndian<quint32>(bytes + 4);
        // The first of the eight bytes has seven after it and so takes table 7; the last takes
        // table 0.
        crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF]
              ^ kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF]
              ^ kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    }
    for (; size > 0; --size, ++bytes)
        crc = (crc >> 8) ^ kTables[0][(crc ^ *bytes) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}
