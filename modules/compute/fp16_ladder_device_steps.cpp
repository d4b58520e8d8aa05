#include "modules/compute/fp16_ladder_device_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/metric_ids.h"
#include "modules/compute/fp16_ladder_kernels.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

constexpr size_t kLimbs = 12;

bool wrongWord(uint32_t card, uint32_t predicted) { return card != kUnwrittenWord32 && card != predicted; }

// The FP16 word as significand * 2^(exponent - 10); false for an infinity or NaN.
bool halfTerm(uint16_t h, uint32_t* significand, int* exponent) {
  const uint32_t f = (h >> 10) & 0x1Fu;
  if (f == 0x1Fu) return false;
  *significand = (h & 0x3FFu) | (f != 0 ? 0x400u : 0u);
  *exponent = f != 0 ? static_cast<int>(f) - 15 : -14;
  return true;
}

}  // namespace

void ExactSum384::add(uint64_t magnitude, int position, bool subtract) {
  if (position < 0) return;
  uint32_t term[kLimbs] = {};
  const size_t at = static_cast<size_t>(position) / 32;
  const unsigned shift = static_cast<unsigned>(position) % 32;
  const unsigned __int128 shifted = static_cast<unsigned __int128>(magnitude) << shift;
  for (size_t i = 0; i < 3 && at + i < kLimbs; ++i) term[at + i] = static_cast<uint32_t>(shifted >> (32 * i));
  uint64_t carry = subtract ? 1 : 0;
  for (size_t i = 0; i < kLimbs; ++i) {
    const uint64_t t = subtract ? uint64_t{~term[i]} : uint64_t{term[i]};
    const uint64_t s = uint64_t{limb[i]} + t + carry;
    limb[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
}

ExactSum384 ExactSum384::magnitude() const {
  if (!negative()) return *this;
  ExactSum384 out;
  uint64_t carry = 1;
  for (size_t i = 0; i < kLimbs; ++i) {
    const uint64_t s = uint64_t{static_cast<uint32_t>(~limb[i])} + carry;
    out.limb[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  return out;
}

bool ExactSum384::greaterThan(const ExactSum384& other) const {
  for (size_t i = kLimbs; i-- > 0;) {
    if (limb[i] != other.limb[i]) return limb[i] > other.limb[i];
  }
  return false;
}

ExactSum384 ExactSum384::times(uint32_t factor) const {
  ExactSum384 out;
  uint64_t carry = 0;
  for (size_t i = 0; i < kLimbs; ++i) {
    const uint64_t p = uint64_t{limb[i]} * factor + carry;
    out.limb[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  return out;
}

bool addFloatExact(uint32_t word, ExactSum384& sum, ExactSum384* magnitudes, bool negate) {
  const uint32_t e = (word >> 23) & 0xFFu;
  if (e == 0xFFu) return false;
  const uint64_t significand = (word & 0x7FFFFFu) | (e != 0 ? 0x800000u : 0u);
  const int position = std::max(static_cast<int>(e) - 1, 0);
  const bool sign = (word >> 31) != 0;
  sum.add(significand, position, sign != negate);
  if (magnitudes) magnitudes->add(significand, position, false);
  return true;
}

uint8_t judgeFfmaWord(uint32_t card_word, const uint16_t* a_row, const uint16_t* bt_row, int n, uint32_t accumulator) {
  ExactSum384 e, s;
  if (!addFloatExact(accumulator, e, &s, true)) return 2;
  for (int k = 0; k < n; ++k) {
    uint32_t u = 0, v = 0;
    int ea = 0, eb = 0;
    const bool fa = halfTerm(a_row[k], &u, &ea), fb = halfTerm(bt_row[k], &v, &eb);
    if (!fa || !fb) return 2;
    if (u == 0 || v == 0) continue;
    const bool signs_agree = ((a_row[k] ^ bt_row[k]) & 0x8000u) == 0;
    const int position = ea + eb + 129;
    e.add(uint64_t{u} * v, position, signs_agree);
    s.add(uint64_t{u} * v, position, false);
  }
  if (!addFloatExact(card_word, e, nullptr, false)) return 1;
  const ExactSum384 error = e.magnitude().times(static_cast<uint32_t>((1u << 24) - static_cast<uint32_t>(n)));
  const ExactSum384 bound = s.times(static_cast<uint32_t>(n));
  return error.greaterThan(bound) ? 1 : 0;
}

void attributeWrongWordsToSms(const std::vector<SmLayoutRun>& runs, const std::vector<uint32_t>& predicted, int n,
                              int card_sms, Fp16LadderDeviceSteps& steps) {
  steps.sm_ran = !runs.empty();
  steps.card_sms = card_sms;
  const size_t un = static_cast<size_t>(n), tiles_x = un / 8;
  const size_t layouts = std::min<size_t>(runs.size(), 2);
  std::set<uint32_t> reached;
  std::vector<uint32_t> sms;
  for (size_t l = 0; l < layouts; ++l) {
    const SmLayoutRun& run = runs[l];
    for (uint32_t sm : run.tile_sm) {
      if (sm == kUnmappedTile)
        ++steps.unmapped_tiles;
      else
        reached.insert(sm);
    }
    for (size_t j = 0; j < run.card.size() && j < predicted.size(); ++j) {
      if (!wrongWord(run.card[j], predicted[j])) continue;
      ++steps.layout_wrong[l];
      const size_t tile = (j / un / 16) * tiles_x + (j % un) / 8;
      sms.push_back(tile < run.tile_sm.size() ? run.tile_sm[tile] : kUnmappedTile);
    }
  }
  steps.sms_reached = static_cast<int32_t>(reached.size());
  std::sort(sms.begin(), sms.end());
  sms.erase(std::unique(sms.begin(), sms.end()), sms.end());
  steps.wrong_sms = sms;

  bool same_words = false;
  if (layouts == 2 && steps.layout_wrong[0] > 0 && steps.layout_wrong[0] == steps.layout_wrong[1]) {
    same_words = true;
    const std::vector<uint32_t>& c0 = runs[0].card;
    const std::vector<uint32_t>& c1 = runs[1].card;
    for (size_t j = 0; j < c0.size() && j < c1.size() && j < predicted.size() && same_words; ++j) {
      const bool w0 = wrongWord(c0[j], predicted[j]), w1 = wrongWord(c1[j], predicted[j]);
      if (w0 != w1 || (w0 && c0[j] != c1[j])) same_words = false;
    }
  }
  const bool both_wrong = layouts == 2 && steps.layout_wrong[0] > 0 && steps.layout_wrong[1] > 0;
  if (steps.layout_wrong[0] == 0 && steps.layout_wrong[1] == 0)
    steps.sm_verdict = 0;
  else if (both_wrong && steps.wrong_sms.size() == 1 && steps.wrong_sms[0] != kUnmappedTile)
    steps.sm_verdict = same_words ? 2 : 1;
  else
    steps.sm_verdict = same_words ? 3 : 4;
}

Result<Unit> runLadderDeviceSteps(GpuRuntime& rt, int n, const std::vector<uint16_t>& a, const std::vector<uint16_t>& bt,
                                  const std::vector<float>& c0, const std::vector<uint32_t>& predicted,
                                  const std::vector<uint32_t>& finding, const uint32_t* dA, const uint32_t* dBt,
                                  const float* dC0, Fp16LadderDeviceSteps& steps) {
  const size_t un = static_cast<size_t>(n);
  const uint64_t count = uint64_t{un} * un;

  // L3b
  std::vector<uint32_t> rows, cols;
  std::vector<size_t> at;
  for (size_t i = 0; i < finding.size() && i < predicted.size() && rows.size() < kFfmaWordLimit; ++i) {
    if (!wrongWord(finding[i], predicted[i])) continue;
    rows.push_back(static_cast<uint32_t>(i / un));
    cols.push_back(static_cast<uint32_t>(i % un));
    at.push_back(i);
  }
  if (!rows.empty()) {
    DeviceBuffer<uint32_t> dRows(rt), dCols(rt);
    DeviceBuffer<float> dOut(rt);
    if (int st = dRows.allocate(rows.size())) return gpuCallError(rt, "dRows.allocate(rows.size())", st);
    if (int st = dCols.allocate(cols.size())) return gpuCallError(rt, "dCols.allocate(cols.size())", st);
    if (int st = dOut.allocate(rows.size())) return gpuCallError(rt, "dOut.allocate(rows.size())", st);
    if (int st = rt.memcpy(dRows.get(), rows.data(), rows.size() * sizeof(uint32_t), CopyKind::HostToDevice))
      return gpuCallError(
          rt, "cudaMemcpy(dRows.get(), rows.data(), rows.size() * sizeof(std::uint32_t), cudaMemcpyHostToDevice)", st);
    if (int st = rt.memcpy(dCols.get(), cols.data(), cols.size() * sizeof(uint32_t), CopyKind::HostToDevice))
      return gpuCallError(
          rt, "cudaMemcpy(dCols.get(), cols.data(), cols.size() * sizeof(std::uint32_t), cudaMemcpyHostToDevice)", st);
    const int words = static_cast<int>(rows.size());
    const LaunchShape shape{Dim3{static_cast<uint32_t>((words + 127) / 128), 1, 1}, Dim3{128, 1, 1}, 0, nullptr};
    rt.launch(kFp16LadderFfma, shape,
              Fp16LadderFfmaArgs{reinterpret_cast<const uint16_t*>(dA), reinterpret_cast<const uint16_t*>(dBt), dC0,
                                 dRows.get(), dCols.get(), words, n, dOut.get()});
    if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
    std::vector<float> got(rows.size());
    if (int st = rt.memcpy(got.data(), dOut.get(), got.size() * sizeof(float), CopyKind::DeviceToHost))
      return gpuCallError(rt, "cudaMemcpy(got.data(), dOut.get(), got.size() * sizeof(float), cudaMemcpyDeviceToHost)",
                          st);
    steps.ffma_ran = true;
    for (size_t j = 0; j < rows.size(); ++j) {
      uint32_t word = 0, acc = 0;
      std::memcpy(&word, &got[j], sizeof word);
      if (!c0.empty()) std::memcpy(&acc, &c0[at[j]], sizeof acc);
      const uint8_t r = judgeFfmaWord(word, &a[size_t{rows[j]} * un], &bt[size_t{cols[j]} * un], n, acc);
      if (r == 2) {
        ++steps.ffma_not_judged;
      } else {
        ++steps.ffma_words;
        if (r == 1) ++steps.ffma_outside;
      }
    }
  }

  // L4
  int dev = 0, card_sms = 0;
  if (int st = rt.getDevice(&dev)) return gpuCallError(rt, "cudaGetDevice(&dev)", st);
  if (int st = rt.deviceGetAttribute(&card_sms, DeviceAttr::MultiProcessorCount, dev))
    return gpuCallError(rt, "cudaDeviceGetAttribute(&card_sms, cudaDevAttrMultiProcessorCount, dev)", st);
  const uint64_t tiles = uint64_t{un / 16} * (un / 8);
  DeviceBuffer<float> dC(rt);
  DeviceBuffer<uint32_t> dMap(rt);
  if (int st = dC.allocate(count)) return gpuCallError(rt, "dC.allocate(count)", st);
  if (int st = dMap.allocate(tiles)) return gpuCallError(rt, "dMap.allocate(tiles)", st);
  std::vector<SmLayoutRun> runs(2);
  const int layout[2][2] = {{0, 0}, {1, 4}};
  for (int l = 0; l < 2; ++l) {
    SmLayoutRun& run = runs[static_cast<size_t>(l)];
    if (int st = rt.memset(dC.get(), 0x7F, count * sizeof(float)))
      return gpuCallError(rt, "cudaMemset(dC.get(), 0x7F, count * sizeof(float))", st);
    if (int st = rt.memset(dMap.get(), 0xFF, tiles * sizeof(uint32_t)))
      return gpuCallError(rt, "cudaMemset(dMap.get(), 0xFF, tiles * sizeof(std::uint32_t))", st);
    const LaunchShape shape{Dim3{static_cast<uint32_t>((un / 8 + 3) / 4), static_cast<uint32_t>(un / 16), 1},
                            Dim3{128, 1, 1}, 0, nullptr};
    rt.launch(kFp16LadderSmMma, shape,
              Fp16LadderSmMmaArgs{dA, dBt, dC0, dC.get(), dMap.get(), n, layout[l][0], layout[l][1]});
    if (int st = rt.getLastError()) return gpuCallError(rt, "cudaGetLastError()", st);
    run.card.assign(count, kUnwrittenWord32);
    run.tile_sm.assign(tiles, kUnmappedTile);
    if (int st = rt.memcpy(run.card.data(), dC.get(), count * sizeof(float), CopyKind::DeviceToHost))
      return gpuCallError(rt,
                          "cudaMemcpy(runs[static_cast<size_t>(l)].card.data(), dC.get(), count * sizeof(float), "
                          "cudaMemcpyDeviceToHost)",
                          st);
    if (int st = rt.memcpy(run.tile_sm.data(), dMap.get(), tiles * sizeof(uint32_t), CopyKind::DeviceToHost))
      return gpuCallError(rt,
                          "cudaMemcpy(runs[static_cast<size_t>(l)].tile_sm.data(), dMap.get(), tiles * "
                          "sizeof(std::uint32_t), cudaMemcpyDeviceToHost)",
                          st);
  }
  attributeWrongWordsToSms(runs, predicted, n, card_sms, steps);
  return Unit{};
}

void describeLadderDeviceSteps(const Fp16LadderDeviceSteps& steps, GpuModuleResult& result) {
  if (steps.ffma_ran) {
    setMetric(result, metric::gemm_exact_fp32_words_count, Measurement(double(steps.ffma_words)));
    setMetric(result, metric::gemm_exact_fp32_outside_count, Measurement(double(steps.ffma_outside)));
    const char* verdict = steps.ffma_words == 0 ? "nothing judged, nothing concluded"
                          : steps.ffma_outside == 0
                              ? "the FP32 units give the right dot product on the card's inputs: the tensor unit"
                              : "the FP32 units or the card's inputs are wrong too: not the tensor unit alone";
    char text[400];
    std::snprintf(text, sizeof text,
                  "; L3b on the card's FP32 units: %llu wrong word(s) recomputed by FFMA, %llu outside Higham's bound "
                  "gamma_n sum|a_k b_k| around the exact value, %llu with an infinity or NaN among their inputs (not "
                  "judged) -- %s",
                  static_cast<unsigned long long>(steps.ffma_words), static_cast<unsigned long long>(steps.ffma_outside),
                  static_cast<unsigned long long>(steps.ffma_not_judged), verdict);
    result.evidence += text;
  }
  if (!steps.sm_ran) return;
  setMetric(result, metric::gemm_exact_sm_wrong_words_count,
            Measurement(double(steps.layout_wrong[0] + steps.layout_wrong[1])));
  setMetric(result, metric::gemm_exact_sm_count, Measurement(double(steps.wrong_sms.size())));
  if (steps.sm_verdict == 1 && !steps.wrong_sms.empty())
    setMetric(result, metric::gemm_exact_sm_code, Measurement(double(steps.wrong_sms.front())));
  std::string list;
  for (size_t i = 0; i < steps.wrong_sms.size() && i < 8; ++i) {
    if (i) list += ",";
    list += steps.wrong_sms[i] == kUnmappedTile ? std::string("unmapped") : std::to_string(steps.wrong_sms[i]);
  }
  if (steps.wrong_sms.size() > 8) list += ",...";
  char verdict[200];
  switch (steps.sm_verdict) {
    case 0:
      std::snprintf(verdict, sizeof verdict,
                    "the variant gave the model's answer in both layouts -- the finding did not come back in it");
      break;
    case 1:
      std::snprintf(verdict, sizeof verdict,
                    "every wrong word came from SM %s and moved with the layout -- tied to that SM", list.c_str());
      break;
    case 2:
      std::snprintf(verdict, sizeof verdict,
                    "every wrong word came from SM %s at the same words in both layouts -- that SM and that place not "
                    "told apart",
                    list.c_str());
      break;
    case 3:
      std::snprintf(verdict, sizeof verdict,
                    "the same wrong words in both layouts from SMs %s -- tied to the data or the place, not to one SM",
                    list.c_str());
      break;
    default:
      std::snprintf(verdict, sizeof verdict, "wrong words from SMs %s -- not tied to one SM", list.c_str());
      break;
  }
  char text[480];
  std::snprintf(text, sizeof text,
                "; L4 on the SM-recording variant of our kernel: %llu and %llu wrong word(s) in its two tile layouts; "
                "%s; its tile maps reached %d SM(s) of the card's %d, %llu tile(s) unmapped",
                static_cast<unsigned long long>(steps.layout_wrong[0]),
                static_cast<unsigned long long>(steps.layout_wrong[1]), verdict, steps.sms_reached, steps.card_sms,
                static_cast<unsigned long long>(steps.unmapped_tiles));
  result.evidence += text;
}

}  // namespace xk
