// The test tool judge_fixture reads what it is given as the program reads stored records: a damaged
// or crafted file ends it with an exit code, never a crash.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace xk::judge_fixture_test {
namespace {

using nlohmann::json;

// Runs judge_fixture on the file with its output discarded: the exit code, or -signal when a signal
// ended it.
int judgeFixture(const std::string& mode, const std::string& file) {
  std::vector<std::string> args = {XK_JUDGE_FIXTURE_BINARY};
  if (!mode.empty()) args.push_back(mode);
  args.push_back(file);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(JudgeFixture, AMutatedRecordEndsItCleanly) {
  const json record = {{"schema_version", "1"},
                       {"run", {{"verdict", "Pass"}, {"partial", {{"workers", {{{"disposition", "crashed"}}}}}}}},
                       {"modules", {{{"module", "gemm"}, {"per_gpu", {{{"gpu_index", 0}, {"status", "Pass"}}}}}}},
                       {"gpus", {{{"index", 0}, {"model", "Simulated"}}}}};
  std::string bad_utf8 = bytesOf(json::to_cbor(record));
  bad_utf8.replace(bad_utf8.find("Simulated"), 2, "\xff\xfe");
  std::vector<uint8_t> deep(100000, 0x81);  // arrays of one element, far past the depth limit
  deep.push_back(0x01);
  // A map of one key whose byte string claims 2^62 bytes and holds three.
  const std::vector<uint8_t> fake_length = {0xA1, 0x61, 'k', 0x5B, 0x40, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  // The same record with its verdict twice.
  std::string twice = bytesOf(json::to_cbor(json{{"run", {{"verdict", "Pass"}, {"verdix", "Fail"}}}}));
  twice.replace(twice.find("verdix"), 6, "verdict");
  json wrong_types = record;
  wrong_types["modules"] = 7;
  wrong_types["run"]["partial"]["workers"] = "none";
  wrong_types["gpus"][0]["index"] = "zero";
  const std::string whole = bytesOf(json::to_cbor(record));

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"invalid UTF-8 in a string", bad_utf8},
      {"nesting far past the limit", bytesOf(deep)},
      {"a byte string with a fake length", bytesOf(fake_length)},
      {"a key twice", twice},
      {"members of the wrong type", bytesOf(json::to_cbor(wrong_types))},
      {"half a record", whole.substr(0, whole.size() / 2)},
      {"a record and more", whole + "x"},
      {"nothing", ""},
      {"JSON nesting far past the limit", std::string(100000, '[')},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const std::string file = dir.write("record.cbor", c.bytes);
    for (const char* mode : {"", "--breakdown", "--explain", "--tldr"}) {
      const int code = judgeFixture(mode, file);
      EXPECT_GE(code, 0) << c.what << " " << mode << ": signal " << -code;
      EXPECT_LE(code, 3) << c.what << " " << mode;
    }
  }
}

}  // namespace
}  // namespace xk::judge_fixture_test
