// The folders are layers and a file includes only its own layer and the ones below it:
// core, rules <- hal <- modules <- judge <- records <- runner, net <- report <- cli <- gui.
// Folders on one level (runner and net) do not include each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int>& layerOf() {
  static const std::map<std::string, int> kLayers = {
      {"core", 0},    {"rules", 0},  {"hal", 1},  {"modules", 2}, {"judge", 3},
      {"records", 4}, {"runner", 5}, {"net", 5},  {"report", 6},  {"cli", 7},
      {"gui", 8}};
  return kLayers;
}

bool isSource(const fs::path& p) {
  static const std::vector<std::string> kExt = {".h", ".cpp", ".cu", ".cuh", ".inc", ".hpp"};
  for (const auto& e : kExt)
    if (p.extension() == e) return true;
  return false;
}

// Every include of a higher or sideways layer under `root`, as "file:line: includes \"x\"".
std::vector<std::string> upwardIncludes(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s+"([a-z_]+)/[^"]*")");
  std::vector<std::string> found;
  for (const auto& [folder, layer] : layerOf()) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || !isSource(entry.path())) continue;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        const auto target = layerOf().find(m[1].str());
        if (target == layerOf().end() || target->first == folder) continue;
        if (target->second >= layer)
          found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(number) +
                          ": includes " + line.substr(line.find('"')));
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(IncludeDirection, NoSourceIncludesAHigherLayer) {
  const auto found = upwardIncludes(XK_SOURCE_DIR);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(IncludeDirection, APlantedUpwardOrSidewaysIncludeIsNamedWithFileAndLine) {
  xk::test::TempDir tree;
  tree.write("core/fine.h", "#pragma once\n#include \"core/other.h\"\n");
  tree.write("hal/runtime/up.cpp", "#include \"hal/runtime/up.h\"\n\n#include \"records/run_document.h\"\n");
  tree.write("modules/side.h", "#include \"judge/assessment.h\"\n");
  tree.write("report/down.cpp", "#include \"net/outbox.h\"\n#include <vector>\n");
  tree.write("cli/main.cpp", "#include \"report/run_screens.h\"\n#include \"gui/app.h\"\n");
  auto found = upwardIncludes(tree.path());
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 3u) << joined(found);
  EXPECT_EQ(found[0], "cli/main.cpp:2: includes \"gui/app.h\"");
  EXPECT_EQ(found[1], "hal/runtime/up.cpp:3: includes \"records/run_document.h\"");
  EXPECT_EQ(found[2], "modules/side.h:1: includes \"judge/assessment.h\"");
}

}  // namespace
