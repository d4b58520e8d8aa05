#include "report/test_banner.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/texts.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

namespace {

struct Banner {
  const char* step;
  const char* title;
  const char* purpose;
};

const Banner* findBanner(const std::string& step) {
  static const Banner kBanners[] = {
      {"pulse", "di/dt (a modulated current square wave swept across the kHz band)",
       "asks whether the board's power delivery survives the current STEP, not the heat"},
      {"sm-check-cold", "sm-check (cold: the same arithmetic check BEFORE the GPU is heated)",
       "gives the hot run something to be compared against -- heat-provoked or not"},
      {"sm-check", "sm-check (bit-exact INT/FP arithmetic against a known answer)",
       "catches compute units that quietly compute wrong"},
      {"silicon", "silicon (compute units, clock, FMA per clock and cache latency, read by the die's own work)",
       "what the chip does, set against its model's datasheet by the judge"},
      {"vram-cold", "vram (cold: a slice of memory read back BEFORE the card is heated)",
       "a memory fault that appears only when hot is told apart from a permanent one"},
      {"vram", "vram (bit-exact pattern sweep of free VRAM)", "finds bad memory cells in the free VRAM"},
      {"sparse", "sparse (2:4 structured-sparse INT8 tensor-core correctness)", "finds AI/inference-path instability"},
      {"bandwidth", "bandwidth", "copy speed host<->device and on-device (GB/s)"},
      {"raytrace", "raytrace (RT-core ray/triangle correctness vs CPU oracle)",
       "RT-core ray hits checked against a CPU oracle"},
      {"gemm", "gemm (General Matrix-Matrix Multiplication; correctness vs FP64 CPU reference)",
       "catches silent miscompute in dense matrix multiply"},
      {"codec", "codec (GPU JPEG encode/decode round-trip correctness)",
       "JPEG encode/decode round-trip stays within tolerance"},
      {"interconnect", "interconnect (GPU-to-GPU P2P reachability + bandwidth)",
       "GPU-to-GPU reachability and link speed (needs >= 2 GPUs)"},
      {"nccl", "nccl (all-reduce: collective correctness + bus bandwidth + NVLink errors)",
       "real NVLink/NVSwitch fabric load (needs >= 2 GPUs + libnccl)"},
      {"burnin", "burnin (sustained per-SM correctness while hot)",
       "re-checks correctness while the GPU is hot under load, can take long time"},
      {"perf", "perf (clean peak compute + memory-read rates, measured on the cool die)",
       "what this card actually reaches per precision, before the soak heats it"},
      {"gfx-verify", "gfx-verify (a 3D frame re-rendered must come back identical)",
       "catches rendering artifacts that every compute test passes straight through"},
  };
  for (const Banner& b : kBanners)
    if (step == b.step) return &b;
  return nullptr;
}

}  // namespace

void printTestHeading(const std::string& title, const std::string& purpose) {
  std::printf("\n\n== TEST: %s\n   %s\n\n", title.c_str(), purpose.c_str());
}

void testBanner(const std::string& step) {
  if (const Banner* b = findBanner(step)) printTestHeading(b->title, b->purpose);
}

bool confirmHeavyLoad(const CliOptions& options, const Inventory& inventory, const std::string& command) {
  std::printf("\n");
  std::printf(tr("cli.heavy.note"), command.c_str());
  std::printf("\n");
  for (const GpuInfo& card : inventory.gpus) {
    if (card.ctx.telemetry == nullptr) continue;
    UtilizationReading u = card.ctx.telemetry->utilization();
    if (u.state != ReadingState::collected || u.gpu_pct < 30) continue;
    std::printf(tr("cli.heavy.busy"), card.ctx.index, static_cast<unsigned>(u.gpu_pct));
    std::printf("\n");
  }
  if (options.yes || !::isatty(STDIN_FILENO)) return true;
  std::printf("%s", tr("cli.heavy.proceed"));
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace xk
