#include <gtest/gtest.h>

#include "gui/shell/shell_window.h"

#include "core/bounded_json.h"
#include "core/build_facts.h"
#include "gui/engine/gui_worker.h"
#include "gui/engine/live_log.h"
#include "gui/shell/journal_pane.h"
#include "gui/shell/no_cards_window.h"
#include "gui/views/ready_view.h"
#include "gui/views/result_view.h"
#include "hal/inventory/accel_discovery.h"
#include "judge/exit_class.h"
#include "report/inventory_printout.h"
#include "records/cbor_document.h"
#include "report/partial_run_summary.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>
#include <cmath>
#include <set>

namespace xk::gui::gui_program_test {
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

// What the desktop program printed and recorded when it ran the quick recipe with --autostart and
// --autoclose on the simulated machine `machine` (a JSON description), its store in `dir`.
struct AutostartRun {
  test::ProgramRun program;
  std::string run;  // the run file; empty when none was written
  json document;    // the run file's document, when there is one
};

AutostartRun autostartQuickRecipe(const test::TempDir& dir, const char* machine) {
  dir.write("store/gui_custom_suite.json", kQuickRecipe);
  AutostartRun a;
  a.program = test::runProgram({"--no-upload", "gui", "--autostart", "custom", "--autoclose"},
                               {{"XK_SIM_GPUS", dir.write("machine.json", machine)},
                                {"XK_DATA_DIR", dir.path() + "/store"},
                                {"TMPDIR", dir.path()}});
  a.run = test::runFileIn(dir.path() + "/store/runs");
  if (!a.run.empty()) a.document = parseJsonBounded(loadRunJson(a.run));
  return a;
}

TEST_F(GuiProgram, AutostartRunsTheRecipeWithoutInteractionAndClosesWithTheRunsExitClass) {
  test::TempDir dir;
  const auto& [r, run, document] = autostartQuickRecipe(dir, kSmallCard);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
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

// A check on the first NVIDIA card of a machine that also holds a second NVIDIA card and an AMD
// card: its record names both others as not tested.
TEST_F(GuiProgram, ACheckOnOneCardRecordsEveryOtherCardAsNotTested) {
  test::TempDir dir;
  const char* const machine =
      R"({"cards": [{"vendor": "nvidia", "sm_count": 8, "host_gbps": 400, "memory_gbps": 4000},
                    {"vendor": "nvidia", "name": "NVIDIA RTX A6000", "sm_count": 8, "host_gbps": 400,
                     "memory_gbps": 4000},
                    {"vendor": "amd", "name": "AMD Radeon RX 7900 XTX", "host_gbps": 400, "memory_gbps": 4000}]})";
  const auto& [r, run, document] = autostartQuickRecipe(dir, machine);
  ASSERT_FALSE(run.empty()) << r.out << r.err;
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["gpus"].size(), 1u);
  EXPECT_EQ(document["gpus"][0]["vendor"], "NVIDIA");
  EXPECT_EQ(document["host"]["cards_not_tested"],
            json::parse(R"([{"vendor": "NVIDIA", "count": 1, "models": ["NVIDIA RTX A6000"]},
                            {"vendor": "AMD", "count": 1, "models": ["AMD Radeon RX 7900 XTX"]}])"))
      << document["host"].dump();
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
  CardSummary summary;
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
          if (auto* ready = dynamic_cast<ReadyView*>(shell->child(i))) {
            readyShown = ready->visible();
            summary = ready->summary();
          }
          if (auto* pane = dynamic_cast<JournalPane*>(shell->child(i))) {
            char* text = pane->display()->buffer()->text();
            journalText = text;
            free(text);
          }
        }
        shell->hide();
      },
      2.5);  // the ready view's second rebuild holds the sampler's readings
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

  // The ready view of the simulated card: its link, no fan, its SM clock, its conformance.
  const auto row = [](const std::vector<SummaryRow>& rows, const std::string& label) -> const SummaryRow* {
    for (const SummaryRow& r : rows) {
      if (r.label == label) return &r;
    }
    return nullptr;
  };
  const SummaryRow* pcie = row(summary.reading_rows, "PCIe");
  ASSERT_NE(pcie, nullptr);
  const GpuInfo& card = m_discovery->inventory.gpus.at(0);
  ASSERT_TRUE(card.health.pcie.has_value());
  EXPECT_EQ(pcie->value, formatPcieLink(*card.health.pcie, "", ""));
  ASSERT_NE(row(summary.reading_rows, "Fan"), nullptr);
  EXPECT_TRUE(row(summary.reading_rows, "Fan")->missing);
  ASSERT_NE(row(summary.reading_rows, "SM clock"), nullptr);
  EXPECT_NE(row(summary.reading_rows, "SM clock")->value.find(" MHz"), std::string::npos);
  ASSERT_NE(row(summary.spec_rows, "SKU conformance"), nullptr);
  EXPECT_EQ(row(summary.spec_rows, "SKU conformance")->value, "matches");
}

