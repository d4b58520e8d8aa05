// The records every fallible operation and every check module report through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xk {

// Values are stored in run documents; never renumber.
enum class FailureKind : int32_t {
  unsupported = 0,
  permission_denied = 1,
  driver_error = 2,
  cuda_error = 3,
  timeout = 4,
  crashed = 5,
  inconclusive = 6,
};

// "unsupported", "permission_denied", ...; any other value reads "unknown".
const char* failureKindName(FailureKind kind);

struct Error {
  FailureKind kind = FailureKind::driver_error;
  std::string context;
};

struct Unit {};

// Exactly one of value and error is engaged.
template <typename T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}
  Result(Error error) : m_error(std::move(error)) {}

  bool ok() const { return m_value.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *m_value; }
  const T& value() const& { return *m_value; }
  T&& value() && { return std::move(*m_value); }
  T* operator->() { return &*m_value; }
  const T* operator->() const { return &*m_value; }
  T& operator*() & { return *m_value; }
  const T& operator*() const& { return *m_value; }

  const Error& error() const& { return *m_error; }
  Error&& error() && { return std::move(*m_error); }

 private:
  std::optional<T> m_value;
  std::optional<Error> m_error;
};

inline Error makeError(FailureKind kind, std::string context) { return Error{kind, std::move(context)}; }

// Values are stored in run documents; never renumber.
enum class Status : int32_t { Pass = 0, Warning = 1, Fail = 2, Inconclusive = 3 };

// "Pass", "Warning", "Fail", "Inconclusive"; any other value reads "Unknown".
const char* statusName(Status status);
// Fail 3, Warning 2, Inconclusive 1, Pass 0; a value outside the enumeration ranks 0.
int statusRank(Status status);

enum class ThermalPhase : uint8_t { none = 0, cold_idle = 1, warming = 2, plateau = 3, hot_unasserted = 4 };
enum class LoadPhase : uint8_t { none = 0, idle = 1, ramp = 2, steady = 3, tail = 4 };
// Document names; "" for none.
const char* thermalPhaseName(ThermalPhase phase);
const char* loadPhaseName(LoadPhase phase);

struct Measurement {
  double v = 0;
  int32_t n = 0;             // samples behind the value; 0 = not counted
  double sd = -1.0;          // spread; negative = none
  ThermalPhase thermal = ThermalPhase::none;
  LoadPhase load = LoadPhase::none;
  std::string window;
  std::vector<double> w;     // per-window or per-sample values

  Measurement() = default;
  Measurement(double value) : v(value) {}

  // A plain measurement is written as a bare number. A NaN spread counts as none.
  bool plain() const {
    return n <= 0 && !(sd >= 0) && thermal == ThermalPhase::none && load == LoadPhase::none && window.empty() &&
           w.size() < 2;
  }
};

struct FaultUnit {
  int32_t unit = 0;
  uint64_t errors = 0;
};

struct MismatchRecord {
  uint64_t index = 0;
  uint64_t xor_ = 0;  // expected XOR read; document key "xor"
  uint64_t flipped_to_1 = 0;
  std::string pattern;
  std::string leg;
  int32_t pass = 0;
  double t_s = 0;
};

struct GpuModuleResult {
  int32_t gpu_index = -1;
  Status status = Status::Inconclusive;
  std::map<std::string, Measurement> metrics;
  std::string evidence;
  std::optional<Error> failure;
  std::vector<FaultUnit> fault_units;
  std::vector<MismatchRecord> mismatches;
};

struct ModuleResult {
  std::string module;  // the step name
  std::string stage;
  Status status = Status::Inconclusive;
  double seconds = 0;
  std::vector<GpuModuleResult> per_gpu;
};

// Stores m under the catalog name of the metric id, replacing a previous value.
void setMetric(GpuModuleResult& result, uint16_t metric_id, const Measurement& m);
double metricValueOrZero(const GpuModuleResult& result, const std::string& name);
std::optional<double> findMetricValue(const GpuModuleResult& result, const std::string& name);
bool hasMetric(const GpuModuleResult& result, const std::string& name);

// The most severe card status (first wins ties); Inconclusive when there are no cards.
Status worstStatus(const std::vector<GpuModuleResult>& per_gpu);
// b when it is strictly more severe than a, else a.
Status worseStatus(Status a, Status b);

// The API's own message when given, else family + " error " + code.
std::string errorText(const char* message, const char* family, int32_t code);

// Fragments of the runtime messages after which a card's context can no longer be used (and one
// text of a lost device on Metal), in the order they are tried.
inline constexpr const char* kDeviceLostPhrases[] = {
    "the launch timed out",   "unspecified launch failure", "uncorrectable ECC",
    "busy or unavailable",    "hardware stack error",       "an illegal memory access",
    "an illegal instruction", "device lost: Metal command buffer error",
};

// The text holds one of the phrases (plain, case-sensitive substring).
bool mentionsDeviceLoss(const std::string& context);
// True for a failed GPU call (kind cuda_error) whose text holds one of the phrases: the card's context
// is gone and no later call on it can be trusted; not a wrong answer a check caught.
bool isDeviceLostError(const Error& error);

// A card's worker ended on a host exception: keeps a Fail verdict, otherwise records a crash.
void noteHostException(GpuModuleResult& result, int32_t gpu_index, const std::string& what);
// Inconclusive with a driver_error failure "<what> produced no credible result on this card".
void markNoCredibleResult(GpuModuleResult& result, const std::string& what);

}  // namespace xk
