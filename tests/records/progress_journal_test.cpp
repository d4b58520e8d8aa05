#include "records/progress_journal.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "records/integrity/record_log.h"
#include "records/run_paths.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::progress_journal_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(ProgressJournal, StepRecordsCarryStatusOnlyWhenGiven) {
  test::TempDir dir;
  const std::string path = dir.path() + "/r.progress.cbor";
  ASSERT_TRUE(journalStepEvent(path, "module_start", "gemm", "", 1000));
  ASSERT_TRUE(journalStepEvent(path, "module_done", "gemm", "Pass", 2000));
  const auto records = readRecordLog(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (json{{"event", "module_start"}, {"module", "gemm"}, {"unix_ms", 1000}}));
  EXPECT_EQ(records[1], (json{{"event", "module_done"}, {"module", "gemm"}, {"status", "Pass"}, {"unix_ms", 2000}}));
  // An independent decoder reads the file with the keys in byte order.
  const json decoded = test::decodeCborSequence(path);
  ASSERT_TRUE(decoded.is_array());
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0]["keys"], json({"event", "module", "unix_ms"}));
  EXPECT_EQ(decoded[1]["keys"], json({"event", "module", "status", "unix_ms"}));
  EXPECT_EQ(decoded[1]["rec"], records[1]);
}

TEST(ProgressJournal, SweepAndRungRecords) {
  test::TempDir dir;
  const std::string path = dir.path() + "/r.progress.cbor";
  ASSERT_TRUE(journalSweepPass(path, "vram", 1, "march_c", 2, 0, true, 5));
  ASSERT_TRUE(journalSweepPass(path, "vram", 1, "march_c", 3, 7, false, 6));
  ASSERT_TRUE(journalDidtRung(path, "didt", 0, 2, 8, 1250.5, 40, 7));
  const auto r = readRecordLog(path);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (json{{"event", "sweep_pass"}, {"module", "vram"}, {"gpu_index", 1}, {"pattern", "march_c"},
                        {"pass", 2}, {"mismatches", 0}, {"unix_ms", 5}}));
  EXPECT_EQ(r[1], (json{{"event", "sweep_pass"}, {"module", "vram"}, {"gpu_index", 1}, {"pattern", "march_c"},
                        {"pass", 3}, {"not_measured", true}, {"unix_ms", 6}}));
  EXPECT_EQ(r[2], (json{{"event", "didt_rung"}, {"module", "didt"}, {"gpu_index", 0}, {"rung", 2}, {"planned", 8},
                        {"freq_hz", 1250.5}, {"duty_pct", 40}, {"unix_ms", 7}}));
}

TEST(ProgressJournal, CleanSweepPassesAreThinnedPerCard) {
  test::ManualClock clock;
  test::ScopedClock installed(clock);
  test::TempDir dir;
  ProgressJournal journal(dir.path() + "/r.progress.cbor");
  journal.sweepPass("vram", 0, "walk", 1, 0, true);   // written, opens the window
  clock.advance(500);
  journal.sweepPass("vram", 0, "walk", 2, 0, true);   // dropped: clean, 500 ms after the last clean one
  journal.sweepPass("vram", 0, "walk", 2, 3, true);   // written: mismatches
  journal.sweepPass("vram", 0, "walk", 2, 0, false);  // written: not measured
  journal.sweepPass("vram", 1, "walk", 1, 0, true);   // written: another card
  clock.advance(1499);
  journal.sweepPass("vram", 0, "walk", 3, 0, true);   // dropped: 1999 ms
  clock.advance(1);
  journal.sweepPass("vram", 0, "walk", 4, 0, true);   // written: 2000 ms
  std::vector<std::pair<int, int>> written;  // (gpu, pass)
  for (const json& r : readRecordLog(journal.path())) written.emplace_back(r["gpu_index"], r["pass"]);
  EXPECT_EQ(written, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 2}, {1, 1}, {0, 4}}));
}

TEST(ProgressJournal, AppendsFromManyThreadsAllLand) {
  test::TempDir dir;
  ProgressJournal journal(dir.path() + "/r.progress.cbor");
  std::vector<std::thread> cards;
  for (int gpu = 0; gpu < 4; ++gpu) {
    cards.emplace_back([&journal, gpu] {
      for (int rung = 0; rung < 25; ++rung) journal.didtRung("didt", gpu, rung, 25, 100.0, 50);
    });
  }
  for (auto& t : cards) t.join();
  EXPECT_EQ(readRecordLog(journal.path()).size(), 100u);
}

TEST(ProgressJournal, EmptyPathWritesNothing) {
  ProgressJournal journal("");
  EXPECT_TRUE(journal.stepEvent("module_start", "gemm", ""));
  EXPECT_TRUE(journal.sweepPass("vram", 0, "walk", 1, 4, true));
}

TEST(ProgressJournal, LastStepEvent) {
  const json start = {{"event", "module_start"}, {"module", "gemm"}};
  const json sweep = {{"event", "sweep_pass"}};
  const json rung = {{"event", "didt_rung"}};
  const json bare = {{"module", "x"}};
  const struct {
    std::vector<json> records;
    std::optional<std::size_t> last;
  } cases[] = {
      {{start, sweep, rung}, 0},
      {{sweep}, std::nullopt},
      {{}, std::nullopt},
      {{start, bare, sweep}, 1},     // a record without "event" is a step event
      {{start, json(5), sweep}, 0},  // non-objects are passed over
  };
  for (const auto& c : cases) EXPECT_EQ(lastStepEvent(c.records), c.last);
}

TEST(ProgressJournal, NewestJournalOfADirectory) {
  test::TempDir dir;
  const std::string a = dir.write("a.progress.cbor", "a");
  const std::string b = dir.write("b.progress.cbor", "b");
  dir.write("c.run.cbor", "c");
  const auto ten = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(a, ten);
  fs::last_write_time(b, ten + std::chrono::minutes(5));
  fs::last_write_time(dir.path() + "/c.run.cbor", ten + std::chrono::minutes(9));
  EXPECT_EQ(findNewestJournal(dir.path()).path, b);

  test::TempDir only_folder;
  fs::create_directory(only_folder.path() + "/x.progress.cbor");
  EXPECT_EQ(findNewestJournal(only_folder.path()).path, "");
}

}  // namespace
}  // namespace xk::progress_journal_test

namespace xk::progress_journal_test {
namespace {

TEST(ProgressJournal, TornTailKeptAsideIsNoJournal) {
  test::TempDir dir;
  const std::string path = dir.path() + "/r.progress.cbor";
  ASSERT_TRUE(journalStepEvent(path, "module_start", "gemm", "", 1));
  std::ofstream(path, std::ios::app | std::ios::binary) << "\xa3\x65" "ev";  // half a record
  ASSERT_TRUE(journalStepEvent(path, "module_done", "gemm", "Pass", 2));
  EXPECT_EQ(readRecordLog(path).size(), 2u);
  int kept_aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".damaged-") == std::string::npos) continue;
    ++kept_aside;
    for (const char* suffix : {".progress.cbor", ".run.cbor", ".label.cbor", ".telemetry.cbor", ".cbor"}) {
      EXPECT_FALSE(endsWith(name, suffix)) << name;
    }
  }
  EXPECT_EQ(kept_aside, 1);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(findNewestJournal(dir.path()).path, path);
}

}  // namespace
}  // namespace xk::progress_journal_test
