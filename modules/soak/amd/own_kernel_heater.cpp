/*
 * Keeps a card hot with a compute kernel, a memory read or both, each on its own thread and
 * stream. start() allocates and fills the buffers, proves the GEMM where one is used and only then
 * starts the threads, which launch, wait and add to shared work counters until stop() or a failure
 * on either side ends both loops. snapshotWindow() freezes the counters at the end of the measured
 * window, and rateLine() reports from that copy. stop() joins the threads before it frees the
 * buffers they use.
 */
#include "modules/soak/amd/own_kernel_heater.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/result.h"
#include "modules/common/amd_peak_kernels.h"
#include "modules/common/hbm_read.h"
#include "modules/soak/amd/own_gemm.h"
#include "modules/common/telemetry_sampler.h"

namespace xk {
namespace rocm {

namespace {

using own_gemm::OwnGemmPrec;

constexpr int kHeaterThreads = 256;
constexpr int kHeaterFillBlocks = 1024;
constexpr uint64_t kReadCountCap = 0x8000000;  // 2 GiB of 16-byte elements
constexpr uint64_t kHeaterGiB = uint64_t{1} << 30;
constexpr double kHeaterBatchS = 0.1;
constexpr double kHeaterLaunchS = 0.01;
constexpr int kHeaterMaxBatch = 64;

// `count` is in elements of `prec`, not bytes. The fill is only queued here, so a fault in it
// shows at the synchronize in start().
int launchFill(GpuRuntime& rt, OwnGemmPrec prec, void* buffer, uint64_t count, uint32_t seed) {
  rt.getLastError();
  LaunchShape shape;
  shape.grid = Dim3{kHeaterFillBlocks, 1, 1};
  shape.block = Dim3{kHeaterThreads, 1, 1};
  rt.launch(own_gemm::kFillOperandKernel, shape,
            own_gemm::FillOperandArgs{prec, static_cast<uint8_t*>(buffer), count, seed});
  return rt.getLastError();
}

// The next batch for a per-launch time of p seconds: about 100 ms, 1 below 2, at most 64.
int nextHeaterBatch(double batch_s) {
  const double b = std::floor(kHeaterBatchS / batch_s);
  return b < 2 ? 1 : static_cast<int>(std::min<double>(b, kHeaterMaxBatch));
}

// Clearing the pointer lets stop() run again, as it does from the destructor after an explicit
// call, without a double free.
void freeHeaterBuffer(GpuRuntime& rt, void*& p) {
  if (p != nullptr) rt.free(p);
  p = nullptr;
}

}  // namespace

OwnKernelHeater::~OwnKernelHeater() { stop(); }

std::string OwnKernelHeater::refusal(int code) const {
  const std::string text = m_rt.errorString(code);
  return errorText(text.empty() ? nullptr : text.c_str(), "hip", code);
}

// Returns the first error at once and leaves the buffers already allocated to stop().
int OwnKernelHeater::setUpCompute() {
  if (choice.kind == 1) {
    // Two bytes per fp16 element, for the output as well as the inputs.
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(n) * 2;
    for (void** p : {&m_gemm_a, &m_gemm_b, &m_gemm_c})
      if (int c = m_rt.malloc(p, bytes)) return c;
    const uint64_t count = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
    if (int c = launchFill(m_rt, OwnGemmPrec::fp16, m_gemm_a, count, 0xA5A5A5A5u)) return c;
    return launchFill(m_rt, OwnGemmPrec::fp16, m_gemm_b, count, 0x5A5A5A5Au);
  }
  int device = 0, units = 0;
  if (int c = m_rt.getDevice(&device)) return c;
  if (int c = m_rt.deviceGetAttribute(&units, DeviceAttr::MultiProcessorCount, device)) return c;
  // Four blocks per compute unit share 4096 bytes of output, so each block has 1024.
  m_peak_blocks = 4 * units;
  m_peak_out_bytes = 4096 * static_cast<uint64_t>(std::max(0, units));
  if (int c = m_rt.malloc(&m_peak_out, m_peak_out_bytes)) return c;
  // The zeros matter: the raw-peak thread takes an output that is still all zero as proof that the
  // kernel did not run.
  return m_rt.memset(m_peak_out, 0, m_peak_out_bytes);
}

int OwnKernelHeater::setUpRead() {
  size_t free_bytes = 0, total = 0;
  // This runs after the compute buffers are allocated, so the free figure already excludes them. A
  // failed query uses the full 2 GiB, the same as 8 GiB or more free.
  if (m_rt.memGetInfo(&free_bytes, &total) != gpu_status::kSuccess || free_bytes >= 8 * kHeaterGiB) {
    m_rt.getLastError();
    read_count = kReadCountCap;
  } else {
    // Elements are 16 bytes, so dividing by 64 gives a quarter: 6 GiB free gives 100663296
    // elements, or 1.5 GiB. Rounding down to 65536 elements makes whole MiB.
    read_count = free_bytes / 64 / 65536 * 65536;  // a quarter of the free memory, in whole MiB
  }
  if (int c = m_rt.malloc(&m_read_src, read_count * 16)) return c;
  if (int c = m_rt.malloc(&m_read_sink, kReadNtSinkFloats * sizeof(float))) return c;
  // The fill counts 4-byte floats, four to each 16-byte element.
  return launchFill(m_rt, OwnGemmPrec::fp32, m_read_src, read_count * 4, 0x13579BDFu);
}

// `device` must already be current on the calling thread, since the set-up and the proof use the
// current device and only the new threads select it themselves. `iterations` must stay valid until
// stop() has joined them. On failure no thread is started, `failed` is set and the reason is in
// `compute_error`.
void OwnKernelHeater::start(const OwnHeaterKernel& kernel, int32_t gemm_n, int32_t blocks, bool alone, int device,
                            std::atomic<uint64_t>* iterations) {
  choice = kernel;
  n = gemm_n;
  m_iterations = iterations;
  // `alone` counts only with a positive block count; otherwise there would be nothing to heat
  // with.
  read_alone = blocks > 0 && alone;
  read_blocks = blocks > 0 ? blocks : 0;
  int code = read_alone ? gpu_status::kSuccess : setUpCompute();
  if (code == gpu_status::kSuccess && read_blocks > 0) code = setUpRead();
  // Waits for the queued fills, so that a fault in one is caught here and the kernels never read
  // half-filled operands.
  if (code == gpu_status::kSuccess) code = m_rt.deviceSynchronize();
  if (code != gpu_status::kSuccess) {
    m_rt.getLastError();
    compute_error = "its buffers or their fill were refused (" + refusal(code) + ")";
  } else if (choice.kind == 1 && !read_alone) {
    const std::string proof = own_gemm::runOwnGemm(m_rt, OwnGemmPrec::fp16, n, m_gemm_a, m_gemm_b, m_gemm_c);
    if (!proof.empty()) compute_error = "the own kernel's result check failed before the window: " + proof;
  }
  if (!compute_error.empty()) {
    failed = true;
    return;
  }
  // Taken after the proof and before the threads start, so set-up time does not lower the reported
  // rates.
  started_s = monotonicSeconds();
  m_started = true;
  if (!read_alone) {
    if (choice.kind == 1)
      m_compute_thread = std::thread(&OwnKernelHeater::ownGemmHeatThread, this, device);
    else
      m_compute_thread = std::thread(&OwnKernelHeater::rawPeakHeatThread, this, device);
  }
  if (read_blocks > 0) m_read_thread = std::thread(&OwnKernelHeater::memoryReadHeatThread, this, device);
}

void OwnKernelHeater::ownGemmHeatThread(int device) {
  GpuStream stream = nullptr;
  int code = m_rt.setDevice(device);
  if (code == gpu_status::kSuccess) code = m_rt.streamCreateWithFlags(&stream, kStreamNonBlocking);
  int batch = 4;
  // Each of the n * n outputs takes n multiplications and n additions; n = 1024 makes about 2.15e9
  // operations a launch.
  const double flop = 2.0 * std::pow(static_cast<double>(n), 3);
  while (code == gpu_status::kSuccess && !failed && !m_stop) {
    const double t = monotonicSeconds();
    for (int i = 0; i < batch && code == gpu_status::kSuccess; ++i)
      code = own_gemm::launchOwnGemm(m_rt, OwnGemmPrec::fp16, n, m_gemm_a, m_gemm_b, m_gemm_c, stream);
    // Waiting once per batch keeps the queue short, so a stop is noticed after about 100 ms at a
    // steady batch size, and only finished work is counted below.
    if (code == gpu_status::kSuccess) code = m_rt.streamSynchronize(stream);
    if (code != gpu_status::kSuccess) break;
    work_flop.fetch_add(flop * batch);
    // Counts batches, not launches.
    m_iterations->fetch_add(1);
    const double p = (monotonicSeconds() - t) / batch;
    if (p > 0) batch = nextHeaterBatch(p);
  }
  // The loop leaves by break and not by return, so the stream is destroyed after an error too.
  if (stream != nullptr) m_rt.streamDestroy(stream);
  if (code != gpu_status::kSuccess) {
    m_rt.getLastError();
    compute_error = "an own GEMM launch or its sync failed (" + refusal(code) + ")";
    failed = true;
  }
}

void OwnKernelHeater::rawPeakHeatThread(int device) {
  GpuStream stream = nullptr;
  int code = m_rt.setDevice(device);
  if (code == gpu_status::kSuccess) code = m_rt.streamCreateWithFlags(&stream, kStreamNonBlocking);
  // Operations per block and iteration, as the work count below multiplies by both.
  const double ops = amdPeakOps(choice.peak_kernel);
  int32_t iterations = 256;
  int batch = 1;
  bool checked = false;
  while (code == gpu_status::kSuccess && !failed && !m_stop) {
    const double t = monotonicSeconds();
    for (int i = 0; i < batch && code == gpu_status::kSuccess; ++i)
      code = launchPeakKernel(m_rt, choice.peak_kernel, m_peak_blocks, iterations, static_cast<float*>(m_peak_out),
                              stream);
    if (code == gpu_status::kSuccess) code = m_rt.streamSynchronize(stream);
    if (code != gpu_status::kSuccess) break;
    // Checked once, after the first batch and before any of its work is counted.
    if (!checked) {
      // The host copy starts as 0xA5 and the device buffer as zeros, so an unchanged byte pattern
      // means that the copy brought nothing back, and all zeros that the kernel wrote nothing.
      std::vector<uint8_t> host(std::min<uint64_t>(m_peak_out_bytes, 4096), 0xA5);
      code = m_rt.memcpyAsync(host.data(), m_peak_out, host.size(), CopyKind::DeviceToHost, stream);
      if (code == gpu_status::kSuccess) code = m_rt.streamSynchronize(stream);
      if (code != gpu_status::kSuccess) break;
      const bool untouched = std::all_of(host.begin(), host.end(), [](uint8_t b) { return b == 0xA5; });
      const bool zero = std::all_of(host.begin(), host.end(), [](uint8_t b) { return b == 0; });
      if (untouched || zero) {
        compute_error = "the own raw-peak kernel left no output: it did not run on this card";
        failed = true;
        // `code` is still success here, so the block after the loop does not overwrite this text.
        break;
      }
      checked = true;
    }
    // Uses the sizes just launched, so it must come before they are changed below.
    work_flop.fetch_add(ops * m_peak_blocks * static_cast<double>(iterations) * batch);
    m_iterations->fetch_add(1);
    const double p = (monotonicSeconds() - t) / batch;
    if (p > 0) {
      // Steers a launch towards 10 ms, growing at most eightfold a step. A first launch of 256
      // iterations in 0.6 ms gives a factor of 8, so 2048 iterations and, at an expected 4.8 ms
      // each, a batch of 20.
      const double g = std::min(kHeaterLaunchS / p, 8.0);
      batch = nextHeaterBatch(g * p);
      // Clamped before the cast, so the count stays at least 1 and cannot overflow.
      iterations = static_cast<int32_t>(std::clamp(static_cast<double>(iterations) * g, 1.0, double{INT32_MAX}));
    }
  }
  if (stream != nullptr) m_rt.streamDestroy(stream);
  if (code != gpu_status::kSuccess) {
    m_rt.getLastError();
    compute_error = "an own raw-peak launch or its sync failed (" + refusal(code) + ")";
    failed = true;
  }
}

// Launches one read at a time and waits for it, with no batching. Its error goes to `read_error`,
// so it cannot overwrite the compute thread's text.
void OwnKernelHeater::memoryReadHeatThread(int device) {
  GpuStream stream = nullptr;
  int code = m_rt.setDevice(device);
  if (code == gpu_status::kSuccess) code = m_rt.streamCreateWithFlags(&stream, kStreamNonBlocking);
  while (code == gpu_status::kSuccess && !failed && !m_stop) {
    code = launchReadNt(m_rt, read_blocks, static_cast<const HbmWord*>(m_read_src), read_count,
                        static_cast<float*>(m_read_sink), stream);
    if (code == gpu_status::kSuccess) code = m_rt.streamSynchronize(stream);
    if (code != gpu_status::kSuccess) break;
    read_launches.fetch_add(1);
    // Beside a compute kernel that thread already advances the caller's counter, so the read does
    // so only when it is the sole load.
    if (read_alone) m_iterations->fetch_add(1);
  }
  if (stream != nullptr) m_rt.streamDestroy(stream);
  if (code != gpu_status::kSuccess) {
    m_rt.getLastError();
    read_error = std::string(read_alone ? "the memory read heating the window failed ("
                                        : "the memory read beside the own kernel failed (") +
                 refusal(code) + ")";
    failed = true;
  }
}

// The flag must be set before the joins, or the loops would not end, and the buffers freed after
// them. start() does not clear the flag, so a stopped heater cannot be started again.
void OwnKernelHeater::stop() {
  m_stop = true;
  if (m_compute_thread.joinable()) m_compute_thread.join();
  if (m_read_thread.joinable()) m_read_thread.join();
  for (void** p : {&m_gemm_a, &m_gemm_b, &m_gemm_c, &m_peak_out, &m_read_src, &m_read_sink}) freeHeaterBuffer(m_rt, *p);
}

// Call this at the end of the window and before stop(), whose joins would add time and late
// batches to the figures. A batch still running is not included, and a heater that did not start
// has a window of 0 s.
void OwnKernelHeater::snapshotWindow() {
  window_work_flop = work_flop.load();
  window_read_launches = read_launches.load();
  window_s = m_started ? monotonicSeconds() - started_s : 0;
}

// The compute error comes first when both threads failed.
std::string OwnKernelHeater::failureText() const { return compute_error.empty() ? read_error : compute_error; }

std::string OwnKernelHeater::rateLine() const {
  const double tflops = window_s > 0 ? window_work_flop / window_s / 1e12 : 0;
  // The product is formed in double, so it cannot wrap. 1000 reads of 2 GiB in 2 s give about 1074
  // GB/s, in decimal units; an empty window gives 0 instead of a division by zero.
  const double gbps = window_s > 0 ? static_cast<double>(window_read_launches) * read_count * 16 / window_s / 1e9 : 0;
  char name[48];
  if (choice.kind == 1)
    std::snprintf(name, sizeof name, "own FP16 GEMM n=%d", n);
  else
    std::snprintf(name, sizeof name, "own FP16 raw-peak kernel");
  char line[200];
  if (read_alone)
    std::snprintf(line, sizeof line, "a memory read alone at %.0f GB/s on %d blocks", gbps, read_blocks);
  else if (read_blocks < 1)
    std::snprintf(line, sizeof line, "%s alone at %.1f TFLOP/s", name, tflops);
  else
    std::snprintf(line, sizeof line, "%s at %.1f TFLOP/s beside a memory read at %.0f GB/s on %d blocks", name, tflops,
                  gbps, read_blocks);
  return line;
}

}  // namespace rocm
}  // namespace xk
