// A stand-in for the range profiler's libraries (CUPTI and the Perf SDK host and target
// libraries, all three names one file) on the simulated driver. It holds the program to the
// toolkit headers' records and order: a record whose structSize is below the header's _STRUCT_SIZE
// is refused with CUPTI_ERROR_INVALID_PARAMETER (NVPA_STATUS_INVALID_ARGUMENT on the host side),
// a call out of the profiler's order with CUPTI_ERROR_INVALID_OPERATION; each refusal is logged.
// It counts a range with the simulated card's DRAM read counters, reached through the context
// handle (hal/sim/sim_profiler_port.h), and evaluates the read metrics from them.
//
// XK_FAKE_CUPTI_SCRIPT names a JSON file: {"fail": {"<entry point>": <code>}, "chip": "AD102",
// "passes": 1, "ranges": <count written at flush>, "supported": 3}. XK_FAKE_CUPTI_LOG names a file
// that gets one line per call ("<entry point>") and per refusal ("refused <entry point>: <why>").
#include <cupti_profiler_target.h>
#include <cupti_range_profiler.h>
#include <cupti_result.h>
#include <cupti_target.h>
#include <nvperf_cuda_host.h>
#include <nvperf_host.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hal/sim/sim_profiler_port.h"

namespace {

constexpr int kMaxPartitions = 64;
constexpr char kConfigMagic[8] = "XKCFG01";
constexpr char kPrefixMagic[8] = "XKPFX01";
constexpr char kDataMagic[8] = "XKCDI01";
constexpr char kAvailabilityMagic[8] = "XKAVL01";
constexpr const char* kRawCounter = "fbpa__dram_read_bytes_raw";
constexpr const char* kKnownChips[] = {"TU102", "GA100", "GA102", "AD102", "GH100", "GB100", "GB202"};

struct ConfigImage {
  char magic[8];
  uint64_t passes;
};
struct Prefix {
  char magic[8];
  uint64_t raw_metrics;
};
struct CounterData {
  char magic[8];
  uint64_t max_ranges;
  uint64_t ranges;
  uint64_t partitions;
  double bytes[kMaxPartitions];
};

struct Script {
  std::map<std::string, int> fail;
  std::string chip = "AD102";
  uint64_t passes = 1;
  int64_t ranges = -1;
  int supported = CUPTI_PROFILER_CONFIGURATION_SUPPORTED;
};

struct State {
  bool loaded = false;
  Script script;
  std::string log_path;
  bool initialized = false;
  bool session = false;
  bool config = false;
  bool pass = false;
  bool profiling = false;
  bool range = false;
  const XkSimProfilerPort* port = nullptr;
  CounterData* image = nullptr;
  uint64_t config_passes = 0;
  uint64_t passes_done = 0;
  std::vector<double> at_push;
  std::vector<double> counted;  // the range of the first pass
  bool range_counted = false;
};

std::mutex g_mu;
State g_state;

State& state() {
  State& s = g_state;
  if (s.loaded) return s;
  s.loaded = true;
  if (const char* log = std::getenv("XK_FAKE_CUPTI_LOG")) s.log_path = log;
  if (const char* path = std::getenv("XK_FAKE_CUPTI_SCRIPT")) {
    std::ifstream in(path);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_object()) {
      if (doc.contains("fail") && doc["fail"].is_object()) {
        for (auto& [k, v] : doc["fail"].items()) {
          if (v.is_number_integer()) s.script.fail[k] = v.get<int>();
        }
      }
      if (doc.contains("chip") && doc["chip"].is_string()) s.script.chip = doc["chip"].get<std::string>();
      if (doc.contains("passes") && doc["passes"].is_number_unsigned()) s.script.passes = doc["passes"].get<uint64_t>();
      if (doc.contains("ranges") && doc["ranges"].is_number_integer()) s.script.ranges = doc["ranges"].get<int64_t>();
      if (doc.contains("supported") && doc["supported"].is_number_integer()) s.script.supported = doc["supported"].get<int>();
    }
  }
  return s;
}

