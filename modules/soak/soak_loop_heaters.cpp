/*
 * Builds, feeds, drains and frees the GPU work of one soak window: the SM verify, the tensor
 * recipe, the FP32, tensor, FP8, FP64 and memory heaters, and the host copies. runSoakLoop calls
 * setUp, then armVerify, then the two refill methods on its passes, and synchronize before it
 * reads the counters back. The verify and the FP32 heater share the default stream, while the
 * other loads have streams of their own. Setup leaves a flag and a grid or round count for each
 * load, and the refills go by those. An optional load whose stream or buffer is refused stays off
 * and the window goes on without it.
 */
#include "modules/soak/soak_loop_heaters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check_environment.h"
#include "modules/common/host_memory_budget.h"
#include "modules/common/sm_check_kernel.h"
#include "modules/common/hbm_read.h"
#include "modules/soak/soak_injectors.h"
#include "modules/soak/soak_notes.h"
#include "modules/soak/soak_trackers.h"
#include "modules/soak/kernels/vram_hot_kernels.h"

namespace xk {

namespace {

// The value of cudaStreamNonBlocking. Without it, work on these streams would wait for the default
// stream and hold it up in turn, so the heaters would take turns with the verify instead of
// overlapping.
constexpr unsigned kNonBlocking = 1;

// The mark carries -1 in place of a GPU number, so the texts passed here name the GPU themselves.
void mark(TelemetryWriter* writer, const std::string& kind, const std::string& name) {
  if (writer != nullptr) writer->writeMark(kind, name, -1);
}

// Text beyond 511 characters is cut off. The arguments go straight to snprintf, so a std::string
// has to be passed as c_str().
std::string printed(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// One-dimensional launch: `grid` blocks of `block` threads each. A null stream is the default
// stream.
LaunchShape shapeOf(uint32_t grid, uint32_t block, GpuStream stream) {
  LaunchShape s;
  s.grid = Dim3{grid, 1, 1};
  s.block = Dim3{block, 1, 1};
  s.stream = stream;
  return s;
}

}  // namespace

// `call` is the text of the failed call as the report shows it; the runtime's own text for
// `status` follows it.
Error soakCallFailed(GpuRuntime& rt, const std::string& call, int status) {
  return makeError(FailureKind::cuda_error, call + ": " + gpuErrorText(rt, status));
}

SoakLoopHeaters::SoakLoopHeaters(GpuRuntime& runtime)
    : rt(runtime),
      exec(runtime),
      fail(runtime),
      verify_hits(runtime),
      hot_region(runtime),
      hot_counters(runtime),
      copy_stream(runtime),
      copy_dev(runtime),
      copy_host(runtime),
      mma(runtime),
      mma_stream(runtime),
      heat_buf(runtime),
      tensor_stream(runtime),
      fp8_stream(runtime),
      fp64_stream(runtime),
      fp64_buf(runtime),
      hbm_stream(runtime),
      hbm_src(runtime),
      hbm_dst(runtime) {}

// Finds how many slots the per-SM counters need by asking the card through a one-word kernel.
// Every path returns success: if the word cannot be allocated, sm_slots stays at sm_count, and if
// a later step fails, smSlotsFrom gets 0 as the reading.
Result<Unit> SoakLoopHeaters::measureSlots() {
  sm_slots = static_cast<uint32_t>(sm_count);
  DeviceBuffer<uint32_t> word(rt);
  if (word.allocate(1) != gpu_status::kSuccess) {
    // Reading the last error also clears it. Left standing, it would be taken for a later call's
    // failure, since runSoakLoop ends the window on any error getLastError gives it. The other
    // getLastError calls after a tolerated refusal serve the same end.
    rt.getLastError();
    return Unit{};
  }
  uint32_t v = 0;
  // Clears whatever came before, so the check after the launch speaks for this launch alone.
  rt.getLastError();
  rt.launch(kSmSlotCountKernel, shapeOf(1, 1, nullptr), SmSlotCountArgs{word.get()});
  if (rt.getLastError() != gpu_status::kSuccess || rt.deviceSynchronize() != gpu_status::kSuccess ||
      rt.memcpy(&v, word.get(), sizeof v, CopyKind::DeviceToHost) != gpu_status::kSuccess)
    v = 0;
  word.release();
  rt.getLastError();
  sm_slots = smSlotsFrom(sm_count, true, v);
  return Unit{};
}

// Sets up the copy load and works out its rounds per refill by timing one verify launch against
// one copy round trip. A refused stream or buffer just leaves the load off; a failing call after
// that is an error for the whole window. It launches the verify, so setUp must have made exec and
// fail and set verify_grid, seed and expected_fma first.
Result<Unit> SoakLoopHeaters::setUpCopies(const TestConfig& cfg) {
  if (!cfg.load_copy) return Unit{};
  if (rt.streamCreateWithFlags(&copy_stream.s, kNonBlocking) != gpu_status::kSuccess) {
    copy_stream.s = nullptr;
    rt.getLastError();
    return Unit{};
  }
  if (copy_host.allocate(kSoakCopyBytes, kHostAllocPortable) != gpu_status::kSuccess ||
      copy_dev.allocate(kSoakCopyBytes) != gpu_status::kSuccess) {
    rt.getLastError();
    copy_host.release();
    copy_dev.release();
    return Unit{};
  }
  int st = rt.memset(copy_dev.get(), 0x5a, kSoakCopyBytes);
  if (st != 0) return soakCallFailed(rt, "cudaMemset(copy_dev.get(), 0x5a, copy_bytes)", st);
  EventOwner e0(rt), e1(rt);
  if ((st = rt.eventCreate(&e0.e)) != 0) return soakCallFailed(rt, "cudaEventCreate(&e0)", st);
  if ((st = rt.eventCreate(&e1.e)) != 0) return soakCallFailed(rt, "cudaEventCreate(&e1)", st);
  // The timed verify below writes into exec and fail, so they are zeroed before it. armVerify
  // zeroes them again later, which keeps this trial run out of the window's coverage and failure
  // counts.
  if ((st = rt.memset(exec.get(), 0, sm_slots * sizeof(uint32_t))) != 0)
    return soakCallFailed(rt, "cudaMemset(exec.get(), 0, sm_slots * sizeof(unsigned int))", st);
  if ((st = rt.memset(fail.get(), 0, sm_slots * sizeof(uint32_t))) != 0)
    return soakCallFailed(rt, "cudaMemset(fail.get(), 0, sm_slots * sizeof(unsigned int))", st);
  float kernel_ms = 0, copy_ms = 0;
  // First measurement: the two events stand around one verify on the default stream. The wait on
  // the second event is needed because an elapsed time can be read only once both events have
  // completed.
  if ((st = rt.eventRecord(e0.e, nullptr)) != 0) return soakCallFailed(rt, "cudaEventRecord(e0)", st);
  launchVerify(cfg);
  if ((st = rt.eventRecord(e1.e, nullptr)) != 0) return soakCallFailed(rt, "cudaEventRecord(e1)", st);
  if ((st = rt.eventSynchronize(e1.e)) != 0) return soakCallFailed(rt, "cudaEventSynchronize(e1)", st);
  if ((st = rt.eventElapsedTime(&kernel_ms, e0.e, e1.e)) != 0)
    return soakCallFailed(rt, "cudaEventElapsedTime(&kernel_ms, e0, e1)", st);
  // Second measurement, with the same two events recorded anew on the copy stream around one copy
  // to the card and one back.
  if ((st = rt.eventRecord(e0.e, copy_stream.s)) != 0) return soakCallFailed(rt, "cudaEventRecord(e0, copy_stream)", st);
  if ((st = rt.memcpyAsync(copy_dev.get(), copy_host.get(), kSoakCopyBytes, CopyKind::HostToDevice, copy_stream.s)) != 0)
    return soakCallFailed(
        rt, "cudaMemcpyAsync(copy_dev.get(), copy_host.get(), copy_bytes, cudaMemcpyHostToDevice, copy_stream)", st);
  if ((st = rt.memcpyAsync(copy_host.get(), copy_dev.get(), kSoakCopyBytes, CopyKind::DeviceToHost, copy_stream.s)) != 0)
    return soakCallFailed(
        rt, "cudaMemcpyAsync(copy_host.get(), copy_dev.get(), copy_bytes, cudaMemcpyDeviceToHost, copy_stream)", st);
  if ((st = rt.eventRecord(e1.e, copy_stream.s)) != 0) return soakCallFailed(rt, "cudaEventRecord(e1, copy_stream)", st);
  if ((st = rt.eventSynchronize(e1.e)) != 0) return soakCallFailed(rt, "cudaEventSynchronize(e1)", st);
  if ((st = rt.eventElapsedTime(&copy_ms, e0.e, e1.e)) != 0)
    return soakCallFailed(rt, "cudaEventElapsedTime(&copy_ms, e0, e1)", st);
  copy_rounds = copyRounds(kernel_ms, copy_ms);
  copy_runs = true;
  return Unit{};
}

// Chooses and prepares the tensor recipe, and leaves a mark saying what runs or why nothing does.
// Two kinds of failure are kept apart: an error from chooseMmaRecipe or prepare ends the setup,
// while an answer of false becomes the reason in the mark and the window carries on. Without
// device properties, or when nothing asks for a recipe, it returns without a mark.
Result<Unit> SoakLoopHeaters::setUpRecipe(const TestConfig& cfg, TelemetryWriter* writer) {
  if (!props_read || (!cfg.load_mma && !cfg.load_mma_mem && !roles.mma_auto)) return Unit{};
  // Set before the outcome is known, so that the later steps can tell a recipe that was tried and
  // did not run from one nobody asked for. fp32HeaterRuns and memoryHeaterFallback both take it
  // together with mma_runs.
  recipe_attempted = true;
  std::string reason;
  if (roles.graphics_alone) {
    reason = "the graphics load heats this window alone";
  } else {
    mark(writer, "mma_heater",
         printed("GPU %d: setting up the %s recipe", gpu, roles.role == MmaRole::Die ? "die" : "memory"));
    Result<bool> chosen = chooseMmaRecipe(mma, props, roles.role, cfg.mma_recipe);
    if (!chosen) return std::move(chosen).error();
    if (!*chosen) {
      reason = "no kernel of ours for this card and role";
    } else if (rt.streamCreateWithFlags(&mma_stream.s, kNonBlocking) != gpu_status::kSuccess) {
      mma_stream.s = nullptr;
      rt.getLastError();
      reason = "its stream was refused";
    } else {
      // When the buffers do not fit, the stream made just above stays open with mma_runs false;
      // release() finds it by its handle.
      Result<bool> prepared = mma.prepare(sm_count, mma_stream.s);
      if (!prepared) return std::move(prepared).error();
      if (!*prepared) reason = "its buffers did not fit";
      else mma_runs = true;
    }
  }
  if (mma_runs) {
    std::string suffix;
    if (mma.accumulate_probed)
      suffix = mma.accumulate_ratio > 0 ? printed("; FP32 accumulate at %.2f of FP16's rate", mma.accumulate_ratio)
                                        : std::string("; FP32 accumulate rate not read");
    mark(writer, "mma_heater",
         printed("GPU %d: recipe %d, %.3f TFLOP a launch, %d launches a refill%s", gpu, mma.recipe.id,
                 mma.tflop_per_launch, kTensorRefillLaunches, suffix.c_str()));
  } else {
    mark(writer, "mma_heater", printed("GPU %d: not run -- %s", gpu, reason.c_str()));
  }
  return Unit{};
}

// Takes the largest buffer the card grants, halving the request after each refusal. With a first
// size of 64 and a least size of 16 it would try 64, 32 and 16, then give up with heat_n at 0. The
// kernels are given heat_n, so it must match the buffer really held.
bool SoakLoopHeaters::allocateHeatBuf() {
  for (uint64_t n = kHeatBufFloats; n >= kLeastHeatBufFloats; n /= 2) {
    if (heat_buf.allocate(n) == gpu_status::kSuccess) {
      heat_n = n;
      return true;
    }
    heat_buf.release();
    rt.getLastError();
  }
  heat_n = 0;
  return false;
}

// Sets up the FP32, tensor, FP8 and FP64 heaters. It must follow setUpRecipe, because the blocks
// per SM and the choice of the FP32 heater depend on whether the recipe runs.
Result<Unit> SoakLoopHeaters::setUpComputeHeaters(const TestConfig& cfg) {
  const int blocks_per_sm = heaterBlocksPerSm(cfg.heat_waves, mma_runs);
  fp32_wanted = !roles.graphics_alone &&
                (cfg.load_compute || fp32HeaterRuns(roles.gemm_on, recipe_attempted, mma_runs, roles.role));
  // The tensor heater needs compute capability 8 or later and the FP8 one 9 or later. Unread
  // properties rule out both.
  const bool tensor_wanted = cfg.load_tensor && props_read && props.major >= 8;
  const bool fp8_wanted = cfg.load_tensor_fp8 && props_read && props.major >= 9;
  // The tensor heaters write one float a thread into heat_buf, so it is made for them too.
  if (fp32_wanted || (roles.graphics_alone && !cfg.gfx_subprocess) || tensor_wanted || fp8_wanted) {
    allocateHeatBuf();
  }
  fp32_runs = fp32_wanted && heat_buf.get() != nullptr;
  const char* form_env = checkEnv("XK_FP32_SGEMM_FORM");
  sgemm_form = heat_buf.get() != nullptr && (cfg.fp32_sgemm_form || (form_env != nullptr && form_env[0] == '1'));
  if (sgemm_form) {
    fp32_grid = 2 * static_cast<uint32_t>(sm_count);
    // The fill goes to the default stream, where the FP32 launches follow, so it finishes before
    // the first of them reads its operands.
    rt.launch(kFillSgemmFormOperands, shapeOf(1024, 256, nullptr), FloatFillArgs{heat_buf.get(), heat_n});
    const int st = rt.getLastError();
    if (st != 0) return soakCallFailed(rt, "cudaGetLastError()", st);
    fp32_work = sgemmFormWorkPerLaunch(sm_count);
  } else {
    fp32_grid = static_cast<uint32_t>(blocks_per_sm * sm_count);
    if (heat_buf.get() != nullptr) {
      const int st = rt.memset(heat_buf.get(), 0, heat_n * sizeof(float));
      if (st != 0) return soakCallFailed(rt, "cudaMemset(heat_buf.get(), 0, heat_n * sizeof(float))", st);
    }
    fp32_work = heatWorkPerLaunch(cfg.heat_iters, heat_n);
  }
  tensor_grid = static_cast<uint32_t>(cfg.heat_blocks_per_sm * sm_count);
  const auto makeStream = [&](StreamOwner& s) {
    if (rt.streamCreateWithFlags(&s.s, kNonBlocking) == gpu_status::kSuccess) return true;
    s.s = nullptr;
    rt.getLastError();
    return false;
  };
  // The order of the tests matters: the stream is created only once the heater is wanted and its
  // buffer exists, so a heater that cannot run leaves no stream behind.
  tensor_runs = tensor_wanted && heat_buf.get() != nullptr && makeStream(tensor_stream);
  fp8_runs = fp8_wanted && heat_buf.get() != nullptr && makeStream(fp8_stream);
  if (cfg.load_fp64 && makeStream(fp64_stream)) {
    // FP64 has a buffer of its own and does not depend on heat_buf. If the buffer is refused,
    // fp64_runs is not set here and the stream waits for release().
    if (fp64_buf.allocate(kFp64BufDoubles) == gpu_status::kSuccess) {
      fp64_runs = true;
      fp64_grid = static_cast<uint32_t>(blocks_per_sm * sm_count);
      const int st = rt.memset(fp64_buf.get(), 0, kFp64BufDoubles * sizeof(double));
      if (st != 0) return soakCallFailed(rt, "cudaMemset(fp64_buf.get(), 0, fp64_n * sizeof(double))", st);
    } else {
      fp64_buf.release();
      rt.getLastError();
    }
  }
  return Unit{};
}

// Sets up the memory heater. It comes last in setUp, so the free memory it reads already leaves
// out what the other loads took, and mma_runs is settled for the fallback test. It reports no
// error: each early return leaves the heater off.
void SoakLoopHeaters::setUpMemoryHeater(const GpuContext& card, const TestConfig& cfg) {
  size_t free_bytes = 0, total_bytes = 0;
  const bool read = rt.memGetInfo(&free_bytes, &total_bytes) == gpu_status::kSuccess;
  if (!read) rt.getLastError();
  hbm_mib = memoryHeaterMiB(cfg.heat_hbm_buf_mb, read, read ? hostMemoryBudget(card, free_bytes) : 0, cfg.vram_rw_code);
  const bool asked = cfg.load_hbm || memoryHeaterFallback(recipe_attempted, mma_runs, roles.role);
  if (!asked || roles.graphics_alone || roles.memory_shed) return;
  if (rt.streamCreateWithFlags(&hbm_stream.s, kNonBlocking) != gpu_status::kSuccess) {
    hbm_stream.s = nullptr;
    rt.getLastError();
    return;
  }
  // A card too small for the planned buffers (1 GiB each on a card under 4 GiB) heats its memory
  // through the largest halves of them it holds; a size the operator set is kept or not run.
  const uint64_t least_mib = cfg.heat_hbm_buf_mb >= 1 ? hbm_mib : std::min<uint64_t>(hbm_mib, kLeastMemoryHeaterMiB);
  // Both buffers are needed, so both are given back before a smaller try; a source that fitted
  // alone would otherwise take the room the next pair needs. A planned 1024 MiB goes on to 512,
  // 256 and so on while the half is not below least_mib. An operator's 1024 makes least_mib 1024
  // as well, so the first refusal ends it, 512 being less.
  for (;;) {
    hbm_n = hbm_mib * kHbmWordsPerMiB;
    if (hbm_src.allocate(hbm_n) == gpu_status::kSuccess && hbm_dst.allocate(hbm_n) == gpu_status::kSuccess) break;
    hbm_src.release();
    hbm_dst.release();
    rt.getLastError();
    if (hbm_mib / 2 < least_mib) return;
    hbm_mib /= 2;
  }
  hbm_runs = true;
  hbm_grid = static_cast<uint32_t>(memoryHeaterBlocksPerSm(cfg.heat_waves, mma_runs, cfg.vram_rw_code, sm_count) *
                                   sm_count);
  // The fill is queued on the heater's own stream, so the refills queued there later run after the
  // source holds its data.
  rt.launch(kHbmFillKernel, shapeOf(4096, 256, hbm_stream.s), HbmFillArgs{hbm_src.get(), hbm_n});
}

// The order here is a chain of needs: the slot count sizes exec and fail, the verify's parameters
// come before the trial verify in setUpCopies, the memory type before the roles, and the recipe
// before the heaters that stand in for it. exec and fail are required, so failing to get them ends
// the window.
Result<Unit> SoakLoopHeaters::setUp(const GpuContext& card, int32_t ordinal, const TestConfig& cfg,
                                    TelemetryWriter* writer) {
  gpu = card.index;
  if (Result<Unit> r = measureSlots(); !r) return r;
  int st = exec.allocate(sm_slots);
  if (st != 0) return soakCallFailed(rt, "exec.allocate(static_cast<size_t>(sm_slots))", st);
  st = fail.allocate(sm_slots);
  if (st != 0) return soakCallFailed(rt, "fail.allocate(static_cast<size_t>(sm_slots))", st);
  if (!cfg.max_power) {
    // The region and its counters are kept as a pair: if either is refused, both go back and
    // hot_region_made is false. A max_power window does not ask for them.
    hot_region_made = hot_region.allocate(kVramHotWords) == gpu_status::kSuccess &&
                      hot_counters.allocate(2) == gpu_status::kSuccess;
    if (!hot_region_made) {
      hot_region.release();
      hot_counters.release();
      rt.getLastError();
    }
  }
  verify_grid = kSmCheckBlocksPerSm * static_cast<uint32_t>(sm_count);
  seed = expectedIntegerChainWord(cfg.selftest_iters);
  expected_fma = expectedFmaChainWord(cfg.selftest_iters);
  if (Result<Unit> r = setUpCopies(cfg); !r) return r;
  props_read = rt.getDeviceProperties(&props, ordinal) == gpu_status::kSuccess;
  if (!props_read) rt.getLastError();
  // Either sign is enough. A bus of 2048 bits passes the first test; one of 384 bits counts as HBM
  // only if hasHbmMemory says so.
  hbm = (props_read && props.memory_bus_width > 2047) || hasHbmMemory(card);
  roles = heaterRoles(cfg, hbm);
  if (Result<Unit> r = setUpRecipe(cfg, writer); !r) return r;
  if (Result<Unit> r = setUpComputeHeaters(cfg); !r) return r;
  setUpMemoryHeater(card, cfg);
  return Unit{};
}

// Zeroes the verify's counters and arms its injector. It has to run after setUp, which allocates
// the counters and may have run a trial verify on them, and before the first refill, whose counts
// it would wipe.
Result<Unit> SoakLoopHeaters::armVerify() {
  int st = rt.memset(exec.get(), 0, sm_slots * sizeof(uint32_t));
  if (st != 0) return soakCallFailed(rt, "cudaMemset(exec.get(), 0, sm_slots * sizeof(unsigned int))", st);
  st = rt.memset(fail.get(), 0, sm_slots * sizeof(uint32_t));
  if (st != 0) return soakCallFailed(rt, "cudaMemset(fail.get(), 0, sm_slots * sizeof(unsigned int))", st);
  verify_inject = parseSoakVerifyInject(checkEnv("XK_SOAK_VERIFY_INJECT"));
  // Slots count from 0: with 144 slots, index 143 arms and 144 does not. An index past the end
  // stays unarmed without an error here; its hit count is then 0 and runSoakLoop prints the miss
  // line at the window's end.
  verify_armed = verify_inject.index >= 0 && verify_inject.index < static_cast<int64_t>(sm_slots);
  if (verify_armed) {
    st = verify_hits.allocate(1);
    if (st != 0) return soakCallFailed(rt, "verify_hits.allocate(1)", st);
    st = rt.memset(verify_hits.get(), 0, sizeof(uint32_t));
    if (st != 0) return soakCallFailed(rt, "cudaMemset(verify_hits.get(), 0, sizeof(unsigned int))", st);
  }
  return Unit{};
}

// Queues one verify over all SMs, adding to the work in flight without waiting for it. Unarmed,
// the injector's arguments are index 0, mask 0 and a null hit counter, so the 0 must not be read
// as a choice of SM 0.
void SoakLoopHeaters::launchVerify(const TestConfig& cfg) {
  const bool inject = verify_armed && verify_hits.get() != nullptr;
  launchSmCheckKernel(rt, verify_grid, kSmCheckBlockThreads, seed, expected_fma, cfg.selftest_iters, exec.get(),
                      fail.get(), sm_slots, inject ? static_cast<uint32_t>(verify_inject.index) : 0,
                      inject ? verify_inject.mask : 0, inject ? verify_hits.get() : nullptr);
}

// Queues `depth` rounds on the default stream, which the caller has found idle. The codec tail and
// an injected stop hold back the FP32 heater but not the verify. The answer counts rounds that
// launched something, not launches: with depth 4, a due verify and the FP32 heater on, 8 launches
// are queued and 4 is returned. With neither, it is 0.
int32_t SoakLoopHeaters::refillDefault(const TestConfig& cfg, int32_t depth, bool verify_due, bool codec_running,
                                       bool others_stopped) {
  int32_t added = 0;
  for (int32_t k = 0; k < depth; ++k) {
    bool counted = false;
    if (verify_due) {
      launchVerify(cfg);
      ++added;
      counted = true;
    }
    if (fp32_runs && !codec_running && !others_stopped) {
      if (sgemm_form) {
        // heat_buf is passed twice, as the words the kernel reads and as its output.
        rt.launch(kSgemmFormKernel, shapeOf(fp32_grid, 256, nullptr),
                  SgemmFormArgs{kSgemmFormIters, reinterpret_cast<const HbmWord*>(heat_buf.get()),
                                sgemmFormMask(heat_n), heat_buf.get()});
      } else {
        rt.launch(kHeatKernel, shapeOf(fp32_grid, 256, nullptr), HeatArgs{cfg.heat_iters, heat_buf.get(), heat_n});
      }
      if (!counted) ++added;
    }
  }
  return added;
}

// Refills the loads that have their own streams, each when it has run dry, so a slow one does not
// hold back the rest. The result tells only whether the tensor recipe was refilled, which the
// caller turns into kTensorRefillLaunches launches; the other loads do not change it. Launch
// statuses are not looked at here: runSoakLoop reads getLastError after the refills and ends the
// window on an error.
bool SoakLoopHeaters::refillOthers(const TestConfig& cfg, int32_t depth, const SoakStops& stops, uint64_t& hbm_bytes,
                                   uint64_t& copy_bytes_moved) {
  if (!stops.others) {
    if (tensor_runs && idle(tensor_stream.s))
      for (int32_t k = 0; k < depth; ++k)
        launchTensorHeat(rt, cfg.heat_tensor_acc, tensor_grid, 256, tensor_stream.s, kTensorHeatIters, heat_buf.get());
    if (fp8_runs && idle(fp8_stream.s))
      for (int32_t k = 0; k < depth; ++k)
        launchFp8TensorHeat(rt, cfg.heat_tensor_acc, tensor_grid, 256, fp8_stream.s, kTensorHeatIters, heat_buf.get());
    if (fp64_runs && idle(fp64_stream.s))
      for (int32_t k = 0; k < depth; ++k)
        rt.launch(kFp64HeatKernel, shapeOf(fp64_grid, 256, fp64_stream.s),
                  Fp64HeatArgs{cfg.heat_iters, fp64_buf.get(), kFp64BufDoubles});
  }
  if (hbm_runs && !stops.hbm && idle(hbm_stream.s)) {
    for (int32_t k = 0; k < depth; ++k) {
      // vram_rw_code is tested first, so with both codes at 1 the read kernel runs and the
      // striding one does not.
      if (cfg.vram_rw_code == 1) {
        launchHbmRead(rt, cfg.heat_hbm_mlp, hbm_grid, 256, hbm_stream.s, kMemoryHeaterPasses, hbm_src.get(),
                      hbm_dst.get(), hbm_n);
      } else if (cfg.vram_kernel_code == 1) {
        rt.launch(kHbmStridingKernel, shapeOf(static_cast<uint32_t>(sm_count), 512, hbm_stream.s),
                  HbmReadArgs{kMemoryHeaterPasses, hbm_src.get(), hbm_dst.get(), hbm_n});
      } else {
        launchHbmHeat(rt, cfg.heat_hbm_mlp, hbm_grid, 256, hbm_stream.s, kMemoryHeaterPasses, hbm_src.get(),
                      hbm_dst.get(), hbm_n);
      }
    }
    // Outside the read mode, shifting the MiB count by 24 gives 16 times the buffer's bytes per
    // launch: 1024 MiB makes 16 GiB, and a depth of 2 adds 32 GiB. The bytes are added when
    // queued, not when moved. The test on depth keeps a negative value from turning into a huge
    // unsigned count.
    if (depth > 0)
      hbm_bytes += static_cast<uint64_t>(depth) * (cfg.vram_rw_code == 1 ? hbm_n * 128 : hbm_mib << 24);
  }
  bool mma_refilled = false;
  // The recipe decides by its own needsRefill rather than by idle() on its stream.
  if (mma_runs && !stops.gemm && mma.needsRefill()) {
    mma.refill();
    mma_refilled = true;
  }
  if (copy_runs && !stops.others && idle(copy_stream.s)) {
    for (int32_t k = 0; k < copy_rounds; ++k) {
      rt.memcpyAsync(copy_dev.get(), copy_host.get(), kSoakCopyBytes, CopyKind::HostToDevice, copy_stream.s);
      rt.memcpyAsync(copy_host.get(), copy_dev.get(), kSoakCopyBytes, CopyKind::DeviceToHost, copy_stream.s);
    }
    // Each round adds a fixed 512 MiB for its two copies, so 3 rounds add 1.5 GiB. The figure is
    // written out here and does not follow kSoakCopyBytes if that changes.
    copy_bytes_moved += static_cast<uint64_t>(copy_rounds) * 0x20000000ULL;
  }
  return mma_refilled;
}

// True only when a stop hits a load that is really running. A stop of the memory heater alone, in
// a window where hbm_runs is false, gives false, and runSoakLoop then does not record the stop as
// seen.
bool SoakLoopHeaters::stopWithholds(const SoakStops& stops) const {
  return (stops.hbm && hbm_runs) || (stops.gemm && mma_runs) ||
         (stops.others && (fp32_runs || tensor_runs || fp8_runs || fp64_runs || copy_runs));
}

// Waits for all queued work, so that the counters the caller copies back next are final. The first
// stream that fails ends the wait, and its name goes into the error.
Result<Unit> SoakLoopHeaters::synchronize() {
  struct Sync {
    bool runs;
    GpuStream stream;
    const char* call;
  };
  // The flags matter because a stream that was not created has a null handle, which would mean the
  // default stream. That one is waited on unconditionally, as the verify and the FP32 heater use
  // it.
  const Sync order[] = {
      {true, nullptr, "cudaStreamSynchronize(0)"},
      {copy_runs, copy_stream.s, "cudaStreamSynchronize(copy_stream)"},
      {tensor_runs, tensor_stream.s, "cudaStreamSynchronize(tensor_stream)"},
      {fp8_runs, fp8_stream.s, "cudaStreamSynchronize(fp8_stream)"},
      {fp64_runs, fp64_stream.s, "cudaStreamSynchronize(fp64_stream)"},
      {hbm_runs, hbm_stream.s, "cudaStreamSynchronize(hbm_stream)"},
      {mma_runs, mma_stream.s, "cudaStreamSynchronize(mma_stream)"},
  };
  for (const Sync& s : order) {
    if (!s.runs) continue;
    const int st = rt.streamSynchronize(s.stream);
    if (st != 0) return soakCallFailed(rt, s.call, st);
  }
  return Unit{};
}

// Frees everything whatever state setup reached. It goes by stream handles rather than by the run
// flags, because a stream can exist for a load whose buffers were refused.
void SoakLoopHeaters::release() {
  // Work still queued ends before its memory goes back.
  for (GpuStream s : {copy_stream.s, tensor_stream.s, fp8_stream.s, fp64_stream.s, hbm_stream.s, mma_stream.s})
    if (s != nullptr) rt.streamSynchronize(s);
  rt.streamSynchronize(nullptr);
  // The waits' statuses are dropped, since the memory has to go back either way; this clears any
  // error they left.
  rt.getLastError();
  verify_hits.release();
  hbm_src.release();
  hbm_dst.release();
  fp64_buf.release();
  heat_buf.release();
  mma.release();
  copy_dev.release();
  copy_host.release();
  hot_region.release();
  hot_counters.release();
  fail.release();
  exec.release();
  // Streams go after the buffers and after mma, which was prepared with mma_stream. Nulling each
  // handle means a second call neither waits on nor destroys a stream that is gone.
  for (StreamOwner* s : {&copy_stream, &tensor_stream, &fp8_stream, &fp64_stream, &hbm_stream, &mma_stream}) {
    if (s->s != nullptr) rt.streamDestroy(s->s);
    s->s = nullptr;
  }
}

}  // namespace xk
