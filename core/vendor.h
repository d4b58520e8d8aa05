// The maker of a card. Values are stored in run documents; never renumber.
#pragma once

#include <cstdint>
#include <string_view>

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

// "nvidia", "amd", "apple" in any letter case; anything else is kNoVendor.
inline Vendor parseVendor(std::string_view name) {
  auto same = [name](std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (same("nvidia")) return Vendor::NVIDIA;
  if (same("amd")) return Vendor::AMD;
  if (same("apple")) return Vendor::APPLE;
  return kNoVendor;
}

}  // namespace xk
