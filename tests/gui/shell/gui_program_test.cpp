#include <gtest/gtest.h>

#include "gui/shell/shell_window.h"

#include "core/bounded_json.h"
#include "core/build_facts.h"
#include "gui/engine/gui_worker.h"
#include "gui/engine/live_log.h"
#include "gui/shell/journal_pane.h"
#include "gui/shell/no_cards_window.h"
#include "gui/views/ready_view.h"
#include "hal/inventory/accel_discovery.h"
#include "judge/exit_class.h"
#include "records/cbor_document.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

#include <FL/Fl.H>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace xk::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kSmallCard =
    R"({"cards": [{"vendor": "nvidia", "sm_count": 8, "host_gbps": 400, "memory_gbps": 4000}]})";
// The custom recipe of the tests: bandwidth and a short sm-check only.
const char* const kQuickRecipe =
    R"({"selftest": true, "selftest_iters": 64, "bandwidth": true, "vram": false, "compute": false, "perf": false,
        "silicon": false, "jpeg": false, "raytrace": false, "topology": false, "sparsity": false, "nccl": false,
        "gfx_verify": false, "soak_s_sum": 0, "pulse_seconds": 0})";

class GuiProgram : public test::GuiTest {};

TEST_F(GuiProgram, AutostartRunsTheRecipeWithoutInteractionAndClosesWithTheRunsExitClass) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kQuickRecipe);
  const test::ProgramRun r = test::runProgram({"--no-upload", "gui", "--autostart", "custom", "--autoclose"},
                                              {{"XK_SIM_GPUS", dir.write("machine.json", kSmallCard)},
                                               {"XK_DATA_DIR", dir.path() + "/store"},
                                               {"TMPDIR", dir.path()}});
  const std::string run = test::runFileIn(dir.path() + "/store/runs");
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  const json document = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(r.exit_code, exitClassCode(document)) << r.err;
  EXPECT_EQ(document["run"]["command"], "gui");
  // The journal on standard output: the ready line, the card line, the steps and the outcome.
  EXPECT_NE(r.out.find(std::string("Quenvale ") + buildVersion() + ". Press Start to begin."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] Card under test: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Starting BANDWIDTH"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finished SM-CHECK in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Results stay on this computer, nothing was sent: " + run), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // no terminal codes into a pipe
}

TEST_F(GuiProgram, RefusalsBeforeAnyWindow) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{"gui", "--autostart", "turbo"}, {}, "unknown profile: turbo (use stress|diagnostic|endurance|custom)\n"},
      {{"gui"},
       {{"DISPLAY", std::nullopt}},
       "error: no display available -- the GUI needs a desktop session; use `quenvale collect` for headless runs.\n"},
      {{"gui", "--autoclose"},
       {{"XK_SIM_GPUS", std::nullopt}, {"XK_VENDOR", "nvidia"}},
       "error: no accelerators found.\n  NVIDIA (NVML): "},
  };
  for (Case& c : cases) {
    c.env.emplace("XK_DATA_DIR", dir.path() + "/store");
    const test::ProgramRun r = test::runProgram(c.args, c.env);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.env.count("XK_VENDOR") != 0) {
      EXPECT_EQ(r.err.find("AMD"), std::string::npos) << r.err;
    }
  }
}

// The shell window in this process: title, size, the Start button's colour, the first journal lines.
class ShellWindowTest : public test::GuiFacesTest {
 protected:
  void SetUp() override {
    test::GuiFacesTest::SetUp();
    setenv("XK_SIM_GPUS", "nvidia:1", 1);
    setenv("XK_DATA_DIR", (m_dir.path() + "/store").c_str(), 1);
    m_tmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", m_dir.path().c_str(), 1);  // recovery looks there
    Result<NvidiaDiscovery> found = enumerateCuda();
    ASSERT_TRUE(found.ok());
    m_discovery = std::make_unique<NvidiaDiscovery>(std::move(found.value()));
  }
  void TearDown() override {
    m_discovery.reset();
    unsetenv("XK_SIM_GPUS");
    unsetenv("XK_DATA_DIR");
    if (m_tmp.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", m_tmp.c_str(), 1);
    }
  }
  ShellSetup setup() {
    ShellSetup s;
    s.moduleFactory = vendorModuleFactory(m_discovery->inventory.gpus);
    s.build = ToolIdentity{buildVersion(), "abc1234", buildTime(), false};
    s.cliNoUpload = true;
    return s;
  }
  test::TempDir m_dir;
  std::string m_tmp;
  std::unique_ptr<NvidiaDiscovery> m_discovery;
};

