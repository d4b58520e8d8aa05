// The simulated card's tensor unit for a warp form run without a card (the bounds tests of the warp
// forms): each matrix call is the instruction of a card of the given compute capability on the
// warp's registers, register by register; a warp form meets no barrier and no lane's collective.
#pragma once

#include <stdexcept>
#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_mma.h"

namespace xk::test {

class WarpMatrixHost : public KernelThread::Host {
 public:
  explicit WarpMatrixHost(int cc = 86) : m_cc(cc) {}
  void barrier() override { throw std::logic_error("a warp form meets no barrier"); }
  void warp(KernelThread::WarpCall&) override { throw std::logic_error("a warp form calls no lane's collective"); }
  void warpMatrix(KernelThread::WarpCall& call) override {
    SimMmaLane lanes[32];
    const auto* c = static_cast<const uint32_t*>(call.c);
    auto* d = static_cast<uint32_t*>(call.d);
    for (uint32_t l = 0; l < 32; ++l) lanes[l] = SimMmaLane{call.a + l, call.b + l, c + l, d + l, 0, 32};
    const std::string bad = simMma(call.mma, call.satfinite, lanes, m_cc);
    if (!bad.empty()) throw std::runtime_error(bad);
  }
  uint64_t nowNs() override { return 0; }
  uint64_t clockKhz() override { return 1; }
  const KernelThread::TwinView& twinView() override { return m_view; }

 private:
  int m_cc;
  KernelThread::TwinView m_view;
};

}  // namespace xk::test
