// The folders are layers and a file includes only its own layer and the ones below it:
// core, rules <- hal <- modules <- judge <- records <- runner, net <- report <- cli <- gui.
// Folders on one level (runner and net) do not include each other.
// Inside modules/, the check families stand in an order too (familyOrder below): what several
// families share sits in modules/common/ and the folder itself (the common base, which includes no
// family), a family includes the base and the families below it, and the registry's list of the
// steps (module_registry.cpp) stands above them all. Inside hal/, the sub-folders stand in an
// order the same way (halOrder below).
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

namespace include_direction_test {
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

// The sub-folders of a layer in an order, lowest first: a file includes its own sub-folder, the
// layer's base (files in the layer's folder itself, which include no sub-folder) and the sub-folders
// below its own. A sub-folder the order does not name is refused until it is given its place,
// unless the order takes unnamed leaves: such a folder then stands on the base alone (it includes
// itself and the base) and nothing else of the layer includes it, so it can close no cycle.
struct FolderOrder {
  std::string layer;                  // "modules"
  std::map<std::string, int> ranks;   // sub-folder -> rank, 1 and up
  std::set<std::string> base_folders; // sub-folders that belong to the base
  std::set<std::string> top_files;    // files of the base that stand above every sub-folder
  bool unnamed_leaves = false;        // a sub-folder the order does not name is a leaf
  // Includes that still break the order, as "file -> target" or "layer/sub/* -> target"; the list
  // only shrinks.
  std::vector<std::string> pending;
};

// The check families, lowest first: a family that composes others stands above them (the soak
// heats with compute's GEMM, the graphics load and the codec load; silicon's sparse check uses
// compute's exact operands). What several families share sits in modules/common/ and in the folder
// itself (the base); the registry's list of the steps (module_registry.cpp) stands above them all.
// A new check family that composes none of the others needs no place: it is a leaf on the base.
const FolderOrder& familyOrder() {
  static const FolderOrder kOrder = {
      "modules",
      {{"pulse", 1},   {"compute", 2}, {"codec", 3},  {"graphics", 4}, {"transfer", 5},
       {"silicon", 6}, {"memory", 7},  {"soak", 8}},
      {"common"},
      {"modules/module_registry.cpp"},
      true,
      {}};
  return kOrder;
}

// The GPU layer's sub-folders, lowest first: the runtime interfaces and the vendors' runtimes, the
// simulated machine that implements them, telemetry (whose simulated backend reads the simulated
// cards), and the inventory, which probes the cards through all of them. The cards' reference table
// sits in hal/ itself (the base), read by the simulated machine and the inventory alike. The
// runtime never chooses the simulated machine: the program installs it at its start
// (hal/runtime/card_stand_in.h).
const FolderOrder& halOrder() {
  static const FolderOrder kOrder = {
      "hal", {{"runtime", 1}, {"sim", 2}, {"telemetry", 3}, {"inventory", 4}}, {}, {}, false, {}};
  return kOrder;
}

// The rank of a file under the order's layer: the base 0, a sub-folder its rank, a top file above
// all, -1 for a sub-folder the order does not name.
int rankIn(const FolderOrder& order, const std::string& relative) {
  if (order.top_files.count(relative)) return 1000;
  const std::size_t from = order.layer.size() + 1;
  const std::size_t slash = relative.find('/', from);
  if (slash == std::string::npos) return 0;
  const std::string folder = relative.substr(from, slash - from);
  if (order.base_folders.count(folder)) return 0;
  const auto sub = order.ranks.find(folder);
  return sub == order.ranks.end() ? -1 : sub->second;
}

bool pending(const FolderOrder& order, const std::string& file, const std::string& target,
             std::set<std::string>* used) {
  const std::string sub = file.substr(0, file.find('/', order.layer.size() + 1) + 1);
  for (const std::string& p : order.pending) {
    if (p == file + " -> " + target || p == sub + "* -> " + target) {
      if (used != nullptr) used->insert(p);
      return true;
    }
  }
  return false;
}

// The sub-folder of a file under the order's layer; empty for a file of the layer's folder itself.
std::string subFolderOf(const FolderOrder& order, const std::string& relative) {
  const std::size_t from = order.layer.size() + 1;
  const std::size_t slash = relative.find('/', from);
  return slash == std::string::npos ? std::string() : relative.substr(from, slash - from);
}

// Every include under `root`/<layer> of a sub-folder above the including file, or of a folder that
// the order does not name, as "file:line: includes \"x\"".
std::vector<std::string> orderViolations(const fs::path& root, const FolderOrder& order,
                                         std::set<std::string>* pending_used = nullptr) {
  const std::regex include("^\\s*#\\s*include\\s+\"(" + order.layer + "/[^\"]*)\"");
  std::vector<std::string> found;
  const fs::path dir = root / order.layer;
  if (!fs::is_directory(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || !isSource(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), root).string();
    const int rank = rankIn(order, file);
    const bool leaf = rank == -1 && order.unnamed_leaves;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1].str();
      const int target_rank = rankIn(order, target);
      const bool own_folder = rank > 0 && target_rank == rank;
      const bool leaf_own_or_base = leaf && (target_rank == 0 || subFolderOf(order, target) == subFolderOf(order, file));
      if (own_folder || leaf_own_or_base || (target_rank >= 0 && target_rank < rank) || (rank == 0 && target_rank == 0))
        continue;
      if (pending(order, file, target, pending_used)) continue;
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
  const auto found = orderViolations(XK_SOURCE_DIR, familyOrder(), &used);
  EXPECT_TRUE(found.empty()) << joined(found);
  for (const std::string& p : familyOrder().pending)
    EXPECT_TRUE(used.count(p)) << "no longer included, so no longer pending: " << p;
}

TEST(IncludeDirection, NoGpuLayerFolderIncludesOneAboveIt) {
  std::set<std::string> used;
  const auto found = orderViolations(XK_SOURCE_DIR, halOrder(), &used);
  EXPECT_TRUE(found.empty()) << joined(found);
  for (const std::string& p : halOrder().pending)
    EXPECT_TRUE(used.count(p)) << "no longer included, so no longer pending: " << p;
}

TEST(IncludeDirection, APlantedIncludeUpTheFamiliesIsNamedWithFileAndLine) {
  xk::test::TempDir tree;
  tree.write("modules/soak/heater.cpp", "#include \"modules/compute/gemm.h\"\n#include \"modules/check_toolkit.h\"\n");
  tree.write("modules/compute/gemm.cpp", "#include \"modules/compute/gemm.h\"\n#include \"modules/soak/heater.h\"\n");
  tree.write("modules/card_workers.h", "#include \"modules/transfer/copy.h\"\n");
  tree.write("modules/module_registry.cpp", "#include \"modules/soak/burnin_step.h\"\n");
  // A folder that is no family of the order stands on the base and itself alone.
  tree.write("modules/newfamily/x.cpp", "#include \"modules/newfamily/x.h\"\n#include \"modules/check_toolkit.h\"\n"
                                        "#include \"modules/common/shared.h\"\n#include \"modules/compute/gemm.h\"\n"
                                        "#include \"modules/otherfamily/y.h\"\n");
  tree.write("modules/memory/vram.cpp", "#include \"modules/newfamily/x.h\"\n");
  auto found = orderViolations(tree.path(), familyOrder());
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 5u) << joined(found);
  EXPECT_EQ(found[0], "modules/card_workers.h:1: includes \"modules/transfer/copy.h\"");
  EXPECT_EQ(found[1], "modules/compute/gemm.cpp:2: includes \"modules/soak/heater.h\"");
  EXPECT_EQ(found[2], "modules/memory/vram.cpp:1: includes \"modules/newfamily/x.h\"");
  EXPECT_EQ(found[3], "modules/newfamily/x.cpp:4: includes \"modules/compute/gemm.h\"");
  EXPECT_EQ(found[4], "modules/newfamily/x.cpp:5: includes \"modules/otherfamily/y.h\"");
}