ShellWindow* shownShell() {
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (auto* shell = dynamic_cast<ShellWindow*>(w)) return shell;
  }
  return nullptr;
}

TEST_F(ShellWindowTest, OpensAt1280x800WithStartInTheTopBarAndTheReadyView) {
  std::string title;
  int width = 0, height = 0;
  int32_t startColour = 0;
  bool readyShown = false;
  std::string journalText;
  test::later(
      [&] {
        ShellWindow* shell = shownShell();
        ASSERT_NE(shell, nullptr);
        test::settle();
        title = shell->label();
        width = shell->w();
        height = shell->h();
        for (int i = 0; i < shell->children(); ++i) {
          if (auto* bar = dynamic_cast<TopBar*>(shell->child(i))) {
            startColour = test::probe(shell, bar->run->x() + 4, bar->run->y() + bar->run->h() / 2);
          }
          if (auto* ready = dynamic_cast<ReadyView*>(shell->child(i))) readyShown = ready->visible();
          if (auto* pane = dynamic_cast<JournalPane*>(shell->child(i))) {
            char* text = pane->display()->buffer()->text();
            journalText = text;
            free(text);
          }
        }
        shell->hide();
      },
      1.0);
  EXPECT_EQ(runShellWindow(m_discovery->inventory, setup()), 0);
  EXPECT_EQ(title, std::string("Quenvale v") + buildVersion());
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_EQ(startColour, kAccent);
  EXPECT_TRUE(readyShown);
  EXPECT_NE(journalText.find(std::string("] Quenvale ") + buildVersion() + ". Press Start to begin. (build abc1234)\n"),
            std::string::npos)
      << journalText;
  EXPECT_NE(journalText.find("] Card under test: NVIDIA GeForce RTX 4090 | "), std::string::npos) << journalText;
}

TEST_F(ShellWindowTest, MenusFollowTheRunPhase) {
  const RunLabels none;
  EXPECT_EQ(moreMenuEntries(true, false, none).size(), 1u);
  const auto result = moreMenuEntries(false, true, none);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_TRUE(result[0].divider);
  EXPECT_EQ(result[1].action, 2);
  RunLabels labelled;
  labelled.note = "fan noise";
  const auto idle = moreMenuEntries(false, false, labelled);
  ASSERT_EQ(idle.size(), 3u);
  EXPECT_EQ(idle[1].label, "Edit the known-fault label");
  EXPECT_EQ(moreMenuEntries(false, false, none)[1].label, "Mark card faulty");
  EXPECT_EQ(moreMenuX(10, 40), 0);
  EXPECT_EQ(moreMenuX(1000, 40), 720);
}

