// The folders are layers and a file includes only its own layer and the ones below it:
// core, rules <- hal <- modules <- judge <- records <- runner, net <- report <- cli <- gui.
// Folders on one level (runner and net) do not include each other.
// Inside modules/, the check families stand in an order too (familyRanks below): what several
// families share sits in the folder itself (the common base, which includes no family), a family
// includes the base and the families below it, and the registry's list of the steps
// (module_registry.cpp) stands above them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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

// The check families, lowest first: a family that composes others stands above them (the soak
// heats with compute's GEMM, the graphics load, the codec load and silicon's kernels; silicon's
// sparse check uses compute's exact operands; the VRAM check sizes its host memory as silicon does).
const std::map<std::string, int>& familyRanks() {
  static const std::map<std::string, int> kRanks = {
      {"compute", 1}, {"codec", 2}, {"graphics", 3}, {"transfer", 4},
      {"silicon", 5}, {"memory", 6}, {"soak", 7}};
  return kRanks;
}

// The includes that still break the family order, each to move into the common base; the list only
// shrinks. (What silicon and the base take from the soak, and the base from silicon.)
const std::vector<std::string>& pendingFamilyIncludes() {
  static const std::vector<std::string> kPending = {
      "modules/amd_arch_family.h -> modules/silicon/perf_plan.h",
      "modules/xid_judgement.cpp -> modules/soak/soak_text.h",
      "modules/silicon/* -> modules/soak/hbm_read.h",
      "modules/silicon/* -> modules/soak/soak_text.h",
      "modules/silicon/* -> modules/soak/telemetry_sampler.h",
  };
  return kPending;
}

// The rank of a file under modules/: the base 0, a family its rank, the registry's list above all.
int moduleRank(const std::string& relative) {
  if (relative == "modules/module_registry.cpp") return 100;
  const std::size_t slash = relative.find('/', 8);
  if (slash == std::string::npos) return 0;
  const auto family = familyRanks().find(relative.substr(8, slash - 8));
  return family == familyRanks().end() ? -1 : family->second;
}

bool pending(const std::string& file, const std::string& target, std::set<std::string>* used) {
  const std::string family = file.substr(0, file.find('/', 8) + 1);
  for (const std::string& p : pendingFamilyIncludes()) {
    if (p == file + " -> " + target || p == family + "* -> " + target) {
      if (used != nullptr) used->insert(p);
      return true;
    }
  }
  return false;
}

// Every include under `root`/modules of a family above the including file, or of a folder of
// modules/ that is no family, as "file:line: includes \"x\"".
std::vector<std::string> familyViolations(const fs::path& root, std::set<std::string>* pending_used = nullptr) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"(modules/[^"]*)")re");
  std::vector<std::string> found;
  const fs::path dir = root / "modules";
  if (!fs::is_directory(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), root).string();
    const int rank = moduleRank(file);
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string target = m[1].str();
      const int target_rank = moduleRank(target);
      const bool own_family = rank > 0 && target_rank == rank;
      if (own_family || (target_rank >= 0 && target_rank < rank) || (rank == 0 && target_rank == 0)) continue;
      if (pending(file, target, pending_used)) continue;
      found.push_back(file + ":" + std::to_string(number) + ": includes \"" + target + "\"");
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

TEST(IncludeDirection, NoFamilyIncludesOneAboveItAndTheBaseIncludesNone) {
  std::set<std::string> used;
  const auto found = familyViolations(XK_SOURCE_DIR, &used);
  EXPECT_TRUE(found.empty()) << joined(found);
  for (const std::string& p : pendingFamilyIncludes())
    EXPECT_TRUE(used.count(p)) << "no longer included, so no longer pending: " << p;
}

TEST(IncludeDirection, APlantedIncludeUpTheFamiliesIsNamedWithFileAndLine) {
  xk::test::TempDir tree;
  tree.write("modules/soak/heater.cpp", "#include \"modules/compute/gemm.h\"\n#include \"modules/check_toolkit.h\"\n");
  tree.write("modules/compute/gemm.cpp", "#include \"modules/compute/gemm.h\"\n#include \"modules/soak/heater.h\"\n");
  tree.write("modules/card_workers.h", "#include \"modules/transfer/copy.h\"\n");
  tree.write("modules/module_registry.cpp", "#include \"modules/soak/burnin_step.h\"\n");
  tree.write("modules/newfamily/x.cpp", "#include \"modules/check_toolkit.h\"\n");
  tree.write("modules/memory/vram.cpp", "#include \"modules/newfamily/x.h\"\n");
  auto found = familyViolations(tree.path());
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 4u) << joined(found);
  EXPECT_EQ(found[0], "modules/card_workers.h:1: includes \"modules/transfer/copy.h\"");
  EXPECT_EQ(found[1], "modules/compute/gemm.cpp:2: includes \"modules/soak/heater.h\"");
  EXPECT_EQ(found[2], "modules/memory/vram.cpp:1: includes \"modules/newfamily/x.h\"");
  // A folder that is no family of the order is refused until it is given its place.
  EXPECT_EQ(found[3], "modules/newfamily/x.cpp:1: includes \"modules/check_toolkit.h\"");
}

}  // namespace
