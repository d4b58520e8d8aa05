#include "modules/compute/amd_check_vocabulary.h"

#include <cinttypes>
#include <cstdio>


namespace xk::amd_mma {
namespace {

// Entries -1, 0 or +1 from a 32-bit hash, all arithmetic modulo 2^32.
float hashEntry(uint32_t x) {
  const uint32_t d = (x ^ (x >> 15)) * 0x2C1B3C6Du;
  const uint32_t e = d ^ (d >> 12);
  return static_cast<float>(static_cast<int>(e % 3u) - 1);
}

}  // namespace

const char* mmaInstructionName(int index) {
  static const char* const kNames[] = {
      "mfma f32 16x16x4",          "wmma f16 16x16x16 (gfx11)", "wmma bf16 16x16x16 (gfx11)",
      "wmma iu8 16x16x16 (gfx11)", "wmma iu4 16x16x16 (gfx11)", "wmma f16 16x16x16 (gfx12)",
      "wmma bf16 16x16x16 (gfx12)", "wmma iu8 16x16x16 (gfx12)", "wmma iu4 16x16x16 (gfx12)",
      "wmma fp8 16x16x16 (gfx12)", "mfma f16 16x16x16",         "mfma bf16 16x16x16",
      "mfma bf16 16x16x8",         "mfma i8 16x16x16",          "mfma i8 16x16x32",
      "mfma fp8 16x16x32",
  };
  if (index < 3 || index > 18) return "?";
  return kNames[index - 3];
}

Error hipCallError(GpuRuntime& rt, const char* text, int status) {
  const std::string message = rt.errorString(status);
  return Error{FailureKind::cuda_error,
               std::string(text) + ": " + errorText(message.empty() ? nullptr : message.c_str(), "hip", status)};
}

KnownAnswerOperands makeKnownAnswerOperands() {
  constexpr uint32_t kSide = kKnownAnswerSide;
  KnownAnswerOperands ops;
  ops.a.resize(kSide * kSide);
  ops.b.resize(kSide * kSide);
  ops.c.resize(kSide * kSide);
  for (uint32_t i = 0; i < kSide; ++i) {
    for (uint32_t j = 0; j < kSide; ++j) {
      ops.a[i * kSide + j] = hashEntry(0xC2B2AE3Du + i * 0x9E3779B1u + j * 0x85EBCA77u);
      ops.b[i * kSide + j] = hashEntry(0x85655C7Au + i * 0x9E3779B1u + j * 0x85EBCA77u);
    }
  }
  for (uint32_t i = 0; i < kSide; ++i) {
    for (uint32_t j = 0; j < kSide; ++j) {
      int32_t sum = 0;
      for (uint32_t k = 0; k < kSide; ++k) {
        sum += static_cast<int32_t>(ops.a[i * kSide + k]) * static_cast<int32_t>(ops.b[j * kSide + k]);
      }
      ops.c[i * kSide + j] = sum;
    }
  }
  return ops;
}

std::string mismatchNote(const char* name, uint64_t wrong, uint64_t compared, uint64_t first_index, double card_value,
                         int64_t right_value) {
  const int len = std::snprintf(nullptr, 0, "%s: %" PRIu64 " of %" PRIu64 " elements wrong, first Out[%" PRIu64
                                "][%" PRIu64 "] = %f where %" PRId64 " is right",
                                name, wrong, compared, first_index / kKnownAnswerSide, first_index % kKnownAnswerSide,
                                card_value, right_value);
  std::string text(static_cast<size_t>(len), '\0');
  std::snprintf(text.data(), text.size() + 1,
                "%s: %" PRIu64 " of %" PRIu64 " elements wrong, first Out[%" PRIu64 "][%" PRIu64 "] = %f where %" PRId64
                " is right",
                name, wrong, compared, first_index / kKnownAnswerSide, first_index % kKnownAnswerSide, card_value,
                right_value);
  return text;
}

}  // namespace xk::amd_mma