TEST_F(GuiProgram, TheJournalSeparatesRunsAndStylesItsLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  Journal journal;
  GuiRunState state;
  const auto runOnce = [&state](int64_t at) {
    state.display.phase = 0;
    state.display.log.clear();
    state.display.log_dropped = 0;
    ++state.display.run_number;
    appendLogLine(state, at, "Starting GEMM (matrix products)", 1);
    appendLogLine(state, at + 1000, "GEMM = [FAIL]", 4);
  };
  runOnce(1767225600000);
  journal.feedFromRun(state.display);
  runOnce(1767225700000);
  journal.feedFromRun(state.display);
  journal.feedFromRun(state.display);  // nothing new
  char* text = journal.text()->text();
  char* styles = journal.styles()->text();
  const std::string t = text, s = styles;
  free(text);
  free(styles);
  EXPECT_EQ(t, "[00:00:00] Starting GEMM (matrix products)\n[00:00:01] GEMM = [FAIL]\n\n"
               "[00:01:40] Starting GEMM (matrix products)\n[00:01:41] GEMM = [FAIL]\n");
  ASSERT_EQ(s.size(), t.size());
  const size_t second = t.find("[00:00:01]");
  EXPECT_EQ(s.substr(0, 11), "BBBBBBBBBBA");
  EXPECT_EQ(s.substr(11, 13), "AAAAAAAAACCCC");  // "Starting" is no capital word; GEMM is
  EXPECT_EQ(s.substr(second + 11, 4), "CCCC");
  EXPECT_EQ(s.substr(second + 18, 7), "EEEEEEE");  // the failure's value
  EXPECT_EQ(s[t.find("\n\n") + 1], 'A');           // the blank separator line
  EXPECT_EQ(journal.lastLine(), "GEMM = [FAIL]");
}

TEST_F(GuiProgram, NoCardsSummaryNamesEachVendor) {
  EXPECT_EQ(noCardsSummary({{Vendor::NVIDIA, "the driver library could not be used"},
                            {Vendor::AMD, "the runtime found no device"},
                            {static_cast<Vendor>(7), "x"}}),
            "No accelerator found: NVIDIA \xE2\x80\x94 the driver library could not be used; AMD \xE2\x80\x94 the "
            "runtime found no device; UNKNOWN \xE2\x80\x94 x");
}

// The no-cards window: Escape leaves it open, "Copy details" reads "Copied", "Search again" answers
// true and closing it answers false.
class NoCardsWindowTest : public test::GuiFacesTest {};

Fl_Window* shownWindowTitled(const std::string& title) {
  for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
    if (w->label() != nullptr && title == w->label()) return w;
  }
  return nullptr;
}

std::vector<DsButton*> buttonsIn(Fl_Group* group) {
  std::vector<DsButton*> found;
  for (int i = 0; i < group->children(); ++i) {
    if (auto* button = dynamic_cast<DsButton*>(group->child(i))) found.push_back(button);
    if (auto* inner = dynamic_cast<Fl_Group*>(group->child(i))) {
      for (DsButton* b : buttonsIn(inner)) found.push_back(b);
    }
  }
  return found;
}

TEST_F(NoCardsWindowTest, EscapeKeepsItCopyRelabelsSearchAgainAnswersTrueClosingFalse) {
  const std::vector<VendorAnswer> rows = {{Vendor::NVIDIA, "the driver library could not be used"}};
  bool stillShown = false;
  std::string copyLabel;
  test::later(
      [&] {
        Fl_Window* w = shownWindowTitled("no cards");
        ASSERT_NE(w, nullptr);
        test::sendKey(w, FL_Escape);
        test::settle();
        stillShown = w->shown();
        for (DsButton* b : buttonsIn(w)) {
          if (b->label == "Copy details") {
            b->do_callback();
            copyLabel = b->label;
          }
        }
        for (DsButton* b : buttonsIn(w)) {
          if (b->label == "Search again") b->do_callback();
        }
      },
      0.5);
  EXPECT_TRUE(showNoCardsWindow(rows, TopBarModel(), "no accelerators found.", "no cards"));
  EXPECT_TRUE(stillShown);
  EXPECT_EQ(copyLabel, "Copied");

  test::later(
      [&] {
        Fl_Window* w = shownWindowTitled("no cards");
        ASSERT_NE(w, nullptr);
        Fl::e_number = FL_CLOSE;
        w->do_callback();  // the window manager's close
      },
      0.5);
  EXPECT_FALSE(showNoCardsWindow(rows, TopBarModel(), "no accelerators found.", "no cards"));
}

}  // namespace
}  // namespace xk::gui
