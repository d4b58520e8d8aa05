// The target half of the localiser's counter session on a card: the range profiler initialised,
// the card's counter availability and chip, and per probe one profiler session over a counter-data
// image of one range, replayed by the program pass by pass, flushed and evaluated by the host half.
// Built against the toolkit's CUPTI headers: every parameter record is the header's struct, sized
// by its _STRUCT_SIZE macro; every entry point is resolved at run time, CUPTI's from the library
// the loader opened and the driver's through the runtime's driver entry points.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "modules/gpu_owners.h"
#include "modules/memory/probe_metrics.h"
#include "modules/memory/profiler_libraries.h"
#include "modules/memory/vram_kernels.h"
#include "modules/memory/vram_localizer.h"

#if XK_HAVE_CUPTI_PROFILER
#include <cupti_profiler_target.h>
#include <cupti_range_profiler.h>
#include <cupti_result.h>
#include <cupti_target.h>
#include <cuda.h>
#endif

namespace xk {

#if XK_HAVE_CUPTI_PROFILER

namespace {

// The counter-data image of one probe: one range, one range-tree node, range names up to 64
// characters.
constexpr uint32_t kProbeRanges = 1;
constexpr uint32_t kProbeRangeNameLength = 64;
// Each pass pushes this same name, so the replayed passes all land in the single range the image
// has room for. Its five characters fit well inside kProbeRangeNameLength.
constexpr const char* kProbeRangeName = "probe";

// The text comes from the library itself, so it can be absent: with the symbol missing, or the
// text left null or empty, the message reads for example "cuptiProfilerBeginSession(&bs): cupti
// error".
std::string cuptiError(const char* call, CUptiResult result) {
  // decltype takes just the header's signature and is not evaluated, so the name creates no
  // link-time dependency on the CUPTI library.
  auto text_of = reinterpret_cast<decltype(&::cuptiGetResultString)>(
      profilerSymbol(ProfilerLibrary::cupti, "cuptiGetResultString"));
  const char* text = nullptr;
  if (text_of) text_of(result, &text);
  return std::string(call) + ": " + (text && *text ? text : "cupti error");
}

// Takes the status as a plain int because the callers hold it that way, including the
// CUDA_ERROR_NOT_INITIALIZED they substitute when an entry point cannot be resolved.
std::string driverError(GpuRuntime& rt, const char* call, int result) {
  auto text_of = reinterpret_cast<decltype(&::cuGetErrorString)>(rt.driverEntryPoint("cuGetErrorString", 6000));
  const char* text = nullptr;
  if (text_of) text_of(static_cast<CUresult>(result), &text);
  return std::string(call) + ": " + (text && *text ? text : "cu error");
}

// CUPTI's entry point `fn` with the record `params` (of the type the header declares for it).
template <typename Params>
Result<Unit> callCupti(const char* fn, const char* call, Params& params) {
  using Fn = CUptiResult (*)(Params*);
  // The cast trusts the type deduced from `params`, so nothing here would notice a record of the
  // wrong type. XK_CUPTI checks it at compile time; a direct call must pair name and record by
  // hand.
  auto entry = reinterpret_cast<Fn>(profilerSymbol(ProfilerLibrary::cupti, fn));
  if (entry == nullptr) {
    return Error{FailureKind::cuda_error, std::string(call) + ": the profiler library lacks the entry point"};
  }
  if (CUptiResult r = entry(&params); r != CUPTI_SUCCESS) return Error{FailureKind::cuda_error, cuptiError(call, r)};
  return Unit{};
}
// On failure the macro returns from the enclosing function, so it fits functions whose result can
// be built from an Error. The destructors below call callCupti directly instead, since they have
// nothing to return.
#define XK_CUPTI(fn, call, params)                                                                        \
  do {                                                                                                    \
    static_assert(std::is_same_v<decltype(&::fn), CUptiResult (*)(std::remove_reference_t<decltype(params)>*)>); \
    if (Result<Unit> r_ = callCupti(#fn, call, params); !r_) return r_.error();                          \
  } while (0)

// A record of the header's type, zeroed, with its size.
template <typename Params>
Params record(size_t size) {
  // Value-initialisation leaves each pointer in the record null and each flag zero, which CUPTI
  // expects of fields the caller does not use. structSize tells the library which layout of the
  // record it was given.
  Params p{};
  p.structSize = size;
  return p;
}

// The profiler initialised; de-initialised with its owner, whatever happened in between.
struct ProfilerScope {
  // Set after cuptiProfilerInitialize has succeeded, so a failed initialisation is not followed by
  // a de-initialisation.
  bool initialized = false;
  ~ProfilerScope() {
    if (!initialized) return;
    auto pde = record<CUpti_Profiler_DeInitialize_Params>(CUpti_Profiler_DeInitialize_Params_STRUCT_SIZE);
    (void)callCupti("cuptiProfilerDeInitialize", "cuptiProfilerDeInitialize(&pde)", pde);
  }
};

// One probe's profiler session on the context: whatever of it is open when its owner goes is
// closed in the reverse order (range, profiling, pass, configuration, session), so no failure
// leaves a session behind for the next probe or the next card.
struct SessionScope {
  // Every closing call below names this context, so it has to be set before the first flag is
  // raised.
  CUcontext ctx = nullptr;
  // Each flag is raised right after its opening call succeeds and lowered, for those closed inside
  // the pass loop, right after the matching close succeeds. A true flag therefore means the
  // destructor still owes a closing call.
  bool session = false;
  bool config = false;
  bool pass = false;
  bool profiling = false;
  bool range = false;
  ~SessionScope() {
    // The order of these blocks matters: each stage was opened inside the next one down, so the
    // innermost has to be closed first. Results are dropped, because a destructor has no caller to
    // report to and the remaining stages must still be closed.
    if (range) {
      auto po = record<CUpti_Profiler_PopRange_Params>(CUpti_Profiler_PopRange_Params_STRUCT_SIZE);
      po.ctx = ctx;
      (void)callCupti("cuptiProfilerPopRange", "cuptiProfilerPopRange(&po)", po);
    }
    if (profiling) {
      auto di = record<CUpti_Profiler_DisableProfiling_Params>(CUpti_Profiler_DisableProfiling_Params_STRUCT_SIZE);
      di.ctx = ctx;
      (void)callCupti("cuptiProfilerDisableProfiling", "cuptiProfilerDisableProfiling(&di)", di);
    }
    if (pass) {
      auto ep = record<CUpti_Profiler_EndPass_Params>(CUpti_Profiler_EndPass_Params_STRUCT_SIZE);
      ep.ctx = ctx;
      (void)callCupti("cuptiProfilerEndPass", "cuptiProfilerEndPass(&ep)", ep);
    }
    if (config) {
      auto us = record<CUpti_Profiler_UnsetConfig_Params>(CUpti_Profiler_UnsetConfig_Params_STRUCT_SIZE);
      us.ctx = ctx;
      (void)callCupti("cuptiProfilerUnsetConfig", "cuptiProfilerUnsetConfig(&us)", us);
    }
    if (session) {
      auto es = record<CUpti_Profiler_EndSession_Params>(CUpti_Profiler_EndSession_Params_STRUCT_SIZE);
      es.ctx = ctx;
      (void)callCupti("cuptiProfilerEndSession", "cuptiProfilerEndSession(&es)", es);
    }
  }
};

// What every probe of one localisation shares.
struct ProbeSession {
  // The runtime, `base` and `sink` are borrowed. cuptiLocalize keeps the sink's buffer alive for
  // as long as probes run, and its caller owns the other two.
  GpuRuntime* rt = nullptr;
  CUcontext ctx = nullptr;
  std::string chip;
  // Used twice: to plan the configuration and again to evaluate each reading, so that both sides
  // work from the same view of the counters.
  std::vector<uint8_t> availability;
  ProbeMetricPlan plan;
  const uint64_t* base = nullptr;
  uint64_t* sink = nullptr;
};

// A counter-data image of one range from the prefix, and its scratch buffer.
Result<Unit> buildCounterDataImage(const ProbeSession& s, std::vector<uint8_t>& image, std::vector<uint8_t>& scratch) {
  // One options record serves both the size query and the initialisation. If the two calls saw
  // different options, the buffer could have the wrong size for the image laid out in it.
  auto options = record<CUpti_Profiler_CounterDataImageOptions>(CUpti_Profiler_CounterDataImageOptions_STRUCT_SIZE);
  options.pCounterDataPrefix = s.plan.counter_data_prefix.data();
  options.counterDataPrefixSize = s.plan.counter_data_prefix.size();
  options.maxNumRanges = kProbeRanges;
  options.maxNumRangeTreeNodes = kProbeRanges;
  options.maxRangeNameLength = kProbeRangeNameLength;
  auto cs = record<CUpti_Profiler_CounterDataImage_CalculateSize_Params>(
      CUpti_Profiler_CounterDataImage_CalculateSize_Params_STRUCT_SIZE);
  cs.sizeofCounterDataImageOptions = CUpti_Profiler_CounterDataImageOptions_STRUCT_SIZE;
  cs.pOptions = &options;
  XK_CUPTI(cuptiProfilerCounterDataImageCalculateSize, "cuptiProfilerCounterDataImageCalculateSize(&cs)", cs);
  // The first call reports just the size; the buffer is allocated here and laid out by the
  // initialise call that follows.
  image.assign(cs.counterDataImageSize, 0);
  auto in = record<CUpti_Profiler_CounterDataImage_Initialize_Params>(
      CUpti_Profiler_CounterDataImage_Initialize_Params_STRUCT_SIZE);
  in.sizeofCounterDataImageOptions = CUpti_Profiler_CounterDataImageOptions_STRUCT_SIZE;
  in.pOptions = &options;
  in.counterDataImageSize = image.size();
  in.pCounterDataImage = image.data();
  XK_CUPTI(cuptiProfilerCounterDataImageInitialize, "cuptiProfilerCounterDataImageInitialize(&in)", in);
  // The scratch size is computed from the image's contents, so this query has to come after the
  // image has been initialised.
  auto ss = record<CUpti_Profiler_CounterDataImage_CalculateScratchBufferSize_Params>(
      CUpti_Profiler_CounterDataImage_CalculateScratchBufferSize_Params_STRUCT_SIZE);
  ss.counterDataImageSize = image.size();
  ss.pCounterDataImage = image.data();
  XK_CUPTI(cuptiProfilerCounterDataImageCalculateScratchBufferSize,
           "cuptiProfilerCounterDataImageCalculateScratchBufferSize(&ss)", ss);
  scratch.assign(ss.counterDataScratchBufferSize, 0);
  // Scratch and image belong together from here on: the session is later given both, and neither
  // may be resized while it holds their addresses.
  auto is = record<CUpti_Profiler_CounterDataImage_InitializeScratchBuffer_Params>(
      CUpti_Profiler_CounterDataImage_InitializeScratchBuffer_Params_STRUCT_SIZE);
  is.counterDataImageSize = image.size();
  is.pCounterDataImage = image.data();
  is.counterDataScratchBufferSize = scratch.size();
  is.pCounterDataScratchBuffer = scratch.data();
  XK_CUPTI(cuptiProfilerCounterDataImageInitializeScratchBuffer,
           "cuptiProfilerCounterDataImageInitializeScratchBuffer(&is)", is);
  return Unit{};
}

// One launch of the probe on the calling thread's device, waited for.
Result<Unit> launchProbe(const ProbeSession& s, uint64_t a, uint64_t b, int32_t n) {
  GpuRuntime& rt = *s.rt;
  // Discards an error left by earlier work, so that the status read after the launch speaks for
  // this launch.
  rt.getLastError();
  // Both shapes are 1x1x1, a single block of a single thread, which keeps the counted memory
  // traffic down to what the probe itself does.
  rt.launch(kVramProbeKernel, LaunchShape{Dim3{1, 1, 1}, Dim3{1, 1, 1}, 0, nullptr},
            VramProbeArgs{s.base, a, b, n, s.sink});
  int st = rt.getLastError();
  // Waits only if the launch was accepted. The wait matters to measureProbe: the kernel must have
  // finished before the range around it is popped, or its reads could fall outside the count.
  if (st == 0) st = rt.deviceSynchronize();
  if (st != 0) return Error{FailureKind::cuda_error, "probe launch: " + rt.errorString(st)};
  return Unit{};
}

// The probe of words a and b, n times each, counted in a session of its own.
Result<ProbeReading> measureProbe(const ProbeSession& s, uint64_t a, uint64_t b, int32_t n) {
  // Both buffers are declared outside the inner block because the session holds raw pointers to
  // them. They outlive SessionScope's closing calls, and the image is still there to be evaluated
  // afterwards.
  std::vector<uint8_t> image;
  std::vector<uint8_t> scratch;
  // A fresh image for each probe, so no counts from the previous pair of words can leak into this
  // reading.
  if (Result<Unit> r = buildCounterDataImage(s, image, scratch); !r) return r.error();
  {
    // Its destructor runs at the end of this block, on success as well as on failure, so the
    // session is over before the image is inspected below.
    SessionScope open;
    open.ctx = s.ctx;
    auto bs = record<CUpti_Profiler_BeginSession_Params>(CUpti_Profiler_BeginSession_Params_STRUCT_SIZE);
    bs.ctx = s.ctx;
    bs.counterDataImageSize = image.size();
    bs.pCounterDataImage = image.data();
    bs.counterDataScratchBufferSize = scratch.size();
    bs.pCounterDataScratchBuffer = scratch.data();
    // User range and user replay leave both jobs to this function: the push and pop mark what is
    // counted, and the loop below repeats the launch for each pass.
    bs.range = CUPTI_UserRange;
    bs.replayMode = CUPTI_UserReplay;
    bs.maxRangesPerPass = kProbeRanges;
    // Matches the single launchProbe call in each pass; launching more than once per pass would
    // need a larger limit here.
    bs.maxLaunchesPerPass = 1;
    XK_CUPTI(cuptiProfilerBeginSession, "cuptiProfilerBeginSession(&bs)", bs);
    open.session = true;
    auto sc = record<CUpti_Profiler_SetConfig_Params>(CUpti_Profiler_SetConfig_Params_STRUCT_SIZE);
    sc.ctx = s.ctx;
    sc.pConfig = s.plan.config_image.data();
    sc.configSize = s.plan.config_image.size();
    // One nesting level, because each pass pushes one range and nothing inside it. Pushing a
    // second range within it would need these levels raised, along with maxNumRangeTreeNodes in
    // the image.
    sc.minNestingLevel = 1;
    sc.numNestingLevels = 1;
    sc.passIndex = 0;
    sc.targetNestingLevel = 1;
    XK_CUPTI(cuptiProfilerSetConfig, "cuptiProfilerSetConfig(&sc)", sc);
    open.config = true;
    // Each pass launches the probe again; the configuration says how many passes it needs, and the
    // profiler may not ask for more.
    bool submitted = false;
    // Ends as soon as the profiler reports all passes submitted, or when the planned number is
    // used up. With passes = 3 the probe launches at most three times; with passes = 0 nothing is
    // launched and the check after the loop reports the failure.
    for (size_t pass = 0; pass < s.plan.passes && !submitted; ++pass) {
      auto bp = record<CUpti_Profiler_BeginPass_Params>(CUpti_Profiler_BeginPass_Params_STRUCT_SIZE);
      bp.ctx = s.ctx;
      XK_CUPTI(cuptiProfilerBeginPass, "cuptiProfilerBeginPass(&bp)", bp);
      open.pass = true;
      auto en = record<CUpti_Profiler_EnableProfiling_Params>(CUpti_Profiler_EnableProfiling_Params_STRUCT_SIZE);
      en.ctx = s.ctx;
      XK_CUPTI(cuptiProfilerEnableProfiling, "cuptiProfilerEnableProfiling(&en)", en);
      open.profiling = true;
      auto pu = record<CUpti_Profiler_PushRange_Params>(CUpti_Profiler_PushRange_Params_STRUCT_SIZE);
      pu.ctx = s.ctx;
      pu.pRangeName = kProbeRangeName;
      pu.rangeNameLength = std::strlen(kProbeRangeName);
      XK_CUPTI(cuptiProfilerPushRange, "cuptiProfilerPushRange(&pu)", pu);
      open.range = true;
      // A failed launch returns with all five flags raised, and SessionScope then closes range,
      // profiling, pass, configuration and session.
      if (Result<Unit> r = launchProbe(s, a, b, n); !r) return r.error();
      auto po = record<CUpti_Profiler_PopRange_Params>(CUpti_Profiler_PopRange_Params_STRUCT_SIZE);
      po.ctx = s.ctx;
      XK_CUPTI(cuptiProfilerPopRange, "cuptiProfilerPopRange(&po)", po);
      // Lowered after the pop has succeeded. If the pop fails, the macro returns before this line
      // and the destructor tries the close once more.
      open.range = false;
      auto di = record<CUpti_Profiler_DisableProfiling_Params>(CUpti_Profiler_DisableProfiling_Params_STRUCT_SIZE);
      di.ctx = s.ctx;
      XK_CUPTI(cuptiProfilerDisableProfiling, "cuptiProfilerDisableProfiling(&di)", di);
      open.profiling = false;
      auto ep = record<CUpti_Profiler_EndPass_Params>(CUpti_Profiler_EndPass_Params_STRUCT_SIZE);
      ep.ctx = s.ctx;
      XK_CUPTI(cuptiProfilerEndPass, "cuptiProfilerEndPass(&ep)", ep);
      open.pass = false;
      // An output of EndPass: it turns true once the profiler has what it needs, which ends the
      // loop.
      submitted = ep.allPassesSubmitted != 0;
    }
    if (!submitted) {
      return Error{FailureKind::cuda_error, "cuptiProfilerEndPass(&ep): passes still unsubmitted after the " +
                                                std::to_string(s.plan.passes) + " the configuration holds"};
    }
    // The flush decodes the collected passes into the image, so it must run while the session and
    // its configuration are still open, which is why it sits inside this block.
    auto fl = record<CUpti_Profiler_FlushCounterData_Params>(CUpti_Profiler_FlushCounterData_Params_STRUCT_SIZE);
    fl.ctx = s.ctx;
    XK_CUPTI(cuptiProfilerFlushCounterData, "cuptiProfilerFlushCounterData(&fl)", fl);
    // A dropped range would leave the image without the probe's counts, so the reading is refused
    // instead of being evaluated from what remains.
    if (fl.numRangesDropped != 0) {
      return Error{FailureKind::cuda_error, "cuptiProfilerFlushCounterData(&fl): " + std::to_string(fl.numRangesDropped) +
                                                " range(s) dropped"};
    }
  }
  auto ci = record<CUpti_RangeProfiler_GetCounterDataInfo_Params>(CUpti_RangeProfiler_GetCounterDataInfo_Params_STRUCT_SIZE);
  ci.pCounterDataImage = image.data();
  ci.counterDataImageSize = image.size();
  XK_CUPTI(cuptiRangeProfilerGetCounterDataInfo, "cuptiRangeProfilerGetCounterDataInfo(&ci)", ci);
  // Evaluation reads range index 0 without looking further, so the image must hold exactly the one
  // range that was pushed.
  if (ci.numTotalRanges != kProbeRanges) {
    return Error{FailureKind::cuda_error, "the counter data holds " + std::to_string(ci.numTotalRanges) +
                                              " range(s), the probe " + std::to_string(kProbeRanges)};
  }
  return evaluateReadMetrics(s.chip, s.availability, image);
}

}  // namespace

// Sets up everything the probes share once, then lets localizeWith choose the word pairs and
// measure them through a callback. The calling thread must already have the device's context
// current, since none is created here. Initialising the profiler comes before the support check,
// and chip name and availability come before the plan that is built from them.
Result<VramLocalization> cuptiLocalize(GpuRuntime& rt, int32_t device, const uint64_t* base, uint64_t words,
                                       const std::vector<uint64_t>& offsets) {
  // Held until return, so two localisations cannot have profiler sessions open at once. Being
  // recursive, it also admits a thread that already holds it.
  std::lock_guard<std::recursive_mutex> lock(localizerLock());
  for (uint64_t o : offsets) {
    // Offsets are word indexes, not bytes, and are checked before any driver call. With words =
    // 100, offset 99 passes and 100 is refused.
    if (o >= words) return Error{FailureKind::cuda_error, "bad offset index out of buffer range"};
  }
  auto cu_init = reinterpret_cast<decltype(&::cuInit)>(rt.driverEntryPoint("cuInit", 2000));
  // A driver whose cuInit cannot be resolved is reported as not initialised, so both cases leave
  // through the same error path.
  const int init = cu_init ? cu_init(0) : CUDA_ERROR_NOT_INITIALIZED;
  if (init != 0) return Error{FailureKind::cuda_error, driverError(rt, "cuInit(0)", init)};
  // Declared after the lock and before the sink, so on any return the sink's buffer goes first,
  // then the profiler is de-initialised, and the lock is released last.
  ProfilerScope profiler;
  auto pin = record<CUpti_Profiler_Initialize_Params>(CUpti_Profiler_Initialize_Params_STRUCT_SIZE);
  XK_CUPTI(cuptiProfilerInitialize, "cuptiProfilerInitialize(&pin)", pin);
  profiler.initialized = true;
  auto ds = record<CUpti_Profiler_DeviceSupported_Params>(CUpti_Profiler_DeviceSupported_Params_STRUCT_SIZE);
  ds.cuDevice = device;
  ds.api = CUPTI_PROFILER_RANGE_PROFILING;
  XK_CUPTI(cuptiProfilerDeviceSupported, "cuptiProfilerDeviceSupported(&ds)", ds);
  // Reported as unsupported rather than as a CUDA error, which lets a caller tell a card without
  // this feature from a call that failed.
  if (ds.isSupported != CUPTI_PROFILER_CONFIGURATION_SUPPORTED) {
    return Error{FailureKind::unsupported, "range profiling not supported on this device"};
  }
  ProbeSession s;
  s.rt = &rt;
  s.base = base;
  auto get_current = reinterpret_cast<decltype(&::cuCtxGetCurrent)>(rt.driverEntryPoint("cuCtxGetCurrent", 4000));
  const int got = get_current ? get_current(&s.ctx) : CUDA_ERROR_NOT_INITIALIZED;
  if (got != 0) return Error{FailureKind::cuda_error, driverError(rt, "cuCtxGetCurrent(&ctx)", got)};
  // cuCtxGetCurrent succeeds with a null context when the thread has none, so the status check
  // above does not cover this case.
  if (s.ctx == nullptr) return Error{FailureKind::cuda_error, "no current CUDA context"};
  auto cn = record<CUpti_Device_GetChipName_Params>(CUpti_Device_GetChipName_Params_STRUCT_SIZE);
  cn.deviceIndex = static_cast<size_t>(device);
  XK_CUPTI(cuptiDeviceGetChipName, "cuptiDeviceGetChipName(&cn)", cn);
  s.chip = cn.pChipName != nullptr ? cn.pChipName : "";
  // Called twice with the same record: with a null image pointer it reports the size needed, and
  // with the buffer attached it fills it.
  auto ca = record<CUpti_Profiler_GetCounterAvailability_Params>(CUpti_Profiler_GetCounterAvailability_Params_STRUCT_SIZE);
  ca.ctx = s.ctx;
  XK_CUPTI(cuptiProfilerGetCounterAvailability, "cuptiProfilerGetCounterAvailability(&ca)", ca);
  s.availability.assign(ca.counterAvailabilityImageSize, 0);
  ca.pCounterAvailabilityImage = s.availability.data();
  XK_CUPTI(cuptiProfilerGetCounterAvailability, "cuptiProfilerGetCounterAvailability(&ca)", ca);
  // Trims the buffer to the size the second call reports. The min keeps it from growing, so no
  // padding that the library did not write is added.
  s.availability.resize(std::min(s.availability.size(), ca.counterAvailabilityImageSize));
  // Planned once for all probes: the configuration image, the prefix and the pass count depend on
  // the chip and its availability, not on the words measured.
  Result<ProbeMetricPlan> plan = planProbeMetrics(s.chip, s.availability);
  if (!plan) return plan.error();
  s.plan = std::move(*plan);
  // One word of device memory that each probe is given as its sink. It must stay allocated until
  // localizeWith returns, because `s` keeps just the pointer.
  DeviceBuffer<uint64_t> sink(rt);
  if (int st = sink.allocate(1)) return Error{FailureKind::cuda_error, "probe launch: " + rt.errorString(st)};
  s.sink = sink.get();
  // Captures `s` by reference, so the callback must not be kept beyond this call.
  ProbeMeasure measure = [&s](uint64_t a, uint64_t b, int32_t n) { return measureProbe(s, a, b, n); };
  VramLocalization out;
  if (Result<Unit> r = localizeWith(measure, words, offsets, out); !r) return r.error();
  return out;
}

#undef XK_CUPTI

#else  // built without the toolkit's profiler headers

// Keeps the signature of the full version so callers need no conditional code. Offsets are checked
// first here too, so a bad offset gives the same error in either build.
Result<VramLocalization> cuptiLocalize(GpuRuntime& rt, int32_t, const uint64_t*, uint64_t words,
                                       const std::vector<uint64_t>& offsets) {
  for (uint64_t o : offsets) {
    if (o >= words) return Error{FailureKind::cuda_error, "bad offset index out of buffer range"};
  }
  // The driver still answers first: a computer without one says so, whatever this build holds.
  using CuInitFn = int (*)(unsigned flags);
  using CuErrorStringFn = int (*)(int error, const char** text);
  auto cu_init = reinterpret_cast<CuInitFn>(rt.driverEntryPoint("cuInit", 2000));
  // Without the CUDA headers the signatures are spelled out as plain ints, and -1 stands for an
  // unresolved cuInit; any nonzero value takes the error path.
  if (const int init = cu_init ? cu_init(0) : -1; init != 0) {
    auto text_of = reinterpret_cast<CuErrorStringFn>(rt.driverEntryPoint("cuGetErrorString", 6000));
    const char* text = nullptr;
    if (text_of) text_of(init, &text);
    return Error{FailureKind::cuda_error, std::string("cuInit(0): ") + (text && *text ? text : "cu error")};
  }
  // Reached when the offsets are in range and cuInit(0) succeeded, so "unsupported" here speaks of
  // the build and not of the computer.
  return Error{FailureKind::unsupported, "the range profiler's counter session is not in this build"};
}

#endif

}  // namespace xk
