#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The CRC-32C (crc32c.h) of every prefix of some bytes, so that the checksum of any
// stretch of them costs O(log of its length) instead of O(its length). This is what lets
// a search try a checksummed block at every offset of a buffer in time linear in the
// buffer's size. Costs 4 bytes of memory per byte of the buffer, and one pass over it.
//
// CRC-32C is linear over GF(2): crc(A B) = crc(A) * x^(8 |B|) + crc(B) (mod its
// polynomial), so crc(B) follows from the checksums of the prefixes A and A B.
class Crc32cPrefixes
{
public:
    Crc32cPrefixes(const void *data, std::size_t size);

    // The CRC-32C of bytes begin .. end - 1, begin <= end <= size.
    std::uint32_t of(std::size_t begin, std::size_t end) const;

private:
    std::vector<std::uint32_t> m_prefixes; // m_prefixes[i]: the CRC-32C of the first i bytes
};
