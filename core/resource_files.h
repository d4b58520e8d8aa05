// Files shipped beside the program ("reference.json", "i18n/<code>.json", "fonts/...").
#pragma once

#include <cstddef>
#include <string>

namespace xk {

// The first of these that opens for reading: $XK_RESOURCE_DIR/name (whenever the variable is set,
// even empty), <executable's folder>/resources/name, resources/name under the working directory.
// Empty when none opens.
std::string resourcePath(const std::string& name);

inline constexpr size_t kNoSizeLimit = static_cast<size_t>(-1);

// The whole file, byte for byte; empty when it cannot be opened or is larger than max_bytes.
std::string readWholeFile(const std::string& path, size_t max_bytes = kNoSizeLimit);

}  // namespace xk
