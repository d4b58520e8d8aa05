#include "hal/inventory/card_authenticity.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/json_fields.h"
#include "core/vram_type_name.h"

namespace xk {

using nlohmann::json;

namespace {

struct Fp64PerClock {
  const char* cc;
  double scale;
  double cap;
};

// FP64 results per SM per clock by compute capability: `scale` turns the reference FP64:FP32
// ratio into that count, `cap` is the most the SM can issue.
constexpr Fp64PerClock kFp64PerClockTable[] = {
    {"7.5", 128, 4},   {"8.0", 128, 64}, {"8.6", 256, 4},  {"8.9", 256, 4},  {"9.0", 256, 128},
    {"10.0", 256, 128}, {"10.3", 256, 4}, {"12.0", 256, 4}, {"12.1", 256, 4},
};

const Fp64PerClock* fp64PerClockRow(const std::string& cc) {
  for (const Fp64PerClock& row : kFp64PerClockTable) {
    if (cc == row.cc) return &row;
  }
  return nullptr;
}

CheckValue num(double v) { return CheckValue{v, {}}; }
CheckValue text(const std::string& t) { return CheckValue{0, t}; }

double round_to(double v, double decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

void addFinding(AuthenticityResult& r, const char* code, std::string detail, AuthenticityLevel level) {
  r.findings.push_back(AuthFinding{code, std::move(detail), level});
  if (static_cast<int32_t>(level) > static_cast<int32_t>(r.status)) r.status = level;
}

void checkGeneration(const SkuCheckInput& in, AuthenticityResult& r) {
  std::string gen = generationFromName(in.model);
  std::string silicon = archFromDieName(in.die);
  CheckSource source = CheckSource::lookup;
  if (silicon.empty()) {
    silicon = in.arch;
    source = CheckSource::driver;
  }
  if (gen.empty() || silicon.empty()) return;
  bool agree = gen == silicon;
  if (!agree) {
    addFinding(r, "name_arch_mismatch",
               "marketing name implies a " + gen + " part, but the silicon (device id" +
                   (in.die.empty() ? std::string() : " / die " + in.die) + ") is " + silicon +
                   " -- a cross-generation re-mark/reflash; verify the supplier",
               AuthenticityLevel::mismatch);
  }
  addAuthCheck(r, "name_generation", text(gen), text(silicon), source,
               agree ? CheckResult::agrees : CheckResult::contradicts);
}

void checkMemoryClass(const SkuCheckInput& in, AuthenticityResult& r) {
  bool ref_hbm = isHbmType(in.ref_mem_type);
  if ((!ref_hbm && !isGddrType(in.ref_mem_type)) || in.mem_bus_bits == 0) return;
  const std::string bus_class = busWidthClass(in.mem_bus_bits);
  bool bus_hbm = bus_class == "HBM";
  bool bus_gddr = bus_class == "GDDR";
  CheckResult result = CheckResult::not_judged;
  if ((ref_hbm && bus_hbm) || (!ref_hbm && bus_gddr)) {
    result = CheckResult::agrees;
  } else if (bus_hbm || bus_gddr) {
    result = CheckResult::contradicts;
    addFinding(r, "memory_class_mismatch",
               std::string("the device id resolves to ") + (ref_hbm ? "an HBM" : "a GDDR") +
                   " part, but the measured memory bus is " + std::to_string(in.mem_bus_bits) + "-bit (" +
                   (bus_hbm ? "HBM" : "GDDR") +
                   " class) -- the physical memory does not match the claimed SKU; likely a spoofed device id",
               AuthenticityLevel::mismatch);
  }
  addAuthCheck(r, "memory_class", text(vramTypeName(in.ref_mem_type)), num(in.mem_bus_bits), CheckSource::driver,
               result);
}

void checkMemorySize(const SkuCheckInput& in, AuthenticityResult& r) {
  if (in.ref_mem_gb <= 0 || in.vram_bytes == 0) return;
  double gib = static_cast<double>(in.vram_bytes) / 1073741824.0;
  double ratio = gib / in.ref_mem_gb;
  CheckResult result = in.device_id_shared                    ? CheckResult::not_judged
                       : (ratio >= 0.9 && ratio <= 1.1) ? CheckResult::agrees
                                                              : CheckResult::differs;
  addAuthCheck(r, "memory_size", num(in.ref_mem_gb), num(round_to(gib, 2)), CheckSource::driver, result);
}

// The SM count and compute capability checks. A card other than NVIDIA whose units no module
// counted is not compared at all.
void checkUnits(const SkuCheckInput& in, AuthenticityResult& r) {
  bool nvidia = in.vendor == Vendor::NVIDIA;
  if (in.ref_sm_count > 0) {
    int32_t count = 0;
    CheckSource source = CheckSource::measured;
    if (in.measured_compute_units > 0) {
      count = in.measured_compute_units;
    } else if (!nvidia) {
      return;
    } else {
      count = in.sm_count;
      source = CheckSource::driver;
    }
    if (count >= 1) {
      CheckResult result = in.sm_count_ambiguous          ? CheckResult::not_judged
                           : count == in.ref_sm_count ? CheckResult::agrees
                                                          : CheckResult::differs;
      addAuthCheck(r, "sm_count", num(in.ref_sm_count), num(count), source, result);
    }
  }
  if (nvidia && !in.ref_cc.empty() && !in.compute_capability.empty()) {
    addAuthCheck(r, "compute_capability", text(in.ref_cc), text(in.compute_capability), CheckSource::driver,
                 in.ref_cc == in.compute_capability ? CheckResult::agrees : CheckResult::differs);
  }
}

void checkFp64Rate(const SkuCheckInput& in, AuthenticityResult& r) {
  if (in.measured_fp64_tflops <= 0 || in.ref_fp64_tflops <= 0) return;
  double ratio = in.measured_fp64_tflops / in.ref_fp64_tflops;
  CheckResult result = CheckResult::not_judged;
  if (ratio > 5) {
    result = CheckResult::differs;
    char reference[64];
    std::snprintf(reference, sizeof reference, "%f", in.ref_fp64_tflops);
    addFinding(r, "fp64_vec_compute_mismatch",
               "measured FP64 " + std::to_string(static_cast<long long>(in.measured_fp64_tflops)) +
                   " TFLOP/s is an order of magnitude above the reference grade " + reference +
                   " TFLOP/s for the claimed SKU -- an FP64-pipe discontinuity (possible re-mark); corroborate",
               AuthenticityLevel::suspect);
  } else if (ratio >= 0.85) {
    result = CheckResult::agrees;
  }
  addAuthCheck(r, "fp64_rate", num(in.ref_fp64_tflops), num(in.measured_fp64_tflops), CheckSource::measured, result);
}

void checkFp64PerClock(const SkuCheckInput& in, AuthenticityResult& r) {
  if (in.measured_fp64_per_unit_clock <= 0 || in.ref_fp64_tflops <= 0 || in.ref_fp32_tflops <= 0) return;
  const Fp64PerClock* row = fp64PerClockRow(in.ref_cc);
  if (row == nullptr) return;
  double expected = std::min(in.ref_fp64_tflops * row->scale / in.ref_fp32_tflops, row->cap);
  double q = in.measured_fp64_per_unit_clock / expected;
  CheckResult result = CheckResult::not_judged;
  if (q >= 0.8 && q <= 1.1) {
    result = CheckResult::agrees;
  } else if (q >= 2 || (q <= 0.5 && in.power_headroom)) {
    result = CheckResult::differs;
  }
  addAuthCheck(r, "fp64_rate_per_clock", num(round_to(expected, 3)), num(round_to(in.measured_fp64_per_unit_clock, 3)),
               CheckSource::measured, result);
}

void checkRtBlock(const SkuCheckInput& in, AuthenticityResult& r) {
  if (in.vendor != Vendor::NVIDIA || in.measured_rays <= 0 || in.ref_rt_cores != 0) return;
  addFinding(r, "rt_core_unexpected",
             "the raytrace module executed ray queries (RT cores functional) on a die whose reference SKU has zero "
             "RT cores -- the silicon carries an RT block the claimed SKU does not; possible re-mark/harvest, "
             "corroborate",
             AuthenticityLevel::suspect);
  addAuthCheck(r, "rt_block", num(in.ref_rt_cores), num(in.measured_rays), CheckSource::measured,
               CheckResult::differs);
}

Conformance conformanceOf(const std::vector<AuthCheck>& checks) {
  auto any = [&checks](auto pred) { return std::any_of(checks.begin(), checks.end(), pred); };
  if (any([](const AuthCheck& c) { return c.result == CheckResult::contradicts; })) return Conformance::contradicts;
  if (any([](const AuthCheck& c) { return c.result == CheckResult::differs; })) return Conformance::differs;
  if (any([](const AuthCheck& c) { return c.result == CheckResult::agrees && c.source != CheckSource::lookup; })) {
    return Conformance::matches;
  }
  return Conformance::nothing_compared;
}

// A number member of a document object cut toward zero; absent for any other type.
std::optional<int32_t> truncatedMember(const json& object, const char* key) {
  const json* v = jsonMember(object, key);
  return v == nullptr ? std::nullopt : jsonTruncatedInt32(*v);
}

// "vram_bytes" as a count of bytes; values below 1 and other types read as 0.
uint64_t vramBytesOf(const json& card) {
  const json* v = jsonMember(card, "vram_bytes");
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, v->get<int64_t>()));
  double d = v->get<double>();
  if (!(d >= 1)) return 0;
  return d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d);
}

}  // namespace

