/*
 * Converts memory types to names and back, and sorts types and bus widths into the HBM and GDDR
 * classes. The parser searches the names that the printing function returns, so the spellings are
 * kept in one place.
 */
#include "core/vram_type_name.h"

#include <cstdint>

namespace xk {

const char* vramTypeName(VramType type) {
  switch (type) {
    case VramType::GDDR5: return "GDDR5";
    case VramType::GDDR6: return "GDDR6";
    case VramType::GDDR6X: return "GDDR6X";
    case VramType::GDDR7: return "GDDR7";
    case VramType::HBM2: return "HBM2";
    case VramType::HBM2e: return "HBM2e";
    case VramType::HBM3: return "HBM3";
    case VramType::HBM3e: return "HBM3e";
    case VramType::unknown: break;
  }
  return "";
}

VramType parseVramType(std::string_view name) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // Tries the enum values 1 to 8; a type numbered above 8 is not found until this bound is raised.
  for (int32_t v = 1; v <= 8; ++v) {
    std::string_view candidate = vramTypeName(static_cast<VramType>(v));
    if (candidate.size() != name.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i) equal = upper(name[i]) == upper(candidate[i]);
    if (equal) return static_cast<VramType>(v);
  }
  return VramType::unknown;
}

bool isHbmType(VramType type) {
  auto v = static_cast<int32_t>(type);
  // Relies on the HBM values being contiguous in the enum, with no other type between them.
  return v >= static_cast<int32_t>(VramType::HBM2) && v <= static_cast<int32_t>(VramType::HBM3e);
}

bool isGddrType(VramType type) {
  auto v = static_cast<int32_t>(type);
  return v >= static_cast<int32_t>(VramType::GDDR5) && v <= static_cast<int32_t>(VramType::GDDR7);
}

const char* memoryTypeClass(VramType type) {
  if (isHbmType(type)) return "HBM";
  if (isGddrType(type)) return "GDDR";
  return "";
}

const char* busWidthClass(double bits) {
  if (bits >= 1024) return "HBM";
  // Widths between 512 and 1024, such as 768, fall through to the empty class, as do those below
  // 1.
  if (bits >= 1 && bits <= 512) return "GDDR";
  return "";
}

}  // namespace xk
