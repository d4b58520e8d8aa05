/*
 * Finds a resource by trying candidate paths in order, and reads files whole into a string. The
 * lookup closes what it opened and returns just the path, so the file is opened again to be read.
 * An empty file and one over the size limit both read as an empty string.
 */
#include "core/resource_files.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/program_path.h"

namespace xk {

namespace {

bool opensForReading(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The parent folder of a path: the last component and the separators before it removed; the root
// stays the root.
std::string parentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // For "/opt/bin/xk" the slash is at 8 and end is 7, giving "/opt/bin". For "/xk" nothing but
  // separators is left, so the result is "/".
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace

std::string resourcePath(const std::string& name) {
  std::vector<std::string> candidates;
  if (const char* dir = std::getenv("XK_RESOURCE_DIR")) candidates.push_back(std::string(dir) + "/" + name);
  std::string exe_dir = parentFolder(modulePath());
  if (!exe_dir.empty()) {
    // Clearing the root makes the join give "/resources/..." instead of "//resources/...".
    if (exe_dir == "/") exe_dir.clear();
    candidates.push_back(exe_dir + "/resources/" + name);
  }
  candidates.push_back("resources/" + name);
  for (const auto& c : candidates) {
    if (opensForReading(c)) return c;
  }
  return {};
}

std::string readWholeFile(const std::string& path, size_t max_bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // out.size() stays within max_bytes, so the subtraction cannot wrap, whereas out.size() + n
    // could overflow under kNoSizeLimit.
    if (n > max_bytes - out.size()) {
      out.clear();
      break;
    }
    out.append(buf, n);
  }
  std::fclose(f);
  return out;
}

}  // namespace xk
