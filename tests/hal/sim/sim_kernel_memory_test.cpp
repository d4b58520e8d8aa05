// What a body's loads and stores reach on the simulated card, in each form the card runs it in (one
// thread at a time, sixteen lanes at once, a warp at once): the card's memory, and what a card's
// thread may also reach; anything else is an illegal address that fails the launch and stays on the
// context, as on a card, and never a read or a write of this computer's memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "hal/runtime/kernel_source.h"
#include "hal/runtime/warp_thread.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_clock.h"
#include "hal/sim/sim_kernel_runner.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_kernel_memory_test {
namespace {

constexpr uint32_t kLanes = 32;

// Where the body's loads go: the pointer it is given, its kernel argument `table`, the constant
// table below, or its block's shared memory (one thread at a time only: the other forms have none).
enum class Source : uint32_t { given, arguments, constants, shared };

constexpr float kConstants[kLanes] = {0.5f,  1.5f,  2.5f,  3.5f,  4.5f,  5.5f,  6.5f,  7.5f,  8.5f,  9.5f,  10.5f,
                                      11.5f, 12.5f, 13.5f, 14.5f, 15.5f, 16.5f, 17.5f, 18.5f, 19.5f, 20.5f, 21.5f,
                                      22.5f, 23.5f, 24.5f, 25.5f, 26.5f, 27.5f, 28.5f, 29.5f, 30.5f, 31.5f};

struct ReachArgs {
  const float* src;
  float* dst;
  Source source;
  float table[kLanes];
};

template <class Thread>
auto laneOf(Thread& t) {
  if constexpr (std::is_same_v<Thread, WarpThread>) {
    return t.threadIdx.x & 31u;
  } else {
    return t.threadIdx.x;
  }
}

// Lane l writes element l of its source to dst[l].
template <class Thread>
void reachBody(Thread& t, const ReachArgs& a) {
  const auto lane = laneOf(t);
  const float* from = a.source == Source::arguments ? a.table : a.source == Source::constants ? kConstants : a.src;
  if constexpr (std::is_same_v<Thread, KernelThread>) {
    if (a.source == Source::shared) {
      float* staged = t.template shared<float>();
      t.store(staged, lane, a.table[lane]);
      from = staged;
    }
  }
  t.store(a.dst, lane, t.load(from, lane));
}

struct ReachShared {
  float staged[kLanes];
};

enum class Form { threads, lanes, warp };
const char* formName(Form f) { return f == Form::threads ? "one thread at a time" : f == Form::lanes ? "lanes" : "warp"; }

const KernelInfo kReachThreads =
    makeBodyKernel<ReachArgs, ReachShared, &reachBody<KernelThread>>("reachThreads", nullptr);
const KernelInfo kReachLanes = withLanes<ReachArgs, 1, &reachBody<LaneThread<1>>>(
    makeBodyKernel<ReachArgs, ReachShared, &reachBody<KernelThread>>("reachLanes", nullptr));
const KernelInfo kReachWarp = withWarpLanes<ReachArgs, &reachBody<WarpThread>>(
    makeBodyKernel<ReachArgs, ReachShared, &reachBody<KernelThread>>("reachWarp", nullptr));
const KernelInfo& kernelOf(Form f) { return f == Form::threads ? kReachThreads : f == Form::lanes ? kReachLanes : kReachWarp; }

constexpr Form kForms[] = {Form::threads, Form::lanes, Form::warp};

// The card's memory followed by a page that cannot be read or written: an access past the card that
// went through would end the test process.
TEST(SimKernelMemory, AnAccessPastTheCardsMemoryFailsTheLaunchBeforeItIsMade) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t card_bytes = 16 * page;
  void* map = mmap(nullptr, card_bytes + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map, card_bytes, PROT_READ | PROT_WRITE), 0);
  auto* card = static_cast<std::byte*>(map);
  auto* end = reinterpret_cast<float*>(card + card_bytes);
  for (const Form form : kForms) {
    for (const bool store : {false, true}) {
      SCOPED_TRACE(std::string(formName(form)) + (store ? ", store" : ", load"));
      SimClock clock;
      SimKernelTarget target;
      target.clock = &clock;
      target.twin.memory = card;
      target.twin.memory_bytes = card_bytes;
      // Lane 31 reaches the first word past the card, the others its last words.
      float* const past = end - (kLanes - 1);
      float* const inside = end - 2 * kLanes;
      ReachArgs args{store ? inside : past, store ? past : inside, Source::given, {}};
      std::string what;
      int status = 0;
      EXPECT_FALSE(runKernelGrid(kernelOf(form), LaunchShape{{1, 1, 1}, {kLanes, 1, 1}, 0, nullptr}, &args, target,
                                 &what, &status));
      EXPECT_EQ(status, gpu_status::kIllegalAddress);
      char want[96];
      std::snprintf(want, sizeof want, "%s of 4 bytes at %p is outside the card's memory", store ? "store" : "load",
                    static_cast<void*>(end));
      EXPECT_NE(what.find(want), std::string::npos) << what;
      EXPECT_NE(what.find("sim_kernel_memory_test.cpp:"), std::string::npos) << what;
    }
  }
  munmap(map, card_bytes + page);
}