const char* authenticityLevelName(AuthenticityLevel level) {
  switch (level) {
    case AuthenticityLevel::suspect: return "suspect";
    case AuthenticityLevel::mismatch: return "mismatch";
    case AuthenticityLevel::authentic: break;
  }
  return "authentic";
}

const char* conformanceName(Conformance conformance) {
  switch (conformance) {
    case Conformance::nothing_compared: return "nothing_compared";
    case Conformance::matches: return "matches";
    case Conformance::differs: return "differs";
    case Conformance::contradicts: return "contradicts";
    case Conformance::not_checked: break;
  }
  return "not_checked";
}

const char* checkSourceName(CheckSource source) {
  switch (source) {
    case CheckSource::measured: return "measured";
    case CheckSource::driver: return "driver";
    case CheckSource::lookup: break;
  }
  return "lookup";
}

const char* checkResultName(CheckResult result) {
  switch (result) {
    case CheckResult::agrees: return "agrees";
    case CheckResult::differs: return "differs";
    case CheckResult::contradicts: return "contradicts";
    case CheckResult::not_judged: break;
  }
  return "not_judged";
}

void addAuthCheck(AuthenticityResult& result, const std::string& feature, CheckValue reference, CheckValue reading,
                  CheckSource source, CheckResult outcome) {
  result.checks.push_back(AuthCheck{feature, std::move(reference), std::move(reading), source, outcome});
}

