/*
 * Turns a recipe into a calibrated series of GPU launches that keep a card working.
 * chooseMmaRecipe settles the recipe and allocates the sink, prepare derives the geometry,
 * allocates and fills the buffers and times one launch, and needsRefill then tells when refill
 * should queue more. The steps depend on that order, because each leaves its results in the heater
 * for the next: recipe, sm_threads and sink first, then launch_args, which launch reads on each
 * call. The geometry and iteration functions are plain arithmetic and touch no device.
 */
#include "modules/soak/tensor_heater.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/check_environment.h"
#include "core/clock.h"

namespace xk {

namespace {

constexpr int32_t kStreamWords = 1048576;  // 16 MiB a streaming warp
constexpr int32_t kSliceWords = 1024;      // 16 KiB a slice warp
constexpr uint32_t kFillBlocks = 4096;
constexpr uint32_t kFillThreads = 256;

Error cudaCallFailed(GpuRuntime& rt, const char* call, int status) {
  return makeError(FailureKind::cuda_error, std::string(call) + ": " + gpuErrorText(rt, status));
}

// The negated test also sends NaN to 0. The upper bound is checked before the cast because
// converting a double outside the int32 range is undefined behaviour.
int32_t clampInt32(double v) {
  if (!(v >= 0)) return 0;
  return v >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                       : static_cast<int32_t>(v);
}

bool wideKernel(MmaKernel k) { return k == MmaKernel::Wgmma || k == MmaKernel::Tcgen05; }
bool e4m3Recipe(const MmaRecipe& r) { return r.id == 29 || r.id == 30; }

// G of the FLOP count of one iteration, per matrix unit and tile.
double multiplyAddsPerTile(const MmaRecipe& r) {
  switch (r.kernel) {
    case MmaKernel::Mma0: return 32768;
    case MmaKernel::Wgmma: return r.tile_n * 64.0 * 64;
    case MmaKernel::Tcgen05: return r.tile_n * 128.0 * (e4m3Recipe(r) ? 128 : 64);
    case MmaKernel::MmaK4: return 16384;
    case MmaKernel::Mma5: return 131072;
    case MmaKernel::Mma3: return 8192;
    case MmaKernel::Mma4: return 36864;
    default: return 65536;  // Mma1, Mma2, MmaK8
  }
}

// The rate, in FLOP/s, the first guess of the iteration count assumes.
double assumedRate(MmaKernel k) {
  // These rates set only how long the two launches inside prepare run; the measured time then
  // replaces the guess, so a wrong rate costs start-up time and not heat.
  if (isAluKernel(k)) return 1e13;
  switch (k) {
    case MmaKernel::MmaK8: return 4e13;
    case MmaKernel::Mma3: return 1.5e13;
    case MmaKernel::Mma4: return 9e13;
    case MmaKernel::MmaK4: return 2e13;
    case MmaKernel::Mma1:
    case MmaKernel::Mma2:
    case MmaKernel::Mma5: return 1.8e14;
    case MmaKernel::Mma0: return 4.5e13;
    case MmaKernel::Wgmma: return 6e14;
    default: return 1.2e15;  // Tcgen05
  }
}

double aluFactor(MmaKernel k) {
  switch (k) {
    case MmaKernel::AluMixT: return 1.5;
    case MmaKernel::AluChaos:
    case MmaKernel::AluShared2:
    case MmaKernel::AluShared0: return 2;
    default: return 1;
  }
}

}  // namespace

// Derives everything prepare needs from the recipe and the card's SM and thread counts. The FLOP
// count comes last because it uses the block, thread and matrix unit counts set above it.
MmaHeatGeometry mmaHeatGeometry(const MmaRecipe& r, int32_t sm_count, int32_t sm_threads) {
  MmaHeatGeometry g;
  const bool alu = isAluKernel(r.kernel);
  if (alu) {
    // A CUDA block holds at most 1024 threads, so a larger SM is filled with several blocks of
    // 128: 2048 resident threads give 16 blocks per SM. Otherwise one block takes the whole SM.
    if (sm_threads > 1024) {
      g.blocks = sm_count * (sm_threads / 128);
      g.threads = 128;
    } else {
      g.blocks = sm_count;
      g.threads = sm_threads;
    }
  } else {
    g.blocks = sm_count * r.blocks_per_sm;
    // The 4 is the matrix warps and must agree with mma_warps below. With 2 streaming warps and 1
    // slice warp a block has 7 warps, or 224 threads.
    g.threads = (r.stream_warps + r.slice_warps + 4) * 32;
  }
  const bool register_mma = isRegisterMmaKernel(r.kernel);
  MmaHeatShape& s = g.shape;
  s.tiles = r.tiles;
  s.mma_units = register_mma ? g.blocks * 4 : g.blocks;
  // Mma4 takes two operand sets because prepare fills one half of each buffer with half-precision
  // values and the other with doubles. With per_cta_operands the A buffer grows with the number of
  // matrix units.
  s.a_sets = r.kernel == MmaKernel::Mma4 ? 2 : (r.per_cta_operands ? s.mma_units : 1);
  s.b_sets = r.kernel == MmaKernel::Mma4 ? 2 : 1;
  s.fixed_a = 1;
  s.fixed_b = 1;
  s.mma_warps = 4;
  s.stream_words = kStreamWords;
  s.staged_mode = r.staged_out ? 2 : 3;
  s.stream_warps = r.stream_warps;
  s.slice_warps = r.slice_warps;
  s.slice_words = kSliceWords;
  // A floor of 0 switches off the minimum in calibratedIterations, so ALU kernels run whatever
  // count the timing gives.
  s.min_iters = alu ? 0 : r.min_iters;
  s.mma_repeat = r.mma_repeat;

  // Negative counts become 0 before the cast; cast directly, they would wrap to huge unsigned
  // sizes.
  const uint64_t tiles = static_cast<uint64_t>(std::max(0, r.tiles));
  const uint64_t a_sets = static_cast<uint64_t>(std::max(0, s.a_sets));
  if (register_mma) {
    const uint64_t unit = r.kernel == MmaKernel::MmaK4 ? 64 : 128;
    g.a_words = tiles * a_sets * unit;
    g.b_words = tiles * unit * static_cast<uint64_t>(s.b_sets);
    g.smem_bytes = r.kernel == MmaKernel::MmaK4 ? 8208 : 16400;
  } else if (wideKernel(r.kernel)) {
    // A and the tile's other rows share one buffer, so b_words stays 0 and prepare releases
    // operand_b. For Wgmma with tile_n 256 this is 320 rows: 2560 words per tile and set, and 320
    // x 256 + 16 = 81,936 bytes of shared memory.
    const uint64_t rows = (r.kernel == MmaKernel::Wgmma ? 64 : 128) + static_cast<uint64_t>(std::max(0, r.tile_n));
    g.a_words = tiles * a_sets * rows * 8;
    g.smem_bytes = static_cast<int32_t>(rows * 256 + 16);
  }
  // Room for each streaming warp's 1024 x 1024 words and each slice warp's 1024 words, in every
  // block. The factors written here must match kStreamWords and kSliceWords, which the kernels
  // receive through the shape. With 1 streaming warp, 2 slice warps and 100 blocks it comes to
  // 1026 x 100 x 1024 = 105,062,400 words, about 1.68 GB.
  g.staged_words = (static_cast<uint64_t>(std::max(0, r.stream_warps)) * 1024 + static_cast<uint64_t>(std::max(0, r.slice_warps))) *
                   static_cast<uint64_t>(std::max(0, g.blocks)) * 1024;

  if (alu) {
    g.flop_per_iter = aluFactor(r.kernel) * 4000.0 * g.threads * g.blocks;
  } else {
    // The 2.0 counts a multiply and an add, and a repeat of 0 counts as one. Mma1 with 4 tiles and
    // 400 units does 4 x 2 x 65536 x 400 = 209,715,200 FLOP per iteration.
    g.flop_per_iter = r.tiles * 2.0 * multiplyAddsPerTile(r) * std::max(1, r.mma_repeat) * s.mma_units;
  }
  // At that FLOP count and 1.8e14 FLOP/s, 25 ms holds 21457.67 iterations, so the guess is 21458.
  // A geometry without work gets 1 instead of a division by zero.
  g.first_iters = g.flop_per_iter > 0 ? clampInt32(1 + std::trunc(kTensorLaunchSeconds * assumedRate(r.kernel) / g.flop_per_iter)) : 1;
  return g;
}

// Scales the count in proportion to the measured time: 1000 iterations in 0.03 s become 1 +
// trunc(833.3) = 834, which a min_iters of 1000 lifts back to 1000.
int32_t calibratedIterations(int32_t iters, double seconds, int32_t min_iters) {
  int32_t n = iters;
  if (seconds > 0) n = clampInt32(1 + std::trunc(kTensorLaunchSeconds * iters / seconds));
  if (min_iters > 0 && n < min_iters) n = min_iters;
  return n;
}

// Wide kernels are looked up by recipe id, the others by kernel family alone. A null result means
// no kernel, and launch then queues nothing.
const KernelInfo* recipeHeaterKernel(const MmaRecipe& r) {
  switch (r.kernel) {
    case MmaKernel::None: return nullptr;
    case MmaKernel::Wgmma: return &wgmmaHeatKernelFor(r.id);
    case MmaKernel::Tcgen05: return &tcgen05HeatKernelFor(r.id);
    case MmaKernel::MmaK4: return &kMmaK4HeatKernel;
    case MmaKernel::Mma1: return &kMmaHeatKernel[1];
    case MmaKernel::Mma2: return &kMmaHeatKernel[2];
    case MmaKernel::Mma5: return &kMmaHeatKernel[5];
    case MmaKernel::Mma3: return &kMmaHeatKernel[3];
    case MmaKernel::Mma4: return &kMmaHeatKernel[4];
    case MmaKernel::MmaK8: return &kMmaK8HeatKernel;
    case MmaKernel::AluChainFF: return &kAluChainKernel[0];
    case MmaKernel::AluChainTF: return &kAluChainKernel[1];
    case MmaKernel::AluChainFT: return &kAluChainKernel[2];
    case MmaKernel::AluChainTT: return &kAluChainKernel[3];
    case MmaKernel::AluMixF: return &kAluMixKernel[0];
    case MmaKernel::AluMixT: return &kAluMixKernel[1];
    case MmaKernel::AluChaos: return &kAluChaosKernel;
    case MmaKernel::AluShared2: return &kAluSharedKernel[1];
    case MmaKernel::AluShared0: return &kAluSharedKernel[0];
    default: return &kMmaHeatKernel[0];  // Mma0, and any value outside the table
  }
}

// Null for None, which chooseMmaRecipe rules out before it dereferences the result.
const KernelInfo* recipeImageProbe(MmaKernel k) {
  if (k == MmaKernel::None) return nullptr;
  if (k == MmaKernel::Wgmma) return &kWgmmaImageProbe;
  if (k == MmaKernel::Tcgen05) return &kTcgen05ImageProbe;
  if (k == MmaKernel::MmaK4 || k == MmaKernel::MmaK8) return &kMmaK4ImageProbe;
  if (isAluKernel(k)) return &kAluImageProbe;
  return &kMmaImageProbe;
}

// Allocates nothing yet. The heater keeps a pointer to the runtime and its destructor releases
// through it, so the runtime must outlive the heater.
TensorHeater::TensorHeater(GpuRuntime& rt)
    : operand_a(rt), operand_b(rt), staged_in_buf(rt), staged_out_buf(rt), m_sink(rt), m_rt(&rt) {}

// The count is in elements of the fill kernel's type, not in 16-byte words, so callers convert.
// The grid is fixed at 4096 x 256 threads whatever the count. The launch status is not looked at
// here; prepare reads the last error after its first heat launch.
void TensorHeater::fillOperands(const KernelInfo& fill, void* data, uint64_t count, uint32_t seed, bool variant) {
  LaunchShape shape;
  shape.grid = Dim3{kFillBlocks, 1, 1};
  shape.block = Dim3{kFillThreads, 1, 1};
  shape.stream = launch_args.stream;
  m_rt->launch(fill, shape, OperandFillArgs{data, count, seed, variant});
}

Result<bool> TensorHeater::prepare(int32_t sm_count, GpuStream stream) {
  GpuRuntime& rt = *m_rt;
  const MmaRecipe& r = recipe;
  launch_args.stream = stream;
  launch_args.sink = m_sink.get();
  const MmaHeatGeometry g = mmaHeatGeometry(r, sm_count, sm_threads);
  launch_args.blocks = g.blocks;
  launch_args.threads = g.threads;
  launch_args.shape = g.shape;

  // After the first failed allocation no further one is tried, while buffers the recipe does not
  // need are still released.
  bool fitted = true;
  const auto allocate = [&](DeviceBuffer<HbmWord>& buf, uint64_t words) {
    if (words == 0) {
      buf.release();
    } else if (fitted && buf.allocate(words) != gpu_status::kSuccess) {
      fitted = false;
    }
  };
  allocate(operand_a, g.a_words);
  allocate(operand_b, g.b_words);
  allocate(staged_in_buf, g.staged_words);
  allocate(staged_out_buf, r.staged_out ? g.staged_words : 0);
  if (!fitted) {
    // Reading the last error clears it, so the failed allocation is not reported by a later,
    // unrelated check. Not fitting is an answer, not an error.
    rt.getLastError();
    operand_a.release();
    operand_b.release();
    staged_in_buf.release();
    staged_out_buf.release();
    return false;
  }
  // A heater prepared again keeps its event. Timing is disabled because the event is only asked
  // whether it has completed.
  if (m_half_done == nullptr) {
    const int st = rt.eventCreateWithFlags(&m_half_done, kEventDisableTiming);
    if (st != gpu_status::kSuccess) {
      m_half_done = nullptr;
      return cudaCallFailed(rt, "cudaEventCreateWithFlags(&m_half_done, cudaEventDisableTiming)", st);
    }
  }
  launch_args.a = operand_a.get();
  launch_args.b = operand_b.get();
  launch_args.staged_in = staged_in_buf.get();
  launch_args.staged_out = staged_out_buf.get();
  launch_args.c = nullptr;

  HbmWord* a = operand_a.get();
  HbmWord* b = operand_b.get();
  const uint64_t aw = operand_a.count(), bw = operand_b.count();
  launch_args.smem_bytes = 0;
  // Each 16-byte word holds 4 floats, 2 doubles, 8 halves or 16 one-byte values, hence the
  // multipliers. A and B get different seeds, 1 and 2.
  switch (r.kernel) {
    case MmaKernel::Mma0:
      fillOperands(kFillMmaOperandsFloat, a, aw * 4, 1);
      fillOperands(kFillMmaOperandsFloat, b, bw * 4, 2);
      break;
    case MmaKernel::Mma3:
      fillOperands(kFillMmaOperandsF64, a, aw * 2, 1);
      fillOperands(kFillMmaOperandsF64, b, bw * 2, 2);
      break;
    case MmaKernel::Mma4:
      // The first half of each buffer holds halves, the second doubles. Subtracting aw / 2 instead
      // of reusing it covers the last word of an odd count.
      fillOperands(kFillMmaOperandsHalf, a, aw / 2 * 8, 1);
      fillOperands(kFillMmaOperandsHalf, b, bw / 2 * 8, 2);
      fillOperands(kFillMmaOperandsF64, a + aw / 2, (aw - aw / 2) * 2, 1);
      fillOperands(kFillMmaOperandsF64, b + bw / 2, (bw - bw / 2) * 2, 2);
      break;
    case MmaKernel::Mma1:
    case MmaKernel::Mma2:
    case MmaKernel::Mma5:
    case MmaKernel::MmaK4:
    case MmaKernel::MmaK8:
      fillOperands(kFillMmaOperandsHalf, a, aw * 8, 1);
      fillOperands(kFillMmaOperandsHalf, b, bw * 8, 2);
      break;
    case MmaKernel::Wgmma:
    case MmaKernel::Tcgen05: {
      if (e4m3Recipe(r)) {
        fillOperands(kFillMmaOperandsE4m3, a, aw * 16, 1, r.wide_operands);
      } else {
        fillOperands(r.wide_operands ? kFillMmaOperandsWide : kFillMmaOperandsHalf, a, aw * 8, 1);
      }
      break;
    }
    default: break;  // ALU kernels: no operands
  }
  if (!isAluKernel(r.kernel)) launch_args.smem_bytes = g.smem_bytes;
  // CUDA refuses dynamic shared memory above 48 KiB unless the kernel was allowed it beforehand,
  // so this has to come before the first heat launch.
  if (wideKernel(r.kernel)) {
    const int st = r.kernel == MmaKernel::Wgmma ? allowWgmmaHeatSmem(rt, r.id, launch_args.smem_bytes)
                                                : allowTcgen05HeatSmem(rt, r.id, launch_args.smem_bytes);
    if (st != gpu_status::kSuccess)
      return cudaCallFailed(rt,
                            "r.kernel == MmaKernel::Wgmma ? allowWgmmaHeatSmem(r.id, l.smem_bytes) : "
                            "allowTcgen05HeatSmem(r.id, l.smem_bytes)",
                            st);
  }
  if (staged_in_buf.get() != nullptr)
    fillOperands(r.wide_operands ? kFillMmaOperandsWide : kFillMmaOperandsHalf, staged_in_buf.get(),
                 staged_in_buf.count() * 8, 3);

  launch_args.shape.iters = g.first_iters;
  // The last error shows a launch that was refused; the synchronisation shows one that failed
  // while running. Both are needed to tell that the launch worked.
  const auto launchAndWait = [&]() -> Result<Unit> {
    launch();
    int st = rt.getLastError();
    if (st != gpu_status::kSuccess) return cudaCallFailed(rt, "cudaGetLastError()", st);
    st = rt.streamSynchronize(stream);
    if (st != gpu_status::kSuccess) return cudaCallFailed(rt, "cudaStreamSynchronize(stream)", st);
    return Unit{};
  };
  // This run is not timed. It waits for the operand fills queued ahead on the same stream and
  // takes the first-launch costs, so that neither inflates the measurement below.
  if (Result<Unit> done = launchAndWait(); !done) return std::move(done).error();
  float said[kSinkFloats] = {};
  const int st = rt.memcpy(said, m_sink.get(), sizeof said, CopyKind::DeviceToHost);
  if (st != gpu_status::kSuccess)
    return cudaCallFailed(rt, "cudaMemcpy(said, m_sink.get(), sizeof said, cudaMemcpyDeviceToHost)", st);
  // The kernel itself reports misaligned staged buffers through the sink, which can be read only
  // once its launch has finished.
  if (said[kSinkMisaligned] != 0.0f)
    return makeError(FailureKind::cuda_error, "the tensor heater's staged buffers do not start on a 1024-byte boundary");

  const int64_t t0 = clock().nowNs();
  if (Result<Unit> done = launchAndWait(); !done) return std::move(done).error();
  const double seconds = static_cast<double>(clock().nowNs() - t0) / 1e9;
  // Calibration replaces the guessed count, so the work per launch must be computed after it. In
  // the Mma1 example, 21458 iterations are about 4.5 TFLOP.
  launch_args.shape.iters = calibratedIterations(launch_args.shape.iters, seconds, launch_args.shape.min_iters);
  tflop_per_launch = launch_args.shape.iters * g.flop_per_iter / 1e12;
  return true;
}

// Reads launch_args as prepare left them. Wide kernels go through launchers of their own, chosen
// by recipe id; ALU kernels take only the shape and sink, with no operands or shared memory.
void TensorHeater::launch() {
  const MmaRecipe& r = recipe;
  const MmaHeatLaunch& l = launch_args;
  if (r.kernel == MmaKernel::Wgmma) {
    launchWgmmaHeat(*m_rt, r.id, l);
    return;
  }
  if (r.kernel == MmaKernel::Tcgen05) {
    launchTcgen05Heat(*m_rt, r.id, l);
    return;
  }
  const KernelInfo* k = recipeHeaterKernel(r);
  if (k == nullptr) return;
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(std::max(0, l.blocks)), 1, 1};
  shape.block = Dim3{static_cast<uint32_t>(std::max(0, l.threads)), 1, 1};
  shape.stream = l.stream;
  if (isAluKernel(r.kernel)) {
    m_rt->launch(*k, shape, AluHeatArgs{l.shape, l.sink});
    return;
  }
  shape.shared_bytes = static_cast<size_t>(std::max(0, l.smem_bytes));
  m_rt->launch(*k, shape, MmaHeatArgs{l.a, l.b, l.c, l.shape, l.sink, l.staged_in, l.staged_out});
}