// The shell window on a small card whose custom recipe is quick.
class ShellRunTest : public ShellWindowTest {
 protected:
  void SetUp() override {
    setenv("XK_SIM_GPUS", m_dir.write("machine.json", kSmallCard).c_str(), 1);
    m_dir.write("store/gui_custom_suite.json", kQuickRecipe);
    test::GuiFacesTest::SetUp();
    setenv("XK_DATA_DIR", (m_dir.path() + "/store").c_str(), 1);
    m_tmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", m_dir.path().c_str(), 1);
    Result<NvidiaDiscovery> found = enumerateCuda();
    ASSERT_TRUE(found.ok());
    m_discovery = std::make_unique<NvidiaDiscovery>(std::move(found.value()));
  }
};

TEST_F(ShellRunTest, ADoubleClickOnStartStartsOneCheckAndClosingTheWindowStopsItAndWaits) {
  uint64_t runsStarted = 0;
  bool busy = false;
  // The window closes once the run has started and both presses had time to arrive (the second
  // comes 60 ms after the first), while its first step still runs: a fixed wait would outlast a
  // quick recipe on a fast host.
  ShellWindow* shell = nullptr;
  std::function<void(int)> closeDuringTheRun = [&](int polls) {
    if (shell->controller()->runState.display.run_number == 0 && polls < 200) {
      test::later([&, polls] { closeDuringTheRun(polls + 1); }, 0.05);
      return;
    }
    test::later(
        [&] {
          GuiController& controller = *shell->controller();
          runsStarted = controller.runState.display.run_number;
          busy = controller.busy();
          Fl::e_number = FL_CLOSE;
          shell->do_callback();  // the window manager's close during the run
        },
        0.3);
  };
  test::later(
      [&] {
        shell = shownShell();
        ASSERT_NE(shell, nullptr);
        GuiController& c = *shell->controller();
        c.selectedProfile = Profile::Custom;
        DsButton* run = c.topBarWidget->run;
        char command[256];
        std::snprintf(command, sizeof command,
                      "xdotool mousemove --window %lu %d %d click --repeat 2 --delay 60 1 &",
                      static_cast<unsigned long>(fl_xid(shell)), run->x() + run->w() / 2, run->y() + run->h() / 2);
        ASSERT_EQ(std::system(command), 0);
        test::later([&] { closeDuringTheRun(0); }, 0.2);
      },
      1.0);
  EXPECT_EQ(runShellWindow(m_discovery->inventory, setup()), 0);
  EXPECT_EQ(runsStarted, 1u) << "the second press of a double click starts nothing";
  EXPECT_TRUE(busy);
  // The window's end waited for the worker: its partial record is in the store.
  const std::string run = test::runFileIn(m_dir.path() + "/store/runs");
  ASSERT_FALSE(run.empty());
  const std::string json = loadRunJson(run);
  EXPECT_NE(json.find("operator_stop"), std::string::npos);
  EXPECT_NE(json.find("stopped by the operator"), std::string::npos);
}