std::string generationFromName(const std::string& model) {
  struct Rule {
    const char* texts[6];
    const char* generation;
  };
  static const Rule kRules[] = {
      {{"B100", "B200", "B300"}, "Blackwell"},
      {{"H100", "H200", "H800"}, "Hopper"},
      {{"A100", "A800", "A40", "A30", "A16", "A10"}, "Ampere"},
      {{"L40", "L4 ", "Ada"}, "Ada"},
      {{"RTX 50"}, "Blackwell"},
      {{"RTX 40"}, "Ada"},
      {{"RTX 30"}, "Ampere"},
      {{"RTX 20", "GTX 16"}, "Turing"},
  };
  for (const Rule& rule : kRules) {
    for (const char* t : rule.texts) {
      if (t != nullptr && model.find(t) != std::string::npos) return rule.generation;
    }
  }
  return "";
}

std::string archFromDieName(const std::string& die) {
  if (die.size() < 2) return "";
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"GA", "Ampere"}, {"AD", "Ada"},    {"GH", "Hopper"}, {"GB", "Blackwell"},
      {"TU", "Turing"}, {"GV", "Volta"}, {"GP", "Pascal"},
  };
  for (const auto& [prefix, arch] : kPrefixes) {
    if (die.compare(0, 2, prefix) == 0) return arch;
  }
  return "";
}

double metricValue(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (auto v = jsonNumber(value, "v")) return *v;
  return 0;
}

int32_t parsePciDeviceId(const json& value) {
  if (!value.is_string()) return 0;
  return static_cast<int32_t>(std::strtoul(value.get_ref<const std::string&>().c_str(), nullptr, 16));
}

AuthenticityResult checkSkuClaims(const SkuCheckInput& in) {
  AuthenticityResult r;
  r.verified_against_reference = in.has_reference;
  if (!in.has_reference) return r;
  checkGeneration(in, r);
  checkMemoryClass(in, r);
  checkMemorySize(in, r);
  checkUnits(in, r);
  checkFp64Rate(in, r);
  checkFp64PerClock(in, r);
  checkRtBlock(in, r);
  r.conformance = conformanceOf(r.checks);
  r.verdict_capped = !(isHbmType(in.ref_mem_type) || in.ref_fp_consumer_validated);
  return r;
}