void TensorHeater::refill() {
  for (int i = 0; i < kTensorRefillLaunches; ++i) {
    launch();
    // With launches near 25 ms, a refill lasts about 200 ms and the event completes about halfway.
    // Some 100 ms of work is then still queued, which is the time the caller has to refill before
    // the card runs dry.
    if (i + 1 == kTensorHalfDoneAfter && m_half_done != nullptr) m_rt->eventRecord(m_half_done, launch_args.stream);
  }
  armed = true;
}

// The armed test comes first because CUDA reports an event that was never recorded as complete. A
// query that fails counts as not yet done.
bool TensorHeater::needsRefill() {
  if (!armed) return true;
  return m_half_done != nullptr && m_rt->eventQuery(m_half_done) == gpu_status::kSuccess;
}

// Clears the copied pointers in launch_args along with their buffers. The sink goes too, and
// chooseMmaRecipe is what allocates it, so a released heater must pass through that again before
// prepare.
void TensorHeater::release() {
  if (m_half_done != nullptr) {
    m_rt->eventDestroy(m_half_done);
    m_half_done = nullptr;
  }
  m_sink.release();
  staged_out_buf.release();
  staged_in_buf.release();
  operand_b.release();
  operand_a.release();
  launch_args.a = launch_args.b = nullptr;
  launch_args.staged_in = nullptr;
  launch_args.staged_out = nullptr;
  launch_args.sink = nullptr;
  armed = false;
}

