#include "records/run_directory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/owner_lock.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace xk::run_directory_test {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProbeOutputDirectory, WritableFolderIsCreatedAndLeftEmpty) {
  test::TempDir dir;
  RunOptions options;
  options.output_dir = dir.path() + "/new/runs";
  options.run_label = "bench";
  ASSERT_TRUE(probeOutputDirectory(options));
  EXPECT_TRUE(fs::is_directory(options.output_dir));
  EXPECT_TRUE(namesIn(options.output_dir).empty());
}

TEST(ProbeOutputDirectory, FolderThatCannotBeMadeGivesTheSystemsReason) {
  test::TempDir dir;
  const std::string file = dir.write("occupied", "x");
  RunOptions options;
  options.output_dir = file + "/runs";
  Result<Unit> probed = probeOutputDirectory(options);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, FailureKind::driver_error);
  EXPECT_EQ(probed.error().context, "Not a directory");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(ProbeOutputDirectory, FolderThatTakesNoDataGivesTheWriteErrorAndLeavesNothing) {
  // A file-size limit refuses the probe's writes even to the superuser, as a full disk would.
  test::TempDir dir;
  test::FileSizeLimit limit(1024);
  ASSERT_TRUE(limit.set());
  RunOptions options;
  options.output_dir = dir.path();
  Result<Unit> probed = probeOutputDirectory(options);
  limit.lift();
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().kind, FailureKind::driver_error);
  EXPECT_NE(probed.error().context.find("part-group.cbor.telemetry.cbor"), std::string::npos) << probed.error().context;
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Probes `folder` in a child process; a superuser child first becomes the unprivileged "nobody"
// account, since permission bits do not bind the superuser. The child's exit code is 0 when the
// probe was refused with "Permission denied", 1 when it was refused otherwise, 2 when it passed.
int probeInChildWithoutPrivilege(const std::string& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    RunOptions options;
    options.output_dir = folder;
    Result<Unit> probed = probeOutputDirectory(options);
    ::_exit(probed ? 2 : probed.error().context == "Permission denied" ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ProbeOutputDirectory, ReadOnlyFolderIsRefused) {
  test::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "read-only";
  fs::create_directory(folder);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const int outcome = probeInChildWithoutPrivilege(folder.string());
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(namesIn(folder).empty());
}

TEST(CreatePartsFolder, TakenNameIsDrawnAgainOrRefused) {
  test::TempDir dir;
  const RunPaths first = automaticRunPaths(1797309000000, dir.path(), "card", 0x1234);
  fs::create_directory(first.parts_dir);
  fs::create_directory(first.parts_dir / "someone-elses");

  Result<RunPaths> drawn = createPartsFolder(first, true);
  ASSERT_TRUE(drawn) << drawn.error().context;
  EXPECT_NE(drawn->file_stem, first.file_stem);
  EXPECT_EQ(drawn->run_label, "card");
  EXPECT_TRUE(fs::is_directory(drawn->parts_dir));
  EXPECT_TRUE(fs::exists(first.parts_dir / "someone-elses"));

  Result<RunPaths> fixed = createPartsFolder(explicitRunPaths(0, first.output_dir / first.file_stem), false);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().context, "File exists");
}