json checkValueJson(const CheckValue& value) {
  if (!value.text.empty()) return value.text;
  double v = value.number;
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

json authenticityBlock(int64_t gpu_index, const AuthenticityResult& result, const std::string& data_revision) {
  json checks = json::array();
  for (const AuthCheck& c : result.checks) {
    checks.push_back({{"feature", c.feature},
                      {"reference", checkValueJson(c.reference)},
                      {"reading", checkValueJson(c.reading)},
                      {"source", checkSourceName(c.source)},
                      {"result", checkResultName(c.result)}});
  }
  json findings = json::array();
  for (const AuthFinding& f : result.findings) {
    findings.push_back({{"code", f.code}, {"detail", f.detail}, {"level", authenticityLevelName(f.level)}});
  }
  json block = {{"gpu_index", gpu_index},
                {"status", authenticityLevelName(result.status)},
                {"verified_against_reference", result.verified_against_reference},
                {"verdict_capped", result.verdict_capped},
                {"conformance", conformanceName(result.conformance)},
                {"checks", std::move(checks)},
                {"findings", std::move(findings)}};
  if (!data_revision.empty()) block["reference_data_revision"] = data_revision;
  return block;
}

json assessAuthenticity(const json& document, const CardMeasurementsByIndex& measured) {
  return assessAuthenticity(document, measured, sharedReferenceData());
}

json assessAuthenticity(const json& document, const CardMeasurementsByIndex& measured, const ReferenceData& reference) {
  json blocks = json::array();
  const json* gpus = jsonMember(document, "gpus");
  if (gpus == nullptr || !gpus->is_array()) return blocks;
  int64_t count = -1;
  for (const json& card : *gpus) {
    ++count;
    if (!card.is_object()) continue;
    int64_t index = truncatedMember(card, "index").value_or(static_cast<int32_t>(count));

    DeviceProps props;
    props.model = jsonString(card, "model").value_or("");
    props.arch = jsonString(card, "arch").value_or("");
    props.die = jsonString(card, "die").value_or("");
    props.mem_bus_bits = static_cast<uint32_t>(std::max(0, truncatedMember(card, "mem_bus_bits").value_or(0)));
    const json* pci = jsonMember(card, "pci_device_id");
    props.pci_device_id = static_cast<uint32_t>(pci == nullptr ? 0 : parsePciDeviceId(*pci));
    MemoryInfo memory;
    memory.total_bytes = vramBytesOf(card);

    SkuCheckInput in;
    bool by_id = false;
    auto row = findReferenceGpu(reference, props, memory, &by_id);
    if (row && by_id) {
      in.has_reference = true;
      in.vendor = parseVendor(jsonString(card, "vendor").value_or(""));
      in.model = props.model;
      in.arch = props.arch;
      in.die = props.die;
      in.mem_bus_bits = props.mem_bus_bits;
      in.vram_bytes = memory.total_bytes;
      in.sm_count = truncatedMember(card, "sm_count").value_or(0);
      in.compute_capability = jsonString(card, "compute_capability").value_or("");
      in.ref_mem_type = row->mem_type;
      in.ref_fp64_tflops = row->fp64_rate;
      in.ref_rt_cores = row->rt_cores;
      in.ref_mem_gb = row->mem_gb;
      in.ref_sm_count = row->sm_count;
      in.ref_cc = row->cc;
      in.ref_fp32_tflops = row->fp32_tflops.value_or(0.0);
      in.ref_fp_consumer_validated = row->fp_consumer_validated;
      auto id = static_cast<int32_t>(props.pci_device_id >> 16);
      int listing = 0;
      for (const ReferenceGpu& g : reference.gpus) {
        if (std::find(g.device_ids.begin(), g.device_ids.end(), id) == g.device_ids.end()) continue;
        ++listing;
        if (g.sm_count != row->sm_count) in.sm_count_ambiguous = true;
      }
      in.device_id_shared = listing > 1;
      if (const auto it = measured.find(index); it != measured.end()) {
        in.measured_fp64_tflops = it->second.fp64_tflops;
        in.measured_rays = it->second.rays;
        in.measured_compute_units = it->second.compute_units;
        in.measured_fp64_per_unit_clock = it->second.fp64_per_unit_clock;
        in.power_headroom = it->second.power_headroom;
      }
    }
    blocks.push_back(authenticityBlock(index, checkSkuClaims(in), reference.data_revision));
  }
  return blocks;
}

}  // namespace xk
