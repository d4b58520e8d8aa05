#include "hal/sim/sim_fiber.h"

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cstdint>
#include <memory>
#include <vector>

namespace xk::sim_fiber_test {
namespace {

constexpr size_t kStackBytes = 64 << 10;

// Two fibers that hand the thread to each other, each keeping values in locals (so in callee-saved
// registers or on its own stack) across every switch, and the thread's context they return to.
struct PingPong {
  FiberContext main, ping, pong;
  std::unique_ptr<std::byte[]> ping_stack = std::make_unique<std::byte[]>(kStackBytes);
  std::unique_ptr<std::byte[]> pong_stack = std::make_unique<std::byte[]>(kStackBytes);
  int rounds = 0;
  std::vector<uint64_t> trace;
};
PingPong* g_game = nullptr;

void pingEntry() {
  PingPong& g = *g_game;
  fiberStarted(g.main);
  uint64_t mine = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < g.rounds; ++i) {
    mine = mine * 6364136223846793005u + 1442695040888963407u;
    g.trace.push_back(mine ^ 1);
    fiberSwitch(g.ping, g.pong);
  }
  fiberSwitch(g.ping, g.main, true);
}

void pongEntry() {
  PingPong& g = *g_game;
  fiberStarted(g.ping);
  uint64_t mine = 0xD1B54A32D192ED03u;
  for (;;) {
    mine = mine * 2862933555777941757u + 3037000493u;
    g.trace.push_back(mine ^ 2);
    fiberSwitch(g.pong, g.ping);
  }
}

// The same sequences computed without fibers.
std::vector<uint64_t> expectedTrace(int rounds) {
  std::vector<uint64_t> want;
  uint64_t a = 0x9E3779B97F4A7C15u, b = 0xD1B54A32D192ED03u;
  for (int i = 0; i < rounds; ++i) {
    a = a * 6364136223846793005u + 1442695040888963407u;
    want.push_back(a ^ 1);
    b = b * 2862933555777941757u + 3037000493u;
    want.push_back(b ^ 2);
  }
  return want;
}

// Each fiber resumes where it left, with its own locals, however many times the thread passes
// between them; the thread's own context resumes when the last fiber ends.
TEST(SimFiber, FibersResumeWhereTheyLeftWithTheirOwnState) {
  for (int rounds : {0, 1, 1000}) {
    PingPong g;
    g.rounds = rounds;
    g_game = &g;
    fiberInit(g.ping, g.ping_stack.get(), kStackBytes, &pingEntry);
    fiberInit(g.pong, g.pong_stack.get(), kStackBytes, &pongEntry);
    const uint64_t kept = 0x0123456789ABCDEFu + static_cast<uint64_t>(rounds);
    fiberSwitch(g.main, g.ping);
    EXPECT_EQ(kept, 0x0123456789ABCDEFu + static_cast<uint64_t>(rounds));
    EXPECT_EQ(g.trace, expectedTrace(rounds)) << rounds << " rounds";
    g_game = nullptr;
  }
}

#if defined(__x86_64__)
struct ControlProbe {
  FiberContext main, fiber;
  std::unique_ptr<std::byte[]> stack = std::make_unique<std::byte[]>(kStackBytes);
  unsigned at_start = 0, after_switch = 0;
  float rounded = 0;
};
ControlProbe* g_probe = nullptr;

void probeEntry() {
  ControlProbe& p = *g_probe;
  fiberStarted(p.main);
  p.at_start = _mm_getcsr();
  fiberSwitch(p.fiber, p.main);
  p.after_switch = _mm_getcsr();
  volatile float one = 1.0f, three = 3.0f;
  p.rounded = one / three;
  fiberSwitch(p.fiber, p.main, true);
}

// A fiber computes in its thread's floating-point environment: it starts with the thread's rounding
// and flush settings, and keeps seeing them after switches.
TEST(SimFiber, AFiberComputesInItsThreadsFloatingPointEnvironment) {
  const unsigned saved = _mm_getcsr();
  struct Restore {
    unsigned csr;
    ~Restore() { _mm_setcsr(csr); }
  } restore{saved};
  const unsigned modes[] = {saved, (saved & ~_MM_ROUND_MASK) | _MM_ROUND_TOWARD_ZERO,
                            (saved & ~_MM_ROUND_MASK) | _MM_ROUND_UP | _MM_FLUSH_ZERO_ON};
  for (unsigned mode : modes) {
    _mm_setcsr(mode);
    volatile float one = 1.0f, three = 3.0f;
    const float on_thread = one / three;
    ControlProbe p;
    g_probe = &p;
    fiberInit(p.fiber, p.stack.get(), kStackBytes, &probeEntry);
    fiberSwitch(p.main, p.fiber);
    fiberSwitch(p.main, p.fiber);
    g_probe = nullptr;
    const unsigned control = ~0x3Fu;  // the exception flags are not settings
    EXPECT_EQ(p.at_start & control, mode & control) << std::hex << mode;
    EXPECT_EQ(p.after_switch & control, mode & control) << std::hex << mode;
    EXPECT_EQ(p.rounded, on_thread) << std::hex << mode;
    _mm_setcsr(saved);
  }
}
#endif

}  // namespace
}  // namespace xk::sim_fiber_test
