#include "records/stopped_run_narration.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "records/progress_journal.h"
#include "records/integrity/record_log.h"
#include "tests/support/scratch_dir.h"

namespace xk::stopped_run_narration_test {
namespace {

using nlohmann::json;

json pass(int gpu, int pass_no, json mismatches, const std::string& pattern = "walk") {
  json r = {{"event", "sweep_pass"}, {"module", "vram"}, {"gpu_index", gpu}, {"pass", pass_no}, {"pattern", pattern}};
  if (mismatches.is_null()) {
    r["not_measured"] = true;
  } else {
    r["mismatches"] = mismatches;
  }
  return r;
}

json rung(int gpu, int rung_no, int planned, json freq, int duty = 50) {
  json r = {{"event", "didt_rung"}, {"module", "pulse"}, {"gpu_index", gpu}, {"rung", rung_no}, {"planned", planned},
            {"duty_pct", duty}};
  if (!freq.is_null()) r["freq_hz"] = freq;
  return r;
}

TEST(StoppedRunNarration, MemorySweepTexts) {
  struct Case {
    const char* name;
    JournalRecords records;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"clean, two cards in index order",
       {pass(1, 0, 0u), pass(0, 0, 0u), pass(0, 2, 0u), pass(1, 1, 0u)},
       "the memory sweep before it stopped: GPU 0 reached pass 3 at least, no miscompare on disk; "
       "GPU 1 reached pass 2 at least, no miscompare on disk"},
      {"five failing passes: four listed, all summed",
       {pass(0, 0, 1u, "a"), pass(0, 1, 2u, "b"), pass(0, 2, 0u), pass(0, 3, 3u, "c"), pass(0, 4, 4u, "d"),
        pass(0, 5, 5u, "e")},
       "the memory sweep before it stopped: GPU 0 reached pass 6 at least, 15 miscompare(s) "
       "(a pass 1: 1, b pass 2: 2, c pass 4: 3, d pass 5: 4)"},
      {"only pass not measured",
       {pass(0, 0, nullptr)},
       "the memory sweep before it stopped: GPU 0 reached pass 1 at least, no miscompare on disk, 1 pass(es) not "
       "measured"},
      {"zero, negative and fractional mismatches ignored",
       {pass(0, 0, -3), pass(0, 1, 2.5), pass(0, 2, "7")},
       "the memory sweep before it stopped: GPU 0 reached pass 3 at least, no miscompare on disk"},
      {"no gpu_index and no pass",
       {json{{"event", "sweep_pass"}, {"module", "vram"}, {"mismatches", 0u}}},
       "the memory sweep before it stopped: GPU -1 reached pass 0 at least, no miscompare on disk"},
      {"other step, other event and non-objects ignored",
       {json{{"event", "sweep_pass"}, {"module", "vram2"}, {"pass", 9}}, json::array({1, 2}), json("x"),
        rung(0, 1, 4, 100.0)},
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(narrateMemorySweep(c.records, "vram"), c.expected) << c.name;
}

TEST(StoppedRunNarration, DidtSweepTexts) {
  struct Case {
    json record;
    std::string expected_step;
  };
  const std::vector<Case> cases = {
      {rung(0, 4, 12, 2500.0), "2.5 kHz, duty 50%"},
      {rung(0, 4, 12, 1000), "1.0 kHz, duty 50%"},
      {rung(0, 4, 12, 999.0, 25), "999 Hz, duty 25%"},
      {rung(0, 4, 12, 0), "the flat reference"},
      {rung(0, 4, 12, nullptr), "the flat reference"},
      {rung(0, 4, 12, "2500"), "the flat reference"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrateDidtSweep({c.record}, "pulse"),
              "the di/dt sweep before it stopped: GPU 0 had started rung 5 of 12 (" + c.expected_step + ")");
  }
  // The last record of each card counts; a record without rung or planned reads rung 0 of 0.
  JournalRecords records = {rung(1, 0, 3, 0), rung(1, 2, 3, 1500.0, 10),
                            json{{"event", "didt_rung"}, {"module", "pulse"}, {"gpu_index", 0}}};
  EXPECT_EQ(narrateDidtSweep(records, "pulse"),
            "the di/dt sweep before it stopped: GPU 0 had started rung 0 of 0 (the flat reference); "
            "GPU 1 had started rung 3 of 3 (1.5 kHz, duty 10%)");
}

TEST(StoppedRunNarration, BothSweepsOfOneStepJoinMemoryFirst) {
  JournalRecords records = {rung(0, 0, 2, 0), pass(0, 0, 0u)};
  for (json& r : records) r["module"] = "mixed";
  EXPECT_EQ(narrateStoppedRun(records, "mixed"),
            "the memory sweep before it stopped: GPU 0 reached pass 1 at least, no miscompare on disk; "
            "the di/dt sweep before it stopped: GPU 0 had started rung 1 of 2 (the flat reference)");
  EXPECT_EQ(narrateStoppedRun(records, "other"), "");
}

class JournalNarration : public ::testing::Test {
 protected:
  std::string journal(const std::string& name, const JournalRecords& records) {
    const std::string path = m_dir.file(name);
    for (const json& r : records) EXPECT_TRUE(appendRecordLog(path, r).ok());
    return path;
  }
  static json step(const std::string& event, const std::string& module) {
    return {{"event", event}, {"module", module}, {"unix_ms", 1}};
  }
  test::ScratchDir m_dir;
};

TEST_F(JournalNarration, LastStepLabelAndItsSweeps) {
  const std::string vram = journal("a.progress.cbor", {step("module_start", "vram"), pass(0, 1, 0u), pass(1, 1, 0u)});
  EXPECT_EQ(narrateLastStep(vram),
            "vram (module_start); the memory sweep before it stopped: GPU 0 reached pass 2 at least, no miscompare "
            "on disk; GPU 1 reached pass 2 at least, no miscompare on disk");
  EXPECT_EQ(narrateJournalFile(vram),
            "the memory sweep before it stopped: GPU 0 reached pass 2 at least, no miscompare on disk; GPU 1 reached "
            "pass 2 at least, no miscompare on disk");

  // Sweeps before the last step event are not told; sweeps of another step give the bare label.
  const std::string later = journal("b.progress.cbor", {step("module_start", "vram"), pass(0, 0, 0u), pass(0, 1, 0u),
                                                        pass(0, 2, 0u), step("module_done", "vram"),
                                                        step("module_start", "pulse")});
  EXPECT_EQ(narrateLastStep(later), "pulse (module_start)");
  const std::string other = journal("c.progress.cbor", {step("module_start", "pulse"), pass(0, 0, 5u)});
  EXPECT_EQ(narrateLastStep(other), "pulse (module_start)");

  // A step event without "event" is the bare step name.
  const std::string bare = journal("d.progress.cbor", {json{{"module", "gemm"}}});
  EXPECT_EQ(narrateLastStep(bare), "gemm");
}

TEST_F(JournalNarration, NothingToTell) {
  const std::string no_step = journal("a.progress.cbor", {pass(0, 0, 0u)});
  const std::string no_module = journal("b.progress.cbor", {json{{"event", "module_start"}}});
  m_dir.write("c.progress.cbor", "\xff\xff not cbor");
  for (const std::string& path : {no_step, no_module, m_dir.file("c.progress.cbor"), m_dir.file("missing")}) {
    EXPECT_EQ(narrateLastStep(path), "") << path;
    EXPECT_EQ(narrateJournalFile(path), "") << path;
  }
  // A link to a good journal is not this user's own journal.
  const std::string good = journal("e.progress.cbor", {step("module_start", "vram")});
  std::filesystem::create_symlink(good, m_dir.file("link.progress.cbor"));
  EXPECT_EQ(narrateLastStep(m_dir.file("link.progress.cbor")), "");
}

TEST_F(JournalNarration, InterruptedRunPrefersItsOwnJournalThenTheNewestWorker) {
  const std::string base = m_dir.file("run1");
  const std::string parts = base + ".run.cbor.parts";
  std::filesystem::create_directory(parts);
  EXPECT_EQ(narrateInterruptedRun(base, parts), "");

  journal("run1.run.cbor.parts/part-0.progress.cbor", {step("module_start", "gemm")});
  journal("run1.run.cbor.parts/part-1.progress.cbor", {step("module_start", "vram")});
  const auto older = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(parts + "/part-1.progress.cbor", older);
  EXPECT_EQ(narrateInterruptedRun(base, parts), "gemm (module_start)");

  journal("run1.progress.cbor", {step("module_done", "sm-check")});
  EXPECT_EQ(narrateInterruptedRun(base, parts), "sm-check (module_done)");
}

}  // namespace
}  // namespace xk::stopped_run_narration_test