// Times the same probe with each accumulate type. Equal work makes t16 / t32 the FP32 rate over
// the FP16 rate: 3 ms against 4 ms gives 0.75.
double measureAccumulateRatio(GpuRuntime& rt, int32_t sm_count, float* sink) {
  EventOwner start(rt), stop(rt);
  if (rt.eventCreate(&start.e) != gpu_status::kSuccess || rt.eventCreate(&stop.e) != gpu_status::kSuccess) {
    rt.getLastError();
    return 0;
  }
  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(std::max(1, 4 * sm_count)), 1, 1};
  shape.block = Dim3{128, 1, 1};
  const auto timed = [&](bool fp16) -> double {
    if (rt.eventRecord(start.e, nullptr) != gpu_status::kSuccess) return 0;
    if (rt.launch(kMmaAccumulateRateProbe[fp16 ? 1 : 0], shape, AccumulateProbeArgs{sink, 32768}) != gpu_status::kSuccess)
      return 0;
    if (rt.eventRecord(stop.e, nullptr) != gpu_status::kSuccess) return 0;
    if (rt.eventSynchronize(stop.e) != gpu_status::kSuccess) return 0;
    float ms = 0;
    return rt.eventElapsedTime(&ms, start.e, stop.e) == gpu_status::kSuccess ? ms : 0;
  };
  // Warm-up runs whose times are dropped, so the first measured pass does not meet an idle card.
  for (int i = 0; i < 8; ++i) timed(true);
  double smallest = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 3; ++pass) {
    double t32 = 0, t16 = 0;
    // The middle pass swaps the order, so a clock drifting during the measurement does not favour
    // the same type each time.
    if (pass == 1) {
      t16 = timed(true);
      t32 = timed(false);
    } else {
      t32 = timed(false);
      t16 = timed(true);
    }
    // A pass with a failed timing counts as 0 and so pulls the whole result to 0, which keeps the
    // caller from switching recipes on partial data.
    smallest = std::min(smallest, t32 > 0 && t16 > 0 ? t16 / t32 : 0.0);
  }
  rt.getLastError();
  return smallest;
}

