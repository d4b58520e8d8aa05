/*
 * Stores the vendor filter in the environment and checks the names accepted for it.
 */
#include "core/vendor_env.h"

#include <cctype>
#include <cstdlib>

namespace xk {

int setVendorEnv(const std::string& vendor) { return setenv("XK_VENDOR", vendor.c_str(), 1); }

bool isKnownVendorName(const std::string& vendor) {
  std::string lower;
  // The cast matters: tolower is undefined for negative values other than EOF.
  for (char c : vendor) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.empty() || lower == "amd" || lower == "nvidia" || lower == "nv";
}

}  // namespace xk
