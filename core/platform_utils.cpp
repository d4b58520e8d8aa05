/*
 * Searches for one string in another using lower-cased copies of both; the unsigned char cast
 * keeps tolower defined for high bytes.
 */
#include "core/platform_utils.h"

#include <cctype>

namespace xk {

bool containsNoCase(const std::string& text, const std::string& needle) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(needle)) != std::string::npos;
}

}  // namespace xk
