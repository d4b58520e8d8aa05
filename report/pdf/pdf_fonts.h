// Where the report's fonts come from: the primary font from an explicit path, the resources
// ("fonts/DejaVuSans.ttf") or the system's fonts; the CJK fallback ("fonts/NotoSansSC-xk.ttf")
// from the resources only.
#pragma once

#include <string>

namespace xk {

// The whole file as raw bytes; empty when it cannot be opened, is empty, or is larger than any
// font this program reads (64 MiB).
std::string readFileBytes(const std::string& path);

// The bytes of the first source that yields any: the explicit path (when not empty), the resource
// font, the system's DejaVu Sans. Empty when none does. The bytes are not parsed here.
std::string findPdfFont(const std::string& explicit_path);

}  // namespace xk
