#include "records/run_recorder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hal/inventory/accel_discovery.h"
#include "records/cbor_document.h"
#include "records/integrity/integrity.h"
#include "records/integrity/record_log.h"
#include "records/specimen_history.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/temp_dir.h"

namespace xk::run_recorder_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The simulated machine of two NVIDIA cards, found by the same discovery as real cards.
struct Machine {
  NvidiaDiscovery discovery;
  Inventory inventory;
  Machine() {
    ::setenv("XK_SIM_GPUS", "nvidia:2", 1);
    Result<NvidiaDiscovery> found = enumerateCuda();
    EXPECT_TRUE(found) << (found ? "" : found.error().context);
    if (!found) return;
    discovery = std::move(*found);
    inventory = discovery.inventory;
    EXPECT_EQ(inventory.gpus.size(), 2u);
  }
};

ModuleResult moduleResult(const std::string& name, Status status, std::optional<Error> failure = std::nullopt) {
  ModuleResult m;
  m.module = name;
  m.stage = "stress";
  m.status = status;
  m.seconds = 2;
  GpuModuleResult r;
  r.gpu_index = 0;
  r.status = status;
  r.metrics["x_count"] = Measurement(1);
  r.failure = std::move(failure);
  m.per_gpu.push_back(r);
  return m;
}

json storedRun(const fs::path& path) { return json::parse(loadRunJson(path.string()), nullptr, false); }

class RunRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XK_DATA_DIR", (fs::path(m_dir.path()) / "store").c_str(), 1); }

  RunOptions options(const std::string& specimen = "") const {
    RunOptions o;
    o.command = "collect";
    o.profile = "stress";
    o.output_dir = m_dir.path() + "/out";
    o.default_label = "Card";
    o.tool_version = "1.4.0";
    o.labels.specimen_id = specimen;
    return o;
  }

  // One whole clean run: prepared, journalled, written, ledgers, finished.
  RunPaths cleanRun(const std::string& specimen) {
    Machine machine;
    RunRecorder recorder;
    EXPECT_TRUE(recorder.prepare(options(specimen)));
    std::ofstream(recorder.paths().journal) << "journal";
    const RunInfo info = recorder.runInfoWithVerdict(Status::Pass);
    Result<Unit> written = recorder.writeInProcess(info, machine.inventory, {moduleResult("gemm", Status::Pass)});
    EXPECT_TRUE(written) << (written ? "" : written.error().context);
    Result<Unit> ledgers = recorder.updateLedgers(info, machine.inventory);
    EXPECT_TRUE(ledgers) << (ledgers ? "" : ledgers.error().context);
    recorder.finish(true);
    return recorder.paths();
  }

  test::TempDir m_dir;
};

TEST_F(RunRecorderTest, WholeRunLeavesRunFileIndexAndHistory) {
  const RunPaths first = cleanRun("SN 42");
  EXPECT_TRUE(fs::exists(first.run_file));
  EXPECT_TRUE(fs::exists(first.output_dir / (first.file_stem + ".label.cbor")));
  EXPECT_FALSE(fs::exists(first.journal));
  EXPECT_FALSE(fs::exists(first.parts_dir));
  const json doc = storedRun(first.run_file);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["run"]["run_id"], first.run_id);
  EXPECT_EQ(doc["run"]["fault_label"]["specimen_id"], "SN 42");
  EXPECT_EQ(doc["gpus"].size(), 2u);
  EXPECT_EQ(verifyIntegrity(loadRunJson(first.run_file.string())), doc["integrity"]["hash"]);

  const auto index = readRecordLog((first.output_dir / "runs.index.cbor").string());
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["file"], first.run_file_name);
  EXPECT_EQ(index[0]["gpu_count"], 2);
  EXPECT_EQ(index[0]["run_id"], first.run_id);
  EXPECT_EQ(index[0]["schema_version"], "1.66");
  EXPECT_FALSE(index[0].contains("tool_commit"));
  const json decoded = test::decodeCborSequence((first.output_dir / "runs.index.cbor").string());
  ASSERT_TRUE(decoded.is_array());
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0]["keys"], json({"file", "gpu_count", "models", "profile", "run_id", "run_label",
                                      "schema_version", "tool_version", "verdict"}));
  EXPECT_EQ(decoded[0]["rec"], index[0]);

  const std::string history = m_dir.path() + "/store/baseline/SN_42.cbor";
  auto rows = readRecordLog(history);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["prev_hash"].is_null());
  EXPECT_EQ(rows[0]["run_id"], first.run_id);

  const RunPaths second = cleanRun("SN 42");
  rows = readRecordLog(history);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["prev_hash"], rows[0]["row_hash"]);
  EXPECT_EQ(rows[1]["run_id"], second.run_id);
  EXPECT_TRUE(verifyHistoryChain(rows));
  EXPECT_EQ(readRecordLog((first.output_dir / "runs.index.cbor").string()).size(), 2u);
}

