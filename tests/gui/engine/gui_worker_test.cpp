#include "gui/engine/gui_worker.h"

#include "core/bounded_json.h"
#include "gui/engine/gui_upload.h"
#include "gui/engine/live_log.h"
#include "hal/inventory/accel_discovery.h"
#include "judge/exit_class.h"
#include "modules/suite_plan.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scripted_module.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace xk::gui::gui_worker_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only bandwidth and a short sm-check.
RunProfilePlan quickPlan() {
  RunProfilePlan plan = profilePlan("diagnostic", 0);
  plan.selftest = 1;
  plan.selftest_iters = 64;
  plan.bandwidth = 1;
  plan.vram = plan.compute = plan.perf = plan.cold = plan.silicon = plan.jpeg = plan.raytrace = 0;
  plan.topology = plan.sparsity = plan.nccl = plan.gfx_verify = 0;
  plan.soak_s_sum = 0;
  plan.pulse_seconds = 0;
  return plan;
}

// Waits for the worker to end and drains every event into the display; the run-finished events seen.
int finishRun(GuiRunState& state) {
  joinWorker(state);
  int finished = 0;
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    for (const GuiEvent& e : state.m_events) finished += e.kind == GuiEvent::RunFinished ? 1 : 0;
  }
  drainGuiEvents(state);
  return finished;
}

// One small simulated NVIDIA card, discovered in this process, with a store of its own.
class GuiWorkerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fast copies keep the bandwidth step short.
    const std::string machine = m_dir.write(
        "machine.json",
        R"({"cards": [{"vendor": "nvidia", "sm_count": 8, "host_gbps": 400, "memory_gbps": 4000, "name": "RTX 4090 D"}]})");
    setenv("XK_SIM_GPUS", machine.c_str(), 1);
    setenv("XK_DATA_DIR", (m_dir.path() + "/store").c_str(), 1);
    Result<NvidiaDiscovery> found = enumerateCuda();
    ASSERT_TRUE(found.ok());
    m_discovery = std::make_unique<NvidiaDiscovery>(std::move(found.value()));
    ASSERT_EQ(m_discovery->inventory.gpus.size(), 1u);
  }
  void TearDown() override {
    m_discovery.reset();
    unsetenv("XK_SIM_GPUS");
    unsetenv("XK_DATA_DIR");
  }

  std::string start(GuiRunState& state, const std::string& server, StepModuleFactory factory = {},
                    const RunProfilePlan& plan = quickPlan()) {
    const Inventory& inventory = m_discovery->inventory;
    if (!factory) factory = boundFactory();
    const std::string runFile = (fs::path(guiRunFolder()) / "gui-test.run.cbor").string();
    startGuiWorker(state, {inventory.gpus.front().ctx}, inventory, std::move(factory), Profile::Custom,
                   ToolIdentity{"0.9.1", "abc1234", "2026-12-10T17:54Z", false}, runFile, server, RunLabels(),
                   plan, DeviceProbe(), {});
    return runFile;
  }

  StepModuleFactory boundFactory() {
    VendorModuleFactory all = vendorModuleFactory(m_discovery->inventory.gpus);
    return [all](const std::string& step) { return all(step, Vendor::NVIDIA); };
  }

  test::TempDir m_dir;
  std::unique_ptr<NvidiaDiscovery> m_discovery;
};