TEST(MoveWorkerTelemetry, MovesCardAndGroupStreamsOnly) {
  test::TempDir dir;
  const fs::path parts = dir.path() + "/r.run.cbor.parts";
  for (const char* name : {"part-1.cbor.telemetry.cbor", "part-group.cbor.telemetry.cbor",
                           "part-12345.cbor.telemetry.cbor", "part-x.cbor.telemetry.cbor", "part-.cbor.telemetry.cbor",
                           "part-1.cbor", "part-1.progress.cbor"}) {
    dir.write(std::string("r.run.cbor.parts/") + name, name);
  }
  dir.write("r.gpu1.telemetry.cbor", "old");  // an existing target is replaced
  moveWorkerTelemetry(parts, dir.path() + "/r");

  EXPECT_EQ(namesIn(parts), (std::vector<std::string>{"part-.cbor.telemetry.cbor", "part-1.cbor",
                                                      "part-1.progress.cbor", "part-12345.cbor.telemetry.cbor",
                                                      "part-x.cbor.telemetry.cbor"}));
  std::ifstream card(dir.path() + "/r.gpu1.telemetry.cbor");
  std::string text((std::istreambuf_iterator<char>(card)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "part-1.cbor.telemetry.cbor");
  EXPECT_TRUE(fs::exists(dir.path() + "/r.telemetry.cbor"));
}

TEST(RunScans, OrphansAreLeftRunsWithoutRunFileOrLiveOwner) {
  test::TempDir dir;
  const fs::path d = dir.path();
  // a: finished run; b: left run; c: live run (lock held); d: label file only; e: labelled and finished.
  dir.write("a.run.cbor", "");
  dir.write("a.run.cbor.parts/owner.lock", "");
  dir.write("b.run.cbor.parts/owner.lock", "");
  dir.write("c.run.cbor.parts/owner.lock", "");
  dir.write("d.label.cbor", "");
  dir.write("e.label.cbor", "");
  dir.write("e.run.cbor", "");
  OwnerLockResult live = acquireOwnerLock((d / "c.run.cbor.parts/owner.lock").string());
  ASSERT_TRUE(live.lock);

  EXPECT_EQ(findOrphanPartsDirs(d), std::vector<std::string>{(d / "b").string()});
  EXPECT_EQ(findLabelledOrphans(d), std::vector<std::string>{(d / "d").string()});
  EXPECT_EQ(countForeignRuns(d), 0);
}

TEST(RunScans, LinkedOrForeignFoldersAreNeverTakenButCounted) {
  test::TempDir dir;
  const fs::path d = dir.path();
  dir.write("elsewhere/owner.lock", "");
  fs::create_directory_symlink(d / "elsewhere", d / "link.run.cbor.parts");
  int expected = 1;
  if (::geteuid() == 0) {
    dir.write("other.run.cbor.parts/owner.lock", "");
    dir.write("other.label.cbor", "");  // same run: counted once
    ASSERT_EQ(::chown((d / "other.run.cbor.parts").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((d / "other.label.cbor").c_str(), 65534, 65534), 0);
    expected = 2;
  }
  EXPECT_TRUE(findOrphanPartsDirs(d).empty());
  EXPECT_TRUE(findLabelledOrphans(d).empty());
  EXPECT_EQ(countForeignRuns(d), expected);
}

}  // namespace
}  // namespace xk::run_directory_test

namespace xk::run_directory_test {
namespace {

std::string cborOf(const nlohmann::json& doc) {
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(doc);
  return std::string(bytes.begin(), bytes.end());
}

TEST(CollectPartDocuments, InventoryFirstJournalsStreamsAndDamageLeftOut) {
  test::TempDir dir;
  const std::string parts = dir.path() + "/r.run.cbor.parts";
  dir.write("r.run.cbor.parts/part-1.cbor", cborOf({{"part", 1}}));
  dir.write("r.run.cbor.parts/part-0.cbor", cborOf({{"part", 0}}));
  dir.write("r.run.cbor.parts/part-inventory.cbor", cborOf({{"part", "inventory"}}));
  dir.write("r.run.cbor.parts/part-0.progress.cbor", cborOf({{"event", "module_start"}}));
  dir.write("r.run.cbor.parts/part-0.cbor.telemetry.cbor", cborOf({{"t", 1}}));
  dir.write("r.run.cbor.parts/part-2.cbor", "\xff\xff not cbor");
  dir.write("r.run.cbor.parts/part-0.progress.cbor.damaged-20261216T050000Z", cborOf({{"event", "x"}}));
  const std::vector<std::string> texts = collectPartDocuments(parts);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(texts[0])["part"], "inventory");
  EXPECT_EQ(nlohmann::json::parse(texts[1])["part"], 0);
  EXPECT_EQ(nlohmann::json::parse(texts[2])["part"], 1);
}

}  // namespace
}  // namespace xk::run_directory_test