TEST_F(RunRecorderTest, RunWithoutSpecimenGetsNoHistory) {
  cleanRun("");
  EXPECT_FALSE(fs::exists(m_dir.path() + "/store/baseline"));
}

TEST_F(RunRecorderTest, LostCardMakesAPartialDocument) {
  Machine machine;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(options()));
  const std::vector<ModuleResult> results = {
      moduleResult("gemm", Status::Pass),
      moduleResult("vram", Status::Inconclusive,
                   Error{FailureKind::cuda_error, "cudaMemcpy: an illegal memory access was encountered"})};
  ASSERT_TRUE(recorder.writeInProcess(recorder.runInfoWithVerdict(Status::Pass), machine.inventory, results));
  const json doc = storedRun(recorder.paths().run_file);
  ASSERT_EQ(doc["run"]["partial"]["workers"].size(), 1u);
  const json& worker = doc["run"]["partial"]["workers"][0];
  EXPECT_EQ(worker["gpu_index"], 0);
  EXPECT_EQ(worker["detail"], "vram: cudaMemcpy: an illegal memory access was encountered");
  EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
  EXPECT_EQ(recorder.lastDocument(), loadRunJson(recorder.paths().run_file.string()));

  RunRecorder plain;
  ASSERT_TRUE(plain.prepare(options()));
  ASSERT_TRUE(plain.writeInProcess(plain.runInfoWithVerdict(Status::Pass), machine.inventory,
                                   {moduleResult("gemm", Status::Pass)}));
  EXPECT_FALSE(storedRun(plain.paths().run_file)["run"].contains("partial"));
}

TEST_F(RunRecorderTest, OperatorStopNamesTheCardAndReason) {
  Machine machine;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(options()));
  ASSERT_TRUE(recorder.writeOperatorStop(recorder.runInfo(), machine.inventory, {moduleResult("gemm", Status::Fail)}, 1,
                                         "stopped by the operator"));
  const json doc = storedRun(recorder.paths().run_file);
  EXPECT_EQ(doc["run"]["verdict"], "Fail");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["detail"], "stopped by the operator");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["gpu_index"], 1);
}

TEST_F(RunRecorderTest, IsolatedRunMergesPartsAndMovesTelemetry) {
  Machine machine;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(options()));
  const RunPaths& p = recorder.paths();
  ASSERT_TRUE(recorder.writeInventoryPart(recorder.runInfo(), machine.inventory));
  EXPECT_TRUE(fs::exists(p.parts_dir / "part-inventory.cbor"));
  std::ofstream(p.parts_dir / "part-1.cbor.telemetry.cbor") << "t";
  const std::string part = json{{"modules", {{{"module", "gemm"}, {"per_gpu", {{{"gpu_index", 1}, {"status", "Pass"}}}}}}}}.dump();
  ASSERT_TRUE(recorder.writeFinal(recorder.runInfoWithVerdict(Status::Pass), machine.inventory, {part},
                                  {WorkerOutcome{1, WorkerEnd::ok, "", {}}}));
  EXPECT_TRUE(fs::exists(p.output_dir / (p.file_stem + ".gpu1.telemetry.cbor")));
  const json doc = storedRun(p.run_file);
  EXPECT_EQ(doc["modules"][0]["module"], "gemm");
  EXPECT_EQ(doc["run"]["partial"]["incomplete"], false);
}

