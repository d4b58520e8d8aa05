/*
 * Checks the graphics child that heats an AMD card during a soak leg, from its command line to
 * what its end means for the leg. A leg's spec is turned into arguments, the child runs until it
 * exits, is stopped or meets its watchdog, and the outcome lands in flags the leg shares with it.
 * Stub children play the endings that are hard to get from a real renderer, and the program's own
 * renderer and the in-process burn are then run on simulated machines.
 */
#include "modules/soak/amd/amd_gfx_child.h"
#include "modules/soak/graphics_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_child.h"
#include "tests/support/stub_gfx_child.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace amd_gfx_child_test {
namespace {

using test::ScopedEnv;
using test::StubGfxChild;

// What a leg shares with its graphics load. state() hands out pointers into this object, so it
// must outlive the call that receives them. The flags start as a working load, so a test sees a
// failure only if the run writes one.
struct Load {
  std::atomic<bool> stop{false};
  std::atomic<bool> child_ok{true};
  std::atomic<bool> burn_failed{false};
  uint64_t frames = 0;
  rocm::GfxLoadState state() { return {&stop, &child_ok, &burn_failed, &frames}; }
};

// The three edge variables reach only the edge leg: with 1440, 4 and 1 set, the hotspot leg's line
// still carries no resolution, multisampling or window flag. A resolution that is zero, negative
// or not a number is dropped as if unset.
TEST(AmdGfxChild, EachLegsCommandLine) {
  struct Case {
    const char* what;
    bool edge;
    const char* res;
    const char* msaa;
    const char* window;
    // The line carries the vendor in decimal, so 0x1002 appears as 4098; 0 leaves the flag out.
    uint32_t vendor;
    double seconds;
    std::string args;
    std::string bus = "";
  };
  const std::vector<Case> cases = {
      {"edge leg, no variable", true, nullptr, nullptr, nullptr, 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-vendor-id 4098"},
      {"a zero resolution", true, "0", nullptr, nullptr, 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-vendor-id 4098"},
      {"a negative resolution", true, "-720", nullptr, nullptr, 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-vendor-id 4098"},
      {"a text resolution", true, "full", nullptr, nullptr, 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-vendor-id 4098"},
      {"every edge variable", true, "1440", "4", "1", 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-res 1440 --gfx-msaa 4 "
       "--window --gfx-vendor-id 4098"},
      {"a window of 0", true, nullptr, nullptr, "0", 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-vendor-id 4098"},
      {"hotspot leg", false, "1440", "4", "1", 0x1002, 150,
       "gfx 150 --gfx-scene knot --gfx-no-telemetry --gfx-vendor-id 4098"},
      {"half a second rounds up", false, nullptr, nullptr, nullptr, 0x1002, 7.5,
       "gfx 8 --gfx-scene knot --gfx-no-telemetry --gfx-vendor-id 4098"},
      {"under half rounds down", false, nullptr, nullptr, nullptr, 0x1002, 7.49, "gfx 7 --gfx-scene knot --gfx-no-telemetry --gfx-vendor-id 4098"},
      {"no vendor", false, nullptr, nullptr, nullptr, 0, 60, "gfx 60 --gfx-scene knot --gfx-no-telemetry"},
      {"the card's address", true, nullptr, nullptr, "1", 0x1002, 120,
       "gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --window --gfx-vendor-id 4098 "
       "--gfx-pci-bus-id 00000000:03:00.0",
       "00000000:03:00.0"},
  };
  for (const Case& c : cases) {
    // These stay set for the whole iteration, so the variables hold both while the spec is built
    // and while its arguments are made.
    ScopedEnv res(rocm::kAmdEdgeResVariable, c.res), msaa(rocm::kAmdEdgeMsaaVariable, c.msaa),
        window(rocm::kAmdEdgeWindowVariable, c.window);
    rocm::GfxChildSpec spec = c.edge ? rocm::edgeLegChildSpec() : rocm::hotspotLegChildSpec();
    spec.vendor_id = c.vendor;
    spec.pci_bus_id = c.bus;
    EXPECT_EQ(StubGfxChild::joined(rocm::gfxChildArgs("/opt/q/quenvale", spec, c.seconds)), "/opt/q/quenvale " + c.args)
        << c.what;
  }
  // Both limits fit one and a half times the leg plus 8 s: 180 + 8 = 188 s for 120 s, and 12 + 8 =
  // 20 s for 8 s.
  EXPECT_EQ(rocm::gfxChildWatchdogMs(120), 188000);
  EXPECT_EQ(rocm::gfxChildWatchdogMs(8), 20000);
}

// Only a child that exits 0 or is ended by the leg's stop is a working load; a watchdog kill is a
// hung child.
TEST(AmdGfxChild, HowAChildsEndCounts) {
  auto exited = [](uint32_t code) {
    ProcessResult p;
    p.exited = true;
    p.exit_code = code;
    p.detail = "exit " + std::to_string(code);
    return p;
  };
  // The leg's stop and the watchdog set the same killed flag, so only the detail text tells a
  // working load from a hung one. The word "cancelled" is therefore part of what
  // graphicsChildWorked depends on.
  auto killed = [](const std::string& why) {
    ProcessResult p;
    p.killed = true;
    p.detail = why;
    return p;
  };
  ProcessResult crashed;
  crashed.abnormal = true;
  crashed.exit_code = 139;
  const struct {
    const char* what;
    // The Error alternative covers a child that never became a process, which has no exit code to
    // judge.
    Result<ProcessResult> end;
    bool worked;
  } cases[] = {
      {"exit 0", exited(0), true},
      {"exit 2", exited(2), false},
      {"exit 3", exited(3), false},
      {"a crash", crashed, false},
      {"ended by the leg's stop", killed("cancelled"), true},
      {"killed by its watchdog", killed("killed: watchdog 188000ms"), false},
      {"could not start", Error{FailureKind::driver_error, "could not start"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(graphicsChildWorked(c.end), c.worked) << c.what;
}

// The stub's first script plays the edge child and the second the hotspot child, so "exit 2",
// "exit 0" must fail one leg and leave the other working.
TEST(AmdGfxChild, AStubChildsEndReachesTheLeg) {
  {
    StubGfxChild stub("exit 2", "exit 0");
    Load load;
    rocm::runGfxChild(stub.program(), rocm::edgeLegChildSpec(), 0x1002, 30, load.state());
    EXPECT_FALSE(load.child_ok.load());
    EXPECT_TRUE(load.burn_failed.load());
    ASSERT_EQ(stub.calls().size(), 1u);
    // runGfxChild takes the vendor apart from the spec, so the expected line is built from a spec
    // with it filled in.
    rocm::GfxChildSpec spec = rocm::edgeLegChildSpec();
    spec.vendor_id = 0x1002;
    EXPECT_EQ(stub.calls()[0], StubGfxChild::joined(rocm::gfxChildArgs(stub.program(), spec, 30)));
  }
  {
    StubGfxChild stub("exit 2", "exit 0");
    Load load;
    rocm::runGfxChild(stub.program(), rocm::hotspotLegChildSpec(), 0x1002, 30, load.state());
    EXPECT_TRUE(load.child_ok.load());
    EXPECT_FALSE(load.burn_failed.load());
  }
  {
    StubGfxChild stub("exec sleep 600", "exec sleep 600");
    Load load;
    // runGfxChild blocks until its child ends, so the stop has to come from another thread. The
    // child would sleep for 600 s; being ended by the stop after 300 ms still counts as a working
    // load.
    std::thread leg([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      load.stop = true;
    });
    rocm::runGfxChild(stub.program(), rocm::hotspotLegChildSpec(), 0x1002, 30, load.state());
    // A std::thread destroyed while still joinable terminates the program, so it is joined before
    // the scope ends.
    leg.join();
    EXPECT_TRUE(load.child_ok.load());
    EXPECT_FALSE(load.burn_failed.load());
  }
  {
    StubGfxChild stub("exit 2", "exit 2");
    Load load;
    // A leg of 0 s starts no child. The stub would exit 2 if it were called, so the untouched
    // flags and the empty call list both show it was not.
    rocm::runGfxChild(stub.program(), rocm::hotspotLegChildSpec(), 0x1002, 0, load.state());
    EXPECT_TRUE(load.child_ok.load());
    EXPECT_FALSE(load.burn_failed.load());
    EXPECT_TRUE(stub.calls().empty());
  }
}

// The program's own `gfx` renders the edge leg's load on a simulated AMD card (lavapipe underneath)
// and exits 0 at its end. The child's machine runs 20 times faster than this test's clock, and the
// leg renders at the smallest side its variable allows: lavapipe draws the frames on the host's CPU,
// and the three frames in flight before the first one's time caps the instance count cost 18 s of
// CPU at the default side, enough on a loaded host to outlast the watchdog of the leg's 10 s.
TEST(AmdGfxChild, TheProgramsGfxIsAWorkingLoadOnASimulatedCard) {
  test::TempDir dir;
  const std::string machine = dir.write("machine.json", R"({"clock_scale": 20, "cards": [{"vendor": "amd"}]})");
  ScopedEnv res(rocm::kAmdEdgeResVariable, "16");
  EXPECT_TRUE(test::inSimChild(machine, [] {
    Load load;
    rocm::runGfxChild(XK_TEST_BINARY, rocm::edgeLegChildSpec(), 0x1002, 10, load.state());
    return load.child_ok.load() && !load.burn_failed.load();
  }));
}

// Without a Vulkan device the in-process burn renders nothing: a failed load, not a silent one.
TEST(AmdGfxChild, AnInProcessBurnWithoutFramesIsAFailedLoad) {
  EXPECT_TRUE(test::inSimChild("", [] {
    Load load;
    rocm::graphicsBurnChild(false, false, 5, 0x1002, "", "", 1.0, load.state());
    // A zero frame count is also the starting value, so both flags must have moved as well to show
    // that the burn reported its failure.
    return load.frames == 0 && !load.child_ok.load() && load.burn_failed.load();
  }));
}

}  // namespace
}  // namespace amd_gfx_child_test
}  // namespace xk
