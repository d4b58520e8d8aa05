#include "records/runs_index.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "records/cbor_document.h"
#include "records/integrity/record_log.h"
#include "records/run_document.h"
#include "records/run_recorder.h"
#include "tests/support/temp_dir.h"

namespace xk::runs_index_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A sealed run document of one card of the model, with the run id and verdict.
std::string sealedRun(const std::string& run_id, Status verdict, const std::string& model) {
  RunInfo info;
  info.command = "collect";
  info.profile = "diagnostic";
  info.run_id = run_id;
  info.tool_version = "9.9.9";
  info.verdict = verdict;
  Inventory inventory;
  GpuInfo card;
  card.ctx.props.model = model;
  inventory.gpus.push_back(card);
  return jsonToCbor(buildRunDocument(info, inventory, {}));
}

std::vector<std::string> indexedFiles(const std::string& index) {
  std::vector<std::string> files;
  for (const json& entry : readRecordLog(index)) files.push_back(entry.value("file", ""));
  return files;
}

// A folder whose index names run a only: b is a sealed run the index lost, c is damaged, d is not
// sealed, e is a link to b and f is a folder with a run file's name.
struct Folder {
  test::TempDir dir;
  std::string index = dir.path() + "/runs.index.cbor";
  Folder() {
    dir.write("a.run.cbor", sealedRun("a", Status::Pass, "RTX 4090"));
    dir.write("b.run.cbor", sealedRun("b", Status::Fail, "H100"));
    dir.write("c.run.cbor", "not a run");
    dir.write("d.run.cbor", jsonToCbor(R"({"run": {"run_id": "d"}})"));
    fs::create_symlink(dir.path() + "/b.run.cbor", dir.path() + "/e.run.cbor");
    fs::create_directory(dir.path() + "/f.run.cbor");
    EXPECT_TRUE(appendRecordLog(index, runsIndexEntryOf("a.run.cbor", json::parse(loadRunJson(dir.path() + "/a.run.cbor")))));
  }
};

TEST(RunsIndex, AnEntryTellsTheRunFromItsStoredDocument) {
  Folder f;
  const json entry = runsIndexEntryOf("b.run.cbor", json::parse(loadRunJson(f.dir.path() + "/b.run.cbor")));
  EXPECT_EQ(entry["file"], "b.run.cbor");
  EXPECT_EQ(entry["run_id"], "b");
  EXPECT_EQ(entry["verdict"], "Fail");
  EXPECT_EQ(entry["profile"], "diagnostic");
  EXPECT_EQ(entry["gpu_count"], 1);
  EXPECT_EQ(entry["models"], json({"H100"}));
  EXPECT_EQ(entry["tool_version"], "9.9.9");
  EXPECT_EQ(entry["schema_version"], kRunDocumentSchema);
  EXPECT_TRUE(runsIndexEntryOf("x.run.cbor", json::parse(R"({"gpus": []})")).is_discarded());
}

TEST(RunsIndex, TheNextWriteAddsSealedRunsTheIndexLacksAndOnlyThose) {
  Folder f;
  ASSERT_TRUE(appendRunsIndex(f.index, "new.run.cbor", RunInfo{}, Inventory{}));
  EXPECT_EQ(indexedFiles(f.index), (std::vector<std::string>{"a.run.cbor", "b.run.cbor", "new.run.cbor"}));
  // Once named, a run is not added again.
  ASSERT_TRUE(indexMissingRuns(f.index));
  EXPECT_EQ(indexedFiles(f.index).size(), 3u);
}

TEST(RunsIndex, ARunRebuiltWithoutAnIndexGetsOne) {
  test::TempDir dir;
  dir.write("r.run.cbor", sealedRun("r", Status::Inconclusive, "L4"));
  const std::string index = dir.path() + "/runs.index.cbor";
  ASSERT_TRUE(indexMissingRuns(index));
  ASSERT_EQ(readRecordLog(index).size(), 1u);
  EXPECT_EQ(readRecordLog(index)[0]["verdict"], "Inconclusive");
}

}  // namespace
}  // namespace xk::runs_index_test