// Thread (x, y) of a 16 x 4 block copies src[x + y * step] to dst[x + y * 16].
struct RowsArgs {
  const float* src;
  float* dst;
  uint32_t step;
};
template <class Thread>
void rowsBody(Thread& t, const RowsArgs& a) {
  t.store(a.dst, t.threadIdx.x + t.threadIdx.y * 16u, t.load(a.src, t.threadIdx.x + t.threadIdx.y * a.step));
}
const KernelInfo kRowsLanes = withLanes<RowsArgs, 4, &rowsBody<LaneThread<4>>>(
    makeBodyKernel<RowsArgs, NoShared, &rowsBody<KernelThread>>("rowsLanes", nullptr));

// A tile's rows, one row step apart, read near the end of a card followed by an unmapped page: rows
// wholly inside the card give their elements, whether they lie within the card's last MiB or not and
// however far apart; a row of which one element lies past the card fails the launch.
TEST(SimKernelMemory, ATilesRowsReachTheCardsEndAndNoFurther) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t card_bytes = 8 * kMiB;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, card_bytes + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map, card_bytes, PROT_READ | PROT_WRITE), 0);
  auto* card = static_cast<float*>(map);
  const size_t words = card_bytes / sizeof(float);
  for (size_t w = 0; w < words; ++w) card[w] = static_cast<float>(w % 1000003);
  struct Case {
    const char* what;
    uint32_t step;    // in elements
    size_t last_end;  // the word after the last row's last element, from the card's end (negative: past it)
    bool legal;
  };
  constexpr uint32_t kNear = 1000, kFar = 1u << 19;  // 4 KB and 2 MiB between rows
  const Case cases[] = {
      {"rows near, far from the end", kNear, words / 2, true},
      {"rows near, the last flush with the end", kNear, 0, true},
      {"rows near, the last one word past the end", kNear, size_t(-1), false},
      {"rows far apart, far from the end", kFar, words / 8, true},
      {"rows far apart, the last flush with the end", kFar, 0, true},
      {"rows far apart, the last one word past the end", kFar, size_t(-1), false},
  };
  float* dst = card;  // the card's first 64 words
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t first = words - c.last_end - (3 * size_t{c.step} + 16);
    SimClock clock;
    SimKernelTarget target;
    target.clock = &clock;
    target.twin.memory = static_cast<std::byte*>(map);
    target.twin.memory_bytes = card_bytes;
    RowsArgs args{card + first, dst, c.step};
    std::string what;
    int status = 0;
    const bool ran = runKernelGrid(kRowsLanes, LaunchShape{{1, 1, 1}, {16, 4, 1}, 0, nullptr}, &args, target, &what,
                                   &status);
    EXPECT_EQ(ran, c.legal) << what;
    if (!c.legal) {
      EXPECT_EQ(status, gpu_status::kIllegalAddress);
      EXPECT_NE(what.find("load of 4 bytes"), std::string::npos) << what;
      continue;
    }
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 16; ++x)
        EXPECT_EQ(dst[x + y * 16], static_cast<float>((first + x + y * size_t{c.step}) % 1000003)) << x << "," << y;
  }
  munmap(map, card_bytes + page);
}

// Two cards of a machine, the first current.
SimMachineSpec twoCards() {
  SimMachineSpec spec;
  for (int i = 0; i < 2; ++i) {
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, i);
    card.vram_bytes = uint64_t{64} << 20;
    spec.cards.push_back(card);
  }
  return spec;
}

