#include "hal/telemetry/memory_clock_lock.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/platform.h"
#include "hal/telemetry/mock_telemetry.h"
#include "hal/telemetry/nvml_telemetry.h"
#include "tests/support/fake_nvml.h"
#include "tests/support/temp_dir.h"

namespace xk::memory_clock_lock_test {
namespace {

constexpr const char* kBus = "00000000:01:00.0";

// A card that records what was done to its memory clock, and whether the marker existed at lock time.
class LockableCard : public MockTelemetry {
 public:
  LockableCard(std::string bus_id, std::string marker_path) : MockTelemetry(card(bus_id)), m_marker(std::move(marker_path)) {}

  ReadingState lockMemoryClocks(uint32_t mhz) override {
    marker_seen_at_lock = std::filesystem::exists(m_marker);
    locked_mhz = mhz;
    return answer;
  }
  void resetMemoryClocks() override { ++resets; }

  ReadingState answer = ReadingState::collected;
  bool marker_seen_at_lock = false;
  uint32_t locked_mhz = 0;
  int resets = 0;

 private:
  static MockCard card(const std::string& bus_id) {
    MockCard c = mockCard(Vendor::NVIDIA, 0);
    c.identity.value().pci_bus_id = bus_id;
    return c;
  }
  std::string m_marker;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryClockLock, MarkerIsWrittenBeforeLockingAndRemovedOnRelease) {
  test::TempDir store;
  const std::string marker = os::joinPath(store.path(), "memclock_lock_00000000_01_00_0");
  LockableCard card(kBus, marker);
  {
    MemoryClockLock lock(card, store.path(), kBus);
    EXPECT_EQ(lock.lock(5001), ReadingState::collected);
    EXPECT_TRUE(card.marker_seen_at_lock);
    EXPECT_EQ(card.locked_mhz, 5001u);
    EXPECT_EQ(readFile(marker), std::to_string(os::processId()) + "\n" + kBus + "\n");
    lock.release();  // the first stop request
    EXPECT_EQ(card.resets, 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  EXPECT_EQ(card.resets, 1);  // released once, not again at the end
}

TEST(MemoryClockLock, EndingWithoutReleaseStillResets) {
  test::TempDir store;
  LockableCard card(kBus, "");
  {
    MemoryClockLock lock(card, store.path(), kBus);
    lock.lock(810);
  }
  EXPECT_EQ(card.resets, 1);
  EXPECT_TRUE(std::filesystem::is_empty(store.path()));
}

TEST(MemoryClockLock, RefusedOrUnmarkableLocksLeaveNothing) {
  test::TempDir store;
  LockableCard refused(kBus, "");
  refused.answer = ReadingState::permission_denied;
  {
    MemoryClockLock lock(refused, store.path(), kBus);
    EXPECT_EQ(lock.lock(810), ReadingState::permission_denied);
  }
  EXPECT_EQ(refused.resets, 0);
  EXPECT_TRUE(std::filesystem::is_empty(store.path()));

  LockableCard unmarked(kBus, "");
  MemoryClockLock lock(unmarked, os::joinPath(store.path(), "missing/folder"), kBus);
  EXPECT_EQ(lock.lock(810), ReadingState::unavailable);
  EXPECT_EQ(unmarked.locked_mhz, 0u);  // no marker, no lock
}

TEST(MemoryClockLock, StartUpResetsOnlyLocksADeadRunLeft) {
  struct Case {
    const char* name;
    std::string content;
    bool reset;
    bool marker_stays;
  };
  const std::string dead = "2147483000\n";  // beyond any pid the system hands out
  const std::string live = std::to_string(::getppid()) + "\n";
  const Case cases[] = {
      {"dead run", dead + kBus + "\n", true, false},
      {"live run", live + kBus + "\n", false, true},
      {"this process", std::to_string(os::processId()) + "\n" + kBus + "\n", true, false},
      {"absent card", dead + "00000000:41:00.0\n", false, true},
      {"damaged", "not a marker", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir store;
    const std::string marker = store.write(memoryClockMarkerName("x"), c.content);
    LockableCard card(kBus, "");
    resetLeftoverMemoryClockLocks(store.path(), {&card});
    EXPECT_EQ(card.resets, c.reset ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(marker), c.marker_stays);
  }
  test::TempDir clean;  // an operator's own lock leaves no marker: nothing is reset
  LockableCard card(kBus, "");
  EXPECT_TRUE(resetLeftoverMemoryClockLocks(clean.path(), {&card}).empty());
  EXPECT_EQ(card.resets, 0);
}

TEST(MemoryClockLock, OpeningTheNvidiaSessionUndoesALeftLock) {
  test::TempDir store;
  ::setenv("XK_DATA_DIR", store.path().c_str(), 1);
  store.write(memoryClockMarkerName(kBus), std::string("2147483000\n") + kBus + "\n");
  test::FakeNvml fake;
  fake.script(R"({"cards": {"0": {"name": "A", "pci": {"bus_id": "00000000:01:00.0", "bus": 1}},
                            "1": {"name": "B", "pci": {"bus_id": "00000000:02:00.0", "bus": 2}}}})");
  auto session = openNvmlTelemetry();
  ASSERT_TRUE(session) << session.error().context;
  EXPECT_EQ(fake.calls("nvmlDeviceResetMemoryLockedClocks"), 1);
  EXPECT_TRUE(std::filesystem::is_empty(store.path()));
}

}  // namespace
}  // namespace xk::memory_clock_lock_test