TEST_F(GuiWorkerRun, ACustomPlanLeavesItsSealedRecordAndOneFinishedEventAndIsSent) {
  test::HttpTestServer server;
  server.setDefault({200, test::kAcceptedBody, {}});
  GuiRunState state;
  state.m_local_only = false;
  const std::string runFile = start(state, server.url() + "//");
  EXPECT_EQ(state.display.phase, 1);
  EXPECT_EQ(state.m_step_count.load(), 2);
  EXPECT_EQ(finishRun(state), 1);
  EXPECT_FALSE(state.m_running.load());

  const RunDisplay& d = state.display;
  EXPECT_EQ(d.phase, 2);
  ASSERT_EQ(d.run_file, runFile);
  EXPECT_EQ(fs::path(runFile).parent_path(), fs::path(m_dir.path()) / "store" / "runs");
  const json document = parseJsonBounded(loadRunJson(runFile));
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(d.exit_class, exitClassCode(document));
  EXPECT_EQ(document["tool"]["commit"], "abc1234");
  const std::string hash = document["integrity"]["hash"].get<std::string>();
  EXPECT_FALSE(hash.empty());
  ASSERT_EQ(d.steps.size(), 2u);
  EXPECT_EQ(d.steps[0].name, "bandwidth");
  EXPECT_EQ(d.steps[1].name, "sm-check");
  EXPECT_EQ(d.upload_state, static_cast<int32_t>(UploadState::Sent));
  EXPECT_TRUE(d.uploaded);
  EXPECT_EQ(d.upload_text, "sent to the server");
  EXPECT_EQ(d.report_url, server.url() + "/run/" + hash);  // both trailing slashes removed
  EXPECT_EQ(d.model_url, server.url() + "/gpu/RTX%204090%20D");
  EXPECT_TRUE(fs::exists(pdfPathFor(runFile)));
  // The parts of a finished run are gone; nothing is left for recovery.
  for (const auto& entry : fs::directory_iterator(fs::path(runFile).parent_path())) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

// A plan without steps: the record is still written, so it is queued and tried.
RunProfilePlan noSteps() {
  RunProfilePlan plan = quickPlan();
  plan.selftest = plan.bandwidth = 0;
  return plan;
}

TEST_F(GuiWorkerRun, AnUnreachableServerLeavesTheRecordWaiting) {
  GuiRunState state;
  start(state, "http://127.0.0.1:9", {}, noSteps());
  EXPECT_EQ(finishRun(state), 1);
  EXPECT_EQ(state.display.upload_state, static_cast<int32_t>(UploadState::Waiting));
  EXPECT_FALSE(state.display.uploaded);
  EXPECT_EQ(state.display.upload_text, "sent 0, waiting to be sent 1 (quenvale upload)");
  EXPECT_TRUE(state.display.report_url.empty());
}

TEST_F(GuiWorkerRun, StopDuringTheLastStepWritesAPartialRecordThatIsNotSent) {
  test::HttpTestServer server;
  server.setDefault({200, test::kAcceptedBody, {}});
  GuiRunState state;
  // Scripted steps; the last one waits for the stop request the way a module polls it.
  StepModuleFactory factory = [&state](const std::string& step) -> std::unique_ptr<ITestModule> {
    if (step != "sm-check") return std::make_unique<test::ScriptedModule>(step, test::passEach());
    return std::make_unique<test::ScriptedModule>(step, [&state](const TestConfig& config,
                                                                 const std::vector<GpuContext>& cards) {
      state.m_stop = true;  // the user presses Stop while the step runs
      while (!config.should_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return test::passEach()(config, cards);
    });
  };
  const std::string runFile = start(state, server.url(), factory);
  EXPECT_EQ(finishRun(state), 1);
  const RunDisplay& d = state.display;
  EXPECT_TRUE(d.stopped);
  ASSERT_EQ(d.run_file, runFile);
  const json document = parseJsonBounded(loadRunJson(runFile));
  EXPECT_NE(document.dump().find("operator_stop"), std::string::npos);
  EXPECT_NE(document.dump().find("stopped by the operator"), std::string::npos);
  EXPECT_TRUE(fs::exists(pdfPathFor(runFile)));
  EXPECT_EQ(d.upload_state, 0);
  EXPECT_TRUE(d.upload_text.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GuiWorkerRun, APlanWithNoStepStillWritesAnInconclusiveRecord) {
  GuiRunState state;
  const Inventory& inventory = m_discovery->inventory;
  const RunProfilePlan none = noSteps();
  const std::string runFile = (fs::path(guiRunFolder()) / "empty.run.cbor").string();
  startGuiWorker(state, {inventory.gpus.front().ctx}, inventory, boundFactory(), Profile::Custom, ToolIdentity{"0.9.1", "abc1234", "2026-12-10T17:54Z", false},
                 runFile, "", RunLabels(), none, DeviceProbe(), {"codec"});
  EXPECT_EQ(finishRun(state), 1);
  EXPECT_TRUE(state.display.steps.empty());
  const json document = parseJsonBounded(loadRunJson(runFile));
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["run"]["verdict"], "Inconclusive") << document["run"].dump();
  EXPECT_EQ(state.display.upload_state, 0);
}

TEST_F(GuiWorkerRun, AnUnsupportedStepIsListedAndAnUnwritableRecordStillEndsTheRun) {
  GuiRunState state;
  const Inventory& inventory = m_discovery->inventory;
  RunProfilePlan plan = noSteps();
  plan.jpeg = 1;
  StepModuleFactory real = boundFactory();
  StepModuleFactory withoutCodec = [real](const std::string& step) {
    return step == "codec" ? nullptr : real(step);
  };
  startGuiWorker(state, {inventory.gpus.front().ctx}, inventory, withoutCodec, Profile::Custom, ToolIdentity{"0.9.1", "abc1234", "2026-12-10T17:54Z", false},
                 (fs::path(guiRunFolder()) / "u.run.cbor").string(), "", RunLabels(), plan, DeviceProbe(), {"codec"});
  EXPECT_EQ(finishRun(state), 1);
  ASSERT_FALSE(state.display.log.empty());
  bool listed = false;
  for (const LogLine& line : state.display.log) listed |= line.text.find("this build has no module") != std::string::npos;
  EXPECT_TRUE(listed);

  // A run file that cannot be written (a file stands where its folder should be): the event still
  // comes, without a run file, exit class 3.
  m_dir.write("blocked", "not a folder");
  GuiRunState broken;
  startGuiWorker(broken, {inventory.gpus.front().ctx}, inventory, real, Profile::Custom, ToolIdentity{"0.9.1", "abc1234", "2026-12-10T17:54Z", false},
                 m_dir.path() + "/blocked/x.run.cbor", "", RunLabels(), noSteps(), DeviceProbe(), {});
  EXPECT_EQ(finishRun(broken), 1);
  EXPECT_TRUE(broken.display.run_file.empty());
  EXPECT_EQ(broken.display.exit_class, 3);
}

TEST(GuiWorker, StepMarksAndTheLoadStageLength) {
  GpuModuleResult crashed;
  crashed.failure = Error{FailureKind::crashed, "x"};
  GpuModuleResult unsupported;
  unsupported.failure = Error{FailureKind::unsupported, "x"};
  EXPECT_EQ(stepMark(Status::Pass, {crashed}), StepMark::Passed);
  EXPECT_EQ(stepMark(Status::Fail, {}), StepMark::Failed);
  EXPECT_EQ(stepMark(Status::Warning, {unsupported, crashed}), StepMark::Error);  // any card counts
  EXPECT_EQ(stepMark(Status::Warning, {unsupported}), StepMark::Warning);
  EXPECT_EQ(stepMark(Status::Inconclusive, {}), StepMark::None);

  const auto card = [](Vendor vendor, const char* cc, uint32_t bus, VramType type) {
    GpuContext c;
    c.props.vendor = vendor;
    c.props.compute_capability = cc;
    c.props.mem_bus_bits = bus;
    c.memory.vram_type = static_cast<int32_t>(type);
    return c;
  };
  RunProfilePlan plan;
  plan.pulse_seconds = 40;
  plan.soak_s_sum = 540;
  plan.memory_window_s = 45;
  plan.load_auto = 1;
  plan.adaptive_plateau = 0;
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::NVIDIA, "8.9", 384, VramType::GDDR6X)), 40 + 570 + 18);
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::NVIDIA, "7.5", 256, VramType::GDDR6)), 40 + 570 + 38);
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::NVIDIA, "12.0", 512, VramType::GDDR7)), 40 + 570 + 38);
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::NVIDIA, "9.0", 5120, VramType::HBM3)), 40 + 570 + 60);
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::NVIDIA, "8.0", 5120, VramType::HBM2e)), 40 + 570);
  plan.adaptive_plateau = 1;
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::AMD, "", 0, VramType::unknown)), 780);
  EXPECT_EQ(expectedHeatSeconds(plan, card(Vendor::NVIDIA, "9.0", 4096, VramType::HBM3)), 40 + 780 + 45 + 60);
}

