#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "records/run_recorder.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace xk::run_recorder_prepare_test {
namespace {
namespace fs = std::filesystem;

bool heldSeenFromAnotherProcess(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(ownerLockHeld(path) ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RunOptions optionsIn(const std::string& dir) {
  RunOptions options;
  options.command = "collect";
  options.output_dir = dir;
  options.default_label = "RTX 4090";
  return options;
}

TEST(RunRecorderPrepare, LockedPartsFolderAndMarker) {
  test::TempDir dir;
  RunOptions options = optionsIn(dir.path() + "/out");
  options.no_upload = true;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(options));
  const RunPaths& p = recorder.paths();
  EXPECT_EQ(p.run_label, "rtx-4090");
  EXPECT_TRUE(fs::is_directory(p.parts_dir));
  EXPECT_TRUE(heldSeenFromAnotherProcess((p.parts_dir / "owner.lock").string()));
  EXPECT_EQ(readFile(p.parts_dir / "local-only"), "--no-upload\n");

  RunRecorder uploads;
  ASSERT_TRUE(uploads.prepare(optionsIn(dir.path() + "/out")));
  EXPECT_FALSE(fs::exists(uploads.paths().parts_dir / "local-only"));
}

TEST(RunRecorderPrepare, CleanFinishRemovesJournalPartsAndLock) {
  test::TempDir dir;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(optionsIn(dir.path())));
  const RunPaths p = recorder.paths();
  std::ofstream(p.journal) << "j";
  std::ofstream(p.parts_dir / "part-0.cbor") << "p";
  recorder.finish(true);
  EXPECT_FALSE(fs::exists(p.journal));
  EXPECT_FALSE(fs::exists(p.parts_dir));
  EXPECT_FALSE(recorder.holdsLock());
}

TEST(RunRecorderPrepare, CleanFinishKeepsAFolderThatHoldsTelemetry) {
  test::TempDir dir;
  RunRecorder recorder;
  ASSERT_TRUE(recorder.prepare(optionsIn(dir.path())));
  const RunPaths p = recorder.paths();
  std::ofstream(p.journal) << "j";
  std::ofstream(p.parts_dir / "part-0.cbor.telemetry.cbor") << "t";
  recorder.finish(true);
  EXPECT_FALSE(fs::exists(p.journal));
  EXPECT_TRUE(fs::exists(p.parts_dir / "part-0.cbor.telemetry.cbor"));
  EXPECT_FALSE(heldSeenFromAnotherProcess((p.parts_dir / "owner.lock").string()));
}

TEST(RunRecorderPrepare, LeftRunKeepsEverythingAndTheLockUntilTheRecorderGoes) {
  test::TempDir dir;
  RunPaths p;
  {
    RunRecorder recorder;
    ASSERT_TRUE(recorder.prepare(optionsIn(dir.path())));
    p = recorder.paths();
    std::ofstream(p.journal) << "j";
    recorder.finish(false);
    EXPECT_TRUE(fs::exists(p.journal));
    EXPECT_TRUE(heldSeenFromAnotherProcess((p.parts_dir / "owner.lock").string()));
  }
  EXPECT_TRUE(fs::exists(p.parts_dir));
  EXPECT_FALSE(heldSeenFromAnotherProcess((p.parts_dir / "owner.lock").string()));
}

TEST(RunRecorderPrepare, TakenExplicitRunIsRefusedAndNotTouched) {
  test::TempDir dir;
  dir.write("visit.run.cbor.parts/part-0.cbor", "theirs");
  RunOptions options = optionsIn(dir.path());
  options.automatic_name = false;
  options.explicit_run_path = dir.path() + "/visit";
  RunRecorder recorder;
  Result<Unit> prepared = recorder.prepare(options);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().context, "cannot create the run folder " + dir.path() + "/visit.run.cbor.parts: File exists");
  recorder.finish(true);
  EXPECT_TRUE(fs::exists(dir.path() + "/visit.run.cbor.parts/part-0.cbor"));
}

TEST(RunRecorderPrepare, LockThatCannotBeTakenStopsTheRunAndLeavesNoFolder) {
  test::TempDir dir;
  const int lowest_free = ::dup(0);  // a new file would get this number
  ::close(lowest_free);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit saved = limit;
  limit.rlim_cur = rlim_t(lowest_free);  // no new file may open
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  RunRecorder recorder;
  Result<Unit> prepared = recorder.prepare(optionsIn(dir.path()));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().context.find("cannot lock "), std::string::npos) << prepared.error().context;
  EXPECT_NE(prepared.error().context.find("Too many open files"), std::string::npos) << prepared.error().context;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RunRecorderPrepare, MarkerThatCannotBeWrittenStopsTheRunAndLeavesNoFolder) {
  test::TempDir dir;
  test::FileSizeLimit limit(0);
  ASSERT_TRUE(limit.set());
  RunOptions options = optionsIn(dir.path());
  options.no_upload = true;
  RunRecorder recorder;
  Result<Unit> prepared = recorder.prepare(options);
  limit.lift();
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().context.find("cannot mark the run local-only: "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RunRecorderEvents, DeltaOfTheHostEventLog) {
  struct Case {
    HostEventReading start, end;
    ReadingState state;
    int32_t during, recent;
  };
  auto reading = [](int32_t resets, ReadingState state) {
    HostEventReading r;
    r.counts.host_driver_reset_count = resets;
    r.state = state;
    return r;
  };
  const Case cases[] = {
      {reading(4, ReadingState::collected), reading(6, ReadingState::collected), ReadingState::collected, 2, 4},
      {reading(6, ReadingState::collected), reading(1, ReadingState::collected), ReadingState::collected, 0, 6},
      {reading(4, ReadingState::unavailable), reading(6, ReadingState::collected), ReadingState::unavailable, 0, 0},
      {reading(4, ReadingState::collected), reading(6, ReadingState::unavailable), ReadingState::unavailable, 0, 0},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    int calls = 0;
    RunRecorder recorder([&] { return calls++ == 0 ? c.start : c.end; });
    ASSERT_TRUE(recorder.prepare(optionsIn(dir.path())));
    Inventory inventory;
    recorder.applyHostEventDelta(inventory);
    EXPECT_EQ(inventory.host.os_event_log.state, c.state);
    EXPECT_EQ(inventory.host.os_event_log.during_run.host_driver_reset_count, c.during);
    EXPECT_EQ(inventory.host.os_event_log.recent.host_driver_reset_count, c.recent);
  }
  RunRecorder unprepared;
  Inventory inventory;
  inventory.host.os_event_log.state = ReadingState::collected;
  unprepared.applyHostEventDelta(inventory);
  EXPECT_EQ(inventory.host.os_event_log.state, ReadingState::not_supported);
}

}  // namespace
}  // namespace xk::run_recorder_prepare_test