// Each source a body reads or writes, in each form, launched on a card: what a card's thread reaches
// gives its values; anything else fails the launch with the illegal-address error, which every later
// call of the context answers, and leaves this computer's memory as it was.
TEST(SimKernelMemory, ABodyReachesWhatACardsThreadReachesAndNothingElse) {
  enum class Place { card, past_card, host, mapped_host, peer };
  struct Case {
    const char* what;
    Source source;
    Place load;   // where the loads go (Source::given)
    Place store;  // where the stores go
    bool peer_access;
    int status;
  };
  const Case cases[] = {
      {"the card's memory", Source::given, Place::card, Place::card, false, 0},
      {"a load one word past the card's memory", Source::given, Place::past_card, Place::card, false,
       gpu_status::kIllegalAddress},
      {"a store one word past the card's memory", Source::given, Place::card, Place::past_card, false,
       gpu_status::kIllegalAddress},
      {"a load from host memory", Source::given, Place::host, Place::card, false, gpu_status::kIllegalAddress},
      {"a store to host memory", Source::given, Place::card, Place::host, false, gpu_status::kIllegalAddress},
      {"the kernel's arguments", Source::arguments, Place::card, Place::card, false, 0},
      {"a constant table", Source::constants, Place::card, Place::card, false, 0},
      {"the block's shared memory", Source::shared, Place::card, Place::card, false, 0},
      {"mapped host memory", Source::given, Place::mapped_host, Place::mapped_host, false, 0},
      {"a peer's memory without access", Source::given, Place::peer, Place::card, false, gpu_status::kIllegalAddress},
      {"a peer's memory with access", Source::given, Place::peer, Place::peer, true, 0},
  };
  std::vector<float> values(kLanes);
  for (uint32_t l = 0; l < kLanes; ++l) values[l] = static_cast<float>(l) * 0.25f + 1.0f;
  for (const Case& c : cases) {
    for (const Form form : kForms) {
      if (c.source == Source::shared && form != Form::threads) continue;
      SCOPED_TRACE(std::string(c.what) + ", " + formName(form));
      SimMachine m(twoCards());
      GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
      ASSERT_EQ(rt.setDevice(0), 0);
      if (c.peer_access) {
        ASSERT_EQ(rt.deviceEnablePeerAccess(1, 0), 0);
      }
      std::vector<float> host(2 * kLanes, -7.0f);
      const std::vector<float> host_before = host;
      void* mapped = nullptr;
      ASSERT_EQ(rt.hostAlloc(&mapped, 2 * kLanes * sizeof(float), 0), 0);
      void* own = nullptr;
      ASSERT_EQ(rt.malloc(&own, 2 * kLanes * sizeof(float)), 0);
      void* peer = nullptr;
      ASSERT_EQ(rt.setDevice(1), 0);
      ASSERT_EQ(rt.malloc(&peer, 2 * kLanes * sizeof(float)), 0);
      ASSERT_EQ(rt.setDevice(0), 0);
      auto* past = reinterpret_cast<float*>(const_cast<std::byte*>(m.card(0).memoryBase()) + m.card(0).totalBytes()) -
                   (kLanes - 1);
      auto at = [&](Place p, size_t half) -> float* {
        switch (p) {
          case Place::card: return static_cast<float*>(own) + half * kLanes;
          case Place::past_card: return past;
          case Place::host: return host.data() + half * kLanes;
          case Place::mapped_host: return static_cast<float*>(mapped) + half * kLanes;
          case Place::peer: return static_cast<float*>(peer) + half * kLanes;
        }
        return nullptr;
      };
      // The loads read the first half of their place, the stores write the second half of theirs.
      float* src = at(c.load, 0);
      float* dst = at(c.store, 1);
      if (c.load != Place::past_card && c.load != Place::host) {
        ASSERT_EQ(rt.memcpy(src, values.data(), kLanes * sizeof(float), CopyKind::Default), 0);
      }
      ReachArgs args{src, dst, c.source, {}};
      for (uint32_t l = 0; l < kLanes; ++l) args.table[l] = c.source == Source::constants ? kConstants[l] : values[l];
      EXPECT_EQ(rt.launch(kernelOf(form), LaunchShape{{1, 1, 1}, {kLanes, 1, 1}, 0, nullptr}, args), 0);
      EXPECT_EQ(rt.deviceSynchronize(), c.status);
      EXPECT_EQ(host, host_before);
      if (c.status != 0) {
        EXPECT_EQ(gpuErrorText(rt, c.status), "an illegal memory access was encountered");
        const std::string failure = m.card(0).kernelFailure();
        EXPECT_NE(failure.find("is outside the card's memory"), std::string::npos) << failure;
        void* later = nullptr;
        EXPECT_EQ(rt.malloc(&later, 256), c.status);
        continue;
      }
      std::vector<float> got(kLanes);
      ASSERT_EQ(rt.memcpy(got.data(), dst, kLanes * sizeof(float), CopyKind::Default), 0);
      EXPECT_EQ(got, std::vector<float>(args.table, args.table + kLanes));
      EXPECT_EQ(rt.freeHost(mapped), 0);
      EXPECT_EQ(rt.free(own), 0);
    }
  }
}

}  // namespace
}  // namespace xk::sim_kernel_memory_test