void log(const std::string& line) {
  State& s = state();
  if (s.log_path.empty()) return;
  if (FILE* f = std::fopen(s.log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The start of every entry point: logs the call, then answers a refusal or a scripted failure
// (non-zero), or 0 to go on.
int enter(const char* entry, size_t size, size_t header_size, int refuse_code) {
  log(entry);
  if (size < header_size) {
    log(std::string("refused ") + entry + ": structSize " + std::to_string(size) + " < " + std::to_string(header_size));
    return refuse_code;
  }
  auto it = state().script.fail.find(entry);
  if (it != state().script.fail.end()) return it->second;
  return 0;
}

CUptiResult outOfOrder(const char* entry, const char* why) {
  log(std::string("refused ") + entry + ": " + why);
  return CUPTI_ERROR_INVALID_OPERATION;
}

#define ENTER_CUPTI(entry, params, size_macro)                                         \
  std::lock_guard<std::mutex> lock(g_mu);                                              \
  if (params == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;                         \
  if (int r_ = enter(entry, params->structSize, size_macro, CUPTI_ERROR_INVALID_PARAMETER)) \
    return static_cast<CUptiResult>(r_);                                               \
  State& s = state();                                                                  \
  (void)s

#define ENTER_NVPW(entry, params, size_macro)                                          \
  std::lock_guard<std::mutex> lock(g_mu);                                              \
  if (params == nullptr) return NVPA_STATUS_INVALID_ARGUMENT;                          \
  if (int r_ = enter(entry, params->structSize, size_macro, NVPA_STATUS_INVALID_ARGUMENT)) \
    return static_cast<NVPA_Status>(r_);                                               \
  State& s = state();                                                                  \
  (void)s

const XkSimProfilerPort* portOf(CUcontext ctx) {
  const auto* port = reinterpret_cast<const XkSimProfilerPort*>(ctx);
  if (port == nullptr || port->magic != XK_SIM_PROFILER_PORT_MAGIC) return nullptr;
  return port;
}

std::vector<double> countersOf(const XkSimProfilerPort* port) {
  std::vector<double> bytes(static_cast<size_t>(std::clamp(port->partition_count(port->card), 0, kMaxPartitions)), 0.0);
  const int n = port->dram_read_bytes(port->card, bytes.data(), static_cast<int>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max(n, 0)));
  return bytes;
}

bool knownChip(const char* chip) {
  if (chip == nullptr) return false;
  for (const char* c : kKnownChips) {
    if (std::strcmp(c, chip) == 0) return true;
  }
  return false;
}

bool validData(const uint8_t* image, size_t size) {
  return image != nullptr && size >= sizeof(CounterData) && std::memcmp(image, kDataMagic, 8) == 0;
}

struct Evaluator {
  bool attributes = false;
};
Evaluator g_evaluator;
struct RawConfig {
  bool in_group = false;
  size_t metrics = 0;
  size_t max_passes = 0;
  bool generated = false;
};
struct Builder {
  size_t metrics = 0;
};

}  // namespace

extern "C" {

// ---- CUPTI

CUptiResult cuptiGetResultString(CUptiResult result, const char** str) {
  if (str == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  switch (result) {
    case CUPTI_SUCCESS: *str = "CUPTI_SUCCESS"; break;
    case CUPTI_ERROR_INVALID_PARAMETER: *str = "CUPTI_ERROR_INVALID_PARAMETER"; break;
    case CUPTI_ERROR_INVALID_CONTEXT: *str = "CUPTI_ERROR_INVALID_CONTEXT"; break;
    case CUPTI_ERROR_INVALID_OPERATION: *str = "CUPTI_ERROR_INVALID_OPERATION"; break;
    case CUPTI_ERROR_NOT_INITIALIZED: *str = "CUPTI_ERROR_NOT_INITIALIZED"; break;
    case CUPTI_ERROR_INSUFFICIENT_PRIVILEGES: *str = "CUPTI_ERROR_INSUFFICIENT_PRIVILEGES"; break;
    default: *str = "CUPTI_ERROR_UNKNOWN"; break;
  }
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerInitialize(CUpti_Profiler_Initialize_Params* p) {
  ENTER_CUPTI("cuptiProfilerInitialize", p, CUpti_Profiler_Initialize_Params_STRUCT_SIZE);
  if (s.initialized) return outOfOrder("cuptiProfilerInitialize", "already initialised");
  s.initialized = true;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerDeInitialize(CUpti_Profiler_DeInitialize_Params* p) {
  ENTER_CUPTI("cuptiProfilerDeInitialize", p, CUpti_Profiler_DeInitialize_Params_STRUCT_SIZE);
  if (!s.initialized) return outOfOrder("cuptiProfilerDeInitialize", "not initialised");
  if (s.session) return outOfOrder("cuptiProfilerDeInitialize", "a session is open");
  s.initialized = false;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerDeviceSupported(CUpti_Profiler_DeviceSupported_Params* p) {
  ENTER_CUPTI("cuptiProfilerDeviceSupported", p, CUpti_Profiler_DeviceSupported_Params_STRUCT_SIZE);
  if (!s.initialized) return outOfOrder("cuptiProfilerDeviceSupported", "not initialised");
  if (p->api != CUPTI_PROFILER_RANGE_PROFILING) return CUPTI_ERROR_INVALID_PARAMETER;
  p->isSupported = static_cast<CUpti_Profiler_Support_Level>(s.script.supported);
  return CUPTI_SUCCESS;
}

CUptiResult cuptiDeviceGetChipName(CUpti_Device_GetChipName_Params* p) {
  ENTER_CUPTI("cuptiDeviceGetChipName", p, CUpti_Device_GetChipName_Params_STRUCT_SIZE);
  if (!s.initialized) return outOfOrder("cuptiDeviceGetChipName", "not initialised");
  p->pChipName = s.script.chip.c_str();
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerGetCounterAvailability(CUpti_Profiler_GetCounterAvailability_Params* p) {
  ENTER_CUPTI("cuptiProfilerGetCounterAvailability", p, CUpti_Profiler_GetCounterAvailability_Params_STRUCT_SIZE);
  if (!s.initialized) return outOfOrder("cuptiProfilerGetCounterAvailability", "not initialised");
  if (portOf(p->ctx) == nullptr) return CUPTI_ERROR_INVALID_CONTEXT;
  if (p->pCounterAvailabilityImage == nullptr) {
    p->counterAvailabilityImageSize = sizeof kAvailabilityMagic;
    return CUPTI_SUCCESS;
  }
  if (p->counterAvailabilityImageSize < sizeof kAvailabilityMagic) return CUPTI_ERROR_INVALID_PARAMETER;
  std::memcpy(p->pCounterAvailabilityImage, kAvailabilityMagic, sizeof kAvailabilityMagic);
  p->counterAvailabilityImageSize = sizeof kAvailabilityMagic;
  return CUPTI_SUCCESS;
}

namespace {
CUptiResult checkOptions(const char* entry, size_t sizeof_options, const CUpti_Profiler_CounterDataImageOptions* o) {
  if (o == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  const size_t need = CUpti_Profiler_CounterDataImageOptions_STRUCT_SIZE;
  if (sizeof_options < need || o->structSize < need) {
    log(std::string("refused ") + entry + ": counter-data image options of " + std::to_string(o->structSize) + " < " +
        std::to_string(need));
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  if (o->pCounterDataPrefix == nullptr || o->counterDataPrefixSize < sizeof(Prefix) ||
      std::memcmp(o->pCounterDataPrefix, kPrefixMagic, 8) != 0 || o->maxNumRanges == 0 ||
      o->maxNumRangeTreeNodes < o->maxNumRanges || o->maxRangeNameLength == 0) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  return CUPTI_SUCCESS;
}
}  // namespace

CUptiResult cuptiProfilerCounterDataImageCalculateSize(CUpti_Profiler_CounterDataImage_CalculateSize_Params* p) {
  ENTER_CUPTI("cuptiProfilerCounterDataImageCalculateSize", p,
              CUpti_Profiler_CounterDataImage_CalculateSize_Params_STRUCT_SIZE);
  if (CUptiResult r = checkOptions("cuptiProfilerCounterDataImageCalculateSize", p->sizeofCounterDataImageOptions, p->pOptions))
    return r;
  p->counterDataImageSize = sizeof(CounterData);
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerCounterDataImageInitialize(CUpti_Profiler_CounterDataImage_Initialize_Params* p) {
  ENTER_CUPTI("cuptiProfilerCounterDataImageInitialize", p, CUpti_Profiler_CounterDataImage_Initialize_Params_STRUCT_SIZE);
  if (CUptiResult r = checkOptions("cuptiProfilerCounterDataImageInitialize", p->sizeofCounterDataImageOptions, p->pOptions))
    return r;
  if (p->pCounterDataImage == nullptr || p->counterDataImageSize < sizeof(CounterData)) return CUPTI_ERROR_INVALID_PARAMETER;
  CounterData data{};
  std::memcpy(data.magic, kDataMagic, 8);
  data.max_ranges = p->pOptions->maxNumRanges;
  std::memcpy(p->pCounterDataImage, &data, sizeof data);
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerCounterDataImageCalculateScratchBufferSize(
    CUpti_Profiler_CounterDataImage_CalculateScratchBufferSize_Params* p) {
  ENTER_CUPTI("cuptiProfilerCounterDataImageCalculateScratchBufferSize", p,
              CUpti_Profiler_CounterDataImage_CalculateScratchBufferSize_Params_STRUCT_SIZE);
  if (!validData(p->pCounterDataImage, p->counterDataImageSize)) return CUPTI_ERROR_INVALID_PARAMETER;
  p->counterDataScratchBufferSize = 64;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerCounterDataImageInitializeScratchBuffer(
    CUpti_Profiler_CounterDataImage_InitializeScratchBuffer_Params* p) {
  ENTER_CUPTI("cuptiProfilerCounterDataImageInitializeScratchBuffer", p,
              CUpti_Profiler_CounterDataImage_InitializeScratchBuffer_Params_STRUCT_SIZE);
  if (!validData(p->pCounterDataImage, p->counterDataImageSize) || p->pCounterDataScratchBuffer == nullptr ||
      p->counterDataScratchBufferSize < 64) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerBeginSession(CUpti_Profiler_BeginSession_Params* p) {
  ENTER_CUPTI("cuptiProfilerBeginSession", p, CUpti_Profiler_BeginSession_Params_STRUCT_SIZE);
  if (!s.initialized) return outOfOrder("cuptiProfilerBeginSession", "not initialised");
  if (s.session) return outOfOrder("cuptiProfilerBeginSession", "a session is already open");
  const XkSimProfilerPort* port = portOf(p->ctx);
  if (port == nullptr) return CUPTI_ERROR_INVALID_CONTEXT;
  if (!validData(p->pCounterDataImage, p->counterDataImageSize) || p->pCounterDataScratchBuffer == nullptr ||
      p->range != CUPTI_UserRange || p->replayMode != CUPTI_UserReplay || p->maxRangesPerPass == 0 ||
      p->maxLaunchesPerPass < p->maxRangesPerPass) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  s.session = true;
  s.port = port;
  s.image = reinterpret_cast<CounterData*>(p->pCounterDataImage);
  s.passes_done = 0;
  s.range_counted = false;
  s.counted.clear();
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerEndSession(CUpti_Profiler_EndSession_Params* p) {
  ENTER_CUPTI("cuptiProfilerEndSession", p, CUpti_Profiler_EndSession_Params_STRUCT_SIZE);
  if (!s.session) return outOfOrder("cuptiProfilerEndSession", "no session");
  if (s.config) return outOfOrder("cuptiProfilerEndSession", "the configuration is still set");
  s.session = false;
  s.port = nullptr;
  s.image = nullptr;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerSetConfig(CUpti_Profiler_SetConfig_Params* p) {
  ENTER_CUPTI("cuptiProfilerSetConfig", p, CUpti_Profiler_SetConfig_Params_STRUCT_SIZE);
  if (!s.session) return outOfOrder("cuptiProfilerSetConfig", "no session");
  if (s.config) return outOfOrder("cuptiProfilerSetConfig", "a configuration is already set");
  if (p->pConfig == nullptr || p->configSize < sizeof(ConfigImage) || std::memcmp(p->pConfig, kConfigMagic, 8) != 0 ||
      p->minNestingLevel < 1 || p->numNestingLevels < 1 || p->passIndex != 0 || p->targetNestingLevel != p->minNestingLevel) {
    return CUPTI_ERROR_INVALID_PARAMETER;
  }
  ConfigImage config;
  std::memcpy(&config, p->pConfig, sizeof config);
  s.config = true;
  s.config_passes = config.passes;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerUnsetConfig(CUpti_Profiler_UnsetConfig_Params* p) {
  ENTER_CUPTI("cuptiProfilerUnsetConfig", p, CUpti_Profiler_UnsetConfig_Params_STRUCT_SIZE);
  if (!s.config) return outOfOrder("cuptiProfilerUnsetConfig", "no configuration");
  if (s.pass) return outOfOrder("cuptiProfilerUnsetConfig", "a pass is open");
  s.config = false;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerBeginPass(CUpti_Profiler_BeginPass_Params* p) {
  ENTER_CUPTI("cuptiProfilerBeginPass", p, CUpti_Profiler_BeginPass_Params_STRUCT_SIZE);
  if (!s.config) return outOfOrder("cuptiProfilerBeginPass", "no configuration");
  if (s.pass) return outOfOrder("cuptiProfilerBeginPass", "a pass is already open");
  s.pass = true;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerEndPass(CUpti_Profiler_EndPass_Params* p) {
  ENTER_CUPTI("cuptiProfilerEndPass", p, CUpti_Profiler_EndPass_Params_STRUCT_SIZE);
  if (!s.pass) return outOfOrder("cuptiProfilerEndPass", "no pass");
  if (s.profiling) return outOfOrder("cuptiProfilerEndPass", "profiling is still enabled");
  s.pass = false;
  s.passes_done += 1;
  p->passIndex = s.passes_done;
  p->targetNestingLevel = 1;
  p->allPassesSubmitted = s.passes_done >= s.config_passes ? 1 : 0;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerEnableProfiling(CUpti_Profiler_EnableProfiling_Params* p) {
  ENTER_CUPTI("cuptiProfilerEnableProfiling", p, CUpti_Profiler_EnableProfiling_Params_STRUCT_SIZE);
  if (!s.pass) return outOfOrder("cuptiProfilerEnableProfiling", "no pass");
  if (s.profiling) return outOfOrder("cuptiProfilerEnableProfiling", "already enabled");
  s.profiling = true;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerDisableProfiling(CUpti_Profiler_DisableProfiling_Params* p) {
  ENTER_CUPTI("cuptiProfilerDisableProfiling", p, CUpti_Profiler_DisableProfiling_Params_STRUCT_SIZE);
  if (!s.profiling) return outOfOrder("cuptiProfilerDisableProfiling", "not enabled");
  if (s.range) return outOfOrder("cuptiProfilerDisableProfiling", "a range is open");
  s.profiling = false;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerPushRange(CUpti_Profiler_PushRange_Params* p) {
  ENTER_CUPTI("cuptiProfilerPushRange", p, CUpti_Profiler_PushRange_Params_STRUCT_SIZE);
  if (!s.profiling) return outOfOrder("cuptiProfilerPushRange", "profiling not enabled");
  if (s.range) return outOfOrder("cuptiProfilerPushRange", "a range is already open");
  if (p->pRangeName == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
  s.range = true;
  s.at_push = countersOf(s.port);
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerPopRange(CUpti_Profiler_PopRange_Params* p) {
  ENTER_CUPTI("cuptiProfilerPopRange", p, CUpti_Profiler_PopRange_Params_STRUCT_SIZE);
  if (!s.range) return outOfOrder("cuptiProfilerPopRange", "no range");
  s.range = false;
  // The read counters are collected in the first pass.
  if (!s.range_counted) {
    std::vector<double> now = countersOf(s.port);
    s.counted.assign(now.size(), 0.0);
    for (size_t i = 0; i < now.size() && i < s.at_push.size(); ++i) s.counted[i] = now[i] - s.at_push[i];
    s.range_counted = true;
  }
  return CUPTI_SUCCESS;
}

CUptiResult cuptiProfilerFlushCounterData(CUpti_Profiler_FlushCounterData_Params* p) {
  ENTER_CUPTI("cuptiProfilerFlushCounterData", p, CUpti_Profiler_FlushCounterData_Params_STRUCT_SIZE);
  if (!s.session) return outOfOrder("cuptiProfilerFlushCounterData", "no session");
  if (s.pass) return outOfOrder("cuptiProfilerFlushCounterData", "a pass is open");
  if (s.passes_done < s.config_passes) return outOfOrder("cuptiProfilerFlushCounterData", "passes not all submitted");
  const uint64_t ranges = s.script.ranges >= 0 ? static_cast<uint64_t>(s.script.ranges) : (s.range_counted ? 1 : 0);
  s.image->ranges = ranges;
  s.image->partitions = s.counted.size();
  for (size_t i = 0; i < s.counted.size(); ++i) s.image->bytes[i] = s.counted[i];
  p->numRangesDropped = 0;
  p->numTraceBytesDropped = 0;
  return CUPTI_SUCCESS;
}

CUptiResult cuptiRangeProfilerGetCounterDataInfo(CUpti_RangeProfiler_GetCounterDataInfo_Params* p) {
  ENTER_CUPTI("cuptiRangeProfilerGetCounterDataInfo", p, CUpti_RangeProfiler_GetCounterDataInfo_Params_STRUCT_SIZE);
  if (!validData(p->pCounterDataImage, p->counterDataImageSize)) return CUPTI_ERROR_INVALID_PARAMETER;
  p->numTotalRanges = reinterpret_cast<const CounterData*>(p->pCounterDataImage)->ranges;
  return CUPTI_SUCCESS;
}

// ---- Perf SDK host

NVPA_Status NVPW_InitializeHost(NVPW_InitializeHost_Params* p) {
  ENTER_NVPW("NVPW_InitializeHost", p, NVPW_InitializeHost_Params_STRUCT_SIZE);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize(
    NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize_Params* p) {
  ENTER_NVPW("NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize", p,
             NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize_Params_STRUCT_SIZE);
  if (!knownChip(p->pChipName)) return NVPA_STATUS_INVALID_ARGUMENT;
  p->scratchBufferSize = 256;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CUDA_MetricsEvaluator_Initialize(NVPW_CUDA_MetricsEvaluator_Initialize_Params* p) {
  ENTER_NVPW("NVPW_CUDA_MetricsEvaluator_Initialize", p, NVPW_CUDA_MetricsEvaluator_Initialize_Params_STRUCT_SIZE);
  if (!knownChip(p->pChipName) || p->pScratchBuffer == nullptr || p->scratchBufferSize < 256) {
    return NVPA_STATUS_INVALID_ARGUMENT;
  }
  g_evaluator = Evaluator{};
  p->pMetricsEvaluator = reinterpret_cast<NVPW_MetricsEvaluator*>(&g_evaluator);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_MetricsEvaluator_Destroy(NVPW_MetricsEvaluator_Destroy_Params* p) {
  ENTER_NVPW("NVPW_MetricsEvaluator_Destroy", p, NVPW_MetricsEvaluator_Destroy_Params_STRUCT_SIZE);
  return p->pMetricsEvaluator == reinterpret_cast<NVPW_MetricsEvaluator*>(&g_evaluator) ? NVPA_STATUS_SUCCESS
                                                                                        : NVPA_STATUS_INVALID_ARGUMENT;
}

NVPA_Status NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest(
    NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest_Params* p) {
  ENTER_NVPW("NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest", p,
             NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest_Params_STRUCT_SIZE);
  if (p->metricEvalRequestStructSize < NVPW_MetricEvalRequest_STRUCT_SIZE || p->pMetricEvalRequest == nullptr ||
      p->pMetricName == nullptr) {
    return NVPA_STATUS_INVALID_ARGUMENT;
  }
  const std::string name = p->pMetricName;
  const std::string stem = "fbpa__dram_read_bytes.";
  if (name.rfind(stem, 0) != 0) return NVPA_STATUS_INVALID_ARGUMENT;
  const std::string rollup = name.substr(stem.size());
  NVPW_MetricEvalRequest r{};
  r.metricIndex = 0;
  r.metricType = NVPW_METRIC_TYPE_COUNTER;
  if (rollup == "sum") r.rollupOp = NVPW_ROLLUP_OP_SUM;
  else if (rollup == "max") r.rollupOp = NVPW_ROLLUP_OP_MAX;
  else if (rollup == "avg") r.rollupOp = NVPW_ROLLUP_OP_AVG;
  else return NVPA_STATUS_INVALID_ARGUMENT;
  *p->pMetricEvalRequest = r;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_MetricsEvaluator_GetMetricRawDependencies(NVPW_MetricsEvaluator_GetMetricRawDependencies_Params* p) {
  ENTER_NVPW("NVPW_MetricsEvaluator_GetMetricRawDependencies", p,
             NVPW_MetricsEvaluator_GetMetricRawDependencies_Params_STRUCT_SIZE);
  if (p->metricEvalRequestStructSize < NVPW_MetricEvalRequest_STRUCT_SIZE || p->numMetricEvalRequests != 1) {
    return NVPA_STATUS_INVALID_ARGUMENT;
  }
  if (p->ppRawDependencies == nullptr) {
    p->numRawDependencies = 1;
    return NVPA_STATUS_SUCCESS;
  }
  if (p->numRawDependencies < 1) return NVPA_STATUS_INVALID_ARGUMENT;
  p->ppRawDependencies[0] = kRawCounter;
  p->numRawDependencies = 1;
  p->numOptionalRawDependencies = 0;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_MetricsEvaluator_SetDeviceAttributes(NVPW_MetricsEvaluator_SetDeviceAttributes_Params* p) {
  ENTER_NVPW("NVPW_MetricsEvaluator_SetDeviceAttributes", p, NVPW_MetricsEvaluator_SetDeviceAttributes_Params_STRUCT_SIZE);
  if (!validData(p->pCounterDataImage, p->counterDataImageSize)) return NVPA_STATUS_INVALID_ARGUMENT;
  g_evaluator.attributes = true;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_MetricsEvaluator_EvaluateToGpuValues(NVPW_MetricsEvaluator_EvaluateToGpuValues_Params* p) {
  ENTER_NVPW("NVPW_MetricsEvaluator_EvaluateToGpuValues", p, NVPW_MetricsEvaluator_EvaluateToGpuValues_Params_STRUCT_SIZE);
  if (!g_evaluator.attributes) {
    log("refused NVPW_MetricsEvaluator_EvaluateToGpuValues: no device attributes set");
    return NVPA_STATUS_INVALID_OBJECT_STATE;
  }
  if (p->metricEvalRequestStructSize < NVPW_MetricEvalRequest_STRUCT_SIZE || p->numMetricEvalRequests != 1 ||
      p->pMetricValues == nullptr || !validData(p->pCounterDataImage, p->counterDataImageSize)) {
    return NVPA_STATUS_INVALID_ARGUMENT;
  }
  const auto* data = reinterpret_cast<const CounterData*>(p->pCounterDataImage);
  if (p->rangeIndex >= data->ranges || data->partitions > kMaxPartitions) return NVPA_STATUS_INVALID_ARGUMENT;
  double sum = 0;
  double max = 0;
  for (uint64_t i = 0; i < data->partitions; ++i) {
    sum += data->bytes[i];
    max = std::max(max, data->bytes[i]);
  }
  switch (p->pMetricEvalRequests[0].rollupOp) {
    case NVPW_ROLLUP_OP_SUM: *p->pMetricValues = sum; break;
    case NVPW_ROLLUP_OP_MAX: *p->pMetricValues = max; break;
    case NVPW_ROLLUP_OP_AVG: *p->pMetricValues = data->partitions ? sum / static_cast<double>(data->partitions) : 0; break;
    default: return NVPA_STATUS_INVALID_ARGUMENT;
  }
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CUDA_RawMetricsConfig_Create_V2(NVPW_CUDA_RawMetricsConfig_Create_V2_Params* p) {
  ENTER_NVPW("NVPW_CUDA_RawMetricsConfig_Create_V2", p, NVPW_CUDA_RawMetricsConfig_Create_V2_Params_STRUCT_SIZE);
  if (!knownChip(p->pChipName) || p->activityKind != NVPA_ACTIVITY_KIND_PROFILER) return NVPA_STATUS_INVALID_ARGUMENT;
  p->pRawMetricsConfig = reinterpret_cast<NVPA_RawMetricsConfig*>(new RawConfig);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_Destroy(NVPW_RawMetricsConfig_Destroy_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_Destroy", p, NVPW_RawMetricsConfig_Destroy_Params_STRUCT_SIZE);
  delete reinterpret_cast<RawConfig*>(p->pRawMetricsConfig);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_SetCounterAvailability(NVPW_RawMetricsConfig_SetCounterAvailability_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_SetCounterAvailability", p,
             NVPW_RawMetricsConfig_SetCounterAvailability_Params_STRUCT_SIZE);
  if (p->pCounterAvailabilityImage == nullptr || std::memcmp(p->pCounterAvailabilityImage, kAvailabilityMagic, 8) != 0) {
    return NVPA_STATUS_INVALID_ARGUMENT;
  }
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_BeginPassGroup(NVPW_RawMetricsConfig_BeginPassGroup_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_BeginPassGroup", p, NVPW_RawMetricsConfig_BeginPassGroup_Params_STRUCT_SIZE);
  auto* c = reinterpret_cast<RawConfig*>(p->pRawMetricsConfig);
  if (c == nullptr || c->in_group) return NVPA_STATUS_INVALID_OBJECT_STATE;
  c->in_group = true;
  c->max_passes = p->maxPassCount;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_AddMetrics(NVPW_RawMetricsConfig_AddMetrics_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_AddMetrics", p, NVPW_RawMetricsConfig_AddMetrics_Params_STRUCT_SIZE);
  auto* c = reinterpret_cast<RawConfig*>(p->pRawMetricsConfig);
  if (c == nullptr || !c->in_group) return NVPA_STATUS_INVALID_OBJECT_STATE;
  for (size_t i = 0; i < p->numMetricRequests; ++i) {
    if (p->pRawMetricRequests[i].structSize < NVPA_RAW_METRIC_REQUEST_STRUCT_SIZE) {
      log("refused NVPW_RawMetricsConfig_AddMetrics: raw metric request of " +
          std::to_string(p->pRawMetricRequests[i].structSize) + " < " + std::to_string(NVPA_RAW_METRIC_REQUEST_STRUCT_SIZE));
      return NVPA_STATUS_INVALID_ARGUMENT;
    }
  }
  c->metrics += p->numMetricRequests;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_EndPassGroup(NVPW_RawMetricsConfig_EndPassGroup_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_EndPassGroup", p, NVPW_RawMetricsConfig_EndPassGroup_Params_STRUCT_SIZE);
  auto* c = reinterpret_cast<RawConfig*>(p->pRawMetricsConfig);
  if (c == nullptr || !c->in_group) return NVPA_STATUS_INVALID_OBJECT_STATE;
  c->in_group = false;
  // The scripted pass count is what the counters need; a group that allows fewer is refused.
  if (s.script.passes > c->max_passes) return NVPA_STATUS_INSUFFICIENT_SPACE;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_GenerateConfigImage(NVPW_RawMetricsConfig_GenerateConfigImage_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_GenerateConfigImage", p, NVPW_RawMetricsConfig_GenerateConfigImage_Params_STRUCT_SIZE);
  auto* c = reinterpret_cast<RawConfig*>(p->pRawMetricsConfig);
  if (c == nullptr || c->in_group || c->metrics == 0) return NVPA_STATUS_INVALID_OBJECT_STATE;
  c->generated = true;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_GetConfigImage(NVPW_RawMetricsConfig_GetConfigImage_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_GetConfigImage", p, NVPW_RawMetricsConfig_GetConfigImage_Params_STRUCT_SIZE);
  const auto* c = reinterpret_cast<const RawConfig*>(p->pRawMetricsConfig);
  if (c == nullptr || !c->generated) return NVPA_STATUS_INVALID_OBJECT_STATE;
  p->bytesCopied = sizeof(ConfigImage);
  if (p->pBuffer == nullptr) return NVPA_STATUS_SUCCESS;
  if (p->bytesAllocated < sizeof(ConfigImage)) return NVPA_STATUS_INSUFFICIENT_SPACE;
  ConfigImage image{};
  std::memcpy(image.magic, kConfigMagic, 8);
  image.passes = s.script.passes;
  std::memcpy(p->pBuffer, &image, sizeof image);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_RawMetricsConfig_GetNumPasses_V2(NVPW_RawMetricsConfig_GetNumPasses_V2_Params* p) {
  ENTER_NVPW("NVPW_RawMetricsConfig_GetNumPasses_V2", p, NVPW_RawMetricsConfig_GetNumPasses_V2_Params_STRUCT_SIZE);
  const auto* c = reinterpret_cast<const RawConfig*>(p->pRawMetricsConfig);
  if (c == nullptr || !c->generated) return NVPA_STATUS_INVALID_OBJECT_STATE;
  p->numPasses = s.script.passes;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CUDA_CounterDataBuilder_Create(NVPW_CUDA_CounterDataBuilder_Create_Params* p) {
  ENTER_NVPW("NVPW_CUDA_CounterDataBuilder_Create", p, NVPW_CUDA_CounterDataBuilder_Create_Params_STRUCT_SIZE);
  if (!knownChip(p->pChipName)) return NVPA_STATUS_INVALID_ARGUMENT;
  p->pCounterDataBuilder = reinterpret_cast<NVPA_CounterDataBuilder*>(new Builder);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CounterDataBuilder_Destroy(NVPW_CounterDataBuilder_Destroy_Params* p) {
  ENTER_NVPW("NVPW_CounterDataBuilder_Destroy", p, NVPW_CounterDataBuilder_Destroy_Params_STRUCT_SIZE);
  delete reinterpret_cast<Builder*>(p->pCounterDataBuilder);
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CounterDataBuilder_AddMetrics(NVPW_CounterDataBuilder_AddMetrics_Params* p) {
  ENTER_NVPW("NVPW_CounterDataBuilder_AddMetrics", p, NVPW_CounterDataBuilder_AddMetrics_Params_STRUCT_SIZE);
  auto* b = reinterpret_cast<Builder*>(p->pCounterDataBuilder);
  if (b == nullptr) return NVPA_STATUS_INVALID_ARGUMENT;
  for (size_t i = 0; i < p->numMetricRequests; ++i) {
    if (p->pRawMetricRequests[i].structSize < NVPA_RAW_METRIC_REQUEST_STRUCT_SIZE) return NVPA_STATUS_INVALID_ARGUMENT;
  }
  b->metrics += p->numMetricRequests;
  return NVPA_STATUS_SUCCESS;
}

NVPA_Status NVPW_CounterDataBuilder_GetCounterDataPrefix(NVPW_CounterDataBuilder_GetCounterDataPrefix_Params* p) {
  ENTER_NVPW("NVPW_CounterDataBuilder_GetCounterDataPrefix", p,
             NVPW_CounterDataBuilder_GetCounterDataPrefix_Params_STRUCT_SIZE);
  const auto* b = reinterpret_cast<const Builder*>(p->pCounterDataBuilder);
  if (b == nullptr || b->metrics == 0) return NVPA_STATUS_INVALID_OBJECT_STATE;
  p->bytesCopied = sizeof(Prefix);
  if (p->pBuffer == nullptr) return NVPA_STATUS_SUCCESS;
  if (p->bytesAllocated < sizeof(Prefix)) return NVPA_STATUS_INSUFFICIENT_SPACE;
  Prefix prefix{};
  std::memcpy(prefix.magic, kPrefixMagic, 8);
  prefix.raw_metrics = b->metrics;
  std::memcpy(p->pBuffer, &prefix, sizeof prefix);
  return NVPA_STATUS_SUCCESS;
}

}  // extern "C"
