// Is a card the model it claims to be? Compares what a run recorded about each card (identity and
// measured rates) with the reference row its PCI device id names, and writes one block per card.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device_props.h"
#include "core/vendor.h"
#include "hal/reference_data.h"

namespace xk {

// Stored in run documents as their names; never renumber.
enum class AuthenticityLevel : int32_t { authentic = 0, suspect = 1, mismatch = 2 };
enum class Conformance : int32_t { not_checked = 0, nothing_compared = 1, matches = 2, differs = 3, contradicts = 4 };
enum class CheckSource : int32_t { measured = 0, driver = 1, lookup = 2 };
enum class CheckResult : int32_t { agrees = 0, differs = 1, contradicts = 2, not_judged = 3 };

// "authentic", "suspect", "mismatch"; any other value "authentic".
const char* authenticityLevelName(AuthenticityLevel level);
// "not_checked", "nothing_compared", "matches", "differs", "contradicts"; any other "not_checked".
const char* conformanceName(Conformance conformance);
// "measured", "driver", "lookup"; any other value "lookup".
const char* checkSourceName(CheckSource source);
// "agrees", "differs", "contradicts", "not_judged"; any other value "not_judged".
const char* checkResultName(CheckResult result);

// A compared value: a text when `text` is not empty, else a number.
struct CheckValue {
  double number = 0;
  std::string text;
};

struct AuthCheck {
  std::string feature;
  CheckValue reference;  // what the reference row or the claim says
  CheckValue reading;    // what the card showed
  CheckSource source = CheckSource::lookup;
  CheckResult result = CheckResult::not_judged;
};

struct AuthFinding {
  std::string code;
  std::string detail;
  AuthenticityLevel level = AuthenticityLevel::authentic;
};

struct AuthenticityResult {
  AuthenticityLevel status = AuthenticityLevel::authentic;  // the highest level of the findings
  std::vector<AuthFinding> findings;
  bool verified_against_reference = false;
  std::vector<AuthCheck> checks;
  Conformance conformance = Conformance::not_checked;
  bool verdict_capped = false;
};

// One card's facts and its reference row. Unknown numbers are 0, unknown texts empty.
struct SkuCheckInput {
  bool has_reference = false;  // a row was found by device id
  Vendor vendor = kNoVendor;
  std::string model;
  std::string arch;
  std::string die;
  uint32_t mem_bus_bits = 0;
  VramType ref_mem_type = VramType::unknown;
  double measured_fp64_tflops = 0;
  double measured_rays = 0;
  double ref_fp64_tflops = 0;
  int32_t ref_rt_cores = -1;  // -1 = unknown
  uint64_t vram_bytes = 0;
  int32_t sm_count = 0;
  std::string compute_capability;
  int32_t ref_mem_gb = 0;
  int32_t ref_sm_count = 0;
  std::string ref_cc;
  bool device_id_shared = false;    // more than one row lists the card's device id
  bool sm_count_ambiguous = false;  // a row listing the id has another SM count than the matched row
  int32_t measured_compute_units = 0;
  double measured_fp64_per_unit_clock = 0;
  bool power_headroom = false;
  double ref_fp32_tflops = 0;
  bool ref_fp_consumer_validated = false;
};

// What the checks measured of one card, as the run recorded it; 0 (false) where no step measured it.
struct CardMeasurements {
  double fp64_tflops = 0;          // the best FP64 GEMM rate, TFLOPS
  double rays = 0;                 // rays traced by a passed ray-tracing step
  int32_t compute_units = 0;       // the compute units the silicon step counted
  double fp64_per_unit_clock = 0;  // FP64 results per compute unit per clock
  bool power_headroom = false;
};

// The measurements of each card by its index in the run.
using CardMeasurementsByIndex = std::map<int64_t, CardMeasurements>;

// Runs the comparisons of one card; without a reference row nothing is compared.
AuthenticityResult checkSkuClaims(const SkuCheckInput& in);

void addAuthCheck(AuthenticityResult& result, const std::string& feature, CheckValue reference, CheckValue reading,
                  CheckSource source, CheckResult outcome);

// The generation a marketing name implies ("Blackwell", "Hopper", "Ampere", "Ada", "Turing"), or "".
std::string generationFromName(const std::string& model);
// The architecture a die name's first two letters imply ("GA102" gives "Ampere"), or "".
std::string archFromDieName(const std::string& die);

// A metric as stored in a run document: the number itself or the number under "v"; else 0.
double metricValue(const nlohmann::json& value);
// "pci_device_id" as stored: a hexadecimal string; 0 for anything else.
int32_t parsePciDeviceId(const nlohmann::json& value);

// The JSON form of a value and of a whole result (members sorted by key).
nlohmann::json checkValueJson(const CheckValue& value);
nlohmann::json authenticityBlock(int64_t gpu_index, const AuthenticityResult& result, const std::string& data_revision);

// One block per card of the document's "gpus", with what the checks measured of it (`measured`, by
// card index; a card it lacks measured nothing), compared with the shipped reference rows (read anew
// on each call) or with the given ones. A member of the wrong type counts as absent; never throws.
nlohmann::json assessAuthenticity(const nlohmann::json& document, const CardMeasurementsByIndex& measured);
nlohmann::json assessAuthenticity(const nlohmann::json& document, const CardMeasurementsByIndex& measured,
                                  const ReferenceData& reference);

}  // namespace xk
