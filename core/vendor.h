// The maker of a card. Values are stored in run documents; never renumber.
#pragma once

#include <cstdint>

namespace xk {

enum class Vendor : int32_t { NVIDIA = 0, AMD = 1, APPLE = 2 };

// The default vendor of every record before one is known.
inline constexpr Vendor kNoVendor = static_cast<Vendor>(3);

// "NVIDIA", "AMD", "APPLE"; any other value prints "UNKNOWN".
inline const char* vendorName(Vendor v) {
  switch (v) {
    case Vendor::NVIDIA: return "NVIDIA";
    case Vendor::AMD: return "AMD";
    case Vendor::APPLE: return "APPLE";
  }
  return "UNKNOWN";
}

}  // namespace xk
