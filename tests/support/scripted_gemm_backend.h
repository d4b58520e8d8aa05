// A GEMM backend for tests of the gemm step: a card's own backend whose floating products the test
// can replace, precision by precision, with what a broken card, library or driver would hand back.
#pragma once

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/gemm_backend.h"

namespace xk {

enum class ScriptedProduct {
  card,             // the card's own product
  unwritten,        // success, nothing written
  zeros,            // success, every word 0
  scrambled,        // success, every word 0x41414141 (about 12.08): no likeness to any product here
  one_infinity,     // the card's product with word 0 set to +infinity
  refused,          // unsupported
  blind_failure,    // inconclusive (the way a blind kernel fails)
  runtime_failure,  // cuda_error with `failure_text`
};

class ScriptedGemmBackend : public IBlasBackend {
 public:
  ScriptedGemmBackend(IBlasBackend& card, GpuRuntime& rt) : m_card(card), m_rt(rt) {}

  std::map<GemmPrecision, ScriptedProduct> products;  // a listed precision is offered even if the card lacks it
  std::set<GemmPrecision> blind;                      // precisions whose kernel is blind (observes)
  bool only_listed = false;                           // offer no floating precision the map does not list
  bool exact_formats = true;                          // false: no INT8, INT4, FP64 or FP32 exact check
  std::string int4_note;                              // with exact_formats: INT4 refused with this note
  std::string failure_text = "cudaDeviceSynchronize(): an illegal memory access was encountered";

  bool supportsFloatGemm(GemmPrecision p) const override {
    if (products.count(p)) return true;
    return !only_listed && m_card.supportsFloatGemm(p);
  }
  Result<Unit> gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) override {
    const auto it = products.find(p);
    const ScriptedProduct what = it == products.end() ? ScriptedProduct::card : it->second;
    const size_t bytes = size_t(n) * size_t(n) * sizeof(float);
    switch (what) {
      case ScriptedProduct::card: return m_card.gemm(p, n, a, b, c);
      case ScriptedProduct::unwritten: return Unit{};
      case ScriptedProduct::zeros: m_rt.memset(c, 0, bytes); return Unit{};
      case ScriptedProduct::scrambled: m_rt.memset(c, 0x41, bytes); return Unit{};
      case ScriptedProduct::one_infinity: {
        if (auto r = m_card.gemm(p, n, a, b, c); !r) return r;
        const float inf = std::numeric_limits<float>::infinity();
        m_rt.memcpy(c, &inf, sizeof inf, CopyKind::HostToDevice);
        return Unit{};
      }
      case ScriptedProduct::refused: return Error{FailureKind::unsupported, "no kernel for this precision"};
      case ScriptedProduct::blind_failure: return Error{FailureKind::inconclusive, "known-answer test missed"};
      case ScriptedProduct::runtime_failure: break;
    }
    return Error{FailureKind::cuda_error, failure_text};
  }
  bool supportsInt8() const override { return exact_formats && m_card.supportsInt8(); }
  Result<Unit> gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) override { return m_card.gemmInt8(n, a, b, c); }
  bool supportsInt4() const override { return exact_formats && int4_note.empty() && m_card.supportsInt4(); }
  std::string int4RefusalNote() const override { return int4_note; }
  Result<Unit> gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) override { return m_card.gemmInt4(n, a, b, c); }
  bool fp64ExactCertified() const override { return exact_formats && m_card.fp64ExactCertified(); }
  bool fp64ExactObserved() const override { return exact_formats && m_card.fp64ExactObserved(); }
  Result<Unit> gemmFp64(int n, const double* a, const double* b, double* c) override { return m_card.gemmFp64(n, a, b, c); }
  bool fp32ExactObserved() const override { return exact_formats && m_card.fp32ExactObserved(); }
  bool fp32ExactCertified() const override { return exact_formats && m_card.fp32ExactCertified(); }
  bool fp32KeepsSubnormals() const override { return m_card.fp32KeepsSubnormals(); }
  bool observes(GemmPrecision p) const override { return blind.count(p) > 0 || m_card.observes(p); }
  std::string backendNote() const override { return m_card.backendNote(); }
  ExactKernelCode exactKernelCode(GemmPrecision p) const override { return m_card.exactKernelCode(p); }

 private:
  IBlasBackend& m_card;
  GpuRuntime& m_rt;
};

}  // namespace xk