TEST_F(RunRecorderTest, IndexCarriesTheStoredVerdict) {
  Machine machine;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(options()));
  RunInfo info = recorder.runInfoWithVerdict(Status::Pass);
  info.in_progress = true;  // written Inconclusive
  info.tool_commit = "abc123";
  ASSERT_TRUE(recorder.writeInProcess(info, machine.inventory, {moduleResult("gemm", Status::Pass)}));
  ASSERT_TRUE(recorder.updateLedgers(recorder.runInfoWithVerdict(Status::Pass), machine.inventory));
  fs::remove(recorder.paths().run_file);  // unreadable: the caller's verdict stands
  ASSERT_TRUE(recorder.updateLedgers(recorder.runInfoWithVerdict(Status::Warning), machine.inventory));
  const auto index = readRecordLog(recorder.paths().runs_index.string());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0]["verdict"], "Inconclusive");
  EXPECT_EQ(index[1]["verdict"], "Warning");
}

TEST_F(RunRecorderTest, LedgerFailuresAreJoined) {
  Machine machine;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(options("SN 1")));
  ASSERT_TRUE(recorder.writeInProcess(recorder.runInfo(), machine.inventory, {moduleResult("gemm", Status::Pass)}));
  m_dir.write("store/baseline", "a file where the folder belongs");
  fs::create_directory(recorder.paths().runs_index);  // the index cannot be opened for append
  Result<Unit> ledgers = recorder.updateLedgers(recorder.runInfo(), machine.inventory);
  ASSERT_FALSE(ledgers);
  EXPECT_EQ(ledgers.error().kind, FailureKind::driver_error);
  const std::string& text = ledgers.error().context;
  EXPECT_EQ(text.rfind("This visit was not added to the card's history (cannot create baseline dir: ", 0), 0u) << text;
  EXPECT_NE(text.find("); "), std::string::npos) << text;
  EXPECT_NE(text.find("runs.index.cbor"), std::string::npos) << text;
}

TEST_F(RunRecorderTest, ModelsAreListedOnce) {
  Inventory inventory;
  for (const char* model : {"RTX 4090", "RTX 4090", "RTX 3060"}) {
    GpuInfo card;
    card.ctx.props.model = model;
    inventory.gpus.push_back(card);
  }
  const std::string index = m_dir.path() + "/runs.index.cbor";
  ASSERT_TRUE(appendRunsIndex(index, "a.run.cbor", RunInfo{}, inventory));
  const auto entry = readRecordLog(index).at(0);
  EXPECT_EQ(entry["gpu_count"], 3);
  EXPECT_EQ(entry["models"], json({"RTX 4090", "RTX 3060"}));
}

TEST_F(RunRecorderTest, GuiRunsGetNoHistoryRow) {
  Machine machine;
  RunOptions o = options("SN 9");
  o.command = "gui";
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(o));
  ASSERT_TRUE(recorder.writeInProcess(recorder.runInfo(), machine.inventory, {moduleResult("gemm", Status::Pass)}));
  ASSERT_TRUE(recorder.updateLedgers(recorder.runInfo(), machine.inventory));
  EXPECT_FALSE(fs::exists(m_dir.path() + "/store/baseline"));
  EXPECT_EQ(readRecordLog(recorder.paths().runs_index.string()).size(), 1u);
}

}  // namespace
}  // namespace xk::run_recorder_test
