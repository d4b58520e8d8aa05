// Heats one AMD card with the program's own kernels while a soak window runs: a compute heater
// (the own FP16 GEMM, after it proved that it computes, or the card's FP16 raw-peak kernel) and,
// beside it or alone, the non-temporal memory read. Each runs on its own thread and non-blocking
// stream in batches of about 100 ms until `stop`; any refusal of the runtime leaves one text, sets
// `failed` and so ends the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "hal/runtime/gpu_runtime.h"
#include "modules/amd_arch_family.h"

namespace xk {
namespace rocm {

class OwnKernelHeater {
 public:
  explicit OwnKernelHeater(GpuRuntime& rt) : m_rt(rt) {}
  ~OwnKernelHeater();
  OwnKernelHeater(const OwnKernelHeater&) = delete;
  OwnKernelHeater& operator=(const OwnKernelHeater&) = delete;

  // Sets up the buffers on the current device (runtime index `device`), proves the GEMM, and
  // starts the threads; a setup failure leaves `failed` set, its text in `compute_error` and no
  // thread. `read_blocks` above 0 adds the memory read; `read_alone` then runs it without the
  // compute heater. `iterations` is the worker's counter the threads raise.
  void start(const OwnHeaterKernel& choice, int32_t gemm_n, int32_t read_blocks, bool read_alone, int device,
             std::atomic<uint64_t>* iterations);
  // Sets `stop`, joins the threads and frees every buffer. Harmless twice.
  void stop();
  // The work counters and seconds of the window that ends now.
  void snapshotWindow();

  // The text that explains a stop (the compute one first), "" when none failed.
  std::string failureText() const;
  // The window's rates: "own FP16 GEMM n=4096 alone at 123.4 TFLOP/s" and its forms.
  std::string rateLine() const;

  OwnHeaterKernel choice;
  int32_t n = 4096;
  uint64_t read_count = 0;  // 16-byte elements of the read source
  int32_t read_blocks = 0;
  bool read_alone = false;
  std::atomic<bool> failed{false};
  std::atomic<double> work_flop{0};
  std::atomic<uint64_t> read_launches{0};
  double window_work_flop = 0;
  uint64_t window_read_launches = 0;
  double window_s = 0;
  double started_s = 0;
  std::string compute_error;
  std::string read_error;

 private:
  int setUpCompute();
  int setUpRead();
  void ownGemmHeatThread(int device);
  void rawPeakHeatThread(int device);
  void memoryReadHeatThread(int device);
  std::string refusal(int code) const;

  GpuRuntime& m_rt;
  std::atomic<uint64_t>* m_iterations = nullptr;
  std::atomic<bool> m_stop{false};
  bool m_started = false;
  void* m_gemm_a = nullptr;
  void* m_gemm_b = nullptr;
  void* m_gemm_c = nullptr;
  void* m_peak_out = nullptr;
  uint64_t m_peak_out_bytes = 0;
  int32_t m_peak_blocks = 0;
  void* m_read_src = nullptr;
  void* m_read_sink = nullptr;
  std::thread m_compute_thread;
  std::thread m_read_thread;
};

}  // namespace rocm
}  // namespace xk