TEST(GuiUpload, TextsAndTheModelLink) {
  EXPECT_EQ(percentEncode("RTX 4090 D"), "RTX%204090%20D");
  EXPECT_EQ(percentEncode("A\xE2\x84\xA2-._~"), "A%E2%84%A2-._~");
  EXPECT_EQ(uploadStatusText(2, 0, 0), "sent to the server");
  EXPECT_EQ(uploadStatusText(0, 1, 0), "sent 0, waiting to be sent 1 (quenvale upload)");
  EXPECT_EQ(uploadStatusText(3, 1, 1), "not sent: the server refused this report, and it will not be sent again");
}

TEST(GuiWorker, RunFolderIsTheStoresRunsFolderUnlessALinkStandsThere) {
  test::TempDir dir;
  setenv("XK_DATA_DIR", (dir.path() + "/store").c_str(), 1);
  EXPECT_EQ(guiRunFolder(), (fs::path(dir.path()) / "store" / "runs").string());
  fs::remove(fs::path(dir.path()) / "store" / "runs");
  fs::create_directories(fs::path(dir.path()) / "elsewhere");
  fs::create_directory_symlink(fs::path(dir.path()) / "elsewhere", fs::path(dir.path()) / "store" / "runs");
  EXPECT_EQ(guiRunFolder(), fs::temp_directory_path().string());
  const std::vector<std::string> folders = guiRunFolders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], fs::temp_directory_path().string());
  unsetenv("XK_DATA_DIR");
}

}  // namespace
}  // namespace xk::gui::gui_worker_test