TEST_F(ShellRunTest, AWindowKilledDuringAHungStepIsRecoveredAtTheNextStartWithItsReport) {
  // The first window: its bandwidth step hangs in its first allocation and the window is killed.
  const std::string hung = m_dir.write("hung.json", R"({"cards": [{"vendor": "nvidia", "sm_count": 8,
      "host_gbps": 400, "memory_gbps": 4000, "faults": [{"kind": "hang", "call": "cudaMalloc", "nth": 1}]}]})");
  const std::string runs = m_dir.path() + "/store/runs";
  {
    test::StartedProgram first({"--no-upload", "gui", "--autostart", "custom"},
                               {{"XK_SIM_GPUS", hung}, {"XK_DATA_DIR", m_dir.path() + "/store"},
                                {"TMPDIR", m_dir.path()}, {"DISPLAY", std::getenv("DISPLAY")}});
    // The run's parts folder appears when the check starts; its first allocation then never returns.
    const auto partsFolder = [&runs] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(runs, ec)) {
        if (entry.path().extension() == ".parts" && !fs::is_empty(entry.path(), ec)) return true;
      }
      return false;
    };
    ASSERT_TRUE(first.waitUntil(partsFolder)) << first.out();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(::kill(-first.pid(), SIGKILL), 0);
    first.finish();
  }
  bool partsLeft = false;
  for (const auto& entry : fs::directory_iterator(runs)) partsLeft |= entry.path().extension() == ".parts";
  ASSERT_TRUE(partsLeft) << "the killed window left its parts";
  EXPECT_TRUE(test::runFileIn(runs).empty()) << "and no record";

  // The next start rebuilds the record from the parts and says so, with the report to open.
  std::string message;
  std::vector<std::string> buttons;
  test::whenShown([&](DialogFrame* f) {
    std::function<void(Fl_Group*)> read = [&](Fl_Group* group) {
      for (int i = 0; i < group->children(); ++i) {
        if (auto* body = dynamic_cast<DialogBody*>(group->child(i))) {
          for (const DialogBlock& block : body->spec().blocks) message += block.text + "\n";
        }
        if (auto* inner = dynamic_cast<Fl_Group*>(group->child(i))) read(inner);
      }
    };
    read(f);
    for (const auto& [button, left] : f->footer()) buttons.push_back(button->label);
    f->do_callback();
    test::later([] {
      if (ShellWindow* shell = shownShell()) shell->hide();
    });
  });
  EXPECT_EQ(runShellWindow(m_discovery->inventory, setup()), 0);
  EXPECT_NE(message.find("A PREVIOUS RUN DID NOT FINISH."), std::string::npos) << message;
  EXPECT_NE(std::find(buttons.begin(), buttons.end(), "Open the report"), buttons.end());
  const std::string run = test::runFileIn(runs);
  ASSERT_FALSE(run.empty());
  EXPECT_TRUE(fs::exists(pdfPathFor(run)));
  const json document = parseJsonBounded(loadRunJson(run));
  ASSERT_TRUE(document.is_object());
  EXPECT_TRUE(document["run"]["partial"].is_object()) << "a partial record";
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

// Two runs of two lines each, fed into the journal at fixed times.
void feedTwoRuns(Journal& journal) {
  setenv("TZ", "UTC", 1);
  tzset();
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
}