// Applies the override codes, proves the kernel family runs here with a probe, and on cards whose
// default is recipe 10 measures whether to switch to recipe 20.
Result<bool> chooseMmaRecipe(TensorHeater& heater, const DeviceProperties& props, MmaRole role, int32_t requested) {
  GpuRuntime& rt = heater.runtime();
  const int32_t default_id = defaultMmaRecipe(props.major, props.minor, role).id;
  const MmaRecipe requested_recipe = requestedMmaRecipe(props.major, props.minor, role, requested);
  const char* override_codes = checkEnv("XK_MMA_RECIPE");
  heater.recipe = applyRecipeCodes(requested_recipe, override_codes);
  if (heater.recipe.kernel == MmaKernel::None) return false;

  heater.sm_threads = props.max_threads_per_multiprocessor;
  int st = heater.m_sink.allocate(kSinkFloats);
  if (st != gpu_status::kSuccess) return cudaCallFailed(rt, "m_sink.allocate(4)", st);
  // Zeroed so that leftover memory is not read as the probe's answer.
  st = rt.memset(heater.m_sink.get(), 0, heater.m_sink.count() * sizeof(float));
  if (st != gpu_status::kSuccess) return cudaCallFailed(rt, "cudaMemset(m_sink.get(), 0, m_sink.bytes())", st);

  // No device code for this card: the runtime refuses the probe's launch, which is no error.
  LaunchShape one;
  one.grid = Dim3{1, 1, 1};
  one.block = Dim3{1, 1, 1};
  const int launched = rt.launch(*recipeImageProbe(heater.recipe.kernel), one, SinkArgs{heater.m_sink.get()});
  // The last error is read first on purpose: testing the launch status first would skip the call
  // on a refused launch and leave the error for a later check to find.
  if (rt.getLastError() != gpu_status::kSuccess || launched != gpu_status::kSuccess) return false;
  st = rt.streamSynchronize(nullptr);
  if (st != gpu_status::kSuccess) return cudaCallFailed(rt, "cudaStreamSynchronize(nullptr)", st);
  float said[kSinkFloats] = {};
  st = rt.memcpy(said, heater.m_sink.get(), sizeof said, CopyKind::DeviceToHost);
  if (st != gpu_status::kSuccess)
    return cudaCallFailed(rt, "cudaMemcpy(said, m_sink.get(), sizeof said, cudaMemcpyDeviceToHost)", st);
  if (said[kSinkImage] != kImageProbeValue) return false;

  if (default_id == 10) {
    heater.accumulate_probed = true;
    heater.accumulate_ratio = measureAccumulateRatio(rt, props.multi_processor_count, heater.m_sink.get());
    // Starts again from the recipe without override codes, so the codes are applied once, on top
    // of the switch, and can still change it.
    MmaRecipe r = requested_recipe;
    // A ratio of exactly 0.75 switches; 0, meaning nothing was measured, keeps recipe 10.
    if (r.id == 10 && heater.accumulate_ratio >= 0.75) {
      r.id = 20;
      r.kernel = MmaKernel::Mma1;
      r.stream_warps = 0;
    }
    heater.recipe = applyRecipeCodes(r, override_codes);
  }
  return true;
}

}  // namespace xk