TEST(IncludeDirection, APlantedIncludeOfAFamilyFromTheCommonBaseIsNamed) {
  xk::test::TempDir tree;
  tree.write("modules/common/shared.cpp", "#include \"modules/common/shared.h\"\n#include \"modules/card_workers.h\"\n"
                                          "#include \"modules/soak/heater.h\"\n");
  tree.write("modules/card_workers.cpp", "#include \"modules/common/shared.h\"\n");
  tree.write("modules/compute/gemm.cpp", "#include \"modules/common/shared.h\"\n");
  const auto found = orderViolations(tree.path(), familyOrder());
  ASSERT_EQ(found.size(), 1u) << joined(found);
  EXPECT_EQ(found[0], "modules/common/shared.cpp:3: includes \"modules/soak/heater.h\"");
}

TEST(IncludeDirection, APlantedIncludeUpTheGpuLayerIsNamedWithFileAndLine) {
  xk::test::TempDir tree;
  tree.write("hal/sim/card.cpp", "#include \"hal/sim/card.h\"\n#include \"hal/runtime/gpu_kernel.h\"\n");
  tree.write("hal/runtime/gpu_kernel.cpp", "#include \"hal/runtime/gpu_kernel.h\"\n#include \"hal/sim/card.h\"\n");
  tree.write("hal/telemetry/sensor.h", "#include \"hal/inventory/card_facts.h\"\n");
  tree.write("hal/inventory/probe.cpp", "#include \"hal/telemetry/sensor.h\"\n#include \"hal/sim/card.h\"\n");
  // The base is read by every sub-folder and includes none.
  tree.write("hal/card_table.h", "#include \"hal/sim/card.h\"\n");
  tree.write("hal/sim/rates.cpp", "#include \"hal/card_table.h\"\n");
  auto found = orderViolations(tree.path(), halOrder());
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 3u) << joined(found);
  EXPECT_EQ(found[0], "hal/card_table.h:1: includes \"hal/sim/card.h\"");
  EXPECT_EQ(found[1], "hal/runtime/gpu_kernel.cpp:2: includes \"hal/sim/card.h\"");
  EXPECT_EQ(found[2], "hal/telemetry/sensor.h:1: includes \"hal/inventory/card_facts.h\"");
}

}  // namespace
}  // namespace include_direction_test
