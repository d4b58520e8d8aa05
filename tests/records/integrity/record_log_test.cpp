#include "records/integrity/record_log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "tests/support/run_capture.h"
#include "tests/support/scratch_dir.h"

namespace xk::record_log_test {
namespace {

using nlohmann::json;
using test::ScratchDir;

std::string cbor(const json& j) {
  const auto bytes = json::to_cbor(j);
  return std::string(bytes.begin(), bytes.end());
}

// Names in the folder that hold cut-away tails of the log "log".
std::vector<std::string> damagedFiles(const ScratchDir& dir) {
  std::vector<std::string> out;
  for (const auto& name : dir.entries()) {
    if (name.rfind("log.damaged-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(RecordLog, MissingFileReadsEmptyAndFirstAppendCreatesIt) {
  ScratchDir dir;
  EXPECT_TRUE(readRecordLog(dir.file("log")).empty());
  ASSERT_TRUE(appendRecordLog(dir.file("log"), {{"event", "start"}}).ok());
  EXPECT_EQ(dir.read("log"), cbor({{"event", "start"}}));
  ASSERT_TRUE(appendRecordLog(dir.file("log"), json::array({1, 2.5})).ok());
  EXPECT_EQ(readRecordLog(dir.file("log")), (std::vector<json>{{{"event", "start"}}, json::array({1, 2.5})}));
}

TEST(RecordLog, EmptyFileTakesTheRecordAtOffsetZero) {
  ScratchDir dir;
  dir.write("log", "");
  ASSERT_TRUE(appendRecordLog(dir.file("log"), {{"n", 1}}).ok());
  EXPECT_EQ(dir.read("log"), cbor({{"n", 1}}));
  EXPECT_TRUE(damagedFiles(dir).empty());
}

TEST(RecordLog, DamagedTailIsSkippedByTheReaderAndCutAndSavedByTheAppend) {
  const std::string good = cbor({{"n", 1}}) + cbor({{"n", 2}});
  const std::string half = cbor({{"event", "module_start"}, {"module", "vram"}}).substr(0, 9);
  const std::string tagged = "\xC1\x1A\x00\x00\x00\x01" + cbor({{"n", 3}});  // a tagged item, then a good one
  struct Case {
    const char* what;
    std::string kept;  // complete records before the damage
    std::string tail;  // the damage and everything after it
  } cases[] = {
      {"half a record", good, half},
      {"garbage after the last record", good, std::string("\xFF\xFF\x00garbage", 10)},
      {"a CBOR tag", good, tagged},
      {"a damaged first item", "", std::string("\x1C", 1) + good},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("log", c.kept + c.tail);
    const auto before = readRecordLog(dir.file("log"));
    EXPECT_EQ(before.size(), c.kept.empty() ? 0u : 2u) << c.what;

    ASSERT_TRUE(appendRecordLog(dir.file("log"), {{"n", 9}}).ok()) << c.what;
    EXPECT_EQ(dir.read("log"), c.kept + cbor({{"n", 9}})) << c.what;
    const auto saved = damagedFiles(dir);
    ASSERT_EQ(saved.size(), 1u) << c.what;
    EXPECT_EQ(dir.read(saved[0]), c.tail) << c.what;
  }
}

TEST(RecordLog, SecondCutInTheSameSecondGetsItsOwnFile) {
  ScratchDir dir;
  for (int i = 0; i < 2; ++i) {
    dir.write("log", cbor({{"n", i}}) + "\xFF");
    ASSERT_TRUE(appendRecordLog(dir.file("log"), {{"n", 9}}).ok());
  }
  EXPECT_EQ(damagedFiles(dir).size(), 2u);
}

// A file whose attributes forbid shrinking: append-only when running as root (which ignores
// permission bits), read-only otherwise.
bool makeUnshrinkable(const std::string& path) {
  if (::geteuid() != 0) return ::chmod(path.c_str(), 0444) == 0;
  return test::runCapture({"/usr/bin/chattr", "+a", path}).exit_code == 0;
}
void undoUnshrinkable(const std::string& path) {
  if (::geteuid() == 0) test::runCapture({"/usr/bin/chattr", "-a", path});
}

TEST(RecordLog, FileThatCannotBeShrunkFailsTheAppendAndStaysUnchanged) {
  ScratchDir dir;
  const std::string content = cbor({{"n", 1}}) + "\xFF";
  dir.write("log", content);
  if (!makeUnshrinkable(dir.file("log"))) GTEST_SKIP() << "cannot make a file unshrinkable here";
  const Result<Unit> r = appendRecordLog(dir.file("log"), {{"n", 2}});
  undoUnshrinkable(dir.file("log"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::driver_error);
  EXPECT_EQ(r.error().context.rfind("could not truncate torn record-log tail: " + dir.file("log") + " (", 0), 0u)
      << r.error().context;
  EXPECT_EQ(dir.read("log"), content);
  EXPECT_TRUE(damagedFiles(dir).empty());
}

TEST(RecordLog, AppendErrors) {
  ScratchDir dir;
  const std::string missing_dir = dir.file("no/such/log");
  const Result<Unit> r = appendRecordLog(missing_dir, {{"n", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().context, "could not open record log for append: " + missing_dir + " (No such file or directory)");

  json deep = 1;
  for (int i = 0; i < kMaxJsonDepth + 1; ++i) deep = json::array({deep});
  const Result<Unit> d = appendRecordLog(dir.file("log"), deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().context, "record too deeply nested for record log: " + dir.file("log"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("log")));
}

TEST(RecordLog, ConcurrentAppendersFromSeveralProcessesLoseNothing) {
  ScratchDir dir;
  const std::string path = dir.file("log");
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  // Starts torn, so every writer's first append races to cut the same tail.
  dir.write("log", cbor({{"w", -1}}) + "\xFF");
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (!appendRecordLog(path, {{"w", w}, {"i", i}, {"pad", std::string(size_t(200 + w * 37), 'x')}}).ok()) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto records = readRecordLog(path);
  ASSERT_EQ(records.size(), size_t(kWriters * kEach + 1));
  std::vector<int> next(kWriters, 0);
  for (const auto& r : std::vector<json>(records.begin() + 1, records.end())) {
    const int w = r["w"].get<int>();
    EXPECT_EQ(r["i"].get<int>(), next[w]++);
  }
  EXPECT_EQ(damagedFiles(dir).size(), 1u);
}

}  // namespace
}  // namespace xk::record_log_test
