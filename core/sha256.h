// SHA-256 (FIPS 180-4) of a whole message at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace xk {

std::array<uint8_t, 32> sha256(std::string_view bytes);

// 64 lower-case hex digits of the digest, high nibble first.
std::string sha256Hex(std::string_view bytes);

}  // namespace xk
