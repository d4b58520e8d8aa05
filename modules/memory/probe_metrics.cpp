// Built against the toolkit's own Perf SDK headers: every parameter record is the header's struct,
// sized by its _STRUCT_SIZE macro, and every entry point is resolved at run time from the host
// library the loader opened, with the header's own signature.
#include "modules/memory/probe_metrics.h"

#include <algorithm>
#include <type_traits>

#include "modules/memory/profiler_libraries.h"

#if XK_HAVE_CUPTI_PROFILER
#include <nvperf_cuda_host.h>
#include <nvperf_host.h>
#endif

namespace xk {

#if XK_HAVE_CUPTI_PROFILER

namespace {

// Calls the host library's entry point `fn` with the record `params`; a failure is the call text
// alone. The record's type must be the one the header declares for the entry point.
#define XK_NVPW(fn, call, params)                                                                         \
  do {                                                                                                    \
    static_assert(std::is_same_v<decltype(&::fn), NVPA_Status (*)(std::remove_reference_t<decltype(params)>*)>); \
    auto entry = reinterpret_cast<decltype(&::fn)>(profilerSymbol(ProfilerLibrary::nvperf_host, #fn));   \
    if (entry == nullptr) return Error{FailureKind::cuda_error, std::string(call) + ": the profiler library lacks the entry point"}; \
    if (entry(&(params)) != NVPA_STATUS_SUCCESS) return Error{FailureKind::cuda_error, call};            \
  } while (0)

// data() of an empty vector need not be null, so an empty availability image is turned into an
// explicit null and reaches the library as absent.
const uint8_t* imageOrNull(const std::vector<uint8_t>& image) { return image.empty() ? nullptr : image.data(); }

// A metrics evaluator for the chip, destroyed with its owner.
class Evaluator {
 public:
  // Runs before the members are destroyed, so the scratch buffer the evaluator was built in still
  // exists while it is taken down. If initialize failed, the pointer is null and there is nothing
  // to do.
  ~Evaluator() {
    if (m_evaluator == nullptr) return;
    NVPW_MetricsEvaluator_Destroy_Params d{};
    d.structSize = NVPW_MetricsEvaluator_Destroy_Params_STRUCT_SIZE;
    d.pMetricsEvaluator = m_evaluator;
    // Resolved by hand because XK_NVPW returns an Error, which a destructor cannot do. A missing
    // entry point is passed over silently.
    if (auto fn = reinterpret_cast<decltype(&::NVPW_MetricsEvaluator_Destroy)>(
            profilerSymbol(ProfilerLibrary::nvperf_host, "NVPW_MetricsEvaluator_Destroy"))) {
      fn(&d);
    }
  }

  // Has to succeed before any other method is used, as they all pass m_evaluator on. It asks for
  // the scratch size, allocates the buffer and then has the library build the evaluator in it for
  // this chip.
  Result<Unit> initialize(const std::string& chip, const std::vector<uint8_t>& availability) {
    NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize_Params sz{};
    sz.structSize = NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize_Params_STRUCT_SIZE;
    sz.pChipName = chip.c_str();
    sz.pCounterAvailabilityImage = imageOrNull(availability);
    XK_NVPW(NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize,
            "NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize(&sz)", sz);
    // The evaluator keeps working in this buffer, so it must not be resized or replaced once the
    // initialise call has been given its address.
    m_scratch.assign(sz.scratchBufferSize, 0);
    NVPW_CUDA_MetricsEvaluator_Initialize_Params init{};
    init.structSize = NVPW_CUDA_MetricsEvaluator_Initialize_Params_STRUCT_SIZE;
    init.pScratchBuffer = m_scratch.data();
    init.scratchBufferSize = m_scratch.size();
    init.pChipName = chip.c_str();
    init.pCounterAvailabilityImage = imageOrNull(availability);
    XK_NVPW(NVPW_CUDA_MetricsEvaluator_Initialize, "NVPW_CUDA_MetricsEvaluator_Initialize(&init)", init);
    // Stored after success, so a failed initialisation leaves null and the destructor makes no
    // call.
    m_evaluator = init.pMetricsEvaluator;
    return Unit{};
  }

  // Turns a metric's name into the request record the other two methods take. A name the evaluator
  // does not know for this chip comes back as an error here, before anything is configured.
  Result<NVPW_MetricEvalRequest> request(const char* metric) {
    NVPW_MetricEvalRequest request{};
    NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest_Params cv{};
    cv.structSize = NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest_Params_STRUCT_SIZE;
    cv.pMetricsEvaluator = m_evaluator;
    cv.pMetricName = metric;
    cv.pMetricEvalRequest = &request;
    cv.metricEvalRequestStructSize = NVPW_MetricEvalRequest_STRUCT_SIZE;
    XK_NVPW(NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest,
            "NVPW_MetricsEvaluator_ConvertMetricNameToMetricEvalRequest(&cv)", cv);
    return request;
  }

  // The raw counters the metric depends on, copied out of the evaluator.
  Result<std::vector<std::string>> rawDependencies(const NVPW_MetricEvalRequest& request) {
    // The same record is used for two calls: with no array attached the library reports the number
    // of names, then with the array attached it fills in the pointers.
    NVPW_MetricsEvaluator_GetMetricRawDependencies_Params dep{};
    dep.structSize = NVPW_MetricsEvaluator_GetMetricRawDependencies_Params_STRUCT_SIZE;
    dep.pMetricsEvaluator = m_evaluator;
    dep.pMetricEvalRequests = &request;
    dep.numMetricEvalRequests = 1;
    dep.metricEvalRequestStructSize = NVPW_MetricEvalRequest_STRUCT_SIZE;
    dep.metricEvalRequestStrideSize = sizeof(NVPW_MetricEvalRequest);
    XK_NVPW(NVPW_MetricsEvaluator_GetMetricRawDependencies, "NVPW_MetricsEvaluator_GetMetricRawDependencies(&dep)",
            dep);
    std::vector<const char*> names(dep.numRawDependencies, nullptr);
    dep.ppRawDependencies = names.data();
    XK_NVPW(NVPW_MetricsEvaluator_GetMetricRawDependencies, "NVPW_MetricsEvaluator_GetMetricRawDependencies(&dep)",
            dep);
    std::vector<std::string> out;
    // The second call may rewrite the count, so the loop is bounded by the array's real size as
    // well.
    for (size_t i = 0; i < dep.numRawDependencies && i < names.size(); ++i) {
      // The pointers refer to text held by the library's evaluator, which rawMetricRequests
      // destroys on return, while the names are needed until both images are built.
      if (names[i] != nullptr) out.emplace_back(names[i]);
    }
    return out;
  }

  Result<double> evaluate(const NVPW_MetricEvalRequest& request, const std::vector<uint8_t>& counter_data) {
    // The evaluator takes the device's attributes from the counter data, so this has to precede
    // the evaluation and is repeated for each metric evaluated.
    NVPW_MetricsEvaluator_SetDeviceAttributes_Params da{};
    da.structSize = NVPW_MetricsEvaluator_SetDeviceAttributes_Params_STRUCT_SIZE;
    da.pMetricsEvaluator = m_evaluator;
    da.pCounterDataImage = counter_data.data();
    da.counterDataImageSize = counter_data.size();
    XK_NVPW(NVPW_MetricsEvaluator_SetDeviceAttributes, "NVPW_MetricsEvaluator_SetDeviceAttributes(&da)", da);
    // Room for one result, matching numMetricEvalRequests = 1; evaluating several requests in one
    // call would need an array here.
    double value = 0;
    NVPW_MetricsEvaluator_EvaluateToGpuValues_Params ev2{};
    ev2.structSize = NVPW_MetricsEvaluator_EvaluateToGpuValues_Params_STRUCT_SIZE;
    ev2.pMetricsEvaluator = m_evaluator;
    ev2.pMetricEvalRequests = &request;
    ev2.numMetricEvalRequests = 1;
    ev2.metricEvalRequestStructSize = NVPW_MetricEvalRequest_STRUCT_SIZE;
    ev2.metricEvalRequestStrideSize = sizeof(NVPW_MetricEvalRequest);
    ev2.pCounterDataImage = counter_data.data();
    ev2.counterDataImageSize = counter_data.size();
    // The image holds a single range, which measureProbe has verified before evaluation begins, so
    // index 0 is the probe.
    ev2.rangeIndex = 0;
    // Agrees with the raw requests, which are also marked isolated when the configuration is
    // built.
    ev2.isolated = true;
    ev2.pMetricValues = &value;
    XK_NVPW(NVPW_MetricsEvaluator_EvaluateToGpuValues, "NVPW_MetricsEvaluator_EvaluateToGpuValues(&ev2)", ev2);
    return value;
  }

 private:
  // Backing memory of m_evaluator; the two share one lifetime.
  std::vector<uint8_t> m_scratch;
  NVPW_MetricsEvaluator* m_evaluator = nullptr;
};

// The raw metric requests of the read metrics: every raw dependency once, isolated, keeping its
// per-partition instances. `names` owns the strings the requests point at.
Result<std::vector<NVPA_RawMetricRequest>> rawMetricRequests(const std::string& chip,
                                                             const std::vector<uint8_t>& availability,
                                                             std::vector<std::string>& names) {
  // Needed just to look up names, so it is local; what leaves this function is copied text and
  // plain request records.
  Evaluator evaluator;
  if (Result<Unit> r = evaluator.initialize(chip, availability); !r) return r.error();
  names.clear();
  for (const char* metric : kProbeReadMetrics) {
    Result<NVPW_MetricEvalRequest> request = evaluator.request(metric);
    if (!request) return request.error();
    Result<std::vector<std::string>> deps = evaluator.rawDependencies(*request);
    if (!deps) return deps.error();
    for (std::string& d : *deps) {
      // Metrics can share raw counters, and each is requested once. Dependencies {A, B} and then
      // {B, C} give names {A, B, C}, in order of first appearance.
      if (std::find(names.begin(), names.end(), d) == names.end()) names.push_back(std::move(d));
    }
  }
  // Built in a second loop, after `names` is complete, because each request stores a c_str()
  // pointer. Appending while requests exist could move the strings and leave those pointers
  // dangling.
  std::vector<NVPA_RawMetricRequest> requests;
  for (const std::string& n : names) {
    NVPA_RawMetricRequest r{};
    r.structSize = NVPA_RAW_METRIC_REQUEST_STRUCT_SIZE;
    r.pMetricName = n.c_str();
    r.isolated = true;
    r.keepInstances = true;
    requests.push_back(r);
  }
  // The requests stay valid as long as the caller leaves `names` untouched.
  return requests;
}

// A raw-metrics configuration, destroyed with its owner.
struct RawMetricsConfig {
  // Null until the create call has succeeded, which is how the destructor knows whether there is
  // anything to destroy.
  NVPA_RawMetricsConfig* config = nullptr;
  ~RawMetricsConfig() {
    if (config == nullptr) return;
    NVPW_RawMetricsConfig_Destroy_Params dd{};
    dd.structSize = NVPW_RawMetricsConfig_Destroy_Params_STRUCT_SIZE;
    dd.pRawMetricsConfig = config;
    if (auto fn = reinterpret_cast<decltype(&::NVPW_RawMetricsConfig_Destroy)>(
            profilerSymbol(ProfilerLibrary::nvperf_host, "NVPW_RawMetricsConfig_Destroy"))) {
      fn(&dd);
    }
  }
};

Result<Unit> buildConfigImage(const std::string& chip, const std::vector<uint8_t>& availability,
                              const std::vector<NVPA_RawMetricRequest>& requests, ProbeMetricPlan& plan) {
  // Declared before the first library call, so that whichever later step returns early, the
  // configuration is still destroyed.
  RawMetricsConfig raw;
  NVPW_CUDA_RawMetricsConfig_Create_V2_Params cr{};
  cr.structSize = NVPW_CUDA_RawMetricsConfig_Create_V2_Params_STRUCT_SIZE;
  cr.activityKind = NVPA_ACTIVITY_KIND_PROFILER;
  cr.pChipName = chip.c_str();
  cr.pCounterAvailabilityImage = imageOrNull(availability);
  XK_NVPW(NVPW_CUDA_RawMetricsConfig_Create_V2, "NVPW_CUDA_RawMetricsConfig_Create_V2(&cr)", cr);
  raw.config = cr.pRawMetricsConfig;
  // With no availability image there is nothing to tell the library, and the call is skipped
  // rather than made with a null pointer.
  if (!availability.empty()) {
    NVPW_RawMetricsConfig_SetCounterAvailability_Params sa{};
    sa.structSize = NVPW_RawMetricsConfig_SetCounterAvailability_Params_STRUCT_SIZE;
    sa.pRawMetricsConfig = raw.config;
    sa.pCounterAvailabilityImage = availability.data();
    XK_NVPW(NVPW_RawMetricsConfig_SetCounterAvailability, "NVPW_RawMetricsConfig_SetCounterAvailability(&sa)", sa);
  }
  // The steps depend on each other: metrics are added between the begin and end of a pass group,
  // the image is generated once the group is closed, and it can be copied out or its passes
  // counted after that.
  NVPW_RawMetricsConfig_BeginPassGroup_Params bg{};
  bg.structSize = NVPW_RawMetricsConfig_BeginPassGroup_Params_STRUCT_SIZE;
  bg.pRawMetricsConfig = raw.config;
  // Asks the library to stay within the probe's pass budget while scheduling the counters;
  // planProbeMetrics still compares the resulting number with the same limit.
  bg.maxPassCount = kMaxProbePasses;
  XK_NVPW(NVPW_RawMetricsConfig_BeginPassGroup, "NVPW_RawMetricsConfig_BeginPassGroup(&bg)", bg);
  NVPW_RawMetricsConfig_AddMetrics_Params am{};
  am.structSize = NVPW_RawMetricsConfig_AddMetrics_Params_STRUCT_SIZE;
  am.pRawMetricsConfig = raw.config;
  am.pRawMetricRequests = requests.data();
  am.numMetricRequests = requests.size();
  XK_NVPW(NVPW_RawMetricsConfig_AddMetrics, "NVPW_RawMetricsConfig_AddMetrics(&am)", am);
  NVPW_RawMetricsConfig_EndPassGroup_Params eg{};
  eg.structSize = NVPW_RawMetricsConfig_EndPassGroup_Params_STRUCT_SIZE;
  eg.pRawMetricsConfig = raw.config;
  XK_NVPW(NVPW_RawMetricsConfig_EndPassGroup, "NVPW_RawMetricsConfig_EndPassGroup(&eg)", eg);
  NVPW_RawMetricsConfig_GenerateConfigImage_Params gi{};
  gi.structSize = NVPW_RawMetricsConfig_GenerateConfigImage_Params_STRUCT_SIZE;
  gi.pRawMetricsConfig = raw.config;
  XK_NVPW(NVPW_RawMetricsConfig_GenerateConfigImage, "NVPW_RawMetricsConfig_GenerateConfigImage(&gi)", gi);
  NVPW_RawMetricsConfig_GetConfigImage_Params gc{};
  gc.structSize = NVPW_RawMetricsConfig_GetConfigImage_Params_STRUCT_SIZE;
  gc.pRawMetricsConfig = raw.config;
  XK_NVPW(NVPW_RawMetricsConfig_GetConfigImage, "NVPW_RawMetricsConfig_GetConfigImage(&gc)", gc);
  // The first GetConfigImage call had no buffer and reported the size in bytesCopied; the second
  // copies the image into the buffer allocated here.
  plan.config_image.assign(gc.bytesCopied, 0);
  gc.bytesAllocated = plan.config_image.size();
  gc.pBuffer = plan.config_image.data();
  XK_NVPW(NVPW_RawMetricsConfig_GetConfigImage, "NVPW_RawMetricsConfig_GetConfigImage(&gc)", gc);
  // Keeps just the bytes the second call reports: 4096 announced and 4000 copied leaves 4000. The
  // min means the vector can shrink here but not grow.
  plan.config_image.resize(std::min(gc.bytesCopied, plan.config_image.size()));
  NVPW_RawMetricsConfig_GetNumPasses_V2_Params np{};
  np.structSize = NVPW_RawMetricsConfig_GetNumPasses_V2_Params_STRUCT_SIZE;
  np.pRawMetricsConfig = raw.config;
  XK_NVPW(NVPW_RawMetricsConfig_GetNumPasses_V2, "NVPW_RawMetricsConfig_GetNumPasses_V2(&np)", np);
  // Becomes the bound of measureProbe's replay loop, and so the number of times the probe may be
  // launched.
  plan.passes = np.numPasses;
  return Unit{};
}

// A counter-data builder, destroyed with its owner.
struct CounterDataBuilder {
  NVPA_CounterDataBuilder* builder = nullptr;
  ~CounterDataBuilder() {
    if (builder == nullptr) return;
    NVPW_CounterDataBuilder_Destroy_Params dd{};
    dd.structSize = NVPW_CounterDataBuilder_Destroy_Params_STRUCT_SIZE;
    dd.pCounterDataBuilder = builder;
    if (auto fn = reinterpret_cast<decltype(&::NVPW_CounterDataBuilder_Destroy)>(
            profilerSymbol(ProfilerLibrary::nvperf_host, "NVPW_CounterDataBuilder_Destroy"))) {
      fn(&dd);
    }
  }
};

Result<Unit> buildCounterDataPrefix(const std::string& chip, const std::vector<uint8_t>& availability,
                                    const std::vector<NVPA_RawMetricRequest>& requests, ProbeMetricPlan& plan) {
  // Owns the builder from here on, in the same way as RawMetricsConfig owns its configuration, so
  // early returns release it.
  CounterDataBuilder b;
  NVPW_CUDA_CounterDataBuilder_Create_Params cb{};
  cb.structSize = NVPW_CUDA_CounterDataBuilder_Create_Params_STRUCT_SIZE;
  cb.pChipName = chip.c_str();
  cb.pCounterAvailabilityImage = imageOrNull(availability);
  XK_NVPW(NVPW_CUDA_CounterDataBuilder_Create, "NVPW_CUDA_CounterDataBuilder_Create(&cb)", cb);
  b.builder = cb.pCounterDataBuilder;
  NVPW_CounterDataBuilder_AddMetrics_Params am{};
  am.structSize = NVPW_CounterDataBuilder_AddMetrics_Params_STRUCT_SIZE;
  am.pCounterDataBuilder = b.builder;
  // These must be the same requests the configuration image was built from. The prefix describes
  // the layout of the counter data, and the configuration decides which counters are collected
  // into it.
  am.pRawMetricRequests = requests.data();
  am.numMetricRequests = requests.size();
  XK_NVPW(NVPW_CounterDataBuilder_AddMetrics, "NVPW_CounterDataBuilder_AddMetrics(&am)", am);
  NVPW_CounterDataBuilder_GetCounterDataPrefix_Params gp{};
  gp.structSize = NVPW_CounterDataBuilder_GetCounterDataPrefix_Params_STRUCT_SIZE;
  gp.pCounterDataBuilder = b.builder;
  XK_NVPW(NVPW_CounterDataBuilder_GetCounterDataPrefix, "NVPW_CounterDataBuilder_GetCounterDataPrefix(&gp)", gp);
  // The same size-then-copy exchange as for the configuration image, with the same trimming
  // afterwards.
  plan.counter_data_prefix.assign(gp.bytesCopied, 0);
  gp.bytesAllocated = plan.counter_data_prefix.size();
  gp.pBuffer = plan.counter_data_prefix.data();
  XK_NVPW(NVPW_CounterDataBuilder_GetCounterDataPrefix, "NVPW_CounterDataBuilder_GetCounterDataPrefix(&gp)", gp);
  plan.counter_data_prefix.resize(std::min(gp.bytesCopied, plan.counter_data_prefix.size()));
  return Unit{};
}

}  // namespace

// Fixed when the code is compiled. It says the counter session is in this build, not that the
// profiler libraries could be loaded or that the card supports them.
bool counterSessionBuilt() { return true; }

// Initialises the host library before anything else uses it, then resolves the read metrics to raw
// counters and builds the two images from one list of requests. Any failure discards the partly
// filled plan.
Result<ProbeMetricPlan> planProbeMetrics(const std::string& chip, const std::vector<uint8_t>& availability) {
  NVPW_InitializeHost_Params ih{};
  ih.structSize = NVPW_InitializeHost_Params_STRUCT_SIZE;
  XK_NVPW(NVPW_InitializeHost, "NVPW_InitializeHost(&ih)", ih);
  ProbeMetricPlan plan;
  // The requests point into plan.raw_metrics, so that vector must not change until both images
  // below have been built.
  Result<std::vector<NVPA_RawMetricRequest>> requests = rawMetricRequests(chip, availability, plan.raw_metrics);
  if (!requests) return requests.error();
  if (Result<Unit> r = buildConfigImage(chip, availability, *requests, plan); !r) return r.error();
  if (Result<Unit> r = buildCounterDataPrefix(chip, availability, *requests, plan); !r) return r.error();
  // Checked here so that a plan needing too many launches is refused before any probe runs. It is
  // unsupported, not an error of the library.
  if (plan.passes > kMaxProbePasses) {
    return Error{FailureKind::unsupported, "the read metrics need " + std::to_string(plan.passes) +
                                               " passes, the probe allows " + std::to_string(kMaxProbePasses)};
  }
  return plan;
}

// Expects an image already flushed by a finished session, and the chip and availability the plan
// was made with. An evaluator is created for each call, so nothing carries over from one probe to
// the next.
Result<ProbeReading> evaluateReadMetrics(const std::string& chip, const std::vector<uint8_t>& availability,
                                         const std::vector<uint8_t>& counter_data) {
  Evaluator evaluator;
  if (Result<Unit> r = evaluator.initialize(chip, availability); !r) return r.error();
  // Values are matched to the fields of ProbeReading by position, so the order of
  // kProbeReadMetrics and the order of those fields must be changed together. If one metric fails,
  // the whole reading is given up.
  double values[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    Result<NVPW_MetricEvalRequest> request = evaluator.request(kProbeReadMetrics[i]);
    if (!request) return request.error();
    Result<double> v = evaluator.evaluate(*request, counter_data);
    if (!v) return v.error();
    values[i] = *v;
  }
  return ProbeReading{values[0], values[1], values[2]};
}

#undef XK_NVPW

#else  // built without the toolkit's profiler headers

// The counterpart for a build without the profiler headers, where the two functions below take the
// same arguments and answer "unsupported".
bool counterSessionBuilt() { return false; }

Result<ProbeMetricPlan> planProbeMetrics(const std::string&, const std::vector<uint8_t>&) {
  return Error{FailureKind::unsupported, "the range profiler's counter session is not in this build"};
}

// Keeps callers linking in this build; no counter data is looked at, and the arguments are left
// unnamed because they are not used.
Result<ProbeReading> evaluateReadMetrics(const std::string&, const std::vector<uint8_t>&, const std::vector<uint8_t>&) {
  return Error{FailureKind::unsupported, "the range profiler's counter session is not in this build"};
}

#endif

}  // namespace xk
