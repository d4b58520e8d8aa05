#include "core/atomic_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/file_size_limit.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace xk::atomic_replace_test {
namespace {

using test::ManualClock;
using test::ScopedClock;
using test::ScratchDir;

TEST(AtomicReplace, TempNameIsPathPidAndPerProcessSequence) {
  const std::string prefix = "/x/a.run.cbor.tmp." + std::to_string(getpid()) + "-";
  const std::string first = tempPathFor("/x/a.run.cbor");
  const std::string second = tempPathFor("/x/a.run.cbor");
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const unsigned long n = std::stoul(first.substr(prefix.size()));
  EXPECT_EQ(second, prefix + std::to_string(n + 1));
}

TEST(AtomicReplace, ReplacesContentAndLeavesOnlyTheTarget) {
  ScratchDir dir;
  dir.write("doc", "old content that is longer");
  for (const std::string& content : {std::string("new"), std::string(), std::string("a\0b\r\n", 5)}) {
    ASSERT_TRUE(atomicReplace(dir.file("doc"), content).ok());
    EXPECT_EQ(dir.read("doc"), content);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"doc"});
  }
}

TEST(AtomicCreateNumbered, ATakenNameIsNeverReplacedButNumbered) {
  ScratchDir dir;
  const std::string path = dir.file("diag-1.diag.cbor");
  for (const char* content : {"first", "second", "third"}) {
    Result<std::string> written = atomicCreateNumbered(path, ".diag.cbor", content);
    ASSERT_TRUE(written.ok()) << written.error().context;
  }
  EXPECT_EQ(dir.read("diag-1.diag.cbor"), "first");
  EXPECT_EQ(dir.read("diag-1-2.diag.cbor"), "second");
  EXPECT_EQ(dir.read("diag-1-3.diag.cbor"), "third");
  EXPECT_EQ(dir.entries().size(), 3u);  // no temporary file is left
  // A path that does not end with the suffix is numbered at its very end.
  EXPECT_EQ(*atomicCreateNumbered(dir.file("plain"), ".diag.cbor", "a"), dir.file("plain"));
  EXPECT_EQ(*atomicCreateNumbered(dir.file("plain"), ".diag.cbor", "b"), dir.file("plain-2"));
  EXPECT_FALSE(atomicCreateNumbered(dir.file("no/such/dir/x.diag.cbor"), ".diag.cbor", "a").ok());
}

TEST(AtomicReplace, OwnerOnlyFilesAreNotReadableByOthers) {
  ScratchDir dir;
  ASSERT_TRUE(atomicReplace(dir.file("secret"), "s", os::Access::owner_only).ok());
  struct stat st{};
  ASSERT_EQ(stat(dir.file("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicReplace, MissingDirectoryFailsAtCreate) {
  ScratchDir dir;
  const std::string target = dir.file("absent/doc");
  auto r = atomicReplace(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::driver_error);
  EXPECT_EQ(r.error().context.rfind("cannot create " + target + ".tmp.", 0), 0u) << r.error().context;
  EXPECT_NE(r.error().context.find(": No such file or directory"), std::string::npos) << r.error().context;
}

TEST(AtomicReplace, FailedWriteRemovesTempAndKeepsTarget) {
  ScratchDir dir;
  dir.write("doc", "old");
  // The file-size limit makes the write itself fail (EFBIG) once past 4 KiB.
  test::FileSizeLimit limit(4096);
  ASSERT_TRUE(limit.set());
  auto r = atomicReplace(dir.file("doc"), std::string(100000, 'x'));
  limit.lift();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().context.rfind("cannot write " + dir.file("doc") + ".tmp.", 0), 0u) << r.error().context;
  EXPECT_NE(r.error().context.find(": File too large"), std::string::npos) << r.error().context;
  EXPECT_EQ(dir.read("doc"), "old");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"doc"});
}

TEST(AtomicReplace, RenameRetriesOnlyTransientErrorsWithinTwoSeconds) {
  struct Case {
    int code;
    int failures;        // how many rename attempts fail before one succeeds
    bool ok;
    int64_t elapsed_ms;  // virtual time spent retrying
  };
  const Case cases[] = {
      {EBUSY, 5, true, 100},          // a briefly busy target: a retry succeeds
      {ETXTBSY, 1, true, 20},
      {EBUSY, 1000, false, 2000},     // busy for good: gives up when the window ends
      {EXDEV, 1, false, 0},           // any other error fails at once
      {EACCES, 1, false, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("doc", "old");
    ManualClock clk;
    ScopedClock use(clk);
    const int64_t start = clk.nowMs();
    int calls = 0;
    std::string temp;
    auto r = atomicReplaceWith(dir.file("doc"), "new", os::Access::shared,
                               [&](const std::string& from, const std::string& to) {
                                 temp = from;
                                 return ++calls <= c.failures ? c.code : os::replaceFile(from, to);
                               });
    EXPECT_EQ(r.ok(), c.ok) << c.code;
    EXPECT_EQ(clk.nowMs() - start, c.elapsed_ms) << c.code;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"doc"}) << c.code;
    EXPECT_EQ(dir.read("doc"), c.ok ? "new" : "old") << c.code;
    if (!c.ok) {
      EXPECT_EQ(r.error().context, "cannot rename " + temp + " to " + dir.file("doc") + ": " + os::errorMessage(c.code));
    }
  }
}

TEST(AtomicReplace, ConcurrentWritersLeaveOneWholeContent) {
  ScratchDir dir;
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  bool ok_a = true, ok_b = true;
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) ok_a = atomicReplace(dir.file("doc"), a).ok() && ok_a;
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) ok_b = atomicReplace(dir.file("doc"), b).ok() && ok_b;
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  const std::string content = dir.read("doc");
  EXPECT_TRUE(content == a || content == b) << content.size();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"doc"});
}

}  // namespace
}  // namespace xk::atomic_replace_test
