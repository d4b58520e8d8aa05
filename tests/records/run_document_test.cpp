#include "records/run_document.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "hal/inventory/accel_discovery.h"
#include "core/local_store.h"
#include "records/integrity/integrity.h"
#include "tests/records/records_test_keys.h"
#include "tests/support/scratch_dir.h"

namespace xk::run_document_test {
namespace {

using nlohmann::json;

// Every test keeps the local store (and so any signing material) in its own scratch folder.
class RunDocument : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XK_DATA_DIR", m_store.path().c_str(), 1); }

  test::ScratchDir m_dir;
  const std::string& store() const { return m_store.path(); }

 private:
  test::ScratchDir m_store;
};

std::vector<ModuleResult> twoModules() {
  GpuModuleResult a;
  a.gpu_index = 0;
  a.status = Status::Pass;
  a.metrics["bandwidth_gbps"] = Measurement(812.5);
  GpuModuleResult b = a;
  b.gpu_index = 1;
  b.status = Status::Fail;
  b.failure = Error{FailureKind::cuda_error, "launch failed"};
  ModuleResult bandwidth{"bandwidth", "transfer", Status::Fail, 3.5, {a, b}};
  ModuleResult vram{"vram", "memory", Status::Pass, 0, {a}};
  return {bandwidth, vram};
}

std::string python(const std::string& script, const std::string& path) {
  std::string cmd = std::string(XK_TEST_PYTHON) + " -c \"" + script + "\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

TEST_F(RunDocument, WrittenSealedAndReadableByAnIndependentDecoder) {
  ::setenv("XK_SIM_GPUS", "nvidia:2", 1);
  Result<NvidiaDiscovery> discovery = enumerateCuda();
  ASSERT_TRUE(discovery.ok()) << discovery.error().context;
  const Inventory& inventory = discovery->inventory;
  ASSERT_EQ(inventory.gpus.size(), 2u);

  RunInfo info;
  info.command = "collect";
  info.verdict = Status::Fail;
  info.tool_version = "0.9.197";
  std::string path = m_dir.file("run.run.cbor");
  ASSERT_TRUE(writeRunArtifact(path, info, inventory, twoModules()).ok());

  EXPECT_EQ(python("import cbor2,sys;d=cbor2.load(open(sys.argv[1],'rb'));"
                   "print(','.join(d));print(d['schema_version'],d['tool']['name'],len(d['gpus']),len(d['modules']))",
                   path),
            "assessment,gpus,host,integrity,modules,run,schema_version,tool\n1.66 quenvale 2 2\n");

  std::string text = loadRunJson(path);
  ASSERT_FALSE(text.empty());
  json doc = json::parse(text);
  EXPECT_EQ(doc["gpus"][1]["index"], 1);
  EXPECT_EQ(doc["gpus"][0]["model"], inventory.gpus[0].ctx.props.model);
  EXPECT_EQ(doc["host"]["os"], "linux");
  EXPECT_EQ(doc["run"]["verdict"], "Fail");
  EXPECT_EQ(doc["modules"][0]["per_gpu"][1]["failure"]["kind"], "cuda_error");
  EXPECT_TRUE(doc["assessment"]["authenticity"].is_array());
  EXPECT_FALSE(doc["integrity"].contains("signature"));
  EXPECT_EQ(verifyIntegrity(text), integrityHashOf(text));
  EXPECT_EQ(integrityHashOf(text).size(), 64u);

  // One changed byte inside a stored text is caught.
  std::string bytes = m_dir.read("run.run.cbor");
  std::size_t at = bytes.find("quenvale");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'Q';
  m_dir.write("tampered.run.cbor", bytes);
  std::string tampered = loadRunJson(m_dir.file("tampered.run.cbor"));
  ASSERT_FALSE(tampered.empty());
  EXPECT_NE(verifyIntegrity(tampered), integrityHashOf(tampered));
}

TEST_F(RunDocument, EmptyRunIsStillAssessedAndSealed) {
  RunInfo info;
  json doc = json::parse(buildRunDocument(info, Inventory{}, {}));
  EXPECT_EQ(doc["gpus"], json::array());
  EXPECT_EQ(doc["modules"], json::array());
  EXPECT_TRUE(doc["assessment"].is_object());
  EXPECT_EQ(doc["tool"], (json{{"name", "quenvale"}, {"version", ""}}));
  EXPECT_EQ(doc["run"], (json{{"command", ""}, {"verdict", "Inconclusive"}}));
  EXPECT_EQ(verifyIntegrity(doc.dump()), doc["integrity"]["hash"]);
}

TEST_F(RunDocument, SignedWhenTheStoreHoldsSigningMaterial) {
  ASSERT_TRUE(writeReportSig(store(), test::makeCert(), test::kInstallSeed).ok());
  std::string path = m_dir.file("signed.run.cbor");
  ASSERT_TRUE(writeRunArtifact(path, RunInfo{}, Inventory{}, twoModules()).ok());
  EXPECT_EQ(python("import cbor2,sys,base64,nacl.signing;d=cbor2.load(open(sys.argv[1],'rb'));"
                   "s=d['integrity']['signature'];"
                   "k=nacl.signing.SigningKey(bytes.fromhex('" + test::kInstallSeed + "')).verify_key;"
                   "k.verify(d['integrity']['hash'].encode(),base64.urlsafe_b64decode(s['sig']+'=='));"
                   "print(s['alg'],s['key_id'])",
                   path),
            "ed25519 inst\n");
}

TEST(RunBlock, InProgressVerdictAndOptionalKeys) {
  struct Case {
    Status rollup;
    const char* written;
  };
  for (Case c : {Case{Status::Pass, "Inconclusive"}, Case{Status::Warning, "Inconclusive"},
                 Case{Status::Fail, "Fail"}, Case{static_cast<Status>(8), "Unknown"}}) {
    RunInfo info;
    info.verdict = c.rollup;
    info.in_progress = true;
    json run = runBlock(info);
    EXPECT_EQ(run["verdict"], c.written);
    EXPECT_EQ(run["partial"], (json{{"incomplete", true}, {"in_progress", true}}));
  }

  RunInfo info;
  info.verdict = Status::Pass;
  info.soak_profile_s = 0;
  info.labels.note = "artifacts after warm-up";
  json run = runBlock(info);
  EXPECT_EQ(run["verdict"], "Pass");
  EXPECT_FALSE(run.contains("partial"));
  EXPECT_EQ(run["soak_profile_s"], 0);
  EXPECT_FALSE(run.contains("soak_override_s"));
  EXPECT_FALSE(run.contains("generated_at_unix_ms"));
  EXPECT_EQ(run["fault_label"], (json{{"fault_classes", json::array()}, {"note", "artifacts after warm-up"}}));
  EXPECT_FALSE(run.contains("work_scale"));  // real cards: the profile as it stands

  info.work_scaling = WorkScaling{1e-4, {{"sparsity_iters", 300000, 30}, {"soak_s_sum", 540, 8}}, {}, {}, {}, {}};
  EXPECT_EQ(runBlock(info)["work_scale"],
            (json{{"scale", 1e-4},
                  {"knobs", {{"sparsity_iters", {{"profile", 300000}, {"run", 30}}},
                             {"soak_s_sum", {{"profile", 540}, {"run", 8}}}}}}));
}

TEST(ToolBlock, OptionalBuildFacts) {
  RunInfo info;
  info.tool_version = "1.2.3";
  info.tool_commit = "abc1234";
  info.tool_built = "2026-12-16T05:00Z";
  info.tool_dirty = true;
  EXPECT_EQ(toolBlock(info).dump(),
            R"({"built":"2026-12-16T05:00Z","commit":"abc1234","dirty":true,"name":"quenvale","version":"1.2.3"})");
}

TEST_F(RunDocument, InvalidUtf8ReachesTheFileReplaced) {
  RunInfo info;
  info.run_label = "bench\xff";
  GpuModuleResult card;
  card.evidence = std::string("bad \xc3\x28 byte");
  std::string path = m_dir.file("utf.run.cbor");
  ASSERT_TRUE(writeRunArtifact(path, info, Inventory{}, {ModuleResult{"m", "", Status::Pass, 0, {card}}}).ok());
  json doc = json::parse(loadRunJson(path));
  EXPECT_EQ(doc["run"]["run_label"], "bench\xEF\xBF\xBD");
  EXPECT_EQ(doc["modules"][0]["per_gpu"][0]["evidence"], "bad \xEF\xBF\xBD( byte");
  EXPECT_EQ(verifyIntegrity(doc.dump()), doc["integrity"]["hash"]);
}

TEST_F(RunDocument, FailedWriteIsReturned) {
  Result<Unit> r = writeRunArtifact(m_dir.file("missing/run.run.cbor"), RunInfo{}, Inventory{}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::driver_error);
  EXPECT_TRUE(m_dir.entries().empty());
}

TEST(WorkerOutcomeJson, StepsLeftOnlyWhenAny) {
  EXPECT_EQ(workerOutcomeToJson({1, WorkerEnd::crashed, "exit 139", {}}).dump(),
            R"({"detail":"exit 139","disposition":"crashed","gpu_index":1})");
  EXPECT_EQ(workerOutcomeToJson({0, WorkerEnd::timeout, "", {"gemm", "vram"}})["steps_left"], json::array({"gemm", "vram"}));
}

// The stored words of a worker's end, which the judge and older records read.
TEST(WorkerOutcomeJson, EveryEndIsStoredByItsWord) {
  const std::pair<WorkerEnd, const char*> words[] = {
      {WorkerEnd::ok, "ok"},
      {WorkerEnd::operator_stop, "operator_stop"},
      {WorkerEnd::device_lost, "device_lost"},
      {WorkerEnd::crashed, "crashed"},
      {WorkerEnd::timeout, "timeout"},
      {WorkerEnd::spawn_failed, "spawn_failed"},
      {WorkerEnd::write_failed, "write_failed"},
      {WorkerEnd::missing, "missing"},
      {WorkerEnd::interrupted, "interrupted"},
  };
  for (const auto& [end, word] : words) EXPECT_EQ(workerOutcomeToJson({2, end, "", {}})["disposition"], word) << word;
}

}  // namespace
}  // namespace xk::run_document_test
