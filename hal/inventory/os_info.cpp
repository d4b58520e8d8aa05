#include "hal/inventory/os_info.h"

#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

namespace xk {

namespace {

std::string readSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return "";
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string cpuModelName() {
  std::istringstream in(readSmallFile("/proc/cpuinfo"));
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name") return trim(line.substr(colon + 1));
  }
  return "";
}

}  // namespace

std::string osReleaseName(const std::string& os_release) {
  std::map<std::string, std::string> values;
  std::istringstream in(os_release);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[trim(line.substr(0, eq))] = value;
  }
  if (!values["PRETTY_NAME"].empty()) return values["PRETTY_NAME"];
  std::string name = values["NAME"];
  const std::string& version = values["VERSION"];
  if (!version.empty()) name += name.empty() ? version : " " + version;
  return name;
}

int32_t memTotalGiB(const std::string& meminfo) {
  std::istringstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream value(line.substr(9));
    uint64_t kb = 0;
    if (!(value >> kb)) return 0;
    return static_cast<int32_t>(std::min<uint64_t>(kb >> 20, INT32_MAX));
  }
  return 0;
}

OsInfo readOsInfo() {
  OsInfo info;
  std::string release = readSmallFile("/etc/os-release");
  if (release.empty()) release = readSmallFile("/usr/lib/os-release");
  info.version = osReleaseName(release);
  info.cpu_name = cpuModelName();
  info.ram_gb = memTotalGiB(readSmallFile("/proc/meminfo"));
  struct utsname names {};
  if (::uname(&names) == 0) {
    info.build = names.release;
    std::string machine = names.machine;
    info.cpu_arch = machine == "aarch64" ? "arm64" : machine;
  }
  return info;
}

}  // namespace xk
