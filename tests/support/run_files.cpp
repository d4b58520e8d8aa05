#include "tests/support/run_files.h"

#include <algorithm>
#include <filesystem>

namespace xk::test {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string runFileIn(const std::string& dir) {
  for (const std::string& name : filesIn(dir))
    if (name.size() > 9 && name.substr(name.size() - 9) == ".run.cbor") return dir + "/" + name;
  return "";
}

}  // namespace xk::test
