// Operating-system facts the inventory records about the host.
#pragma once

#include <cstdint>
#include <string>

#include "hal/telemetry/host_info.h"

namespace xk {

struct OsInfo {
  std::string os = "linux";
  std::string version;   // distribution name and version ("Debian GNU/Linux 12 (bookworm)")
  std::string cpu_name;  // processor model name
  std::string cpu_arch;  // "x86_64", "arm64"
  std::string build;     // kernel release
  int32_t ram_gb = 0;    // installed memory in whole GiB; 0 when unknown
  ContainerInfo container;  // not told on this platform: not_supported
};

// Empty texts for what cannot be read; never fails.
OsInfo readOsInfo();

// The MemTotal line of a meminfo text in whole GiB (its kB value shifted right by 20); 0 without one.
int32_t memTotalGiB(const std::string& meminfo);

// A warning about the host that every report should carry; none is known on this platform, and
// callers skip an empty text.
inline std::string hostWarning() { return {}; }

// PRETTY_NAME of an os-release text, else NAME and VERSION joined by a space; empty when neither.
std::string osReleaseName(const std::string& os_release);

}  // namespace xk
