/*
 * Compares dotted version strings by turning each into a list of ints and comparing the lists from
 * the left. The newer-version check handles empty strings itself and leaves the rest to that
 * comparison.
 */
#include "core/version_compare.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace xk {
namespace {

int readPart(const std::string& part) {
  const char* begin = part.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // Covers three cases: no digits, outside long, and outside int where long is wider.
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  return static_cast<int>(value);
}

}  // namespace

std::vector<int> parseVersion(const std::string& text) {
  std::string rest = text.substr(0, text.find('+'));
  // "1.10-rc1+5" has lost "+5" by now and becomes "1.10" here, which gives {1, 10}.
  rest = rest.substr(0, rest.find('-'));
  std::vector<int> parts;
  size_t start = 0;
  while (start < rest.size()) {
    const size_t dot = rest.find('.', start);
    const size_t end = dot == std::string::npos ? rest.size() : dot;
    // An empty part still counts: "1..2" gives {1, 0, 2}.
    parts.push_back(readPart(rest.substr(start, end - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
    if (start < rest.size()) continue;
    break;  // a trailing '.' adds nothing
  }
  return parts;
}

int compareVersions(const std::string& a, const std::string& b) {
  const std::vector<int> va = parseVersion(a);
  const std::vector<int> vb = parseVersion(b);
  const size_t n = va.size() > vb.size() ? va.size() : vb.size();
  for (size_t i = 0; i < n; ++i) {
    // Padding with 0 makes "1.2" equal "1.2.0".
    const int x = i < va.size() ? va[i] : 0;
    const int y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isNewerVersion(const std::string& latest, const std::string& current) {
  if (latest.empty()) return false;
  if (current.empty()) return true;
  return compareVersions(latest, current) == 1;
}

}  // namespace xk
