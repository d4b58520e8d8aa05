/*
 * Sorts AMD cards by prefix tests on their architecture name and answers, from that name, which
 * matrix precisions to measure, with which kernel, and what the silicon can compute. The family
 * number is the hub: it picks the row of peak kernels, from which the own-heater choice takes its
 * fp16 entry, and it marks CDNA cards for the box-wide heat survey. The silicon precision tests
 * use prefixes of their own, so they also know names, such as those beginning "gfx95", that fall
 * into the catch-all family 5.
 */
#include "modules/amd_arch_family.h"

#include <cstring>
#include <initializer_list>

#include "core/metric_ids.h"

namespace xk {

namespace {

const char* orEmpty(const char* name) { return name == nullptr ? "" : name; }

// The comparison covers the whole prefix, so a name shorter than the prefix does not match:
// "gfx11" does not begin with "gfx110".
bool begins(const char* name, const char* prefix) {
  return std::strncmp(orEmpty(name), prefix, std::strlen(prefix)) == 0;
}

bool beginsAny(const char* name, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (begins(name, p)) return true;
  return false;
}

bool gfx94(const char* name) { return beginsAny(name, {"gfx940", "gfx941", "gfx942"}); }
bool cdnaAny(const char* name) { return beginsAny(name, {"gfx908", "gfx90a", "gfx940", "gfx941", "gfx942", "gfx95"}); }

// One row of a family's precision list: name, precision, rate key, peak kernel.
PerfPlanEntry entry(const char* name, GemmPrecision precision, uint16_t metric, int32_t kernel) {
  PerfPlanEntry e;
  e.name = name;
  e.precision = precision;
  e.metric = metric;
  e.kernel = kernel;
  return e;
}

}  // namespace

unsigned amdArchFamily(const char* name) {
  if (begins(name, "gfx110")) return 0;
  if (begins(name, "gfx120")) return 1;
  if (gfx94(name)) return 2;
  if (begins(name, "gfx90a")) return 3;
  if (begins(name, "gfx908")) return 4;
  return 5;
}

bool isCdnaFamily(unsigned family) { return family >= 2 && family <= 4; }

bool isGfx1100To1103(const char* name) { return beginsAny(name, {"gfx1100", "gfx1101", "gfx1102", "gfx1103"}); }

std::vector<PerfPlanEntry> peakPrecisionList(const char* name) {
  using P = GemmPrecision;
  // Peak kernels of each family: bf16, fp16, fp32, fp64, int8, int4 (-1 none), fp8 (-1 none).
  struct Row {
    int32_t bf16, fp16, fp32, fp64, int8, int4, fp8;
  };
  // Indexed by family number, so the rows must stay in the order of amdArchFamily's answers 0 to
  // 4.
  static const Row kRows[] = {
      {4, 3, 0, 1, 5, 6, -1},         // gfx11 WMMA
      {8, 7, 0, 1, 9, 11, 10},        // gfx12 WMMA
      {13, 12, 18, 19, 16, -1, 17},   // gfx94x MFMA
      {13, 12, 18, 19, 15, -1, -1},   // gfx90a MFMA
      {14, 12, 18, 1, 15, -1, -1},    // gfx908 MFMA, FP64 on the vector kernel
  };
  const unsigned family = amdArchFamily(name);
  std::vector<PerfPlanEntry> list;
  // Family 5 has no row in the table and must return before the lookup, which would otherwise read
  // past the end.
  if (family == 5) {
    list.push_back(entry("fp16", P::fp16, metric::gemm_tflops_best_of_fp16, 2));
    list.push_back(entry("fp32", P::fp32, metric::gemm_tflops_best_of_fp32, 0));
    list.push_back(entry("fp64", P::fp64, metric::gemm_tflops_best_of_fp64, 1));
    return list;
  }
  const Row& r = kRows[family];
  list.push_back(entry("bf16", P::bf16, metric::gemm_tflops_best_of_bf16, r.bf16));
  list.push_back(entry("fp16", P::fp16, metric::gemm_tflops_best_of_fp16, r.fp16));
  list.push_back(entry("fp32", P::fp32, metric::gemm_tflops_best_of_fp32, r.fp32));
  list.push_back(entry("fp64", P::fp64, metric::gemm_tflops_best_of_fp64, r.fp64));
  list.push_back(entry("int8", P::int8, metric::gemm_tops_best_of_int8, r.int8));
  if (r.int4 >= 0) list.push_back(entry("int4", P::int4, metric::gemm_tops_best_of_int4, r.int4));
  if (r.fp8 >= 0) list.push_back(entry("fp8", P::fp8e4m3, metric::gemm_tflops_best_of_fp8, r.fp8));
  return list;
}

OwnHeaterKernel chooseOwnHeaterKernel(const char* name, bool own_wmma_present, bool peak_kernels_present) {
  if (isGfx1100To1103(name) && own_wmma_present) return {1, 2};
  if (!peak_kernels_present) return {0, 2};
  // The fp16 entry comes from the same list the perf step measures: "gfx942" gives {2, 12}, an
  // unknown name {2, 2}.
  for (const PerfPlanEntry& e : peakPrecisionList(name))
    if (std::strcmp(e.name, "fp16") == 0) return {2, e.kernel};
  return {0, 2};
}

bool isOwnHeatDefaultDie(const char* name) { return begins(name, "gfx1102") || begins(name, "gfx942"); }

void surveyOwnHeat(const std::vector<OwnHeatCard>& cards, OwnHeatSurvey& survey) {
  survey.all_have_kernel = survey.die_default = survey.all_cdna = false;
  survey.min_read_blocks = 0;
  if (cards.empty()) return;
  // The flags start true and a card can only clear them, which is why an empty list has to return
  // earlier with them false.
  survey.all_have_kernel = survey.die_default = survey.all_cdna = true;
  bool some_cdna = false;
  for (const OwnHeatCard& card : cards) {
    const char* name = card.arch.c_str();
    survey.all_have_kernel = survey.all_have_kernel && card.has_own_kernel && !card.arch.empty();
    survey.die_default = survey.die_default && isOwnHeatDefaultDie(name);
    const bool cdna = isCdnaFamily(amdArchFamily(name));
    survey.all_cdna = survey.all_cdna && cdna;
    some_cdna = some_cdna || cdna;
    // A CDNA card with 100 compute units gives 2400; one whose count is 0 falls back to 96.
    const int32_t blocks = cdna && card.compute_units > 0 ? card.compute_units * 24 : 96;
    // Zero stands for "no card counted yet", so the first card's value is taken as it is.
    if (survey.min_read_blocks == 0 || blocks < survey.min_read_blocks) survey.min_read_blocks = blocks;
  }
  // A gfx942 beside a gfx1102 passes the per-die test on both cards, yet the mix clears the
  // default here.
  survey.die_default = survey.die_default && (survey.all_cdna || !some_cdna);
}

bool archHasMatrixPrecision(const char* name, unsigned precision) {
  switch (precision) {
    case 0:
    case 1:
    case 3: return true;
    case 2: return gfx94(name);
    case 4:
    case 12: return beginsAny(name, {"gfx11", "gfx12"}) || cdnaAny(name);
    case 5:
    case 6: return beginsAny(name, {"gfx12", "gfx940", "gfx941", "gfx942", "gfx95"});
    case 8:
    case 9:
    case 10:
    case 13:
    case 14:
    case 15:
    case 16: return begins(name, "gfx95");
    case 11: return beginsAny(name, {"gfx11", "gfx12"});
    default: return false;
  }
}

bool archHasSparsePrecision(const char* name, unsigned precision) {
  switch (precision) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 12: return beginsAny(name, {"gfx12", "gfx940", "gfx941", "gfx942", "gfx95"});
    case 11: return begins(name, "gfx12");
    default: return false;
  }
}

std::string unmeasuredSiliconPrecisions(const char* name, const std::vector<PerfPlanEntry>& measured) {
  std::string out;
  auto add = [&out](const std::string& item) { out += (out.empty() ? "" : ", ") + item; };
  // The bound matches the highest id the two tests above handle; a new precision needs a case
  // there and a higher bound here.
  for (unsigned id = 0; id <= 16; ++id) {
    const char* label = precisionName(static_cast<GemmPrecision>(id));
    bool listed = false;
    for (const PerfPlanEntry& e : measured) listed = listed || static_cast<unsigned>(e.precision) == id;
    // The measured list silences only the dense label; the sparse one below is added even when the
    // same precision was measured.
    if (archHasMatrixPrecision(name, id) && !listed) add(label);
    if (archHasSparsePrecision(name, id)) add(std::string(label) + " 2:4");
  }
  return out;
}

}  // namespace xk
