#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and final
// xor 0xFFFFFFFF; crc32c("123456789") == 0xE3069283.
constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78u;

std::uint32_t crc32c(const void *data, std::size_t size);