TEST_F(GuiProgram, TheJournalSeparatesRunsAndStylesItsLines) {
  Journal journal;
  feedTwoRuns(journal);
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

// "All steps" on the result view opens the journal, where every step of the run has its lines; a
// second press keeps it open.
TEST_F(ShellWindowTest, AllStepsOnTheResultViewOpensTheJournal) {
  bool hiddenFirst = false, shownAfter = false, shownAfterSecond = false, wired = false;
  test::later(
      [&] {
        ShellWindow* shell = shownShell();
        ASSERT_NE(shell, nullptr);
        test::settle();
        ResultView* result = nullptr;
        JournalPane* pane = nullptr;
        for (int i = 0; i < shell->children(); ++i) {
          if (auto* r = dynamic_cast<ResultView*>(shell->child(i))) result = r;
          if (auto* p = dynamic_cast<JournalPane*>(shell->child(i))) pane = p;
        }
        if (result != nullptr && pane != nullptr && result->main()->onAllSteps) {
          wired = true;
          hiddenFirst = !pane->visible();
          result->main()->onAllSteps();
          shownAfter = pane->visible() != 0;
          result->main()->onAllSteps();
          shownAfterSecond = pane->visible() != 0;
        }
        shell->hide();
      },
      1.0);
  EXPECT_EQ(runShellWindow(m_discovery->inventory, setup()), 0);
  EXPECT_TRUE(wired);
  EXPECT_TRUE(hiddenFirst);
  EXPECT_TRUE(shownAfter);
  EXPECT_TRUE(shownAfterSecond);
}

// The card picker's items: every card's subtitle starts in one column whatever its name's length
// (an AMD name is longer than an NVIDIA one), and no line is wider than the room it is given, a
// subtitle that does not fit ending in "…".
TEST_F(ShellWindowTest, PickerLinesShareOneColumnAndFitTheirRoom) {
  const std::vector<std::string> names = {"GeForce RTX 4090", "GeForce RTX 4090", "Radeon RX 7900 XTX"};
  const std::vector<std::string> subtitles = {"24 GB GDDR6X \xC2\xB7 PCIe 01:00.0", "24 GB GDDR6X \xC2\xB7 PCIe 02:00.0",
                                              "24 GB GDDR6 \xC2\xB7 PCIe 03:00.0"};
  const Fl_Font font = faceFont(Face::MonoRegular);
  fl_font(font, 14);
  const auto wide = [](const std::string& t) { return static_cast<int>(std::lround(fl_width(t.c_str()))); };
  for (const int room : {1000, 330}) {
    const std::vector<std::string> lines = pickerLines(names, subtitles, font, 14, room);
    ASSERT_EQ(lines.size(), 3u);
    std::set<int> columns;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(wide(lines[i]), room) << lines[i];
      const size_t at = lines[i].find("24 GB");
      ASSERT_NE(at, std::string::npos) << lines[i];
      columns.insert(wide(lines[i].substr(0, at)));
      EXPECT_EQ(lines[i].rfind(names[i], 0), 0u) << "the name is never cut";
    }
    EXPECT_EQ(columns.size(), 1u) << room;
    EXPECT_EQ(lines[2].find("\xE2\x80\xA6") != std::string::npos, room < 400) << lines[2];
  }
}

// The open picker's list is no wider than the picker's box and starts at its left edge.
TEST_F(ShellWindowTest, TheOpenPickerListKeepsToItsBox) {
  Inventory inventory = m_discovery->inventory;
  GpuInfo amd = inventory.gpus.front();
  amd.ctx.index = 1;
  amd.ctx.props.vendor = Vendor::AMD;
  amd.ctx.props.model = "AMD Radeon RX 7900 XTX";
  inventory.gpus.push_back(amd);
  GpuInfo third = inventory.gpus.front();
  third.ctx.index = 2;
  inventory.gpus.push_back(third);
  int boxX = -1, boxW = -1, listX = -2, listW = -2;
  test::later(
      [&] {
        ShellWindow* shell = shownShell();
        ASSERT_NE(shell, nullptr);
        test::settle();
        TopBar* bar = nullptr;
        for (int i = 0; i < shell->children(); ++i) {
          if (auto* b = dynamic_cast<TopBar*>(shell->child(i))) bar = b;
        }
        ASSERT_NE(bar, nullptr);
        boxX = bar->picker->x() + shell->x();
        boxW = bar->picker->w();
        test::later(
            [&] {
              for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
                if (w == shell || !w->visible()) continue;
                listX = w->x();
                listW = w->w();
                test::sendKey(w, FL_Escape);
                break;
              }
            },
            0.5);
        bar->picker->do_callback();
        shell->hide();
      },
      1.0);
  EXPECT_EQ(runShellWindow(inventory, setup()), 0);
  EXPECT_GT(boxW, 0);
  EXPECT_EQ(listX, boxX);
  EXPECT_LE(listW, boxW);
}

class JournalPaneTest : public test::GuiFacesTest {};

TEST_F(JournalPaneTest, ThePaneAfterTwoRunsMatchesItsGolden) {
  Fl_Double_Window window(1280, 356, "journal");
  auto* pane = new JournalPane(0, 0, 1280, 320);
  auto* bar = new JournalBar(0, 320, 1280, 36);
  window.end();
  Journal journal;
  journal.attach(pane, bar);
  feedTwoRuns(journal);
  test::showAndSettle(&window);
  EXPECT_EQ(test::goldenDifference(&window, "journal_pane"), 0);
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
}  // namespace xk::gui::gui_program_test
