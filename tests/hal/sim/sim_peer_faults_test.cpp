// Faults that name a peer act only on what passes between the two cards.
#include <gtest/gtest.h>

#include <vector>

#include "hal/sim/sim_runtime.h"

namespace xk::sim_peer_faults_test {
namespace {

struct Outcome {
  int status_to_1 = 0;
  int status_to_2 = 0;
  uint32_t word_on_1 = 0;
  uint32_t word_on_2 = 0;
};

// Card 0 copies a word of 7s to cards 1 and 2 (which hold 0s) through `copy`.
Outcome copyFromCard0(SimFault fault, bool peer_call) {
  SimMachineSpec spec;
  for (int i = 0; i < 3; ++i) {
    SimCardSpec c = simCardDefaults(Vendor::NVIDIA, i);
    c.vram_bytes = 16 << 20;
    if (i == 0) c.faults = {fault};
    spec.cards.push_back(c);
  }
  SimMachine m(spec);
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  std::vector<void*> buf(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rt.setDevice(i), 0);
    EXPECT_EQ(rt.malloc(&buf[i], 256), 0);
    EXPECT_EQ(rt.memset(buf[i], i == 0 ? 7 : 0, 256), 0);
  }
  EXPECT_EQ(rt.setDevice(0), 0);
  auto copyTo = [&](int peer) {
    int st = peer_call ? rt.memcpyPeerAsync(buf[peer], peer, buf[0], 0, 256, nullptr)
                       : rt.memcpy(buf[peer], buf[0], 256, CopyKind::DeviceToDevice);
    rt.deviceSynchronize();
    rt.getLastError();
    return st;
  };
  Outcome o;
  o.status_to_1 = copyTo(1);
  o.status_to_2 = copyTo(2);
  EXPECT_EQ(rt.memcpy(&o.word_on_1, buf[1], 4, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(rt.memcpy(&o.word_on_2, buf[2], 4, CopyKind::DeviceToHost), 0);
  for (void* p : buf) rt.free(p);
  return o;
}

TEST(SimPeerFaults, AFaultNamingAPeerHitsOnlyTrafficWithThatPeer) {
  SimFault fails;
  fails.kind = SimFaultKind::call_fails;
  fails.call = "memcpypeerasync";
  fails.status = gpu_status::kPeerAccessUnsupported;
  fails.peer = 2;
  SimFault fails_memcpy = fails;
  fails_memcpy.call = "memcpy";
  SimFault drops;
  drops.kind = SimFaultKind::drop_copy;
  drops.copy_kind = static_cast<int>(CopyKind::DeviceToDevice);
  drops.peer = 1;
  struct Case {
    const char* name;
    SimFault fault;
    bool peer_call;
    Outcome want;
  };
  const uint32_t sevens = 0x07070707;
  const Case cases[] = {
      {"peer copy fails toward card 2 only", fails, true, {0, gpu_status::kPeerAccessUnsupported, sevens, 0}},
      {"plain device copy fails toward card 2 only", fails_memcpy, false,
       {0, gpu_status::kPeerAccessUnsupported, sevens, 0}},
      {"peer copy to card 1 moves nothing", drops, true, {0, 0, 0, sevens}},
      {"plain device copy to card 1 moves nothing", drops, false, {0, 0, 0, sevens}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = copyFromCard0(c.fault, c.peer_call);
    EXPECT_EQ(o.status_to_1, c.want.status_to_1);
    EXPECT_EQ(o.status_to_2, c.want.status_to_2);
    EXPECT_EQ(o.word_on_1, c.want.word_on_1);
    EXPECT_EQ(o.word_on_2, c.want.word_on_2);
  }
}

}  // namespace
}  // namespace xk::sim_peer_faults_test
