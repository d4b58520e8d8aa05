// The simulated collective library, driven through the collective table as the all-reduce check
// drives the real one.
#include "hal/sim/sim_collective.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace xk::sim_collective_test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kCount = 1024;

// Two simulated cards with the collective described by `collective`, each holding input
// rank + 1 + element / 4 and an answer buffer filled with -1.
struct Pair {
  explicit Pair(const std::string& collective) {
    auto spec = parseSimMachineJson(R"({"cards": [{"vendor": "nvidia", "vram_bytes": 16777216},
        {"vendor": "nvidia", "vram_bytes": 16777216}], "collective": )" + collective + "}");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(spec.value());
    rt = &machine->runtime(Vendor::NVIDIA);
    fillSimulatedCollective(lib, *machine);
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(rt->setDevice(r), 0);
      EXPECT_EQ(rt->malloc(&send[r], kCount * 4), 0);
      EXPECT_EQ(rt->malloc(&recv[r], kCount * 4), 0);
      EXPECT_EQ(rt->streamCreate(&stream[r]), 0);
      std::vector<float> in(kCount), fill(kCount, -1.0f);
      for (size_t i = 0; i < kCount; ++i) in[i] = static_cast<float>(r + 1) + static_cast<float>(i / 4);
      EXPECT_EQ(rt->memcpy(send[r], in.data(), kCount * 4, CopyKind::HostToDevice), 0);
      EXPECT_EQ(rt->memcpy(recv[r], fill.data(), kCount * 4, CopyKind::HostToDevice), 0);
    }
  }
  ~Pair() {
    machine->releaseHangs();
    for (int r = 0; r < 2; ++r) {
      rt->setDevice(r);
      rt->streamSynchronize(stream[r]);
      rt->streamDestroy(stream[r]);
      rt->free(send[r]);
      rt->free(recv[r]);
    }
  }
  int init() {
    const int devices[2] = {0, 1};
    return lib.ncclCommInitAll(comms, 2, devices);
  }
  int allReduce() {
    EXPECT_EQ(lib.ncclGroupStart(), 0);
    int status = 0;
    for (int r = 0; r < 2 && status == 0; ++r) {
      status = lib.ncclAllReduce(send[r], recv[r], kCount, nccl::kFloat32, nccl::kSum, comms[r], stream[r]);
    }
    EXPECT_EQ(lib.ncclGroupEnd(), 0);
    return status;
  }
  std::vector<float> answer(int r) {
    std::vector<float> out(kCount);
    rt->setDevice(r);
    EXPECT_EQ(rt->streamSynchronize(stream[r]), 0);
    EXPECT_EQ(rt->memcpy(out.data(), recv[r], kCount * 4, CopyKind::DeviceToHost), 0);
    return out;
  }

  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  CollectiveLibrary lib;
  nccl::Comm comms[2] = {};
  void* send[2] = {};
  void* recv[2] = {};
  GpuStream stream[2] = {};
};

float sumAt(size_t i) { return 3.0f + 2.0f * static_cast<float>(i / 4); }

TEST(SimCollective, AnAllReduceWritesTheSumOnEveryCard) {
  Pair p("{}");
  EXPECT_EQ(p.lib.version, 22809);
  EXPECT_NE(p.lib.ncclCommAbort, nullptr);
  ASSERT_EQ(p.init(), 0);
  ASSERT_EQ(p.allReduce(), 0);
  for (int r = 0; r < 2; ++r) {
    const std::vector<float> got = p.answer(r);
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], sumAt(i)) << "card " << r << " element " << i;
  }
  for (int r = 0; r < 2; ++r) EXPECT_EQ(p.lib.ncclCommDestroy(p.comms[r]), 0);
}

TEST(SimCollective, DescribedFaultsReachTheCaller) {
  struct Case {
    const char* collective;
    int card;
    size_t element;
    float want;
  };
  const float wrong = [] {
    float f = sumAt(5);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits ^= 0x10;
    std::memcpy(&f, &bits, 4);
    return f;
  }();
  const Case cases[] = {
      {R"({"faults": [{"kind": "wrong_element", "rank": 1, "element": 5, "xor": 16}]})", 1, 5, wrong},
      {R"({"faults": [{"kind": "wrong_element", "rank": 1, "element": 5, "xor": 16}]})", 0, 5, sumAt(5)},
      {R"({"faults": [{"kind": "unwritten_element", "rank": 0, "element": 3}]})", 0, 3, -1.0f},
      {R"({"faults": [{"kind": "unwritten_element", "rank": 0, "element": 3, "nth": 2}]})", 0, 3, sumAt(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collective);
    Pair p(c.collective);
    ASSERT_EQ(p.init(), 0);
    ASSERT_EQ(p.allReduce(), 0);
    const std::vector<float> got = p.answer(c.card);
    EXPECT_EQ(got[c.element], c.want);
    EXPECT_EQ(got[c.element + 1], sumAt(c.element + 1));
    for (int r = 0; r < 2; ++r) EXPECT_EQ(p.lib.ncclCommDestroy(p.comms[r]), 0);
  }
}

TEST(SimCollective, VersionInitialisationAndAbortAreTheDescriptions) {
  Pair p(R"({"version": 22601, "abort": false, "init_status": 1})");
  EXPECT_EQ(p.lib.version, 22601);
  EXPECT_EQ(p.lib.ncclCommAbort, nullptr);
  const int status = p.init();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ncclErrorText(p.lib, status), "unhandled cuda error (run with NCCL_DEBUG=INFO for details)");
}

TEST(SimCollective, AHungAllReduceEndsOnAbortOrWhenHangsAreReleased) {
  Pair p(R"({"faults": [{"kind": "hang"}]})");
  ASSERT_EQ(p.init(), 0);
  ASSERT_EQ(p.allReduce(), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(p.rt->streamQuery(p.stream[0]), gpu_status::kNotReady);
  EXPECT_EQ(p.rt->streamQuery(p.stream[1]), gpu_status::kNotReady);
  ASSERT_EQ(p.lib.ncclCommAbort(p.comms[0]), 0);
  EXPECT_EQ(p.rt->streamSynchronize(p.stream[0]), 0);  // the aborted card's stream goes on
  EXPECT_EQ(p.rt->streamQuery(p.stream[1]), gpu_status::kNotReady);
  p.machine->releaseHangs();
  p.rt->setDevice(1);
  EXPECT_EQ(p.rt->streamSynchronize(p.stream[1]), gpu_status::kLaunchFailure);
  p.rt->getLastError();
  EXPECT_EQ(p.lib.ncclCommDestroy(p.comms[1]), 0);  // the aborted one is gone already
}

}  // namespace
}  // namespace xk::sim_collective_test
