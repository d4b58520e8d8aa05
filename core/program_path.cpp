/*
 * Asks Linux for the running executable's path and process id.
 */
#include "core/program_path.h"

#include <unistd.h>

#include <vector>

namespace xk {

std::string modulePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // A completely filled buffer may hold a cut-off path, because readlink does not report
  // truncation.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace xk
