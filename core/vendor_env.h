// The vendor filter travels to every child process through the environment variable XK_VENDOR.
#pragma once

#include <optional>
#include <string>

namespace xk {

// Sets XK_VENDOR in this process's environment, so children started later inherit it; answers the
// platform call's result (0 on success).
int setVendorEnv(const std::string& vendor);

// The empty text, "amd", "nvidia" and "nv" in any case; everything else (also "apple") is refused.
bool isKnownVendorName(const std::string& vendor);

}  // namespace xk
